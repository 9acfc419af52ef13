// The two stages with Google Highway: one source, compiled for every
// target of the build by foreach_target.h (re-including this file once per
// target, each inside its own namespace with the target's attributes) and
// called through HWY_DYNAMIC_DISPATCH. An 8-lane vector of the kernel is
// 8 / Lanes(d) Highway vectors (one on AVX3, two on AVX2, four on SSE4,
// eight single lanes on SCALAR), walked in a loop. Operands in the kernel's
// order; Mul then Add, never MulAdd (a fused multiply-add rounds once).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "stages_hwy.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "hyperparams.h"
#include "stages.h"

HWY_BEFORE_NAMESPACE();
namespace approach {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void AdamVectors(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2,
                            int v0, int v1, int l2_lanes) {
    const hn::ScalableTag<double> d;
    constexpr size_t N = hn::MaxLanes(d);
    const double n = count;
    const bool n_pow2 = (count & (count - 1)) == 0;
    for (int v = v0; v < v1; v++)
        for (size_t k = 0; k < LANES; k += N) {
            const size_t at = v * LANES + k;
            const auto p = hn::Load(d, P + at);
            const auto gsum = hn::Load(d, G + at);
            // The weights add the L2 term, the biases do not (lanes from
            // l2_lanes on).
            const auto l2 = hn::Add(hn::Mul(hn::Set(d, L2_LAMBDA), p), gsum);
            const int first = l2_lanes - (int)k;
            const auto g = first >= (int)N ? l2 : first <= 0 ? gsum : hn::IfThenElse(hn::FirstN(d, first), l2, gsum);
            const auto m = hn::Add(hn::Mul(hn::Set(d, BETA1), hn::Load(d, M + at)), hn::Mul(hn::Set(d, 1 - BETA1), g));
            const auto s = hn::Add(hn::Mul(hn::Set(d, BETA2), hn::Load(d, V + at)), hn::Mul(hn::Mul(g, g), hn::Set(d, 1 - BETA2)));
            hn::Store(m, d, M + at);
            hn::Store(s, d, V + at);
            const auto mhat = DIV_BC1 ? hn::Div(m, hn::Set(d, bc1)) : m;
            const auto vhat = DIV_BC2 ? hn::Div(s, hn::Set(d, bc2)) : s;
            const auto step =
                hn::Mul(hn::Set(d, LEARNING_RATE), hn::Div(mhat, hn::Add(hn::Set(d, ADAM_EPSILON), hn::Sqrt(vhat))));
            hn::Store(hn::Sub(p, n_pow2 ? hn::Mul(step, hn::Set(d, 1.0 / n)) : hn::Div(step, hn::Set(d, n))), d, P + at);
        }
}

template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void Adam(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    constexpr int H2 = 6, vb0 = INPUTS, vw1 = INPUTS + 1, vb1 = INPUTS + 7, vout = INPUTS + 8;
    AdamVectors<DIV_BC1, DIV_BC2>(P, M, V, G, count, bc1, bc2, 0, INPUTS, LANES);
    AdamVectors<DIV_BC1, DIV_BC2>(P, M, V, G, count, bc1, bc2, vw1, vw1 + H2, LANES);
    AdamVectors<DIV_BC1, DIV_BC2>(P, M, V, G, count, bc1, bc2, vb0, vb0 + 1, 0);
    AdamVectors<DIV_BC1, DIV_BC2>(P, M, V, G, count, bc1, bc2, vb1, vb1 + 1, 0);
    AdamVectors<DIV_BC1, DIV_BC2>(P, M, V, G, count, bc1, bc2, vout, vout + 1, H2);
}

void AdamStep(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    if (bc1 != 1.0)
        Adam<true, true>(P, M, V, G, count, bc1, bc2);
    else if (bc2 != 1.0)
        Adam<false, true>(P, M, V, G, count, bc1, bc2);
    else
        Adam<false, false>(P, M, V, G, count, bc1, bc2);
}

void FirstLayer(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    const hn::ScalableTag<double> d;
    constexpr size_t N = hn::MaxLanes(d);
    const auto zero = hn::Zero(d);
    for (int s = 0; s < SAMPLES; s++) {
        if (ahead != nullptr) __builtin_prefetch(table + (long)ahead[s] * LANES, 0, 2);
        const double *x = table + (long)rows[s] * LANES;
        for (size_t k = 0; k < LANES; k += N) {
            auto z = hn::Load(d, W + INPUTS * LANES + k);
            for (int i = 0; i < INPUTS; i++) z = hn::Add(z, hn::Mul(hn::Set(d, x[i]), hn::Load(d, W + i * LANES + k)));
            hn::Store(hn::IfThenElseZero(hn::Gt(z, zero), z), d, a1 + s * LANES + k);
        }
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace approach
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace approach {

HWY_EXPORT(AdamStep);
HWY_EXPORT(FirstLayer);

void hwy_adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    HWY_DYNAMIC_DISPATCH(AdamStep)(P, M, V, G, count, bc1, bc2);
}

void hwy_first_layer(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    HWY_DYNAMIC_DISPATCH(FirstLayer)(table, rows, ahead, W, a1);
}

int hwy_target_count() {
    int n = 0;
    for (int64_t t = HWY_TARGETS; t != 0; t &= t - 1) n++;
    return n;
}

int64_t hwy_target(int k) {
    int64_t t = HWY_TARGETS;
    for (int i = 0; i < k; i++) t &= t - 1;
    return t & -t;  // lower bits are the better targets
}

}  // namespace approach
#endif  // HWY_ONCE
