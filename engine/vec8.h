// Vectors of KERNEL_LANES (8) doubles over the processor's native vectors,
// for the training kernel, which is built once per instruction-set level.
// Define VEC8_NS, the namespace of the build, before including this file:
// everything here goes into an unnamed namespace inside it, so the builds of
// different levels never share a function.
#pragma once

#include "train_kernel_layout.h"

#ifndef VEC8_NS
#error "VEC8_NS names the namespace of this build"
#endif

#if defined(__AVX512F__)
// GCC 12's AVX-512 header trips its own uninitialised-value warnings once
// its intrinsics are inlined (the "undefined" source of unmasked forms).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KERNEL_PART 8  // doubles per native vector
#elif defined(__AVX__)
#include <immintrin.h>
#define KERNEL_PART 4
#elif defined(__SSE2__)
#include <emmintrin.h>
#define KERNEL_PART 2
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KERNEL_PART 2
#else
#error "the training kernel needs SSE2, AVX, AVX-512 or NEON"
#endif


namespace VEC8_NS {
namespace {

// --- Vectors of 8 lanes over native ones ---------------------------------
// vec8 holds one 8-lane vector as PARTS native vectors (one on AVX-512, two
// on AVX2, four on SSE2 and NEON), and every operation is applied to each
// native piece: the compiler keeps the pieces in registers and emits one
// native instruction per piece. (A generic vector type wider than the
// processor's would be taken apart lane by lane through memory.)

constexpr int PART = KERNEL_PART;
constexpr int PARTS = KERNEL_LANES / PART;
static_assert(KERNEL_LANES == 8, "transpose8 moves 8 x 8 blocks");
typedef double part __attribute__((vector_size(PART * sizeof(double))));
typedef decltype(part{} < part{}) pmask;  // all bits set where a comparison holds

struct vec8 {
    part p[PARTS];  // lanes [k * PART, (k + 1) * PART) in p[k]
};

// 8 doubles in memory (aligned to a native vector), read or written as
// their native pieces.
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
// Native piece k of those 8 doubles alone.
inline part load_part(const double *x, int k) { return reinterpret_cast<const part_in_memory *>(x)[k]; }
inline void store_part(double *x, int k, part v) { reinterpret_cast<part_in_memory *>(x)[k] = v; }

inline double lane(const vec8 &v, int k) { return v.p[k / PART][k % PART]; }

// The same value in every lane (a plain copy, no arithmetic).
inline part part_splat(double x) {
#if KERNEL_PART == 8
    return part{x, x, x, x, x, x, x, x};
#elif KERNEL_PART == 4
    return part{x, x, x, x};
#else
    return part{x, x};
#endif
}
// One native vector in every piece.
inline vec8 splat_part(part x) {
    vec8 r;
    for (int k = 0; k < PARTS; k++) r.p[k] = x;
    return r;
}
inline vec8 splat(double x) { return splat_part(part_splat(x)); }

// Arithmetic lane by lane, operands in the order written; with a number on
// either side, the number stands in every lane.
#define KERNEL_ARITHMETIC(op)                                                 \
    [[maybe_unused]] inline vec8 operator op(vec8 a, const vec8 &b) {         \
        for (int k = 0; k < PARTS; k++) a.p[k] = a.p[k] op b.p[k];             \
        return a;                                                             \
    }                                                                         \
    [[maybe_unused]] inline vec8 operator op(vec8 a, double x) {              \
        for (int k = 0; k < PARTS; k++) a.p[k] = a.p[k] op part_splat(x);      \
        return a;                                                             \
    }                                                                         \
    [[maybe_unused]] inline vec8 operator op(double x, vec8 a) {              \
        for (int k = 0; k < PARTS; k++) a.p[k] = part_splat(x) op a.p[k];      \
        return a;                                                             \
    }
KERNEL_ARITHMETIC(+)
KERNEL_ARITHMETIC(-)
KERNEL_ARITHMETIC(*)
KERNEL_ARITHMETIC(/)
#undef KERNEL_ARITHMETIC

// Lane k of v in every lane, and x[k] in every lane (x aligned to a native
// vector). SSE2 has no broadcast of a double from memory (it takes a load
// and an unpack); its 32-bit shuffle pshufd reads a pair of doubles from
// memory and copies either one into both halves in one instruction.
#if KERNEL_PART == 2 && defined(__SSE2__)
inline part pair_half(part pair, int k) {
    const __m128i q = (__m128i)pair;
    return (part)(k % 2 ? _mm_shuffle_epi32(q, 0xee) : _mm_shuffle_epi32(q, 0x44));
}
#endif
inline vec8 broadcast_lane(const vec8 &v, int k) {
#if KERNEL_PART == 2 && defined(__SSE2__)
    return splat_part(pair_half(v.p[k / 2], k));
#else
    return splat(lane(v, k));
#endif
}
inline vec8 broadcast_at(const double *x, int k) {
#if KERNEL_PART == 2 && defined(__SSE2__)
    const part pair = *reinterpret_cast<const part_in_memory *>(x + (k & ~1));
    return splat_part(pair_half(pair, k));
#else
    return splat(x[k]);
#endif
}

// Per-lane square root, correctly rounded like sqrt(): one instruction per
// native vector.
inline part part_sqrt(part x) {
#if KERNEL_PART == 8
    return (part)_mm512_sqrt_pd((__m512d)x);
#elif KERNEL_PART == 4
    return (part)_mm256_sqrt_pd((__m256d)x);
#elif defined(__SSE2__)
    return (part)_mm_sqrt_pd((__m128d)x);
#else
    return (part)vsqrtq_f64((float64x2_t)x);
#endif
}

// The x86 maximum instruction: a where a > b, else b.
#if defined(__SSE2__)
inline part part_max(part a, part b) {
#if KERNEL_PART == 8
    return (part)_mm512_max_pd((__m512d)a, (__m512d)b);
#elif KERNEL_PART == 4
    return (part)_mm256_max_pd((__m256d)a, (__m256d)b);
#else
    return (part)_mm_max_pd((__m128d)a, (__m128d)b);
#endif
}
#endif

// t[c][r] = m[r][c] for an 8x8 block of doubles; moves only, no arithmetic.
// The block is transposed as PARTS x PARTS blocks of PART x PART, each with
// the native two-source shuffles (unpack, then 128- or 256-bit moves).
inline void transpose_part(const part in[PART], part out[PART]) {
#if KERNEL_PART == 8
    part a[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        a[k] = __builtin_shufflevector(in[k], in[k + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        a[k + 1] = __builtin_shufflevector(in[k], in[k + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    // Then 128-bit blocks: 0 and 2 of each source, or 1 and 3.
    for (int k = 0; k < 8; k += 4) {
        u[k] = __builtin_shufflevector(a[k], a[k + 2], 0, 1, 4, 5, 8, 9, 12, 13);
        u[k + 1] = __builtin_shufflevector(a[k], a[k + 2], 2, 3, 6, 7, 10, 11, 14, 15);
        u[k + 2] = __builtin_shufflevector(a[k + 1], a[k + 3], 0, 1, 4, 5, 8, 9, 12, 13);
        u[k + 3] = __builtin_shufflevector(a[k + 1], a[k + 3], 2, 3, 6, 7, 10, 11, 14, 15);
    }
    for (int k = 0; k < 4; k++) {
        static constexpr int col[4] = {0, 2, 1, 3};
        out[col[k]] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 4, 5, 8, 9, 12, 13);
        out[col[k] + 4] = __builtin_shufflevector(u[k], u[k + 4], 2, 3, 6, 7, 10, 11, 14, 15);
    }
#elif KERNEL_PART == 4
    const part lo01 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
    const part hi01 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
    const part lo23 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
    const part hi23 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
#else
    out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
    out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
#endif
}

inline void transpose8(const vec8 m[KERNEL_LANES], vec8 t[KERNEL_LANES]) {
    // Block (R, C): rows R*PART.., native piece C -> rows C*PART.., piece R.
    for (int R = 0; R < PARTS; R++)
        for (int C = 0; C < PARTS; C++) {
            part in[PART], out[PART];
            for (int k = 0; k < PART; k++) in[k] = m[R * PART + k].p[C];
            transpose_part(in, out);
            for (int k = 0; k < PART; k++) t[C * PART + k].p[R] = out[k];
        }
}

// --- Lane-wise helpers ---------------------------------------------------

struct kmask {
    pmask p[PARTS];
};

inline kmask operator&(kmask a, const kmask &b) {
    for (int k = 0; k < PARTS; k++) a.p[k] &= b.p[k];
    return a;
}
inline kmask operator|(kmask a, const kmask &b) {
    for (int k = 0; k < PARTS; k++) a.p[k] |= b.p[k];
    return a;
}
inline kmask operator~(kmask a) {
    for (int k = 0; k < PARTS; k++) a.p[k] = ~a.p[k];
    return a;
}
inline kmask &operator&=(kmask &a, const kmask &b) { return a = a & b; }
inline kmask &operator|=(kmask &a, const kmask &b) { return a = a | b; }

constexpr kmask NO_LANES = {};

// The lanes where x OP y holds (ordered: false where either is NaN, except
// for != as in scalar code).
#define KERNEL_COMPARE(name, op)                                          \
    inline kmask name(const vec8 &a, const vec8 &b) {                     \
        kmask m;                                                          \
        for (int k = 0; k < PARTS; k++) m.p[k] = a.p[k] op b.p[k];         \
        return m;                                                         \
    }
KERNEL_COMPARE(less, <)
KERNEL_COMPARE(less_equal, <=)
KERNEL_COMPARE(greater, >)
KERNEL_COMPARE(greater_equal, >=)
KERNEL_COMPARE(not_equal, !=)
#undef KERNEL_COMPARE

// where ? b : a, lane by lane.
inline vec8 select(const kmask &where, const vec8 &a, const vec8 &b) {
    vec8 r;
    for (int k = 0; k < PARTS; k++) r.p[k] = where.p[k] ? b.p[k] : a.p[k];
    return r;
}

// x with the bits of `bits` kept / set in every lane.
inline vec8 and_bits(vec8 x, long bits) {
    for (int k = 0; k < PARTS; k++) x.p[k] = (part)((pmask)x.p[k] & bits);
    return x;
}
inline vec8 or_bits(vec8 x, long bits) {
    for (int k = 0; k < PARTS; k++) x.p[k] = (part)((pmask)x.p[k] | bits);
    return x;
}

inline vec8 vabs(const vec8 &x) { return and_bits(x, 0x7fffffffffffffffL); }

// x times the ReLU derivative at `activation` (never NaN), lane by lane:
// x where the activation is positive (x * 1 is x), else x * 0 (a zero of
// x's sign, or NaN where x is infinite or NaN). With AVX-512 one masked
// multiplication, where a factor of 1 or 0 would take two instructions.
inline vec8 gated(const vec8 &x, const vec8 &activation) {
#if KERNEL_PART == 8
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 off = _mm512_cmp_pd_mask((__m512d)activation.p[0], zero, _CMP_LE_OQ);
    return vec8{{(part)_mm512_mask_mul_pd((__m512d)x.p[0], off, (__m512d)x.p[0], zero)}};
#else
    vec8 r;
    for (int k = 0; k < PARTS; k++) {
        const part zero = {};
        r.p[k] = x.p[k] * (activation.p[k] > zero ? zero + 1.0 : zero);
    }
    return r;
#endif
}

// Lane by lane, the larger of the magnitude m (a value without its sign, or
// a NaN, as this returns) and |x|, with a NaN larger than any number: the
// bits of a value without its sign, read as an integer, are in the order of
// the magnitudes, +inf above every finite one and a NaN above +inf. So a
// running maximum over many values shows whether any of them is not zero,
// and whether all are within a bound, in one operation per value.
// (SSE2 has no comparison of 64-bit integers: there the maximum
// instruction, |x| first so that a NaN m stays, takes the numbers, and a
// NaN x sets every bit of m, itself a NaN.)
inline vec8 larger_magnitude(vec8 m, const vec8 &x) {
    for (int k = 0; k < PARTS; k++) {
#if KERNEL_PART == 2 && defined(__SSE2__)
        const __m128d mag = _mm_and_pd((__m128d)x.p[k], (__m128d)(pmask){0x7fffffffffffffffL, 0x7fffffffffffffffL});
        m.p[k] = (part)_mm_or_pd(_mm_max_pd(mag, (__m128d)m.p[k]), _mm_cmpunord_pd((__m128d)x.p[k], (__m128d)x.p[k]));
#else
        const pmask a = (pmask)m.p[k], b = (pmask)x.p[k] & 0x7fffffffffffffffL;
        m.p[k] = (part)(a > b ? a : b);
#endif
    }
    return m;
}

// Whether any lane of a mask is set: its native pieces or-ed, then one test
// instruction where there is one (taking the lanes out one at a time costs
// a dozen instructions).
inline bool any_part_lane(pmask m) {
#if KERNEL_PART == 8
    return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
#elif KERNEL_PART == 4
    return !_mm256_testz_si256((__m256i)m, (__m256i)m);
#elif defined(__aarch64__)
    return vmaxvq_u32(vreinterpretq_u32_s64(m)) != 0;
#else
    return _mm_movemask_pd((__m128d)m) != 0;  // a set lane has its top bit set
#endif
}
// Lane by lane, a + sqrt(b) where b is at least `floor` (or NaN), else a:
// the root is taken of 1 in the other lanes, and not at all when no lane
// needs it. With AVX-512 the lanes' test stays in a mask register.
inline part plus_root_from(part a, part b, double floor) {
#if KERNEL_PART == 8
    const __mmask8 rooted = _mm512_cmp_pd_mask((__m512d)b, (__m512d)part_splat(floor), _CMP_NLT_UQ);
    if (rooted == 0) return a;
    const __m512d root = _mm512_sqrt_pd(_mm512_mask_mov_pd((__m512d)part_splat(1.0), rooted, (__m512d)b));
    return (part)_mm512_mask_add_pd((__m512d)a, rooted, (__m512d)a, root);
#else
    const pmask rootless = b < part_splat(floor);
    if (!any_part_lane(~rootless)) return a;
    return rootless ? a : a + part_sqrt(rootless ? part_splat(1.0) : b);
#endif
}

inline bool any_lane(const kmask &m) {
    pmask acc = m.p[0];
    for (int k = 1; k < PARTS; k++) acc |= m.p[k];
    return any_part_lane(acc);
}
inline bool all_lanes(const kmask &m) { return !any_lane(~m); }

// Bit k set where lane k of the mask is.
inline unsigned lane_bits(const kmask &m) {
#if KERNEL_PART == 8
    return _mm512_test_epi64_mask((__m512i)m.p[0], (__m512i)m.p[0]);
#elif KERNEL_PART == 4
    return (unsigned)_mm256_movemask_pd((__m256d)m.p[0]) | (unsigned)_mm256_movemask_pd((__m256d)m.p[1]) << 4;
#elif defined(__SSE2__)
    unsigned bits = 0;
    for (int k = 0; k < PARTS; k++) bits |= (unsigned)_mm_movemask_pd((__m128d)m.p[k]) << (k * PART);
    return bits;
#else
    unsigned bits = 0;
    for (int k = 0; k < KERNEL_LANES; k++) bits |= (m.p[k / PART][k % PART] != 0 ? 1u : 0u) << k;
    return bits;
#endif
}

// The lanes whose bit is set in `bits` (bit k for lane k).
inline kmask lanes_of(unsigned bits) {
    kmask m = NO_LANES;
    for (int k = 0; k < KERNEL_LANES; k++) m.p[k / PART][k % PART] = bits >> k & 1 ? -1 : 0;
    return m;
}

// a where a > b, else b (b where a is NaN, or a and b are equal zeros of
// either sign): on x86 the maximum instruction, a first.
inline vec8 larger(const vec8 &a, const vec8 &b) {
#if defined(__SSE2__)
    vec8 r;
    for (int k = 0; k < PARTS; k++) r.p[k] = part_max(a.p[k], b.p[k]);
    return r;
#else
    return select(greater(a, b), b, a);
#endif
}

}  // namespace
}  // namespace VEC8_NS

#if defined(__AVX512F__)
#pragma GCC diagnostic pop
#endif
