// The two stages with Google Highway: one source, compiled for every
// target of the build by foreach_target.h (which includes this file again
// once per target, each time inside the target's namespace and attributes)
// and called through HWY_DYNAMIC_DISPATCH. An 8-lane vector of the kernel is
// 8 / Lanes(d) Highway vectors: one on AVX3, two on AVX2, four on SSE4,
// eight single lanes on SCALAR. Each stage is written two ways:
//   AdamStep, FirstLayer          the kernel's shape: a struct V8 of those
//                                 vectors with vec8's operators, so every
//                                 operation runs over the pieces side by side;
//   AdamStepLoop, FirstLayerLoop  Highway's usual shape: a loop over the
//                                 pieces, each carried through the whole
//                                 expression before the next.
// Operands in the kernel's order; Mul then Add, never MulAdd (a fused
// multiply-add rounds once).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "stages_hwy.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "hyperparams.h"
#include "stages.h"

HWY_BEFORE_NAMESPACE();
namespace approach {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using Part = hn::Vec<D>;
using PartMask = hn::Mask<D>;
constexpr size_t N = hn::MaxLanes(D());  // lanes per Highway vector
constexpr size_t PARTS = LANES / N;
constexpr int H2 = 6, VB0 = INPUTS, VW1 = INPUTS + 1, VB1 = INPUTS + 7, VOUT = INPUTS + 8;

// --- The kernel's shape ----------------------------------------------------
// (A struct of Highway vectors is fine on x86-64 and NEON, not on the
// scalable SVE and RVV targets, whose vectors have no size: on aarch64 the
// SVE targets would have to be disabled.)

struct V8 {
    // Written out, so that it has the target's attributes: GCC 12 refuses
    // to inline NEON code into the implicit constructor, which lacks them.
    HWY_INLINE V8() {}
    Part p[PARTS];  // lanes [k * N, (k + 1) * N) in p[k]
};

HWY_INLINE V8 load8(const double *x) {
    V8 r;
    for (size_t k = 0; k < PARTS; k++) r.p[k] = hn::Load(D(), x + k * N);
    return r;
}
HWY_INLINE void store8(double *x, const V8 &v) {
    for (size_t k = 0; k < PARTS; k++) hn::Store(v.p[k], D(), x + k * N);
}

#define V8_ARITHMETIC(op, fn)                                                        \
    HWY_INLINE V8 operator op(V8 a, const V8 &b) {                                   \
        for (size_t k = 0; k < PARTS; k++) a.p[k] = hn::fn(a.p[k], b.p[k]);          \
        return a;                                                                    \
    }                                                                                \
    HWY_INLINE V8 operator op(V8 a, double x) {                                      \
        for (size_t k = 0; k < PARTS; k++) a.p[k] = hn::fn(a.p[k], hn::Set(D(), x)); \
        return a;                                                                    \
    }                                                                                \
    HWY_INLINE V8 operator op(double x, V8 a) {                                      \
        for (size_t k = 0; k < PARTS; k++) a.p[k] = hn::fn(hn::Set(D(), x), a.p[k]); \
        return a;                                                                    \
    }
V8_ARITHMETIC(+, Add)
V8_ARITHMETIC(-, Sub)
V8_ARITHMETIC(*, Mul)
V8_ARITHMETIC(/, Div)
#undef V8_ARITHMETIC

HWY_INLINE V8 sqrt8(V8 x) {
    for (size_t k = 0; k < PARTS; k++) x.p[k] = hn::Sqrt(x.p[k]);
    return x;
}

// `yes` in the first `count` lanes, `no` in the others.
HWY_INLINE V8 first_lanes(int count, const V8 &yes, const V8 &no) {
    V8 r;
    for (size_t k = 0; k < PARTS; k++) {
        const int n = count - (int)(k * N);
        r.p[k] = hn::IfThenElse(hn::FirstN(D(), n < 0 ? 0 : n), yes.p[k], no.p[k]);
    }
    return r;
}

// z where z > 0, else 0 (NaN too).
HWY_INLINE V8 relu(V8 z) {
    for (size_t k = 0; k < PARTS; k++) z.p[k] = hn::IfThenElseZero(hn::Gt(z.p[k], hn::Zero(D())), z.p[k]);
    return z;
}

struct Adam {
    double *P, *M, *V;
    const double *G;
    int count;
};

template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void adam_vector(const Adam &t, int v, const V8 &g, double bc1, double bc2) {
    const double n = t.count;
    const V8 m = BETA1 * load8(t.M + v * LANES) + (1 - BETA1) * g;
    const V8 s = BETA2 * load8(t.V + v * LANES) + (g * g) * (1 - BETA2);
    store8(t.M + v * LANES, m);
    store8(t.V + v * LANES, s);
    const V8 mhat = DIV_BC1 ? m / bc1 : m;
    const V8 vhat = DIV_BC2 ? s / bc2 : s;
    const V8 step = LEARNING_RATE * (mhat / (ADAM_EPSILON + sqrt8(vhat)));
    const bool n_pow2 = (t.count & (t.count - 1)) == 0;
    store8(t.P + v * LANES, load8(t.P + v * LANES) - (n_pow2 ? step * (1.0 / n) : step / n));
}

template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void adam(const Adam &t, double bc1, double bc2) {
    auto P = [&](int v) HWY_ATTR { return load8(t.P + v * LANES); };
    auto G = [&](int v) HWY_ATTR { return load8(t.G + v * LANES); };
    for (int v = 0; v < INPUTS; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    for (int v = VW1; v < VW1 + H2; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, VB0, G(VB0), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, VB1, G(VB1), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, VOUT, first_lanes(H2, L2_LAMBDA * P(VOUT) + G(VOUT), G(VOUT)), bc1, bc2);
}

void AdamStep(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    const Adam t{P, M, V, G, count};
    if (bc1 != 1.0)
        adam<true, true>(t, bc1, bc2);
    else if (bc2 != 1.0)
        adam<false, true>(t, bc1, bc2);
    else
        adam<false, false>(t, bc1, bc2);
}

void FirstLayer(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    V8 W0[INPUTS];
    for (int i = 0; i < INPUTS; i++) W0[i] = load8(W + i * LANES);
    const V8 b = load8(W + INPUTS * LANES);
    for (int s = 0; s < SAMPLES; s++) {
        if (ahead != nullptr) __builtin_prefetch(table + (long)ahead[s] * LANES, 0, 2);
        const double *x = table + (long)rows[s] * LANES;
        V8 z = b;
        for (int i = 0; i < INPUTS; i++) z = z + x[i] * W0[i];
        store8(a1 + s * LANES, relu(z));
    }
}

// --- Highway's usual shape -------------------------------------------------

// Adam on the vectors [v0, v1); the L2 term in lanes below l2_lanes.
template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void adam_vectors_loop(const Adam &t, double bc1, double bc2, int v0, int v1, int l2_lanes) {
    const D d;
    const double n = t.count;
    const bool n_pow2 = (t.count & (t.count - 1)) == 0;
    for (int v = v0; v < v1; v++)
        for (size_t k = 0; k < LANES; k += N) {
            const size_t at = v * LANES + k;
            const Part p = hn::Load(d, t.P + at);
            const Part gsum = hn::Load(d, t.G + at);
            const Part l2 = hn::Add(hn::Mul(hn::Set(d, L2_LAMBDA), p), gsum);
            const int first = l2_lanes - (int)k;
            const Part g = first >= (int)N ? l2 : first <= 0 ? gsum : hn::IfThenElse(hn::FirstN(d, first), l2, gsum);
            const Part m =
                hn::Add(hn::Mul(hn::Set(d, BETA1), hn::Load(d, t.M + at)), hn::Mul(hn::Set(d, 1 - BETA1), g));
            const Part s = hn::Add(hn::Mul(hn::Set(d, BETA2), hn::Load(d, t.V + at)),
                                   hn::Mul(hn::Mul(g, g), hn::Set(d, 1 - BETA2)));
            hn::Store(m, d, t.M + at);
            hn::Store(s, d, t.V + at);
            const Part mhat = DIV_BC1 ? hn::Div(m, hn::Set(d, bc1)) : m;
            const Part vhat = DIV_BC2 ? hn::Div(s, hn::Set(d, bc2)) : s;
            const Part step =
                hn::Mul(hn::Set(d, LEARNING_RATE), hn::Div(mhat, hn::Add(hn::Set(d, ADAM_EPSILON), hn::Sqrt(vhat))));
            hn::Store(hn::Sub(p, n_pow2 ? hn::Mul(step, hn::Set(d, 1.0 / n)) : hn::Div(step, hn::Set(d, n))), d,
                      t.P + at);
        }
}

template <bool DIV_BC1, bool DIV_BC2>
HWY_INLINE void adam_loop(const Adam &t, double bc1, double bc2) {
    adam_vectors_loop<DIV_BC1, DIV_BC2>(t, bc1, bc2, 0, INPUTS, LANES);
    adam_vectors_loop<DIV_BC1, DIV_BC2>(t, bc1, bc2, VW1, VW1 + H2, LANES);
    adam_vectors_loop<DIV_BC1, DIV_BC2>(t, bc1, bc2, VB0, VB0 + 1, 0);
    adam_vectors_loop<DIV_BC1, DIV_BC2>(t, bc1, bc2, VB1, VB1 + 1, 0);
    adam_vectors_loop<DIV_BC1, DIV_BC2>(t, bc1, bc2, VOUT, VOUT + 1, H2);
}

void AdamStepLoop(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    const Adam t{P, M, V, G, count};
    if (bc1 != 1.0)
        adam_loop<true, true>(t, bc1, bc2);
    else if (bc2 != 1.0)
        adam_loop<false, true>(t, bc1, bc2);
    else
        adam_loop<false, false>(t, bc1, bc2);
}

void FirstLayerLoop(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    const D d;
    Part w[INPUTS][PARTS], b[PARTS];  // the weights in registers, as in FirstLayer
    for (size_t k = 0; k < PARTS; k++) {
        for (int i = 0; i < INPUTS; i++) w[i][k] = hn::Load(d, W + i * LANES + k * N);
        b[k] = hn::Load(d, W + INPUTS * LANES + k * N);
    }
    for (int s = 0; s < SAMPLES; s++) {
        if (ahead != nullptr) __builtin_prefetch(table + (long)ahead[s] * LANES, 0, 2);
        const double *x = table + (long)rows[s] * LANES;
        for (size_t k = 0; k < PARTS; k++) {
            Part z = b[k];
            for (int i = 0; i < INPUTS; i++) z = hn::Add(z, hn::Mul(hn::Set(d, x[i]), w[i][k]));
            hn::Store(hn::IfThenElseZero(hn::Gt(z, hn::Zero(d)), z), d, a1 + s * LANES + k * N);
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
HWY_EXPORT(AdamStepLoop);
HWY_EXPORT(FirstLayerLoop);

void hwy_adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    HWY_DYNAMIC_DISPATCH(AdamStep)(P, M, V, G, count, bc1, bc2);
}
void hwy_first_layer(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    HWY_DYNAMIC_DISPATCH(FirstLayer)(table, rows, ahead, W, a1);
}
void hwy_adam_step_loop(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    HWY_DYNAMIC_DISPATCH(AdamStepLoop)(P, M, V, G, count, bc1, bc2);
}
void hwy_first_layer_loop(const double *table, const int *rows, const int *ahead, const double *W, double *a1) {
    HWY_DYNAMIC_DISPATCH(FirstLayerLoop)(table, rows, ahead, W, a1);
}

HwyStages hwy_stages_chosen() {
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    return {&HWY_DYNAMIC_DISPATCH(AdamStep), &HWY_DYNAMIC_DISPATCH(FirstLayer)};
}

int hwy_target_count() {
    int n = 0;
    for (int64_t t = HWY_TARGETS; t != 0; t &= t - 1) n++;
    return n;
}

int64_t hwy_target(int k) {
    int64_t t = HWY_TARGETS;
    for (int i = 0; i < k; i++) t &= t - 1;
    return t & -t;  // the lower bits are the better targets
}

}  // namespace approach
#endif  // HWY_ONCE
