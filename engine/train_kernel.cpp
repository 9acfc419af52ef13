// The batch kernel of the trainer over vectors of KERNEL_LANES doubles. This
// one source is compiled once per instruction-set level, each time into the
// namespace KERNEL_NS (engine/CMakeLists.txt). Its vectors (vec8,
// engine/vec8.h) are structs of one, two or four native vectors, their
// pieces, whose operations apply the compiler's generic vector arithmetic
// to each piece, so every level gets native instructions from the same
// code. Nothing here may have external linkage except kernel_batch and
// native_width: the builds differ in the instructions they may use.
//
// A batch runs in the stages the plain loops have, each one function below,
// in the order run_batch calls them. Where the levels run a stage in
// different ways, each way is a function of its own, and run_batch calls the
// one of its level, by PIECE_WIDTH, the doubles per native vector (2 at
// x86-64 and aarch64, 4 at x86-64-v3, 8 at x86-64-v4):
//   forward_first_layer              one vector per sample, its 8 neurons across the lanes
//                                    (at 2, two samples side by side when there are more than 4 inputs)
//   forward_second_layer_and_output  one vector per sample, the second layer's neurons across the lanes;
//                                    the output 8 samples per vector, one sample per lane
//   loss                             each sample's half squared error, summed in sample order
//   backward_second_layer            the second layer's error terms, one vector per sample
//   the first layer's error terms, one vector per sample:
//     backward_first_layer_piece_by_piece  at 2: each native piece over every sample in turn
//     backward_first_layer_all_rows        at 4: from every second-layer row
//     backward_first_layer_live_rows       at 8: from the rows not silent throughout the batch
//   each parameter's sum over the samples:
//     first_layer_gradient_sums            at every level
//     second_layer_gradient_sums_all_rows  at 2 and 4
//     second_layer_gradient_sums_live_rows at 8: the rows backward_first_layer_live_rows kept
//   one Adam step on every packed vector:
//     adam_piece_by_piece                  at 2 and 4: the first layer's pieces first, then the others'
//     adam_vector_by_vector                at 8, where a vector is one piece
// Every value is formed by the plain trainer's operations in its order;
// only independent sums share a vector. One exception: the error terms'
// sums start from their first product, where the plain loops add it to
// 0.0. That changes at most the sign of a zero term (-0 for +0), and no
// later value shows it: what is formed from the terms differs at most in
// the signs of zeros too (the tests of the terms against 0 and their bound
// ignore the sign), and reaches the parameters only through the gradient
// sums, which start from +0: +0 plus a zero of either sign is +0.
//
// On the way the batch asks for the rows of a later batch and shuffles a
// stretch of the next epoch's order (PrefetchAndShuffle).
#include <cfloat>

#include "hyperparams.h"
#include "train_kernel.h"

#ifndef KERNEL_NS
#error "KERNEL_NS names the namespace of this build"
#endif
#define VEC8_NS KERNEL_NS
#include "vec8.h"

// This build's entry, as the dispatch declares it.
PRICENETS_DECLARE_KERNEL_BUILD(KERNEL_NS)

static_assert(KERNEL_TINY == DBL_MIN);
static_assert(KERNEL_NS::VEC8_LANES == KERNEL_LANES, "one packed row of parameters per vector");

namespace KERNEL_NS {
namespace {

// The network's rules (network.h) lane by lane.

// ReLU as the plain forward pass applies it: z if z > 0, else +0 (NaN and
// -0 too).
inline vec8 relu(const vec8 &z) { return larger(z, vec8{}); }

// w with each subnormal lane replaced by 1 of the same sign.
inline vec8 subnormals_to_one(const vec8 &w) {
    const vec8 zero = {};
    const vec8 mag = vabs(w);
    const kmask sub = less(mag, splat(KERNEL_TINY)) & not_equal(mag, zero);
    const vec8 one = or_bits(and_bits(w, (long)0x8000000000000000UL), 0x3ff0000000000000L);  // +-1.0
    return select(sub, w, one);
}

// --- The batch -----------------------------------------------------------

constexpr int GROUPS = BATCH_SIZE / KERNEL_LANES;  // groups of KERNEL_LANES samples in a batch
static_assert(BATCH_SIZE % KERNEL_LANES == 0);
constexpr unsigned SECOND_LANES = (1u << HIDDEN2_SIZE) - 1;  // lane bits of the second layer's neurons
// Whether the lanes past the second layer share a native piece with its
// neurons. Where they do not, a select that sets them leaves whole pieces
// constant, and the compiler forms nothing else there; where they do, each
// stage forms them in the same instruction as the neurons.
constexpr bool PAST_SECOND_SHARE_PIECE = HIDDEN2_SIZE % PIECE_WIDTH != 0;

// The way each level runs a stage (the list at the top). With two lanes
// per native vector, the first layer's error terms piece by piece; with a
// whole layer per native vector, where a lane is read by its index from
// memory at no cost, the stages after the second layer leave out its
// silent rows; with several pieces per vector, Adam piece by piece.
constexpr bool TERMS_PIECE_BY_PIECE = PIECE_WIDTH == 2;
constexpr bool LIVE_ROWS = PIECE_WIDTH == 8;
constexpr bool ADAM_PIECE_BY_PIECE = PIECES > 1;
// How many samples the first layer forms side by side, for a network of
// `inputs` inputs (0: not known when compiling).
constexpr int first_layer_samples_at_once(int inputs) { return PIECE_WIDTH == 2 && inputs > 4 ? 2 : 1; }

// Everything one batch computes, stage by stage. The arrays live in memory
// (a few KiB); each stage reads what the stages before it left. "By sample":
// one vector per sample, a layer's neurons across the lanes; "by neuron":
// per group of samples one vector per neuron, the group's samples across
// the lanes.
struct Batch {
    KernelLayout layout;
    int count;                         // samples; a short batch is padded to BATCH_SIZE
    const double *table;               // the packed rows
    int stride;                        // doubles per packed row
    bool small_inputs;                 // every input within KERNEL_INPUT_CEIL
    const int *rows;                   // the batch's row numbers, padded to BATCH_SIZE
    const double *row_of[BATCH_SIZE];  // each sample's row: inputs, then the target
    // The parameters as they stand before this batch, read where they are:
    // only Adam, the last stage, writes them, each vector after its last
    // reading. (A copy here came out as a string move that waited for the
    // previous batch's Adam to store its last vector.)
    const KernelNet *net;
    vec8 param(int v) const { return load(net->params[v]); }
    vec8 grads[KERNEL_MAX_VECTORS];  // the batch's gradient sums, same layout; the gradient sums stages write each

    vec8 a1_by_sample[BATCH_SIZE];             // first hidden layer
    kmask first_alive;                         // first-layer neurons positive for some sample
    bool first_small;                          // every first-layer activation within KERNEL_INPUT_CEIL
    vec8 second_rows_ones[HIDDEN2_SIZE];       // second-layer rows with every subnormal read as 1
    vec8 a2_by_sample[BATCH_SIZE];             // second hidden layer; then a 1 for the output bias, then 0
    unsigned second_alive;                     // second-layer neurons positive for some sample (bits)
    vec8 output_weights;                       // the output's weights as the stages read them
    alignas(64) double target[BATCH_SIZE];     // each sample's target
    alignas(64) double diff[BATCH_SIZE];       // output minus target
    vec8 d2_by_sample[BATCH_SIZE];             // error terms of the second layer; the rest 0
    unsigned second_nonzero_terms;             // second-layer neurons with a non-zero error term (bits)
    bool second_terms_bounded;                 // every second-layer error term within KERNEL_TERM_CEIL
    vec8 d1_by_sample[BATCH_SIZE];             // error terms of the first layer
    int live_rows[HIDDEN2_SIZE];               // the second-layer rows the stages after it form (LIVE_ROWS)
    int live_count;
};

// The next epoch's order, shuffled a stretch at a time while the batch
// runs: shuffle_positions' draws and swaps in the same order. Each partner
// is drawn among the second layer's samples and asked for from memory, and
// swapped among the first layer's error terms, by when it has arrived. It
// is integer work for ports that the vector work leaves idle (the vector
// divider, which the last stage waits on, takes no piece in it).
struct Shuffle {
    Draws *draws;
    int *order;
    int n, from, count;  // positions from..from+count-1, count 0 when none
    int partner[BATCH_SIZE];

    explicit Shuffle(const PrefetchAndShuffle *ahead)
        : draws(ahead != nullptr ? ahead->draws : nullptr), order(draws != nullptr ? ahead->order : nullptr),
          n(draws != nullptr ? ahead->n : 0), from(draws != nullptr ? ahead->from : 0),
          count(draws != nullptr ? ahead->to - ahead->from : 0) {}
    // Position from + k's partner, k in 0, 1, ... in turn.
    void draw(int k) {
        if (k >= count) return;
        const int i = from + k;
        partner[k] = i + draws->next() % (n - i);
        __builtin_prefetch(order + partner[k]);
    }
    // Position from + k's swap, in the same turn, after its draw.
    void swap(int k) {
        if (k >= count) return;
        const int i = from + k, j = partner[k];
        const int t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
};

// Dead neurons' weights read as (a), (b), (c) below: docs/decisions.md, "Dead neurons and subnormal numbers".

// Forward, first layer. One vector per sample, its 8 neurons across the
// lanes (8 neurons fill a vector exactly), each input broadcast from the
// row: z = b[j], then + x[i] * W[j][i] for i ascending, AT_ONCE samples side
// by side. The lanes of neurons that (b) covers read zero weights. On the
// way, the rows `ahead` are asked for from memory.
template <int FIXED_INPUTS, int AT_ONCE>
__attribute__((always_inline)) inline void forward_first_layer(Batch &batch, const PrefetchAndShuffle *ahead) {
    const KernelLayout layout{FIXED_INPUTS > 0 ? FIXED_INPUTS : batch.layout.in};
    const int in = layout.in;
    const vec8 zero = {};
    const vec8 bias = batch.param(layout.first_biases());
    // The neurons that (b) covers.
    kmask tiny_in = batch.small_inputs ? greater_equal(vabs(bias), splat(KERNEL_BIAS_FLOOR)) : NO_LANES;
    for (int i = 0; i < in; i++) tiny_in &= less(vabs(batch.param(layout.first_weights(i))), splat(KERNEL_TINY));
    vec8 weights[KERNEL_MAX_INPUTS];  // input i's weights as this stage reads them
    for (int i = 0; i < in; i++) weights[i] = select(tiny_in, batch.param(layout.first_weights(i)), zero);
    vec8 largest = zero;  // each neuron's largest activation (never NaN after relu)
    // The requests for later rows go out one per sample, so that they never
    // wait for each other in the memory system, and fetch into the second
    // level cache (prefetcht1 on x86-64): a row requested into the first
    // level is often gone again by the time its batch comes.
    const int ahead_count = ahead != nullptr ? ahead->count : 0;
    const bool two_lines = batch.stride * sizeof(double) > 64;  // a row's end in a second cache line
    // With two lanes per native vector, one sample's sums are four chains
    // of additions that the processor cannot overlap with the next
    // sample's far enough: there two samples go side by side, input by
    // input (for a few inputs one at a time is as fast:
    // first_layer_samples_at_once).
    static_assert(BATCH_SIZE % AT_ONCE == 0);
    for (int s0 = 0; s0 < BATCH_SIZE; s0 += AT_ONCE) {
        for (int s = s0; s < s0 + AT_ONCE; s++)
            if (s < ahead_count) {
                const double *row = batch.table + (long)ahead->rows[s] * batch.stride;
                __builtin_prefetch(row, 0, 2);
                if (two_lines) __builtin_prefetch(row + batch.stride - 1, 0, 2);
            }
        vec8 z[AT_ONCE];
        for (int k = 0; k < AT_ONCE; k++) z[k] = bias;
        for (int i = 0; i < in; i++)
            for (int k = 0; k < AT_ONCE; k++) z[k] = z[k] + broadcast_at(batch.row_of[s0 + k], i) * weights[i];
        // The row's target, for the output's vectors of 8 samples (copied
        // as bits, on the integer side).
        for (int k = 0; k < AT_ONCE; k++) __builtin_memcpy(batch.target + s0 + k, batch.row_of[s0 + k] + in, sizeof(double));
        for (int k = 0; k < AT_ONCE; k++) {
            batch.a1_by_sample[s0 + k] = relu(z[k]);
            largest = larger(largest, batch.a1_by_sample[s0 + k]);
        }
    }
    batch.first_alive = greater(largest, zero);
    batch.first_small = !any_lane(greater(largest, splat(KERNEL_INPUT_CEIL)));
}

// Forward, second layer and output. The second layer runs in the first
// layer's layout, one vector per sample, its 6 neurons across the lanes
// (the last two lanes idle), each first-layer activation broadcast against
// a column of the weights: the samples' chains of dependent additions are
// independent of each other, and the activations need no transposing on
// the way in or (for the gradient sums) on the way out. The output, one
// neuron, sums across those lanes: each sample's products a2 * w are
// transposed, 8 samples at a time, to one vector per second-layer neuron,
// and the sums run with one sample per lane. Leaves diff = output - target.
__attribute__((always_inline)) inline void forward_second_layer_and_output(Batch &batch, Shuffle &shuffle) {
    const KernelLayout layout = batch.layout;
    const vec8 zero = {};
    const vec8 second_biases = batch.param(layout.second_biases());

    // The second layer's weights as its forward pass reads them: (b) for
    // whole rows, else (a) in the lanes of dead first-layer neurons.
    vec8 rows_read[HIDDEN2_SIZE];
    for (int j = 0; j < HIDDEN2_SIZE; j++) {
        const vec8 row = batch.param(layout.second_weights(j));
        batch.second_rows_ones[j] = subnormals_to_one(row);
        const bool tiny_row = batch.first_small && all_lanes(less(vabs(row), splat(KERNEL_TINY))) &&
                              __builtin_fabs(lane(second_biases, j)) >= KERNEL_BIAS_FLOOR;
        rows_read[j] = tiny_row ? zero : select(~batch.first_alive, row, batch.second_rows_ones[j]);
    }

    // The second layer's weights by input: column i holds W[1][j][i] in
    // lane j, zero past the second layer.
    vec8 columns[KERNEL_LANES];
    {
        vec8 rows8[KERNEL_LANES];
        for (int j = 0; j < HIDDEN2_SIZE; j++) rows8[j] = rows_read[j];
        for (int j = HIDDEN2_SIZE; j < KERNEL_LANES; j++) rows8[j] = zero;
        transpose8(rows8, columns);
    }
    const kmask second = lanes_of(SECOND_LANES);
    const vec8 bias_lanes = select(second, zero, second_biases);
    // Past the second layer: a 1 in the output bias's lane, then 0. There
    // the bias and the columns are 0, so z is a zero (or NaN, from an
    // infinite activation), and the maximum with the tail is the tail; in
    // the second layer's lanes, where the tail is 0, it is relu. So one
    // maximum sets both where they share a piece.
    const vec8 tail = select(lanes_of(1u << KernelLayout::OUTPUT_BIAS_LANE), zero, zero + 1.0);
    vec8 largest = zero;  // each lane's largest value of a2 (never NaN)
    for (int s = 0; s < BATCH_SIZE; s++) {
        shuffle.draw(s);
        vec8 z = bias_lanes;
        for (int i = 0; i < HIDDEN1_SIZE; i++) z = z + broadcast_lane(batch.a1_by_sample[s], i) * columns[i];
        const vec8 a2 = PAST_SECOND_SHARE_PIECE ? larger(z, tail) : select(second, tail, relu(z));
        largest = larger(largest, a2);
        batch.a2_by_sample[s] = a2;
    }
    const unsigned alive = lane_bits(greater(largest, zero)) & SECOND_LANES;
    batch.second_alive = alive;

    // The output's weights, (a) for dead second-layer neurons; b[2][0] in
    // its lane is unchanged.
    const vec8 out = batch.param(layout.output());
    batch.output_weights = select(lanes_of(~alive & SECOND_LANES), out, subnormals_to_one(out));
    const vec8 out_bias = splat(lane(out, KernelLayout::OUTPUT_BIAS_LANE));
    for (int g = 0; g < GROUPS; g++) {
        vec8 products[KERNEL_LANES], by_neuron[KERNEL_LANES];
        for (int k = 0; k < KERNEL_LANES; k++)
            products[k] = batch.a2_by_sample[g * KERNEL_LANES + k] * batch.output_weights;
        transpose8(products, by_neuron);
        vec8 d = out_bias;
        for (int i = 0; i < HIDDEN2_SIZE; i++) d = d + by_neuron[i];
        store(batch.diff + g * KERNEL_LANES, d - load(batch.target + g * KERNEL_LANES));
    }
}

// Loss: each sample's diff * (0.5 * diff) formed side by side, then summed
// in sample order from 0.0.
__attribute__((always_inline)) inline double loss(const Batch &batch) {
    alignas(64) double half_square[BATCH_SIZE];
    for (int g = 0; g < GROUPS; g++) {
        const vec8 diff = load(batch.diff + g * KERNEL_LANES);
        store(half_square + g * KERNEL_LANES, diff * (0.5 * diff));
    }
    double sum = 0.0;
    for (int s = 0; s < batch.count; s++) sum += half_square[s];
    return sum;
}

// Backward, second layer: the error terms in the layout of the gradient
// sums, one vector per sample, each sample's output error broadcast:
// W[2][0][i] * delta (the plain loops add it to 0.0), times the ReLU
// derivative; the lanes past the second layer are 0. One running maximum of
// the terms' magnitudes tells which neurons have a non-zero term and
// whether all are within KERNEL_TERM_CEIL.
__attribute__((always_inline)) inline void backward_second_layer(Batch &batch) {
    const vec8 zero = {};
    const kmask second = lanes_of(SECOND_LANES);
    vec8 largest = zero;  // each lane's largest term by magnitude, a NaN above all
    for (int s = 0; s < BATCH_SIZE; s++) {
        const vec8 delta = broadcast_at(batch.diff, s);
        // Where the lanes past the second layer share a piece with it, they
        // are zeroed first (their activations, 1 and 0, pass a zero on
        // unchanged), which with AVX-512 goes into the multiplication.
        const vec8 product = batch.output_weights * delta;
        const vec8 d2 = PAST_SECOND_SHARE_PIECE ? times_relu_slope(select(second, zero, product), batch.a2_by_sample[s])
                                                : select(second, zero, times_relu_slope(product, batch.a2_by_sample[s]));
        batch.d2_by_sample[s] = d2;
        largest = larger_magnitude(largest, d2);
    }
    batch.second_nonzero_terms = lane_bits(not_equal(largest, zero));
    batch.second_terms_bounded = all_lanes(less_equal(largest, splat(KERNEL_TERM_CEIL)));
}

// Lane k of sample s's second-layer error terms, read from memory by its
// index (broadcast_lane with an index known only at run time has the
// compiler copy the whole vector first).
inline double second_term(const Batch &batch, int s, int k) {
    return reinterpret_cast<const double *>(&batch.d2_by_sample[s])[k];
}

// Backward, first layer: every sample's error terms, formed directly in the
// layout of the gradient sums: neuron i sums W[1][k][i] * delta[k] over k
// ascending (the plain loops from 0.0), times the ReLU slope. On the way,
// the shuffle's swaps. Three ways, one per level (the list at the top);
// each reads the second layer's rows as second_rows_for_terms gives them.

// The second layer's weights as these terms read them: (a) for rows whose
// error term is zero throughout, else (c) in the lanes of dead first-layer
// neurons when the error terms' bound holds.
__attribute__((always_inline)) inline void second_rows_for_terms(const Batch &batch, vec8 rows_read[HIDDEN2_SIZE]) {
    for (int k = 0; k < HIDDEN2_SIZE; k++) {
        const vec8 row = batch.param(batch.layout.second_weights(k));
        const vec8 ones = batch.second_rows_ones[k];
        rows_read[k] = !(batch.second_nonzero_terms >> k & 1) ? ones
                       : batch.second_terms_bounded          ? select(~batch.first_alive, row, ones)
                                                             : row;
    }
}

// With two lanes per native vector: the native pieces one after another,
// each over every sample. A neuron's lanes, with its subnormal weights once
// it (nearly) dies, stay in one piece; this processor kind pays for each
// switch between subnormal and normal operands, and most of them are gone
// in this order (each lane's arithmetic is the same). The broadcasts are
// repeated per piece; wider vectors lose more by that than they gain.
__attribute__((always_inline)) inline void backward_first_layer_piece_by_piece(Batch &batch, Shuffle &shuffle) {
    vec8 rows_read[HIDDEN2_SIZE];
    second_rows_for_terms(batch, rows_read);
    for (int s = 0; s < BATCH_SIZE; s++) shuffle.swap(s);
    const piece zero = {}, one = fill_piece(1.0);
    for (int q = 0; q < PIECES; q++)
        for (int s = 0; s < batch.count; s++) {
            const vec8 &d2 = batch.d2_by_sample[s];
            piece d1 = rows_read[0].p[q] * broadcast_lane(d2, 0).p[0];
            for (int k = 1; k < HIDDEN2_SIZE; k++) d1 = d1 + rows_read[k].p[q] * broadcast_lane(d2, k).p[0];
            // The ReLU slope on this piece alone (times_relu_slope on the
            // whole vector, per piece, is not left out by the compiler and
            // costs 4-7%).
            batch.d1_by_sample[s].p[q] = d1 * (batch.a1_by_sample[s].p[q] > zero ? one : zero);
        }
}

// Every second-layer row, a whole vector per sample.
__attribute__((always_inline)) inline void backward_first_layer_all_rows(Batch &batch, Shuffle &shuffle) {
    vec8 rows_read[HIDDEN2_SIZE];
    second_rows_for_terms(batch, rows_read);
    for (int s = 0; s < batch.count; s++) {
        shuffle.swap(s);
        vec8 d1 = rows_read[0] * broadcast_lane(batch.d2_by_sample[s], 0);
        for (int k = 1; k < HIDDEN2_SIZE; k++) d1 = d1 + rows_read[k] * broadcast_lane(batch.d2_by_sample[s], k);
        batch.d1_by_sample[s] = times_relu_slope(d1, batch.a1_by_sample[s]);
    }
    for (int k = batch.count; k < BATCH_SIZE; k++) shuffle.swap(k);
}

// The terms from the N rows in live_read (rows batch.live_rows[0..N-1]), in
// ascending order.
template <int N>
__attribute__((always_inline)) inline void live_row_terms(Batch &batch, Shuffle &shuffle, const vec8 *live_read) {
    for (int s = 0; s < batch.count; s++) {
        shuffle.swap(s);
        vec8 d1 = {};
        if constexpr (N > 0) d1 = live_read[0] * splat(second_term(batch, s, batch.live_rows[0]));
        for (int j = 1; j < N; j++) d1 = d1 + live_read[j] * splat(second_term(batch, s, batch.live_rows[j]));
        batch.d1_by_sample[s] = times_relu_slope(d1, batch.a1_by_sample[s]);
    }
    for (int k = batch.count; k < BATCH_SIZE; k++) shuffle.swap(k);
}

// The rows that are not silent. A row whose error term is zero in every
// sample (a neuron dead throughout the batch) adds products that are zeros,
// where its weights as read are finite: they are left out here, and in the
// gradient sums (second_layer_gradient_sums_live_rows), whose terms for that
// row are zeros too where every activation is finite (first_small): that
// row's sums are +0. Leaving a zero out of a sum changes at most the sign of
// a zero (x + 0 is x but for -0 + +0), which no later value shows (see the
// top). Leaves the rows kept in batch.live_rows.
__attribute__((always_inline)) inline void backward_first_layer_live_rows(Batch &batch, Shuffle &shuffle) {
    vec8 rows_read[HIDDEN2_SIZE];
    second_rows_for_terms(batch, rows_read);
    vec8 live_read[HIDDEN2_SIZE];
    int n = 0;
    for (int k = 0; k < HIDDEN2_SIZE; k++) {
        const bool silent = !(batch.second_nonzero_terms >> k & 1) && batch.first_small &&
                            all_lanes(less(vabs(rows_read[k]), splat(__builtin_inf())));
        if (silent) continue;
        batch.live_rows[n] = k;
        live_read[n++] = rows_read[k];
    }
    batch.live_count = n;
    switch (n) {
        case 0: live_row_terms<0>(batch, shuffle, live_read); break;
        case 1: live_row_terms<1>(batch, shuffle, live_read); break;
        case 2: live_row_terms<2>(batch, shuffle, live_read); break;
        case 3: live_row_terms<3>(batch, shuffle, live_read); break;
        case 4: live_row_terms<4>(batch, shuffle, live_read); break;
        case 5: live_row_terms<5>(batch, shuffle, live_read); break;
        default: live_row_terms<6>(batch, shuffle, live_read); break;
    }
}

// *dst[k] = the sum over the samples s = 0..count-1, in that order and
// starting from +0, of term(s, k), for k < K; each sum in a variable of its
// own.
template <int K, class Term>
__attribute__((always_inline)) inline void sums(int count, vec8 *const *dst, Term term) {
    static_assert(K >= 1 && K <= 8);
    vec8 a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (int s = 0; s < count; s++) {
        a0 = a0 + term(s, 0);
        if constexpr (K > 1) a1 = a1 + term(s, 1);
        if constexpr (K > 2) a2 = a2 + term(s, 2);
        if constexpr (K > 3) a3 = a3 + term(s, 3);
        if constexpr (K > 4) a4 = a4 + term(s, 4);
        if constexpr (K > 5) a5 = a5 + term(s, 5);
        if constexpr (K > 6) a6 = a6 + term(s, 6);
        if constexpr (K > 7) a7 = a7 + term(s, 7);
    }
    *dst[0] = a0;
    if constexpr (K > 1) *dst[1] = a1;
    if constexpr (K > 2) *dst[2] = a2;
    if constexpr (K > 3) *dst[3] = a3;
    if constexpr (K > 4) *dst[4] = a4;
    if constexpr (K > 5) *dst[5] = a5;
    if constexpr (K > 6) *dst[6] = a6;
    if constexpr (K > 7) *dst[7] = a7;
}

// Gradient sums. Each sum must receive its terms in sample order, so one
// vector holds the sums of 8 parameters and the samples are added one after
// another: delta to a bias, activation * delta to a weight. The output's
// vector adds a2 * diff, with 1 * diff (= diff) in the bias lane. The sums
// go a few vectors at a time over all samples, each in a variable of its
// own that stays in registers through the loop: first the first layer's
// weights, four inputs at a time, with its biases in the first pass; then
// the second layer's weights and biases and the output's vector, in one of
// two ways (the list at the top).
template <int FIXED_INPUTS>
__attribute__((always_inline)) inline void first_layer_gradient_sums(Batch &batch) {
    const KernelLayout layout{FIXED_INPUTS > 0 ? FIXED_INPUTS : batch.layout.in};
    const int in = layout.in;
    const vec8 *const d1 = batch.d1_by_sample;
    for (int i0 = 0; i0 < in; i0 += 4) {
        const int k = in - i0 < 4 ? in - i0 : 4;
        auto input = [&](int s, int j) { return broadcast_at(batch.row_of[s], i0 + j) * d1[s]; };
        auto with_bias = [&](int s, int j) { return j == 0 ? d1[s] : input(s, j - 1); };
        vec8 *const w = batch.grads + layout.first_weights(i0);  // the sums of inputs i0, i0 + 1, ...
        if (i0 == 0) {
            vec8 *const first[5] = {batch.grads + layout.first_biases(), w, w + 1, w + 2, w + 3};
            switch (k) {
                case 4: sums<5>(batch.count, first, with_bias); break;
                case 3: sums<4>(batch.count, first, with_bias); break;
                case 2: sums<3>(batch.count, first, with_bias); break;
                default: sums<2>(batch.count, first, with_bias); break;
            }
        } else {
            vec8 *const next[4] = {w, w + 1, w + 2, w + 3};
            switch (k) {
                case 4: sums<4>(batch.count, next, input); break;
                case 3: sums<3>(batch.count, next, input); break;
                case 2: sums<2>(batch.count, next, input); break;
                default: sums<1>(batch.count, next, input); break;
            }
        }
    }
}

static_assert(HIDDEN2_SIZE == 6, "the second layer's rows, its biases and the output: one pass of 8 sums");

// Every second-layer row, its biases and the output's vector, in one pass.
template <int FIXED_INPUTS>
__attribute__((always_inline)) inline void second_layer_gradient_sums_all_rows(Batch &batch) {
    const KernelLayout layout{FIXED_INPUTS > 0 ? FIXED_INPUTS : batch.layout.in};
    vec8 *const rows = batch.grads + layout.second_weights(0);  // the sums of second-layer rows 0, 1, ...
    vec8 *const second[8] = {rows,     rows + 1, rows + 2, rows + 3, rows + 4, rows + 5,
                             batch.grads + layout.second_biases(), batch.grads + layout.output()};
    sums<8>(batch.count, second, [&](int s, int j) {
        return j < HIDDEN2_SIZE ? batch.a1_by_sample[s] * broadcast_lane(batch.d2_by_sample[s], j)
               : j == HIDDEN2_SIZE ? batch.d2_by_sample[s]
                                   : batch.a2_by_sample[s] * broadcast_at(batch.diff, s);
    });
}

// The sums of the N rows batch.live_rows[0..N-1], of the second layer's
// biases and of the output's vector, in one pass.
template <int N>
__attribute__((always_inline)) inline void live_row_sums(Batch &batch, vec8 *rows) {
    const KernelLayout layout = batch.layout;
    vec8 *dst[N + 2];
    for (int j = 0; j < N; j++) dst[j] = rows + batch.live_rows[j];
    dst[N] = batch.grads + layout.second_biases();
    dst[N + 1] = batch.grads + layout.output();
    sums<N + 2>(batch.count, dst, [&](int s, int j) {
        return j < N    ? batch.a1_by_sample[s] * splat(second_term(batch, s, batch.live_rows[j]))
               : j == N ? batch.d2_by_sample[s]
                        : batch.a2_by_sample[s] * broadcast_at(batch.diff, s);
    });
}

// The rows backward_first_layer_live_rows kept, the others' sums +0; the
// second layer's biases and the output's vector with them.
template <int FIXED_INPUTS>
__attribute__((always_inline)) inline void second_layer_gradient_sums_live_rows(Batch &batch) {
    const KernelLayout layout{FIXED_INPUTS > 0 ? FIXED_INPUTS : batch.layout.in};
    vec8 *const rows = batch.grads + layout.second_weights(0);  // the sums of second-layer rows 0, 1, ...
    for (int k = 0; k < HIDDEN2_SIZE; k++) rows[k] = vec8{};  // the silent rows' sums
    switch (batch.live_count) {
        case 0: live_row_sums<0>(batch, rows); break;
        case 1: live_row_sums<1>(batch, rows); break;
        case 2: live_row_sums<2>(batch, rows); break;
        case 3: live_row_sums<3>(batch, rows); break;
        case 4: live_row_sums<4>(batch, rows); break;
        case 5: live_row_sums<5>(batch, rows); break;
        default: live_row_sums<6>(batch, rows); break;
    }
}

// Adam, one step on every packed vector, so 8 parameters share one square
// root and at most three divisions; the dividers are what this stage waits
// for. The weights add the L2 term to their gradient, the biases do not;
// the two forms of the denominator (epsilon + root, root + epsilon) give
// the same sum. Once a bias correction has rounded to exactly 1 (from batch
// 356 and 37412 on), the division by it is skipped: x / 1 is x. The step is
// divided by n; for a power of two the multiplication by 1/n gives the same
// bits and is cheaper.
//
// The second moments of dead neurons' parameters decay into tiny and
// subnormal numbers, and a square root of a subnormal is slow. Below
// KERNEL_ROOT_FLOOR (2^-162) the root is at most 2^-81, under half an ulp of
// epsilon (2^-80), so epsilon + root is epsilon exactly: those lanes take
// epsilon as the denominator, and the root is taken of 1 there instead (or
// not at all when every lane of a native vector is below the floor). A NaN
// is not below it.
static_assert(ADAM_EPSILON >= 0x1p-27 && ADAM_EPSILON < 0x1p-26);  // ulp 2^-79

struct AdamStep {
    double bc1, bc2;
    double n, inv_n;  // the batch's sample count and 1/n
    bool n_pow2;      // n is a power of two
};

// One step on native piece k of vector v, whose parameters p and gradient g
// are given.
template <bool DIV_BC1, bool DIV_BC2>
__attribute__((always_inline)) inline void adam_piece(KernelNet *net, int v, int k, piece p, piece g, const AdamStep &a) {
    const piece m = fill_piece(BETA1) * load_piece(net->first_moments[v], k) + fill_piece(1 - BETA1) * g;
    const piece s = fill_piece(BETA2) * load_piece(net->second_moments[v], k) + (g * g) * fill_piece(1 - BETA2);
    store_piece(net->first_moments[v], k, m);
    store_piece(net->second_moments[v], k, s);
    const piece mhat = DIV_BC1 ? m / fill_piece(a.bc1) : m;
    const piece vhat = DIV_BC2 ? s / fill_piece(a.bc2) : s;
    const piece den = plus_root_from(fill_piece(ADAM_EPSILON), vhat, KERNEL_ROOT_FLOOR);
    const piece step = fill_piece(LEARNING_RATE) * (mhat / den);
    store_piece(net->params[v], k, p - (a.n_pow2 ? step * fill_piece(a.inv_n) : step / fill_piece(a.n)));
}

// The order of the steps, one way per level (the list at the top); each
// calls weights(v, k), biases(v, k) and output(k) for piece k of every
// vector v once.

// One piece per vector: vectors of weights only, then the biases, then the
// output's.
template <class Weights, class Biases, class Output>
__attribute__((always_inline)) inline void adam_vector_by_vector(const KernelLayout &layout, Weights weights,
                                                                 Biases biases, Output output) {
    for (int i = 0; i < layout.in; i++) weights(layout.first_weights(i), 0);
    for (int j = 0; j < HIDDEN2_SIZE; j++) weights(layout.second_weights(j), 0);
    biases(layout.first_biases(), 0);
    biases(layout.second_biases(), 0);
    output(0);
}

// With several native pieces per vector, piece by piece: the first layer's
// vectors first (the next batch reads them first), each one's first native
// piece, then each one's second, and so on; then the other vectors the
// same way. A neuron keeps its lane, and with it its subnormal numbers once
// it dies, in the same piece of most vectors; this processor kind pays for
// each switch between subnormal and normal operands, which this order
// makes rarer (the arithmetic of each lane is the same in any order).
template <class Weights, class Biases, class Output>
__attribute__((always_inline)) inline void adam_piece_by_piece(const KernelLayout &layout, Weights weights,
                                                               Biases biases, Output output) {
    // The first layer's parameters, which the next batch reads first.
    for (int k = 0; k < PIECES; k++) {
        for (int i = 0; i < layout.in; i++) weights(layout.first_weights(i), k);
        biases(layout.first_biases(), k);
    }
    // The second layer's and the output's.
    for (int k = 0; k < PIECES; k++) {
        for (int j = 0; j < HIDDEN2_SIZE; j++) weights(layout.second_weights(j), k);
        biases(layout.second_biases(), k);
        output(k);
    }
}

// The step on every packed vector, in the order of this build's level.
template <int FIXED_INPUTS, bool DIV_BC1, bool DIV_BC2>
void adam(KernelNet *net, const Batch &batch, double bc1, double bc2) {
    const KernelLayout layout{FIXED_INPUTS > 0 ? FIXED_INPUTS : batch.layout.in};
    const AdamStep a = {bc1, bc2, (double)batch.count, 1.0 / batch.count, (batch.count & (batch.count - 1)) == 0};
    const vec8 *const g = batch.grads;
    const kmask second_lanes = lanes_of(SECOND_LANES);
    auto weights = [&](int v, int k) {
        const piece p = load_piece(net->params[v], k);
        adam_piece<DIV_BC1, DIV_BC2>(net, v, k, p, fill_piece(L2_LAMBDA) * p + g[v].p[k], a);
    };
    auto biases = [&](int v, int k) { adam_piece<DIV_BC1, DIV_BC2>(net, v, k, load_piece(net->params[v], k), g[v].p[k], a); };
    // In the output's vector the bias lane has no L2 term.
    auto output = [&](int k) {
        const int out = layout.output();
        const piece p = load_piece(net->params[out], k);
        adam_piece<DIV_BC1, DIV_BC2>(net, out, k, p, second_lanes.p[k] ? fill_piece(L2_LAMBDA) * p + g[out].p[k] : g[out].p[k],
                                    a);
    };
    if constexpr (ADAM_PIECE_BY_PIECE)
        adam_piece_by_piece(layout, weights, biases, output);
    else
        adam_vector_by_vector(layout, weights, biases, output);
}

// The batch for a network of FIXED_INPUTS inputs (0: read from the net) and
// the fixed hidden widths; with the widths known, every loop unrolls. Each
// stage in the way of this build's level (the list at the top).
template <int FIXED_INPUTS>
double run_batch(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1, double bc2,
                 const PrefetchAndShuffle *ahead) {
    alignas(64) Batch batch;
    batch.layout = KernelLayout{FIXED_INPUTS > 0 ? FIXED_INPUTS : net->in};
    batch.count = count;
    batch.table = rows.table;
    batch.stride = kernel_row_stride(batch.layout.in);
    batch.small_inputs = rows.small_inputs;
    batch.net = net;

    // A short batch (the last of an epoch) is padded with its first sample;
    // the padding is computed and then ignored.
    alignas(32) int padded[BATCH_SIZE];
    batch.rows = idx;
    if (count < BATCH_SIZE) {
        for (int s = 0; s < BATCH_SIZE; s++) padded[s] = idx[s < count ? s : 0];
        batch.rows = padded;
    }
    for (int s = 0; s < BATCH_SIZE; s++) batch.row_of[s] = rows.table + (long)batch.rows[s] * batch.stride;

    Shuffle shuffle(ahead);
    forward_first_layer<FIXED_INPUTS, first_layer_samples_at_once(FIXED_INPUTS)>(batch, ahead);
    forward_second_layer_and_output(batch, shuffle);
    const double batch_loss = loss(batch);
    backward_second_layer(batch);
    if constexpr (TERMS_PIECE_BY_PIECE)
        backward_first_layer_piece_by_piece(batch, shuffle);
    else if constexpr (LIVE_ROWS)
        backward_first_layer_live_rows(batch, shuffle);
    else
        backward_first_layer_all_rows(batch, shuffle);
    first_layer_gradient_sums<FIXED_INPUTS>(batch);
    if constexpr (LIVE_ROWS)
        second_layer_gradient_sums_live_rows<FIXED_INPUTS>(batch);
    else
        second_layer_gradient_sums_all_rows<FIXED_INPUTS>(batch);
    if (bc1 != 1.0)
        adam<FIXED_INPUTS, true, true>(net, batch, bc1, bc2);
    else if (bc2 != 1.0)
        adam<FIXED_INPUTS, false, true>(net, batch, bc1, bc2);
    else
        adam<FIXED_INPUTS, false, false>(net, batch, bc1, bc2);
    return batch_loss;
}

}  // namespace

extern const int native_width = PIECE_WIDTH;

double kernel_batch(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1, double bc2,
                    const PrefetchAndShuffle *ahead) {
    // The two input widths the programs use get their own unrolled copy.
    switch (net->in) {
        case 4: return run_batch<4>(net, rows, idx, count, bc1, bc2, ahead);
        case 11: return run_batch<11>(net, rows, idx, count, bc1, bc2, ahead);
        default: return run_batch<0>(net, rows, idx, count, bc1, bc2, ahead);
    }
}

}  // namespace KERNEL_NS
