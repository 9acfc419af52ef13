// The trainer's batch kernel and its working layout. Every value the kernel
// computes is formed by exactly the scalar operations, in the same order,
// that the plain trainer uses, so both give the same bits. The kernel is one
// source built once per instruction-set level (engine/CMakeLists.txt); the
// trainer runs the best level this processor has, and the plain loops for a
// network of another shape.
#pragma once

constexpr int KERNEL_LANES = 8;    // doubles per vector
constexpr int KERNEL_HIDDEN1 = 8;  // the network shape the kernel runs: any input
constexpr int KERNEL_HIDDEN2 = 6;  // width, then 8 and 6 hidden neurons, one output
constexpr int KERNEL_MAX_INPUTS = 16;

// One vector of KERNEL_LANES doubles. On a processor with narrower vectors
// the compiler splits its arithmetic into two or four native vectors. The
// alignment is spelled out: left to itself the compiler aligns it to the
// widest vector of the instruction set it compiles for, and the builds would
// disagree.
typedef double kvec __attribute__((vector_size(64), aligned(64)));
static_assert(sizeof(kvec) == 64 && alignof(kvec) == 64);

// The bounds within which the kernel reads the weights of dead neurons in
// cheaper forms that give the same values (train_kernel.cpp, "Dead neurons").
constexpr double KERNEL_TINY = 0x1p-1022;        // DBL_MIN: below it a weight is subnormal or 0
constexpr double KERNEL_BIAS_FLOOR = 0x1p-900;   // smallest bias that tiny products cannot change
constexpr double KERNEL_INPUT_CEIL = 0x1p60;     // largest input or activation for that
constexpr double KERNEL_TERM_CEIL = 0x1p500;     // largest error term summed with weights read as 1
constexpr double KERNEL_ROOT_FLOOR = 0x1p-162;   // below it epsilon + sqrt(second moment) is epsilon

// The parameters packed into vectors, in the layout of their gradient sums
// (see train_kernel.cpp): with `in` inputs, vectors
//   [0, in)            W[0][j][i] for input i, lanes j = the 8 first-layer neurons
//   in                 b[0][j], lanes j
//   [in+1, in+7)       W[1][j][i] for second-layer neuron j, lanes i = first-layer neurons
//   in+7               b[1][j], lanes j < 6
//   in+8               W[2][0][i] in lanes i < 6, b[2][0] in lane 6
// Unused lanes are zero and are never copied back. (static: every build of
// the kernel gets its own copy of these small helpers.)
static constexpr int kernel_vectors(int in) { return in + 9; }
constexpr int KERNEL_MAX_VECTORS = kernel_vectors(KERNEL_MAX_INPUTS);
constexpr int KERNEL_OUT_BIAS_LANE = 6;  // lane of b[2][0] in the last vector

struct KernelNet {
    int in;             // input width, layer_sizes[0]
    bool small_inputs;  // every input of the packed rows is at most KERNEL_INPUT_CEIL in magnitude
    kvec P[KERNEL_MAX_VECTORS];  // weights and biases
    kvec M[KERNEL_MAX_VECTORS];  // Adam first moments
    kvec V[KERNEL_MAX_VECTORS];  // Adam second moments
};
static_assert(alignof(KernelNet) == 64);

// The training rows as the kernel reads them: row r holds X[r][0..in-1],
// then y[r], then zero padding up to kernel_row_stride(in) doubles. With y
// beside its inputs and the stride a whole number of 32-byte blocks, a row
// occupies one cache line (up to 7 inputs) or two (up to 15): the rows are
// read in shuffled order from main memory, so every line counts.
static constexpr int kernel_row_stride(int in) { return in + 1 <= 8 ? 8 : (in + 1 + 3) / 4 * 4; }

// True when the network has the shape the kernel runs: layer_sizes {n, 8, 6, 1}
// with n <= KERNEL_MAX_INPUTS.
bool kernel_fits();

// Copies W, b and the moments into a new KernelNet, and back (freeing it).
KernelNet *kernel_load();
void kernel_store(KernelNet *net);

// A new 64-byte aligned table of the n rows of X (rows of net->in doubles)
// and y in that layout; release it with free(). Sets net->small_inputs.
double *kernel_pack_rows(KernelNet *net, const double *X, const double *y, int n);

// The rows rows[0..count-1] of the packed table that a later batch reads:
// a batch asks for them from memory on its way, one per sample.
struct KernelAhead {
    const int *rows;
    int count;
};

// One batch: forward and backward over the rows idx[0..count-1] of the
// packed table `rows`, then one Adam step with the bias corrections bc1
// and bc2, asking for the rows `ahead` (may be null) on the way. Returns the
// batch's loss sum. count is at most BATCH_SIZE.
typedef double (*KernelBatch)(KernelNet *net, const double *rows, const int *idx, int count, double bc1,
                              double bc2, const KernelAhead *ahead);

// The builds of the kernel. `plain` stands for the trainer's plain loops.
enum class KernelLevel { plain, x86_64, x86_64_v3, x86_64_v4, aarch64 };
constexpr KernelLevel ALL_KERNEL_LEVELS[] = {KernelLevel::plain, KernelLevel::x86_64, KernelLevel::x86_64_v3,
                                             KernelLevel::x86_64_v4, KernelLevel::aarch64};

const char *kernel_level_name(KernelLevel level);

// True when this program has the level built in and this processor runs it
// (plain always).
bool kernel_level_runs(KernelLevel level);

// The kernel of a level, or nullptr for plain and for a level not built in.
KernelBatch kernel_batch_of(KernelLevel level);

// The level the trainer uses: the best one this processor runs, found once,
// unless use_kernel_level chose another. use_kernel_level is for the tests
// and benchmarks, which run each level in turn; the programs never call it.
KernelLevel kernel_level();
void use_kernel_level(KernelLevel level);

// Each build's entry point, in a namespace of its own.
#define PRICENETS_DECLARE_KERNEL(ns) \
    namespace ns {                   \
    double kernel_batch(KernelNet *net, const double *rows, const int *idx, int count, double bc1, double bc2, \
                        const KernelAhead *ahead);                                                              \
    }
PRICENETS_DECLARE_KERNEL(kernel_x86_64)
PRICENETS_DECLARE_KERNEL(kernel_x86_64_v3)
PRICENETS_DECLARE_KERNEL(kernel_x86_64_v4)
PRICENETS_DECLARE_KERNEL(kernel_aarch64)
#undef PRICENETS_DECLARE_KERNEL
