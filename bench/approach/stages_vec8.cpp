// The two stages with the engine's vec8: the helpers below are those of
// engine/train_kernel.cpp, copied, and the stages its stage 1 and stage 5
// with their expressions in the same order. Compiled once per level into
// the namespace STAGES_NS (CMakeLists.txt), as the kernel is.
#include "hyperparams.h"
#include "stages.h"

#if defined(__AVX512F__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KERNEL_PART 8
#elif defined(__AVX__)
#include <immintrin.h>
#define KERNEL_PART 4
#elif defined(__SSE2__)
#include <emmintrin.h>
#define KERNEL_PART 2
#else
#error "x86-64 only"
#endif

namespace approach {
namespace STAGES_NS {
namespace {

constexpr int PART = KERNEL_PART;
constexpr int PARTS = LANES / PART;
typedef double part __attribute__((vector_size(PART * sizeof(double))));
typedef decltype(part{} < part{}) pmask;

struct vec8 {
    part p[PARTS];
};

typedef double part_in_memory __attribute__((vector_size(PART * sizeof(double)), may_alias));
inline vec8 load(const double *x) {
    const part_in_memory *src = reinterpret_cast<const part_in_memory *>(x);
    vec8 r;
    for (int k = 0; k < PARTS; k++) r.p[k] = src[k];
    return r;
}
inline void store(double *x, const vec8 &v) {
    part_in_memory *dst = reinterpret_cast<part_in_memory *>(x);
    for (int k = 0; k < PARTS; k++) dst[k] = v.p[k];
}

inline part part_splat(double x) {
#if KERNEL_PART == 8
    return part{x, x, x, x, x, x, x, x};
#elif KERNEL_PART == 4
    return part{x, x, x, x};
#else
    return part{x, x};
#endif
}

// (Not every form serves these two stages.)
#define KERNEL_ARITHMETIC(op)                                                                 \
    [[maybe_unused]] inline vec8 operator op(vec8 a, const vec8 &b) {                         \
        for (int k = 0; k < PARTS; k++) a.p[k] = a.p[k] op b.p[k];                            \
        return a;                                                                             \
    }                                                                                         \
    [[maybe_unused]] inline vec8 operator op(vec8 a, double x) {                              \
        for (int k = 0; k < PARTS; k++) a.p[k] = a.p[k] op part_splat(x);                     \
        return a;                                                                             \
    }                                                                                         \
    [[maybe_unused]] inline vec8 operator op(double x, vec8 a) {                              \
        for (int k = 0; k < PARTS; k++) a.p[k] = part_splat(x) op a.p[k];                     \
        return a;                                                                             \
    }
KERNEL_ARITHMETIC(+)
KERNEL_ARITHMETIC(-)
KERNEL_ARITHMETIC(*)
KERNEL_ARITHMETIC(/)
#undef KERNEL_ARITHMETIC

inline part part_sqrt(part x) {
#if KERNEL_PART == 8
    return (part)_mm512_sqrt_pd((__m512d)x);
#elif KERNEL_PART == 4
    return (part)_mm256_sqrt_pd((__m256d)x);
#else
    return (part)_mm_sqrt_pd((__m128d)x);
#endif
}
inline vec8 vsqrt(vec8 x) {
    for (int k = 0; k < PARTS; k++) x.p[k] = part_sqrt(x.p[k]);
    return x;
}

struct kmask {
    pmask p[PARTS];
};
constexpr kmask NO_LANES = {};

inline kmask greater(const vec8 &a, const vec8 &b) {
    kmask m;
    for (int k = 0; k < PARTS; k++) m.p[k] = a.p[k] > b.p[k];
    return m;
}

inline vec8 select(const kmask &where, const vec8 &a, const vec8 &b) {
    vec8 r;
    for (int k = 0; k < PARTS; k++) r.p[k] = where.p[k] ? b.p[k] : a.p[k];
    return r;
}

inline kmask lanes_of(unsigned bits) {
    kmask m = NO_LANES;
    for (int k = 0; k < LANES; k++) m.p[k / PART][k % PART] = bits >> k & 1 ? -1 : 0;
    return m;
}

inline vec8 relu(const vec8 &z) {
    const vec8 zero = {};
    return select(greater(z, zero), zero, z);
}

// --- Adam (the kernel's stage 5) -----------------------------------------

struct Adam {
    double *P, *M, *V;
    const double *G;
    int count;
};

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
    const bool n_pow2 = (t.count & (t.count - 1)) == 0;
    store(t.P + v * LANES, load(t.P + v * LANES) - (n_pow2 ? step * (1.0 / n) : step / n));
}

template <bool DIV_BC1, bool DIV_BC2>
void adam(const Adam &t, double bc1, double bc2) {
    constexpr int H2 = 6, vb0 = INPUTS, vw1 = INPUTS + 1, vb1 = INPUTS + 7, vout = INPUTS + 8;
    auto P = [&](int v) { return load(t.P + v * LANES); };
    auto G = [&](int v) { return load(t.G + v * LANES); };
    for (int v = 0; v < INPUTS; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    for (int v = vw1; v < vw1 + H2; v++) adam_vector<DIV_BC1, DIV_BC2>(t, v, L2_LAMBDA * P(v) + G(v), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, vb0, G(vb0), bc1, bc2);
    adam_vector<DIV_BC1, DIV_BC2>(t, vb1, G(vb1), bc1, bc2);
    const vec8 out = select(lanes_of((1u << H2) - 1), G(vout), L2_LAMBDA * P(vout) + G(vout));
    adam_vector<DIV_BC1, DIV_BC2>(t, vout, out, bc1, bc2);
}

}  // namespace

void adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2) {
    const Adam t{P, M, V, G, count};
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
        if (ahead != nullptr) __builtin_prefetch(table + (long)ahead[s] * LANES, 0, 2);
        const double *x = table + (long)rows[s] * LANES;
        vec8 z = b;
        for (int i = 0; i < INPUTS; i++) z = z + x[i] * W0[i];
        store(a1 + s * LANES, relu(z));
    }
}

}  // namespace STAGES_NS
}  // namespace approach

#if defined(__AVX512F__)
#pragma GCC diagnostic pop
#endif
