// The trainer's batch kernel. Every value the kernel computes is formed by
// exactly the scalar operations, in the same order, that the plain trainer
// uses, so both give the same bits. The kernel is one source
// (train_kernel.cpp) built once per instruction-set level, the levels listed
// in engine/CMakeLists.txt; train_kernel_dispatch.cpp picks the level the
// trainer runs, and train_kernel_layout.h says where the kernel keeps each
// parameter and each row. The trainer runs the plain loops for a network of
// another shape.
#pragma once

#include "draws.h"
#include "train_kernel_layout.h"
#include "train_kernel_levels.h"

// The bounds within which the kernel reads the weights of dead neurons in
// cheaper forms that give the same values (train_kernel.cpp, "Dead neurons").
constexpr double KERNEL_TINY = 0x1p-1022;        // DBL_MIN: below it a weight is subnormal or 0
constexpr double KERNEL_BIAS_FLOOR = 0x1p-900;   // smallest bias that tiny products cannot change
constexpr double KERNEL_INPUT_CEIL = 0x1p60;     // largest input or activation for that
constexpr double KERNEL_TERM_CEIL = 0x1p500;     // largest error term summed with weights read as 1
constexpr double KERNEL_ROOT_FLOOR = 0x1p-162;   // below it epsilon + sqrt(second moment) is epsilon

// The network's parameters and Adam moments in the kernel's layout
// (KernelLayout{in}), one vector of KERNEL_LANES doubles per row.
struct KernelNet {
    int in;  // input width, layer_sizes[0]
    alignas(64) double params[KERNEL_MAX_VECTORS][KERNEL_LANES];          // weights and biases
    alignas(64) double first_moments[KERNEL_MAX_VECTORS][KERNEL_LANES];   // Adam's, of each parameter
    alignas(64) double second_moments[KERNEL_MAX_VECTORS][KERNEL_LANES];
};
static_assert(alignof(KernelNet) == 64);

// True when the network has the shape the kernel runs: layer_sizes
// {n, HIDDEN1_SIZE, HIDDEN2_SIZE, 1} with n <= KERNEL_MAX_INPUTS.
bool kernel_fits();

// Copies W, b and the moments into a new KernelNet, and back (freeing it).
KernelNet *kernel_load();
void kernel_store(KernelNet *net);

// The training rows packed as the kernel reads them (kernel_row_stride).
struct KernelRows {
    double *table;      // 64-byte aligned; row r at table + r * kernel_row_stride(in)
    bool small_inputs;  // every input is at most KERNEL_INPUT_CEIL in magnitude
};

// The n rows of X (rows of `in` doubles) and y, packed; release them with
// kernel_free_rows.
KernelRows kernel_pack_rows(const double *X, const double *y, int n, int in);
void kernel_free_rows(KernelRows *rows);

// What a batch does for the ones after it. It asks for the rows
// rows[0..count-1] of the packed table, which a later batch reads, from
// memory on its way, one per sample; and it shuffles positions from..to-1
// of `order` (of n positions), the next epoch's order, with `draws`, as
// shuffle_positions(draws, order, n, from, to) would: the same draws and
// swaps in the same order (to - from at most BATCH_SIZE; nothing when
// draws is null).
struct KernelAhead {
    const int *rows;
    int count;
    Draws *draws;
    int *order;
    int n, from, to;
};

// How many batches ahead a batch asks for the rows: scattered over the
// packed table, they arrive while the batches before them run.
constexpr int PREFETCH_BATCHES = 2;

// The work ahead for the batch at positions start.. of an epoch's order
// `order` (of n): the rows of the batch PREFETCH_BATCHES on, and, unless
// draws is null, the batch's own positions of `next`, the next epoch's
// order, to shuffle (one batch's worth per batch covers all n).
KernelAhead kernel_ahead(const int *order, int n, int start, Draws *draws, int *next);

// One batch: forward and backward over the rows idx[0..count-1] of `rows`,
// then one Adam step with the bias corrections bc1 and bc2, doing the work
// `ahead` (may be null) on the way. Returns the batch's loss sum. count
// is at most BATCH_SIZE. Each level's build defines it as kernel_batch in
// its namespace, kernel_<identifier>.
typedef double (*KernelBatch)(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1,
                              double bc2, const KernelAhead *ahead);

// The levels this program has; `plain` stands for the trainer's plain loops.
#define PRICENETS_KERNEL_ENUMERATOR(id, name, check) id,
enum class KernelLevel { plain, PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_ENUMERATOR) };
constexpr KernelLevel ALL_KERNEL_LEVELS[] = {KernelLevel::plain,
#define PRICENETS_KERNEL_LISTED(id, name, check) KernelLevel::id,
                                             PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_LISTED)};
#undef PRICENETS_KERNEL_LISTED
#undef PRICENETS_KERNEL_ENUMERATOR

// "plain", or the level's name in engine/CMakeLists.txt.
const char *kernel_level_name(KernelLevel level);

// True when this processor runs the level (plain always).
bool kernel_level_runs(KernelLevel level);

// The kernel of a level, or nullptr for plain.
KernelBatch kernel_batch_of(KernelLevel level);

// The level the trainer uses: the highest one this processor runs, found
// once, unless use_kernel_level chose another. use_kernel_level is for the
// tests and benchmarks, which run each level in turn; the programs never
// call it.
KernelLevel kernel_level();
void use_kernel_level(KernelLevel level);
