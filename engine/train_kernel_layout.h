// Where the batch kernel keeps the network and the training rows: the
// parameters packed into vectors of KERNEL_LANES doubles, one group after
// another, and the rows one after another at a fixed stride. The packing
// (train_kernel_layout.cpp) and every stage of the kernel
// (train_kernel.cpp) find a value through KernelLayout only.
#pragma once

#include "network.h"

constexpr int KERNEL_LANES = 8;  // doubles per vector
constexpr int KERNEL_MAX_INPUTS = 16;

// The bounds within which the kernel reads the weights of dead neurons in
// cheaper forms that give the same values (docs/decisions.md, "Dead neurons
// and subnormal numbers"); the packed rows record whether the inputs keep
// within KERNEL_INPUT_CEIL.
constexpr double KERNEL_TINY = 0x1p-1022;        // DBL_MIN: below it a weight is subnormal or 0
constexpr double KERNEL_BIAS_FLOOR = 0x1p-900;   // smallest bias that tiny products cannot change
constexpr double KERNEL_INPUT_CEIL = 0x1p60;     // largest input or activation for that
constexpr double KERNEL_TERM_CEIL = 0x1p500;     // largest error term summed with weights read as 1
constexpr double KERNEL_ROOT_FLOOR = 0x1p-162;   // below it epsilon + sqrt(second moment) is epsilon

// (In an unnamed namespace: each build of the kernel gets its own copy of
// these helpers, compiled for its level, and never shares one with code
// built for another.)
namespace {

// The parameters of a network of `in` inputs, in the layout of their
// gradient sums: each group's first vector, and what its lanes hold.
struct KernelLayout {
    int in;

    // Vector i < in: the weights of input i, W[0][j][i] in lane j (the
    // first-layer neurons).
    constexpr int first_weights(int i) const { return i; }
    // b[0][j] in lane j.
    constexpr int first_biases() const { return in; }
    // Vector first_biases() + 1 + j, j < HIDDEN2_SIZE: the row of
    // second-layer neuron j, W[1][j][i] in lane i.
    constexpr int second_weights(int j) const { return in + 1 + j; }
    // b[1][j] in lane j < HIDDEN2_SIZE.
    constexpr int second_biases() const { return in + 1 + HIDDEN2_SIZE; }
    // W[2][0][i] in lane i < HIDDEN2_SIZE, b[2][0] in OUTPUT_BIAS_LANE.
    constexpr int output() const { return in + 2 + HIDDEN2_SIZE; }
    static constexpr int OUTPUT_BIAS_LANE = HIDDEN2_SIZE;
    // How many vectors the parameters take. Unused lanes are zero and are
    // never copied back.
    constexpr int vectors() const { return output() + 1; }

    // The place of one table entry: vector and lane.
    struct Slot {
        int vec, lane;
    };
    // W[l][j][i].
    constexpr Slot weight(int l, int j, int i) const {
        if (l == 0) return {first_weights(i), j};
        if (l == 1) return {second_weights(j), i};
        return {output(), i};
    }
    // b[l][j].
    constexpr Slot bias(int l, int j) const {
        if (l == 0) return {first_biases(), j};
        if (l == 1) return {second_biases(), j};
        return {output(), OUTPUT_BIAS_LANE};
    }
};

constexpr int KERNEL_MAX_VECTORS = KernelLayout{KERNEL_MAX_INPUTS}.vectors();

static_assert(HIDDEN1_SIZE == KERNEL_LANES, "one first-layer neuron per lane");
static_assert(KernelLayout::OUTPUT_BIAS_LANE < KERNEL_LANES, "the output's weights and bias share a vector");

// The groups follow one another without a gap or an overlap, for every
// input width the kernel runs.
constexpr bool groups_are_consecutive(int in) {
    const KernelLayout p{in};
    return p.first_weights(0) == 0 && p.first_weights(in - 1) + 1 == p.first_biases() &&
           p.first_biases() + 1 == p.second_weights(0) &&
           p.second_weights(HIDDEN2_SIZE - 1) + 1 == p.second_biases() && p.second_biases() + 1 == p.output() &&
           p.output() + 1 == p.vectors() && (in == 1 || groups_are_consecutive(in - 1));
}
static_assert(groups_are_consecutive(KERNEL_MAX_INPUTS));
static_assert(KernelLayout{4}.vectors() == 13 && KernelLayout{11}.vectors() == 20);

// The training rows as the kernel reads them: row r holds X[r][0..in-1],
// then y[r], then zero padding up to kernel_row_stride(in) doubles. With y
// beside its inputs and the stride a whole number of 32-byte blocks, a row
// occupies one cache line (up to 7 inputs) or two (up to 15): the rows are
// read in shuffled order from main memory, so every line counts.
constexpr int kernel_row_stride(int in) { return in + 1 <= 8 ? 8 : (in + 1 + 3) / 4 * 4; }
static_assert(kernel_row_stride(7) == 8 && kernel_row_stride(11) == 12 && kernel_row_stride(15) == 16);

}  // namespace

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
