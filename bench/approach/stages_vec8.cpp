// The two stages with the engine's vec8 (engine/vec8.h, the kernel's own
// helpers): the kernel's stage 1 and stage 5 with their expressions in the
// same order. Compiled once per level into
// the namespace STAGES_NS (CMakeLists.txt), as the kernel is.
#include "hyperparams.h"
#include "stages.h"

#ifndef STAGES_NS
#error "STAGES_NS names the namespace of this build"
#endif
#define VEC8_NS approach::STAGES_NS
#include "vec8.h"

namespace approach {
namespace STAGES_NS {
namespace {

// --- Adam (the kernel's stage 5) -----------------------------------------

struct Adam {
    double *P, *M, *V;
    const double *G;
    int count;
};

// The flags are compile-time constants, so a build without a division carries no branch for it.
// Leaving one out keeps the bits, since dividing by exactly 1 changes nothing.
template <bool DIV_BC1, bool DIV_BC2>
__attribute__((always_inline)) inline void adam_vector(const Adam &t, int v, const vec8 &g, double bc1, double bc2) {
    const double n = t.count;
    const vec8 m = BETA1 * load(t.M + v * LANES) + (1 - BETA1) * g;
    const vec8 s = BETA2 * load(t.V + v * LANES) + (g * g) * (1 - BETA2);
    store(t.M + v * LANES, m);
    store(t.V + v * LANES, s);
    const vec8 mhat = DIV_BC1 ? m / bc1 : m;
    const vec8 vhat = DIV_BC2 ? s / bc2 : s;
    const vec8 step = LEARNING_RATE * (mhat / (ADAM_EPSILON + vsqrt(vhat)));
    // With one bit set in count, 1.0 / n is exact, so multiplying rounds just as dividing would:
    // 32 gives 0.03125. A short batch of 5 has to divide, because 0.2 is already rounded.
    const bool n_pow2 = (t.count & (t.count - 1)) == 0;
    store(t.P + v * LANES, load(t.P + v * LANES) - (n_pow2 ? step * (1.0 / n) : step / n));
}

template <bool DIV_BC1, bool DIV_BC2>
void adam(const Adam &t, double bc1, double bc2) {
    // With 4 inputs: weights in vectors 0 to 3, biases in 4, second-layer weights in 5 to 10,
    // their biases in 11, the output in 12. Only weights get the L2 term.
    constexpr int H2 = 6, vb0 = INPUTS, vw1 = INPUTS + 1, vb1 = INPUTS + 7, vout = INPUTS + 8;
    auto P = [&](int v) { return load(t.P + v * LANES); };
    auto G = [&](int v) { return load(t.G + v * LANES); };
    for (int v = 0; v < INPUTS; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    for (int v = vw1; v < vw1 + H2; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, vb0, G(vb0), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, vb1, G(vb1), bc1, bc2);
    // The mask is 0x3f, lanes 0 to 5, the output's weights. Its bias in lane 6 keeps the plain
    // gradient.
    const vec8 out = select(lanes_of((1u << H2) - 1), G(vout), L2_LAMBDA * P(vout) + G(vout));
    adam_vector<DIV_BC1, DIV_BC2>(t, vout, out, bc1, bc2);
}

}  // namespace

void adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    const Adam t{P, M, V, G, count};
    // As batches pass, 0.9^t vanishes in rounding long before 0.999^t (near t = 355 against
    // 37400), so bc1 reaches 1 first and three cases are enough.
    if (bc1 != 1.0)
        adam<true, true>(t, bc1, bc2);
    else if (bc2 != 1.0)
        adam<false, true>(t, bc1, bc2);
    else
        adam<false, false>(t, bc1, bc2);
}

// --- First layer (the kernel's stage 1) ----------------------------------

void first_layer(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    vec8 W0[INPUTS];
    for (int i = 0; i < INPUTS; i++) W0[i] = load(W + i * LANES);
    const vec8 b = load(W + INPUTS * LANES);
    for (int s = 0; s < SAMPLES; s++) {
        // A row is 64 bytes, so one request per sample covers it.
        if (ahead != nullptr) __builtin_prefetch(table + (long)ahead[s] * LANES, 0, 2);
        const double *x = table + (long)rows[s] * LANES;
        vec8 z = b;
        // Adding in input order, starting from the bias, fixes the rounding; another order could
        // change the last bits.
        for (int i = 0; i < INPUTS; i++) z = z + x[i] * W0[i];
        store(a1 + s * LANES, relu(z));
    }
}

}  // namespace STAGES_NS
}  // namespace approach

