// The batch kernel of the trainer, over vectors of KERNEL_LANES doubles,
// compiled for AVX-512 (engine/CMakeLists.txt) and used when the processor
// has it; elsewhere the trainer runs its plain loops, which give the same
// bits.
//
// Why the loops are shaped as they are. Every value is formed by the plain
// trainer's operations in its order; only independent sums share vectors.
// - First layer: one vector per sample, its 8 neurons across the lanes,
//   each input broadcast from the row (8 neurons fill a vector exactly).
// - Second layer, output and their error terms: one sample per lane, 8
//   samples per vector, each weight broadcast. Across neurons these layers
//   are 6 and 1 wide, so this keeps every lane busy and needs no lane
//   shuffles inside the sums; the four groups of a batch are interleaved
//   stage by stage so that their chains of dependent additions overlap.
// - Gradient sums: they must receive their terms in sample order, so one
//   vector holds the sums of 8 parameters and the samples are added one
//   after another. Three 8x8 transposes bring the first layer's outputs,
//   the second layer's error terms and outputs into that layout; the first
//   layer's error terms are formed there directly.
// - The parameters are packed in the same layout (train_kernel.h), so the
//   Adam step runs over whole vectors, one square root and at most three
//   divisions per 8 parameters.
// - The rows come from a packed table with each target beside its inputs
//   (train_kernel.h): shuffled rows are read from main memory.
// - Neurons that died (ReLU output 0 throughout) leave subnormal weights
//   behind, and arithmetic on subnormals is slow here; each batch reads such
//   weights in forms that give exactly the same values (see batch()).
// GCC 12's AVX-512 header trips its own uninitialised-value warnings once
// its intrinsics are inlined (the "undefined" source of unmasked forms).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cfloat>
#include <cmath>

#include "train_kernel.h"
#include "trainer.h"

#ifndef __AVX512F__
#error "the training kernel is built for AVX-512"
#endif

namespace {

constexpr int H1 = KERNEL_HIDDEN1;
constexpr int H2 = KERNEL_HIDDEN2;
constexpr int LANES = KERNEL_LANES;
static_assert(H1 == LANES && H2 < KERNEL_OUT_BIAS_LANE + 1 && KERNEL_OUT_BIAS_LANE < LANES);

// Per-lane square root, correctly rounded like sqrt().
inline kvec vsqrt(kvec x) { return (kvec)_mm512_sqrt_pd((__m512d)x); }

// The same value in every lane (a plain copy, no arithmetic).
inline kvec splat(double x) { return (kvec)_mm512_set1_pd(x); }

// ReLU as the plain forward pass applies it: z if z > 0, else 0 (NaN too).
inline kvec relu(kvec z) {
    const kvec zero = {};
    return z > zero ? z : zero;
}

// The ReLU derivative as a factor: 1 where the activation is positive.
inline kvec relu_slope(kvec a) {
    const kvec zero = {};
    return a > zero ? zero + 1.0 : zero;
}

// w with each subnormal lane replaced by 1 of the same sign.
inline kvec subnormals_to_one(kvec w) {
    const __m512d mag = _mm512_abs_pd((__m512d)w);
    const __mmask8 sub = _mm512_cmp_pd_mask(mag, _mm512_set1_pd(DBL_MIN), _CMP_LT_OQ) &
                         _mm512_cmp_pd_mask(mag, _mm512_setzero_pd(), _CMP_NEQ_OQ);
    const kvec sign = (kvec)_mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512((__m512d)w), _mm512_set1_epi64((long long)0x8000000000000000ULL)));
    const kvec one = (kvec)_mm512_castsi512_pd(
        _mm512_or_si512(_mm512_castpd_si512((__m512d)sign), _mm512_castpd_si512(_mm512_set1_pd(1.0))));
    return (kvec)_mm512_mask_blend_pd(sub, (__m512d)w, (__m512d)one);
}

// The lanes of x that compare: |x| < limit (tiny), |x| >= limit (not tiny,
// false for NaN), |x| <= limit (bounded, false for NaN).
inline __mmask8 tiny_lanes(kvec x, double limit) {
    return _mm512_cmp_pd_mask(_mm512_abs_pd((__m512d)x), _mm512_set1_pd(limit), _CMP_LT_OQ);
}
inline __mmask8 large_lanes(kvec x, double limit) {
    return _mm512_cmp_pd_mask(_mm512_abs_pd((__m512d)x), _mm512_set1_pd(limit), _CMP_GE_OQ);
}
inline __mmask8 bounded_lanes(kvec x, double limit) {
    return _mm512_cmp_pd_mask(_mm512_abs_pd((__m512d)x), _mm512_set1_pd(limit), _CMP_LE_OQ);
}
inline __mmask8 positive_lanes(kvec x) { return _mm512_cmp_pd_mask((__m512d)x, _mm512_setzero_pd(), _CMP_GT_OQ); }
inline __mmask8 zero_lanes(kvec x) { return _mm512_cmp_pd_mask((__m512d)x, _mm512_setzero_pd(), _CMP_EQ_OQ); }

// where ? b : a, lane by lane.
inline kvec select(__mmask8 where, kvec a, kvec b) { return (kvec)_mm512_mask_blend_pd(where, (__m512d)a, (__m512d)b); }

// t[c][r] = m[r][c] for an 8x8 block of doubles; moves only, no arithmetic.
inline void transpose8(const kvec m[LANES], kvec t[LANES]) {
    __m512d a[LANES], u[LANES];
    for (int k = 0; k < LANES; k += 2) {
        a[k] = _mm512_unpacklo_pd((__m512d)m[k], (__m512d)m[k + 1]);
        a[k + 1] = _mm512_unpackhi_pd((__m512d)m[k], (__m512d)m[k + 1]);
    }
    // 0x88 takes 128-bit blocks 0 and 2 of each source, 0xDD blocks 1 and 3.
    for (int k = 0; k < LANES; k += 4) {
        u[k] = _mm512_shuffle_f64x2(a[k], a[k + 2], 0x88);
        u[k + 1] = _mm512_shuffle_f64x2(a[k], a[k + 2], 0xDD);
        u[k + 2] = _mm512_shuffle_f64x2(a[k + 1], a[k + 3], 0x88);
        u[k + 3] = _mm512_shuffle_f64x2(a[k + 1], a[k + 3], 0xDD);
    }
    for (int k = 0; k < 4; k++) {
        static constexpr int col[4] = {0, 2, 1, 3};
        t[col[k]] = (kvec)_mm512_shuffle_f64x2(u[k], u[k + 4], 0x88);
        t[col[k] + 4] = (kvec)_mm512_shuffle_f64x2(u[k], u[k + 4], 0xDD);
    }
}

// One Adam step on every packed vector. The weights add the L2 term to
// their gradient, the biases do not; the two forms of the denominator
// (epsilon + root, root + epsilon) give the same sum. Once a bias
// correction has rounded to exactly 1 (from batch 356 and 37412 on), the
// division by it is skipped: x / 1 is x. The step is divided by n; for a
// power of two the multiplication by 1/n gives the same bits and is
// cheaper.
template <bool DIV_BC1, bool DIV_BC2>
void adam(KernelNet *net, const kvec *P, const kvec *G, int in, double bc1, double bc2, int count) {
    const int nvec = kernel_vectors(in);
    const int vb0 = in, vb1 = in + 7, vout = in + 8;  // layout in train_kernel.h
    const double n = count;
    const bool n_pow2 = (count & (count - 1)) == 0;
    const double inv_n = 1.0 / n;
    for (int v = 0; v < nvec; v++) {
        const __mmask8 weights = v == vb0 || v == vb1 ? 0 : v == vout ? (1 << H2) - 1 : 0xFF;
        const kvec g = (kvec)_mm512_mask_blend_pd(weights, (__m512d)G[v], (__m512d)(L2_LAMBDA * P[v] + G[v]));
        kvec &m = net->M[v];
        kvec &s = net->V[v];
        m = BETA1 * m + (1 - BETA1) * g;
        s = BETA2 * s + (g * g) * (1 - BETA2);
        const kvec mhat = DIV_BC1 ? m / bc1 : m;
        const kvec vhat = DIV_BC2 ? s / bc2 : s;
        const kvec step = LEARNING_RATE * (mhat / (ADAM_EPSILON + vsqrt(vhat)));
        net->P[v] = P[v] - (n_pow2 ? step * inv_n : step / n);
    }
}

// The batch for a network of IN0 inputs (0: read from the net) and the
// fixed hidden widths; with the widths known, every loop unrolls. The
// forward pass runs over the whole batch stage by stage (every sample's
// first layer, then every group's second layer, ...), so that the long
// chains of dependent additions of its groups overlap; only the gradient
// sums need the samples one after another.
template <int IN0>
double batch(KernelNet *net, const double *table, const int *idx, int count, double bc1, double bc2) {
    constexpr int GROUPS = BATCH_SIZE / LANES;
    static_assert(BATCH_SIZE % LANES == 0);
    const int in = IN0 > 0 ? IN0 : net->in;
    const int stride = kernel_row_stride(in);
    const int nvec = kernel_vectors(in);
    const int vb0 = in, vw1 = in + 1, vb1 = in + 7, vout = in + 8;  // layout in train_kernel.h
    const kvec zero = {};

    // Local copies: the compiler then knows that no store of the loops
    // below changes a weight.
    kvec P[KERNEL_MAX_VECTORS];  // the parameters as they stand before this batch
    kvec G[KERNEL_MAX_VECTORS];  // the batch's gradient sums, same layout
    for (int v = 0; v < nvec; v++) {
        P[v] = net->P[v];
        G[v] = zero;
    }
    const double b2 = P[vout][KERNEL_OUT_BIAS_LANE];

    // Dead neurons. A ReLU neuron whose activation is 0 for every sample
    // passes on zeros and gets zero error terms, and the weights into and
    // out of it decay into subnormal numbers; arithmetic with a subnormal
    // operand is slow here (measured: close to half of a densebase run). So
    // that the loops below meet as few subnormals as possible, each batch
    // picks, per layer, weights that give every used value exactly as the
    // network's own weights do:
    // (a) Where a weight multiplies a zero in every sample (the output of a
    //     neuron dead throughout the batch, or an error term that is zero
    //     throughout), a subnormal weight is read as 1 of its sign: the
    //     same signed zero.
    // (b) A neuron whose incoming weights are all below DBL_MIN, with a bias
    //     of at least 2^-900 and inputs of at most 2^60, has z = bias exactly
    //     (each product is under 2^-962, less than half an ulp of the bias),
    //     so those weights are read as 0: bias + 0 is the bias.
    // (c) The error term of a first-layer neuron dead throughout the batch
    //     is multiplied by a zero slope; it is +-0 whatever its finite sum,
    //     and the sign of a zero never reaches a gradient sum (they start at
    //     +0, and +0 + -0 is +0). So subnormal weights there are read as 1
    //     of their sign too, provided neither the weights nor the error
    //     terms exceed 2^500, so that no sum of them can overflow.
    // The error term of a second-layer neuron dead throughout the batch,
    // formed from its outgoing weight, is likewise +-0 whatever that
    // subnormal weight (or the same NaN when the output error is not
    // finite), so the output's weights as (a) reads them serve there too.
    constexpr double TINY = DBL_MIN;        // below it a weight is subnormal or 0
    constexpr double BIAS_FLOOR = 0x1p-900; // (b)
    constexpr double INPUT_CEIL = 0x1p60;   // (b)
    constexpr double TERM_CEIL = 0x1p500;   // (c)

    // A short batch (the last of an epoch) is padded with its first sample;
    // the padding is computed and then ignored.
    const int *rows = idx;
    alignas(32) int padded[BATCH_SIZE];
    if (count < BATCH_SIZE) {
        for (int s = 0; s < BATCH_SIZE; s++) padded[s] = idx[s < count ? s : 0];
        rows = padded;
    }
    const double *xs[BATCH_SIZE];  // the batch's rows: inputs, then the target
    for (int s = 0; s < BATCH_SIZE; s++) xs[s] = table + (long)rows[s] * stride;

    // First layer, one vector per sample (the 8 neurons across the lanes,
    // each input broadcast from its row): z = b[j], then + x[i] * W[j][i]
    // for i ascending. Lanes of neurons that (b) covers read zero weights.
    __mmask8 tiny_in = net->small_inputs ? large_lanes(P[vb0], BIAS_FLOOR) : 0;
    for (int i = 0; i < in; i++) tiny_in &= tiny_lanes(P[i], TINY);
    kvec W0f[KERNEL_MAX_INPUTS];
    for (int i = 0; i < in; i++) W0f[i] = select(tiny_in, P[i], zero);
    kvec a1s[BATCH_SIZE];  // a1s[s]: first hidden layer of sample s
    __mmask8 alive1 = 0;   // first-layer neurons positive for some sample
    kvec a1max = zero;
    for (int s = 0; s < BATCH_SIZE; s++) {
        kvec z = P[vb0];
        for (int i = 0; i < in; i++) z = z + xs[s][i] * W0f[i];
        a1s[s] = relu(z);
        alive1 |= positive_lanes(a1s[s]);
        a1max = (kvec)_mm512_max_pd((__m512d)a1max, (__m512d)a1s[s]);
    }
    const bool small_a1 = bounded_lanes(a1max, INPUT_CEIL) == 0xFF;

    // The second layer's weights as its forward pass reads them: (b) for
    // whole rows, else (a) in the lanes of dead first-layer neurons. W1z:
    // the same rows with every subnormal read as 1, for (a) and (c).
    kvec W1z[H2], W1f[H2];
    for (int j = 0; j < H2; j++) {
        W1z[j] = subnormals_to_one(P[vw1 + j]);
        const bool tiny_row =
            small_a1 && tiny_lanes(P[vw1 + j], TINY) == 0xFF && fabs(P[vb1][j]) >= BIAS_FLOOR;
        W1f[j] = tiny_row ? zero : select((__mmask8)~alive1, P[vw1 + j], W1z[j]);
    }

    // The rest of the forward pass with one sample per lane, in groups of
    // 8 samples, each weight broadcast.
    kvec a1[GROUPS][H1];     // a1[g][i]: first-layer neuron i of group g's samples
    kvec a2[GROUPS][LANES];  // second hidden layer; then a 1 for the output bias, then 0
    for (int g = 0; g < GROUPS; g++) transpose8(a1s + g * LANES, a1[g]);
    __mmask8 alive2 = 0;  // second-layer neurons positive for some sample
    for (int j = 0; j < H2; j++) {
        kvec z[GROUPS];
        for (int g = 0; g < GROUPS; g++) z[g] = splat(P[vb1][j]);
        for (int i = 0; i < H1; i++)
            for (int g = 0; g < GROUPS; g++) z[g] = z[g] + a1[g][i] * W1f[j][i];
        for (int g = 0; g < GROUPS; g++) {
            a2[g][j] = relu(z[g]);
            if (positive_lanes(a2[g][j]) != 0) alive2 |= (__mmask8)(1u << j);
        }
    }

    // The output's weights, (a) for dead second-layer neurons; b[2][0] in
    // its lane is unchanged.
    const __mmask8 dead2 = (__mmask8)(~alive2 & ((1u << H2) - 1));
    const kvec W2f = select(dead2, P[vout], subnormals_to_one(P[vout]));
    kvec diff[GROUPS];  // output minus target
    for (int g = 0; g < GROUPS; g++) diff[g] = splat(b2);
    for (int i = 0; i < H2; i++)
        for (int g = 0; g < GROUPS; g++) diff[g] = diff[g] + a2[g][i] * W2f[i];
    for (int g = 0; g < GROUPS; g++) {
        const __m256i r = _mm256_loadu_si256((const __m256i *)(rows + g * LANES));
        const __m256i off = _mm256_mullo_epi32(r, _mm256_set1_epi32(stride));
        diff[g] = diff[g] - (kvec)_mm512_i32gather_pd(off, table + in, sizeof(double));
    }
    double loss = 0.0;
    for (int s = 0; s < count; s++) {
        const double d = diff[s / LANES][s % LANES];
        loss += d * (0.5 * d);
    }

    // Second-layer error terms, one sample per lane: W[2][0][i] * delta
    // added to 0.0, times the ReLU derivative; then, for the gradient
    // sums, the same and the second layer's outputs one vector per sample.
    kvec d2[GROUPS][LANES] = {};  // d2[g][i]: second-layer neuron i; the rest stays 0
    kvec d2t[BATCH_SIZE], a2t[BATCH_SIZE];
    __mmask8 d2_nonzero = 0;             // neurons with a non-zero error term
    __mmask8 d2_bounded = 0xFF;          // all lanes: every error term within TERM_CEIL
    for (int g = 0; g < GROUPS; g++) {
        for (int i = 0; i < H2; i++) {
            d2[g][i] = (zero + W2f[i] * diff[g]) * relu_slope(a2[g][i]);
            if (zero_lanes(d2[g][i]) != 0xFF) d2_nonzero |= (__mmask8)(1u << i);
            d2_bounded &= bounded_lanes(d2[g][i], TERM_CEIL);
        }
        a2[g][KERNEL_OUT_BIAS_LANE] = zero + 1.0;
        a2[g][LANES - 1] = zero;
        transpose8(d2[g], d2t + g * LANES);
        transpose8(a2[g], a2t + g * LANES);
    }

    // The second layer's weights as the first layer's error terms read
    // them: (a) for rows whose error term is zero throughout, else (c) in
    // the lanes of dead first-layer neurons when the bounds hold.
    bool c_holds = d2_bounded == 0xFF;
    for (int k = 0; k < H2; k++) c_holds = c_holds && bounded_lanes(P[vw1 + k], TERM_CEIL) == 0xFF;
    kvec W1b[H2];
    for (int k = 0; k < H2; k++)
        W1b[k] = !(d2_nonzero >> k & 1) ? W1z[k] : c_holds ? select((__mmask8)~alive1, P[vw1 + k], W1z[k]) : P[vw1 + k];

    // Per sample, in sample order: the first-layer error terms (neuron i
    // sums W[1][k][i] * delta[k] over k ascending from 0.0, times the ReLU
    // derivative), then the sample's gradient added to the sums: delta to
    // a bias, activation * delta to a weight. The output's vector adds
    // a2 * diff, with 1 * diff (= diff) in the bias lane.
    for (int s = 0; s < count; s++) {
        const int g = s / LANES, lane = s % LANES;
        kvec d1 = zero;
        for (int k = 0; k < H2; k++) d1 = d1 + W1b[k] * d2[g][k][lane];
        d1 = d1 * relu_slope(a1s[s]);
        G[vb0] = G[vb0] + d1;
        for (int i = 0; i < in; i++) G[i] = G[i] + xs[s][i] * d1;
        G[vb1] = G[vb1] + d2t[s];
        for (int j = 0; j < H2; j++) G[vw1 + j] = G[vw1 + j] + a1s[s] * d2[g][j][lane];
        G[vout] = G[vout] + a2t[s] * diff[g][lane];
    }

    if (bc1 != 1.0)
        adam<true, true>(net, P, G, in, bc1, bc2, count);
    else if (bc2 != 1.0)
        adam<false, true>(net, P, G, in, bc1, bc2, count);
    else
        adam<false, false>(net, P, G, in, bc1, bc2, count);
    return loss;
}

}  // namespace

double kernel_batch(KernelNet *net, const double *rows, const int *idx, int count, double bc1, double bc2) {
    // The two input widths the programs use get their own unrolled copy.
    switch (net->in) {
        case 4: return batch<4>(net, rows, idx, count, bc1, bc2);
        case 11: return batch<11>(net, rows, idx, count, bc1, bc2);
        default: return batch<0>(net, rows, idx, count, bc1, bc2);
    }
}

#pragma GCC diagnostic pop
