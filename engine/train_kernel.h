// The trainer's AVX-512 batch kernel and its working layout. Every value the
// kernel computes is formed by exactly the scalar operations, in the same
// order, that the plain trainer uses, so both give the same bits; the
// trainer uses the kernel when the processor has AVX-512 and the network
// its shape.
#pragma once

constexpr int KERNEL_LANES = 8;    // doubles per vector
constexpr int KERNEL_HIDDEN1 = 8;  // the network shape the kernel runs: any input
constexpr int KERNEL_HIDDEN2 = 6;  // width, then 8 and 6 hidden neurons, one output
constexpr int KERNEL_MAX_INPUTS = 16;

// One vector of KERNEL_LANES doubles. The alignment is spelled out: left to
// itself the compiler aligns it to the widest vector of the instruction set
// it compiles for, and the two builds (kernel, layout) would disagree.
typedef double kvec __attribute__((vector_size(64), aligned(64)));
static_assert(sizeof(kvec) == 64 && alignof(kvec) == 64);

// The parameters packed into vectors, in the layout of their gradient sums
// (see train_kernel.cpp): with `in` inputs, vectors
//   [0, in)            W[0][j][i] for input i, lanes j = the 8 first-layer neurons
//   in                 b[0][j], lanes j
//   [in+1, in+7)       W[1][j][i] for second-layer neuron j, lanes i = first-layer neurons
//   in+7               b[1][j], lanes j < 6
//   in+8               W[2][0][i] in lanes i < 6, b[2][0] in lane 6
// Unused lanes are zero and are never copied back.
constexpr int kernel_vectors(int in) { return in + 9; }
constexpr int KERNEL_MAX_VECTORS = kernel_vectors(KERNEL_MAX_INPUTS);
constexpr int KERNEL_OUT_BIAS_LANE = 6;  // lane of b[2][0] in the last vector

struct KernelNet {
    int in;             // input width, layer_sizes[0]
    bool small_inputs;  // every input of the packed rows is at most 2^60 in magnitude
    kvec P[KERNEL_MAX_VECTORS];  // weights and biases
    kvec M[KERNEL_MAX_VECTORS];  // Adam first moments
    kvec V[KERNEL_MAX_VECTORS];  // Adam second moments
};

// True when the network has the shape the kernel runs: layer_sizes {n, 8, 6, 1}
// with n <= KERNEL_MAX_INPUTS.
bool kernel_fits();

// Copies W, b and the moments into a new KernelNet, and back (freeing it).
KernelNet *kernel_load();
void kernel_store(KernelNet *net);

// The training rows as the kernel reads them: row r holds X[r][0..in-1],
// then y[r], then zero padding up to kernel_row_stride(in) doubles. With y
// beside its inputs and the stride a whole number of 32-byte blocks, a row
// occupies one cache line (up to 7 inputs) or two (up to 15): the rows are
// read in shuffled order from main memory, so every line counts.
constexpr int kernel_row_stride(int in) { return in + 1 <= 8 ? 8 : (in + 1 + 3) / 4 * 4; }

// A new 64-byte aligned table of the n rows of X (rows of net->in doubles)
// and y in that layout; release it with free(). Sets net->small_inputs.
double *kernel_pack_rows(KernelNet *net, const double *X, const double *y, int n);

// One batch: forward and backward over the rows idx[0..count-1] of the
// packed table `rows`, then one Adam step with the bias corrections bc1
// and bc2. Returns the batch's loss sum. count is at most BATCH_SIZE.
double kernel_batch(KernelNet *net, const double *rows, const int *idx, int count, double bc1, double bc2);

// True when this processor runs the kernel (it has AVX-512).
bool kernel_available();

static_assert(alignof(KernelNet) == 64);
