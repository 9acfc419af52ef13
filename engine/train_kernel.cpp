// The batch kernel of the trainer over vectors of KERNEL_LANES doubles. This
// one source is compiled once per instruction-set level, each time into the
// namespace KERNEL_NS (engine/CMakeLists.txt). An 8-lane vector is a struct
// of one, two or four native vectors (vec8, engine/vec8.h) whose operations apply the
// compiler's generic vector arithmetic to each piece, so every level gets
// native instructions from the same code; the few operations the generic
// arithmetic lacks (square root, transposes) are written per native width.
// Nothing here may have external linkage except kernel_batch: the builds
// differ in the instructions they may use.
//
// How a batch runs, stage by stage (see batch()):
// 1. first layer: one vector per sample, its 8 neurons across the lanes;
// 2. second layer and output: one sample per lane, 8 samples per vector;
// 3. error terms of the second layer: the second layer transposed to one
//    vector per sample, and the terms formed in that layout;
// 4. the first layer's error terms, then the gradient sums over the samples;
// 5. Adam over the packed parameters.
// Every value is formed by the plain trainer's operations in its order;
// only independent sums share a vector.
#include <cfloat>

#include "hyperparams.h"
#include "train_kernel.h"

#ifndef KERNEL_NS
#error "KERNEL_NS names the namespace of this build"
#endif
#define VEC8_NS KERNEL_NS
#include "vec8.h"

static_assert(KERNEL_TINY == DBL_MIN);

namespace KERNEL_NS {
namespace {

constexpr int H1 = KERNEL_HIDDEN1;
constexpr int H2 = KERNEL_HIDDEN2;
constexpr int LANES = KERNEL_LANES;
static_assert(H1 == LANES && H2 < KERNEL_OUT_BIAS_LANE + 1 && KERNEL_OUT_BIAS_LANE < LANES);
static_assert(VEC8_LANES == LANES);

// A packed vector of the network, read or written as its native pieces.
inline vec8 load(const kvec &x) { return load(reinterpret_cast<const double *>(&x)); }
inline void store(kvec &x, const vec8 &v) { store(reinterpret_cast<double *>(&x), v); }

// w with each subnormal lane replaced by 1 of the same sign.
inline vec8 subnormals_to_one(const vec8 &w) {
    const vec8 zero = {};
    const vec8 mag = vabs(w);
    const kmask sub = less(mag, splat(KERNEL_TINY)) & not_equal(mag, zero);
    const vec8 one = or_bits(and_bits(w, (long)0x8000000000000000UL), 0x3ff0000000000000L);  // +-1.0
    return select(sub, w, one);
}

// --- The batch -----------------------------------------------------------

constexpr int GROUPS = BATCH_SIZE / LANES;  // groups of 8 samples in a batch
static_assert(BATCH_SIZE % LANES == 0);

// Everything one batch computes, stage by stage. The arrays live in memory
// (a few KiB); each stage reads what the stages before it left.
struct Batch {
    int in, stride, count;
    const double *table;
    const int *rows;               // the batch's row numbers, padded to BATCH_SIZE
    const double *xs[BATCH_SIZE];  // each sample's row: inputs, then the target
    // Local copies of the parameters: the compiler then knows that no store
    // of the stages changes a weight.
    vec8 P[KERNEL_MAX_VECTORS];  // the parameters as they stand before this batch
    vec8 G[KERNEL_MAX_VECTORS];  // the batch's gradient sums, same layout
    // Layout indices (train_kernel.h).
    int vb0, vw1, vb1, vout;

    vec8 a1s[BATCH_SIZE];     // first hidden layer, one vector per sample
    kmask alive1;             // first-layer neurons positive for some sample
    bool small_a1;            // every first-layer activation within KERNEL_INPUT_CEIL
    vec8 W1z[H2];             // second-layer rows with every subnormal read as 1
    vec8 a1[GROUPS][H1];      // a1[g][i]: neuron i for group g's samples, one per lane
    vec8 a2[GROUPS][LANES];   // second hidden layer; then a 1 for the output bias, then 0
    unsigned alive2;          // second-layer neurons positive for some sample (bits)
    vec8 W2f;                 // the output's weights as the stages read them
    vec8 diff[GROUPS];        // output minus target
    vec8 d2t[BATCH_SIZE];     // error terms of the second layer, one vector per sample; the rest 0
    vec8 a2t[BATCH_SIZE];     // the second layer (and the bias 1), one vector per sample
    unsigned d2_nonzero;      // second-layer neurons with a non-zero error term (bits)
    bool d2_bounded;          // every second-layer error term within KERNEL_TERM_CEIL
};

// Dead neurons. A ReLU neuron whose activation is 0 for every sample passes
// on zeros and gets zero error terms, and the weights into and out of it
// decay into subnormal numbers; arithmetic with a subnormal operand is slow
// on many processors (measured: close to half of a densebase run). So that
// the stages meet as few subnormals as possible, each batch picks, per
// layer, weights that give every used value exactly as the network's own
// weights do:
// (a) Where a weight multiplies a zero in every sample (the output of a
//     neuron dead throughout the batch, or an error term that is zero
//     throughout), a subnormal weight is read as 1 of its sign: the same
//     signed zero.
// (b) A neuron whose incoming weights are all below KERNEL_TINY, with a bias
//     of at least KERNEL_BIAS_FLOOR (2^-900) and inputs of at most
//     KERNEL_INPUT_CEIL (2^60), has z = bias exactly (each product is under
//     2^-962, less than half an ulp of the bias), so those weights are read
//     as 0: bias + 0 is the bias.
// (c) The error term of a first-layer neuron dead throughout the batch is
//     multiplied by a zero slope; it is +-0 whatever its finite sum, and the
//     sign of a zero never reaches a gradient sum (they start at +0, and
//     +0 + -0 is +0). So subnormal weights there are read as 1 of their sign
//     too, provided no error term exceeds KERNEL_TERM_CEIL (2^500). The sum
//     overflows, and so stops being finite, exactly when the real one does:
//     the terms that differ are under 2^500 either way, so the two running
//     sums differ by under 2^503 at first, and a difference of 2^e can grow
//     only where a later sum lands within it of a rounding midpoint, which
//     needs a sum below 2^(e + 106) and leaves a difference of at most one
//     ulp of it. Over the five additions the difference thus stays below
//     about 2^770, while one sum overflowing without the other needs them
//     on both sides of the threshold's midpoint (half an ulp, 2^970, above
//     the largest double), which takes a difference of at least 2^918. The
//     weights need no bound: the kept terms are the same in both sums.
// The error term of a second-layer neuron dead throughout the batch, formed
// from its outgoing weight, is likewise +-0 whatever that subnormal weight
// (or the same NaN when the output error is not finite), so the output's
// weights as (a) reads them serve there too.

// Stage 1, first layer. One vector per sample, its 8 neurons across the
// lanes (8 neurons fill a vector exactly), each input broadcast from the
// row: z = b[j], then + x[i] * W[j][i] for i ascending. The lanes of neurons
// that (b) covers read zero weights.
template <int IN0>
__attribute__((always_inline)) inline void first_layer(Batch &t, bool small_inputs, const KernelAhead *ahead) {
    const int in = IN0 > 0 ? IN0 : t.in;
    const vec8 zero = {};
    kmask tiny_in = small_inputs ? greater_equal(vabs(t.P[t.vb0]), splat(KERNEL_BIAS_FLOOR)) : NO_LANES;
    for (int i = 0; i < in; i++) tiny_in &= less(vabs(t.P[i]), splat(KERNEL_TINY));
    vec8 W0f[KERNEL_MAX_INPUTS];
    for (int i = 0; i < in; i++) W0f[i] = select(tiny_in, t.P[i], zero);
    vec8 a1max = zero;  // each neuron's largest activation (never NaN after relu)
    // The requests for later rows go out one per sample, so that they never
    // wait for each other in the memory system, and fetch into the second
    // level cache (prefetcht1 on x86-64): requested into the first, many
    // were gone again by the time their batch came (measured: a third of the
    // stalls on row reads remained, whatever the distance).
    const int ahead_count = ahead != nullptr ? ahead->count : 0;
    const bool two_lines = t.stride * sizeof(double) > 64;  // a row's end in a second cache line
    for (int s = 0; s < BATCH_SIZE; s++) {
        if (s < ahead_count) {
            const double *row = t.table + (long)ahead->rows[s] * t.stride;
            __builtin_prefetch(row, 0, 2);
            if (two_lines) __builtin_prefetch(row + t.stride - 1, 0, 2);
        }
        vec8 z = t.P[t.vb0];
        for (int i = 0; i < in; i++) z = z + t.xs[s][i] * W0f[i];
        t.a1s[s] = relu(z);
        a1max = larger(a1max, t.a1s[s]);
    }
    t.alive1 = greater(a1max, zero);
    t.small_a1 = !any_lane(greater(a1max, splat(KERNEL_INPUT_CEIL)));
}

// Stage 2, second layer and output. Across neurons these layers are 6 and 1
// wide, so they run with one sample per lane, 8 samples per vector, each
// weight broadcast: every lane is busy and no sum needs a lane shuffle. The
// four groups of a batch go stage by stage side by side, so that their
// chains of dependent additions overlap. The first layer is transposed into
// that layout first.
__attribute__((always_inline)) inline void second_layer_and_output(Batch &t) {
    const vec8 zero = {};

    // The second layer's weights as its forward pass reads them: (b) for
    // whole rows, else (a) in the lanes of dead first-layer neurons.
    vec8 W1f[H2];
    for (int j = 0; j < H2; j++) {
        const vec8 row = t.P[t.vw1 + j];
        t.W1z[j] = subnormals_to_one(row);
        const bool tiny_row = t.small_a1 && all_lanes(less(vabs(row), splat(KERNEL_TINY))) &&
                              __builtin_fabs(lane(t.P[t.vb1], j)) >= KERNEL_BIAS_FLOOR;
        W1f[j] = tiny_row ? zero : select(~t.alive1, row, t.W1z[j]);
    }

    for (int g = 0; g < GROUPS; g++) transpose8(t.a1s + g * LANES, t.a1[g]);
    unsigned alive2 = 0;
    for (int j = 0; j < H2; j++) {
        vec8 z[GROUPS];
        for (int g = 0; g < GROUPS; g++) z[g] = splat(lane(t.P[t.vb1], j));
        for (int i = 0; i < H1; i++)
            for (int g = 0; g < GROUPS; g++) z[g] = z[g] + t.a1[g][i] * lane(W1f[j], i);
        kmask positive = NO_LANES;
        for (int g = 0; g < GROUPS; g++) {
            t.a2[g][j] = relu(z[g]);
            positive |= greater(t.a2[g][j], zero);
        }
        if (any_lane(positive)) alive2 |= 1u << j;
    }
    t.alive2 = alive2;

    // The output's weights, (a) for dead second-layer neurons; b[2][0] in
    // its lane is unchanged.
    const vec8 out = t.P[t.vout];
    t.W2f = select(lanes_of(~alive2 & ((1u << H2) - 1)), out, subnormals_to_one(out));
    for (int g = 0; g < GROUPS; g++) t.diff[g] = splat(lane(out, KERNEL_OUT_BIAS_LANE));
    for (int i = 0; i < H2; i++)
        for (int g = 0; g < GROUPS; g++) t.diff[g] = t.diff[g] + t.a2[g][i] * lane(t.W2f, i);
    for (int g = 0; g < GROUPS; g++) {
        vec8 target;
        for (int k = 0; k < LANES; k++) set_lane(target, k, t.xs[g * LANES + k][t.in]);
        t.diff[g] = t.diff[g] - target;
    }
}

// Stage 3, error terms of the second layer. The second layer's outputs (and
// the bias 1) are transposed to one vector per sample, the layout the
// gradient sums need, and the terms are formed in that layout, each
// sample's output error broadcast: W[2][0][i] * delta added to 0.0, times
// the ReLU derivative; the lanes past the second layer are 0.
__attribute__((always_inline)) inline void error_terms(Batch &t) {
    const vec8 zero = {};
    for (int g = 0; g < GROUPS; g++) {
        t.a2[g][KERNEL_OUT_BIAS_LANE] = zero + 1.0;
        t.a2[g][LANES - 1] = zero;
        transpose8(t.a2[g], t.a2t + g * LANES);
    }
    const kmask second = lanes_of((1u << H2) - 1);
    kmask nonzero = NO_LANES;
    kmask bounded = all_lanes_mask();
    for (int s = 0; s < BATCH_SIZE; s++) {
        const double diff = lane(t.diff[s / LANES], s % LANES);
        const vec8 d2 = select(second, zero, (zero + t.W2f * diff) * relu_slope(t.a2t[s]));
        t.d2t[s] = d2;
        nonzero |= not_equal(d2, zero);
        bounded &= less_equal(vabs(d2), splat(KERNEL_TERM_CEIL));
    }
    t.d2_nonzero = lane_bits(nonzero);
    t.d2_bounded = all_lanes(bounded);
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

// Stage 4, gradient sums. Each sum must receive its terms in sample order,
// so one vector holds the sums of 8 parameters and the samples are added one
// after another. First the first-layer error terms of every sample, formed
// directly in that layout (neuron i sums W[1][k][i] * delta[k] over k
// ascending from 0.0, times the ReLU derivative); then each sum over the
// samples: delta to a bias, activation * delta to a weight. The output's
// vector adds a2 * diff, with 1 * diff (= diff) in the bias lane.
template <int IN0>
__attribute__((always_inline)) inline void gradient_sums(Batch &t) {
    const int in = IN0 > 0 ? IN0 : t.in;
    const vec8 zero = {};

    // The second layer's weights as the first layer's error terms read
    // them: (a) for rows whose error term is zero throughout, else (c) in
    // the lanes of dead first-layer neurons when the bounds hold.
    const bool c_holds = t.d2_bounded;
    vec8 W1b[H2];
    for (int k = 0; k < H2; k++) {
        const vec8 row = t.P[t.vw1 + k];
        W1b[k] = !(t.d2_nonzero >> k & 1) ? t.W1z[k] : c_holds ? select(~t.alive1, row, t.W1z[k]) : row;
    }

    // The first layer's error terms of every sample.
    vec8 d1s[BATCH_SIZE];
    for (int s = 0; s < t.count; s++) {
        vec8 d1 = zero;
        for (int k = 0; k < H2; k++) d1 = d1 + W1b[k] * lane(t.d2t[s], k);
        d1s[s] = d1 * relu_slope(t.a1s[s]);
    }

    // Then the sums, a few vectors at a time over all samples, each in a
    // variable of its own that stays in registers through the loop: first
    // the first layer's weights, four inputs at a time, with its biases in
    // the first pass; then the second layer's weights and biases and the
    // output's vector.
    const int vb0 = in, vw1 = in + 1, vb1 = in + 7, vout = in + 8;
    for (int i0 = 0; i0 < in; i0 += 4) {
        const int k = in - i0 < 4 ? in - i0 : 4;
        auto input = [&](int s, int j) { return t.xs[s][i0 + j] * d1s[s]; };
        auto with_bias = [&](int s, int j) { return j == 0 ? d1s[s] : t.xs[s][i0 + j - 1] * d1s[s]; };
        vec8 *G = t.G + i0;
        if (i0 == 0) {
            vec8 *const first[5] = {t.G + vb0, G, G + 1, G + 2, G + 3};
            switch (k) {
                case 4: sums<5>(t.count, first, with_bias); break;
                case 3: sums<4>(t.count, first, with_bias); break;
                case 2: sums<3>(t.count, first, with_bias); break;
                default: sums<2>(t.count, first, with_bias); break;
            }
        } else {
            vec8 *const next[4] = {G, G + 1, G + 2, G + 3};
            switch (k) {
                case 4: sums<4>(t.count, next, input); break;
                case 3: sums<3>(t.count, next, input); break;
                case 2: sums<2>(t.count, next, input); break;
                default: sums<1>(t.count, next, input); break;
            }
        }
    }
    vec8 *const second[8] = {t.G + vw1,     t.G + vw1 + 1, t.G + vw1 + 2, t.G + vw1 + 3,
                             t.G + vw1 + 4, t.G + vw1 + 5, t.G + vb1,     t.G + vout};
    sums<8>(t.count, second, [&](int s, int j) {
        const int g = s / LANES, ln = s % LANES;
        return j < H2 ? t.a1s[s] * lane(t.d2t[s], j) : j == H2 ? t.d2t[s] : t.a2t[s] * lane(t.diff[g], ln);
    });
}

// Stage 5, one Adam step on every packed vector, so 8 parameters share one
// square root and at most three divisions; the dividers are what this stage
// waits for. The weights add the L2 term to their gradient, the biases do
// not; the two forms of the denominator (epsilon + root, root + epsilon)
// give the same sum. Once a bias correction has rounded to exactly 1 (from
// batch 356 and 37412 on), the division by it is skipped: x / 1 is x. The
// step is divided by n; for a power of two the multiplication by 1/n gives
// the same bits and is cheaper.
//
// The second moments of dead neurons' parameters decay into tiny and
// subnormal numbers, and a square root of a subnormal is slow. Below
// KERNEL_ROOT_FLOOR (2^-162) the root is at most 2^-81, under half an ulp of
// epsilon (2^-80), so epsilon + root is epsilon exactly: those lanes take
// epsilon as the denominator, and the root is taken of 1 there instead (or
// not at all when every lane is below the floor). A NaN is not below it.
static_assert(ADAM_EPSILON >= 0x1p-27 && ADAM_EPSILON < 0x1p-26);  // ulp 2^-79

struct AdamStep {
    double bc1, bc2;
    double n, inv_n;  // the batch's sample count and 1/n
    bool n_pow2;      // n is a power of two
};

template <bool DIV_BC1, bool DIV_BC2>
__attribute__((always_inline)) inline void adam_vector(KernelNet *net, const vec8 &p, int v, const vec8 &g,
                                                       const AdamStep &a) {
    const vec8 m = BETA1 * load(net->M[v]) + (1 - BETA1) * g;
    const vec8 s = BETA2 * load(net->V[v]) + (g * g) * (1 - BETA2);
    store(net->M[v], m);
    store(net->V[v], s);
    const vec8 mhat = DIV_BC1 ? m / a.bc1 : m;
    const vec8 vhat = DIV_BC2 ? s / a.bc2 : s;
    const kmask rootless = less(vhat, splat(KERNEL_ROOT_FLOOR));
    const vec8 eps = splat(ADAM_EPSILON);
    const vec8 den =
        all_lanes(rootless) ? eps : select(rootless, ADAM_EPSILON + vsqrt(select(rootless, vhat, splat(1.0))), eps);
    const vec8 step = LEARNING_RATE * (mhat / den);
    store(net->P[v], p - (a.n_pow2 ? step * a.inv_n : step / a.n));
}

template <int IN0, bool DIV_BC1, bool DIV_BC2>
void adam(KernelNet *net, const Batch &t, double bc1, double bc2) {
    const int in = IN0 > 0 ? IN0 : t.in;
    const int vb0 = in, vw1 = in + 1, vb1 = in + 7, vout = in + 8;
    const AdamStep a = {bc1, bc2, (double)t.count, 1.0 / t.count, (t.count & (t.count - 1)) == 0};
    // Vectors of weights only, then the biases, then the output's weights
    // with its bias in one lane.
    for (int v = 0; v < in; v++) adam_vector<DIV_BC1, DIV_BC2>(net, t.P[v], v, L2_LAMBDA * t.P[v] + t.G[v], a);
    for (int v = vw1; v < vw1 + H2; v++)
        adam_vector<DIV_BC1, DIV_BC2>(net, t.P[v], v, L2_LAMBDA * t.P[v] + t.G[v], a);
    adam_vector<DIV_BC1, DIV_BC2>(net, t.P[vb0], vb0, t.G[vb0], a);
    adam_vector<DIV_BC1, DIV_BC2>(net, t.P[vb1], vb1, t.G[vb1], a);
    const vec8 out = select(lanes_of((1u << H2) - 1), t.G[vout], L2_LAMBDA * t.P[vout] + t.G[vout]);
    adam_vector<DIV_BC1, DIV_BC2>(net, t.P[vout], vout, out, a);
}

// The batch for a network of IN0 inputs (0: read from the net) and the
// fixed hidden widths; with the widths known, every loop unrolls.
template <int IN0>
double batch(KernelNet *net, const double *table, const int *idx, int count, double bc1, double bc2,
             const KernelAhead *ahead) {
    alignas(64) Batch t;
    t.in = IN0 > 0 ? IN0 : net->in;
    t.stride = kernel_row_stride(t.in);
    t.count = count;
    t.table = table;
    t.vb0 = t.in;
    t.vw1 = t.in + 1;
    t.vb1 = t.in + 7;
    t.vout = t.in + 8;
    const int nvec = kernel_vectors(t.in);
    for (int v = 0; v < nvec; v++) t.P[v] = load(net->P[v]);  // gradient_sums writes every t.G[v]

    // A short batch (the last of an epoch) is padded with its first sample;
    // the padding is computed and then ignored.
    alignas(32) int padded[BATCH_SIZE];
    t.rows = idx;
    if (count < BATCH_SIZE) {
        for (int s = 0; s < BATCH_SIZE; s++) padded[s] = idx[s < count ? s : 0];
        t.rows = padded;
    }
    for (int s = 0; s < BATCH_SIZE; s++) t.xs[s] = table + (long)t.rows[s] * t.stride;

    first_layer<IN0>(t, net->small_inputs, ahead);
    second_layer_and_output(t);
    // The loss: each sample's d * (0.5 * d) formed side by side, then
    // summed in sample order.
    alignas(64) double half_square[BATCH_SIZE];
    for (int g = 0; g < GROUPS; g++) store(half_square + g * LANES, t.diff[g] * (0.5 * t.diff[g]));
    double loss = 0.0;
    for (int s = 0; s < count; s++) loss += half_square[s];
    error_terms(t);
    gradient_sums<IN0>(t);

    if (bc1 != 1.0)
        adam<IN0, true, true>(net, t, bc1, bc2);
    else if (bc2 != 1.0)
        adam<IN0, false, true>(net, t, bc1, bc2);
    else
        adam<IN0, false, false>(net, t, bc1, bc2);
    return loss;
}

}  // namespace

double kernel_batch(KernelNet *net, const double *rows, const int *idx, int count, double bc1, double bc2,
                    const KernelAhead *ahead) {
    // The two input widths the programs use get their own unrolled copy.
    switch (net->in) {
        case 4: return batch<4>(net, rows, idx, count, bc1, bc2, ahead);
        case 11: return batch<11>(net, rows, idx, count, bc1, bc2, ahead);
        default: return batch<0>(net, rows, idx, count, bc1, bc2, ahead);
    }
}

}  // namespace KERNEL_NS

