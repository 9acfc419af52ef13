// The batch kernel of the trainer, over vectors of KERNEL_LANES doubles,
// compiled for AVX-512 (engine/CMakeLists.txt) and used when the processor
// has it; elsewhere the trainer runs its plain loops, which give the same
// bits.
//
// Each vector holds one value per neuron of a layer, so a neuron's sum runs
// down one lane and is formed exactly as the plain trainer forms it: the
// same terms, added in the same order, each product rounded before it is
// added. Samples of a batch are processed one after another and their
// gradients added in sample order. Only the grouping of independent neurons
// into vectors differs, which does not change any result.
#include <immintrin.h>

#include "train_kernel.h"
#include "trainer.h"

#ifndef __AVX512F__
#error "the training kernel is built for AVX-512"
#endif

namespace {

// Per-lane square root, correctly rounded like sqrt(). (GCC 12's AVX-512
// header trips its own uninitialised-value warning here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
inline kvec vsqrt(kvec x) {
    return (kvec)_mm512_sqrt_pd((__m512d)x);
}
#pragma GCC diagnostic pop

// ReLU as the plain forward pass applies it: z if z > 0, else 0 (NaN too).
inline kvec relu(kvec z) {
    const kvec zero = {};
    return z > zero ? z : zero;
}

// The ReLU derivative as a factor: 1 where the activation is positive.
inline kvec relu_slope(kvec a) {
    const kvec zero = {};
    const kvec one = zero + 1.0;
    return a > zero ? one : zero;
}

// One Adam step on a vector of weights with their gradient g.
inline void adam_step(kvec &p, kvec &m, kvec &v, kvec g, double bc1, double bc2, double n) {
    m = BETA1 * m + (1 - BETA1) * g;
    v = BETA2 * v + (g * g) * (1 - BETA2);
    const kvec mhat = m / bc1;
    const kvec vhat = v / bc2;
    p = p - (LEARNING_RATE * (mhat / (ADAM_EPSILON + vsqrt(vhat)))) / n;
}

// The weights and gradient sums of one batch, held on the stack: the
// compiler then knows that no store into them can change the input rows,
// and keeps them in registers where it can.
struct BatchState {
    kvec WT0[KERNEL_MAX_INPUTS], GT0[KERNEL_MAX_INPUTS];
    kvec WT1[KERNEL_HIDDEN1], GT1[KERNEL_HIDDEN1];
    kvec WT2[KERNEL_HIDDEN2], GT2[KERNEL_HIDDEN2];
    kvec Wrow1[KERNEL_HIDDEN2];  // Wrow1[k][i] = W[1][k][i]
    kvec Wrow2;                  // Wrow2[i] = W[2][0][i]
    kvec B0, B1, B2, GB0, GB1, GB2;
};

// Forward and backward for G samples at once, then their gradients added
// to the batch's sums in sample order. The G samples are independent until
// that last step, so interleaving their long chains of dependent additions
// keeps the processor busy; each sample's arithmetic is unchanged.
template <int IN0, int G>
inline void sample_group(BatchState &S, int in0, const double *X, const double *y, const int *idx,
                         double &loss) {
    constexpr int H1 = KERNEL_HIDDEN1, H2 = KERNEL_HIDDEN2;
    const kvec zero = {};
    const double *x[G];
    kvec a1[G], a2[G], z[G], d1[G], d2[G], d3[G];
    for (int g = 0; g < G; g++) x[g] = X + (long)idx[g] * in0;

    // Forward: z = b, then + a[i] * W[j][i] for i ascending.
    for (int g = 0; g < G; g++) z[g] = S.B0;
    for (int i = 0; i < in0; i++)
        for (int g = 0; g < G; g++) z[g] = z[g] + S.WT0[i] * x[g][i];
    for (int g = 0; g < G; g++) {
        a1[g] = relu(z[g]);
        z[g] = S.B1;
    }
    for (int i = 0; i < H1; i++)
        for (int g = 0; g < G; g++) z[g] = z[g] + S.WT1[i] * a1[g][i];
    for (int g = 0; g < G; g++) {
        a2[g] = relu(z[g]);
        z[g] = S.B2;
    }
    for (int i = 0; i < H2; i++)
        for (int g = 0; g < G; g++) z[g] = z[g] + S.WT2[i] * a2[g][i];

    // Output error, then the hidden error terms: each neuron i sums
    // W[l][k][i] * delta[k] over the next layer's k ascending, from 0.0.
    for (int g = 0; g < G; g++) {
        const double diff = z[g][0] - y[idx[g]];
        loss += diff * (0.5 * diff);
        d3[g] = zero;
        d3[g][0] = diff;
        d2[g] = (zero + S.Wrow2 * diff) * relu_slope(a2[g]);
        d1[g] = zero;
    }
    for (int k = 0; k < H2; k++)
        for (int g = 0; g < G; g++) d1[g] = d1[g] + S.Wrow1[k] * d2[g][k];
    for (int g = 0; g < G; g++) d1[g] = d1[g] * relu_slope(a1[g]);

    // Each sample's gradient, added to the batch's sums in sample order.
    for (int g = 0; g < G; g++) {
        S.GB0 = S.GB0 + d1[g];
        for (int i = 0; i < in0; i++) S.GT0[i] = S.GT0[i] + x[g][i] * d1[g];
        S.GB1 = S.GB1 + d2[g];
        for (int i = 0; i < H1; i++) S.GT1[i] = S.GT1[i] + a1[g][i] * d2[g];
        S.GB2 = S.GB2 + d3[g];
        for (int i = 0; i < H2; i++) S.GT2[i] = S.GT2[i] + a2[g][i] * d3[g];
    }
}

// The biases' Adam step: the same as the weights', with the denominator's
// terms in the other order.
inline void adam_bias(kvec &p, kvec &m, kvec &v, kvec g, double bc1, double bc2, double n) {
    m = BETA1 * m + (1 - BETA1) * g;
    v = BETA2 * v + (g * g) * (1 - BETA2);
    const kvec mhat = m / bc1;
    const kvec vhat = v / bc2;
    p = p - (LEARNING_RATE * (mhat / (vsqrt(vhat) + ADAM_EPSILON))) / n;
}

// The batch for a network of IN0 inputs (0: read from the layer) and the
// fixed hidden widths; with the widths known, every loop unrolls and every
// lane index is a constant.
template <int IN0>
double batch(KernelNet *net, const double *X, const double *y, const int *idx, int count, double bc1,
             double bc2) {
    constexpr int GROUP = 4;
    constexpr int H1 = KERNEL_HIDDEN1, H2 = KERNEL_HIDDEN2;
    KernelLayer &L0 = net->L[0];
    KernelLayer &L1 = net->L[1];
    KernelLayer &L2 = net->L[2];
    const int in0 = IN0 > 0 ? IN0 : L0.in;
    const kvec zero = {};

    BatchState S;
    for (int i = 0; i < in0; i++) {
        S.WT0[i] = L0.WT[i];
        S.GT0[i] = zero;
    }
    for (int i = 0; i < H1; i++) {
        S.WT1[i] = L1.WT[i];
        S.GT1[i] = zero;
    }
    for (int i = 0; i < H2; i++) {
        S.WT2[i] = L2.WT[i];
        S.GT2[i] = zero;
        S.Wrow1[i] = L1.Wrow[i];
    }
    S.Wrow2 = L2.Wrow[0];
    S.B0 = L0.B;
    S.B1 = L1.B;
    S.B2 = L2.B;
    S.GB0 = S.GB1 = S.GB2 = zero;

    double loss = 0.0;
    int p = 0;
    for (; p + GROUP <= count; p += GROUP) sample_group<IN0, GROUP>(S, in0, X, y, idx + p, loss);
    for (; p < count; p++) sample_group<IN0, 1>(S, in0, X, y, idx + p, loss);

    // One Adam step per parameter; the weights' gradient adds the L2 term.
    const double n = count;
    adam_bias(L0.B, L0.MB, L0.VB, S.GB0, bc1, bc2, n);
    adam_bias(L1.B, L1.MB, L1.VB, S.GB1, bc1, bc2, n);
    adam_bias(L2.B, L2.MB, L2.VB, S.GB2, bc1, bc2, n);
    for (int i = 0; i < in0; i++)
        adam_step(L0.WT[i], L0.MT[i], L0.VT[i], L2_LAMBDA * S.WT0[i] + S.GT0[i], bc1, bc2, n);
    for (int i = 0; i < H1; i++)
        adam_step(L1.WT[i], L1.MT[i], L1.VT[i], L2_LAMBDA * S.WT1[i] + S.GT1[i], bc1, bc2, n);
    for (int i = 0; i < H2; i++)
        adam_step(L2.WT[i], L2.MT[i], L2.VT[i], L2_LAMBDA * S.WT2[i] + S.GT2[i], bc1, bc2, n);

    // Keep the row copies that the error terms read in step.
    for (int k = 0; k < H2; k++)
        for (int i = 0; i < H1; i++) L1.Wrow[k][i] = L1.WT[i][k];
    for (int i = 0; i < H2; i++) L2.Wrow[0][i] = L2.WT[i][0];
    return loss;
}

}  // namespace

double kernel_batch(KernelNet *net, const double *X, const double *y, const int *idx, int count, double bc1,
                   double bc2) {
    // The two input widths the programs use get their own unrolled copy.
    switch (net->L[0].in) {
        case 4: return batch<4>(net, X, y, idx, count, bc1, bc2);
        case 11: return batch<11>(net, X, y, idx, count, bc1, bc2);
        default: return batch<0>(net, X, y, idx, count, bc1, bc2);
    }
}
