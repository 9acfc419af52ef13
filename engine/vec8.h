// Vectors of VEC8_LANES (8) doubles over the processor's native vectors,
// for the training kernel, which is built once per instruction-set level.
// Define VEC8_NS, the namespace of the build, before including this file:
// everything here goes into an unnamed namespace inside it, so the builds of
// different levels never share a function.
#pragma once

#ifndef VEC8_NS
#error "VEC8_NS names the namespace of this build"
#endif

// The native vectors: exactly one of VEC8_AVX512, VEC8_AVX, VEC8_SSE2 and
// VEC8_NEON is defined.
#if defined(__AVX512F__)
// GCC 12's AVX-512 header trips its own uninitialised-value warnings once
// its intrinsics are inlined (the "undefined" source of unmasked forms).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VEC8_AVX512 1
#elif defined(__AVX__)
#include <immintrin.h>
#define VEC8_AVX 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define VEC8_SSE2 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VEC8_NEON 1
#else
#error "the training kernel needs SSE2, AVX, AVX-512 or NEON"
#endif

namespace VEC8_NS {
namespace {

// --- Vectors of 8 lanes over native ones ---------------------------------
// vec8 holds one vector of VEC8_LANES doubles as PIECES native vectors, its
// pieces, of PIECE_WIDTH doubles each (one piece of 8 on AVX-512, two of 4
// on AVX2, four of 2 on SSE2 and NEON), and every operation is applied to
// each piece: the compiler keeps the pieces in registers and emits one
// native instruction per piece. (A generic vector type wider than the
// processor's would be taken apart lane by lane through memory.)

constexpr int VEC8_LANES = 8;  // doubles per vector (transpose8 moves 8 x 8 blocks)
#if defined(VEC8_AVX512)
constexpr int PIECE_WIDTH = 8;  // doubles per native vector
#elif defined(VEC8_AVX)
constexpr int PIECE_WIDTH = 4;
#else
constexpr int PIECE_WIDTH = 2;
#endif
constexpr int PIECES = VEC8_LANES / PIECE_WIDTH;  // native vectors per vector
typedef double piece __attribute__((vector_size(PIECE_WIDTH * sizeof(double))));
typedef decltype(piece{} < piece{}) piece_mask;  // all bits set where a comparison holds

struct vec8 {
    piece p[PIECES];  // lanes [k * PIECE_WIDTH, (k + 1) * PIECE_WIDTH) in p[k]
};

// 8 doubles in memory (aligned to a native vector), read or written as
// their native pieces.
typedef double piece_in_memory __attribute__((vector_size(PIECE_WIDTH * sizeof(double)), may_alias));
inline vec8 load(const double *x) {
    const piece_in_memory *src = reinterpret_cast<const piece_in_memory *>(x);
    vec8 r;
    for (int k = 0; k < PIECES; k++) r.p[k] = src[k];
    return r;
}
inline void store(double *x, const vec8 &v) {
    piece_in_memory *dst = reinterpret_cast<piece_in_memory *>(x);
    for (int k = 0; k < PIECES; k++) dst[k] = v.p[k];
}
// Native piece k of those 8 doubles alone.
inline piece load_piece(const double *x, int k) { return reinterpret_cast<const piece_in_memory *>(x)[k]; }
inline void store_piece(double *x, int k, piece v) { reinterpret_cast<piece_in_memory *>(x)[k] = v; }

inline double lane(const vec8 &v, int k) { return v.p[k / PIECE_WIDTH][k % PIECE_WIDTH]; }

// A native piece with x in every lane (a plain copy, no arithmetic).
inline piece fill_piece(double x) {
#if defined(VEC8_AVX512)
    return piece{x, x, x, x, x, x, x, x};
#elif defined(VEC8_AVX)
    return piece{x, x, x, x};
#else
    return piece{x, x};
#endif
}
// A vector with the native piece x as every one of its pieces.
inline vec8 repeat_piece(piece x) {
    vec8 r;
    for (int k = 0; k < PIECES; k++) r.p[k] = x;
    return r;
}
inline vec8 splat(double x) { return repeat_piece(fill_piece(x)); }

// Arithmetic lane by lane, operands in the order written; with a number on
// either side, the number stands in every lane.
#define VEC8_ARITHMETIC_OPERATORS(op)                                                 \
    [[maybe_unused]] inline vec8 operator op(vec8 a, const vec8 &b) {         \
        for (int k = 0; k < PIECES; k++) a.p[k] = a.p[k] op b.p[k];             \
        return a;                                                             \
    }                                                                         \
    [[maybe_unused]] inline vec8 operator op(vec8 a, double x) {              \
        for (int k = 0; k < PIECES; k++) a.p[k] = a.p[k] op fill_piece(x);      \
        return a;                                                             \
    }                                                                         \
    [[maybe_unused]] inline vec8 operator op(double x, vec8 a) {              \
        for (int k = 0; k < PIECES; k++) a.p[k] = fill_piece(x) op a.p[k];      \
        return a;                                                             \
    }
VEC8_ARITHMETIC_OPERATORS(+)
VEC8_ARITHMETIC_OPERATORS(-)
VEC8_ARITHMETIC_OPERATORS(*)
VEC8_ARITHMETIC_OPERATORS(/)
#undef VEC8_ARITHMETIC_OPERATORS

// Lane k of v in every lane, and x[k] in every lane (x aligned to a native
// vector). SSE2 has no broadcast of a double from memory (it takes a load
// and an unpack); its 32-bit shuffle pshufd reads a pair of doubles from
// memory and copies either one into both halves in one instruction.
#if defined(VEC8_SSE2)
inline piece pair_half(piece pair, int k) {
    const __m128i q = (__m128i)pair;
    return (piece)(k % 2 ? _mm_shuffle_epi32(q, 0xee) : _mm_shuffle_epi32(q, 0x44));
}
#endif
inline vec8 broadcast_lane(const vec8 &v, int k) {
#if defined(VEC8_SSE2)
    return repeat_piece(pair_half(v.p[k / 2], k));
#else
    return splat(lane(v, k));
#endif
}
inline vec8 broadcast_at(const double *x, int k) {
#if defined(VEC8_SSE2)
    const piece pair = *reinterpret_cast<const piece_in_memory *>(x + (k & ~1));
    return repeat_piece(pair_half(pair, k));
#else
    return splat(x[k]);
#endif
}

// Per-lane square root, correctly rounded like sqrt(): one instruction per
// native vector.
inline piece piece_sqrt(piece x) {
#if defined(VEC8_AVX512)
    return (piece)_mm512_sqrt_pd((__m512d)x);
#elif defined(VEC8_AVX)
    return (piece)_mm256_sqrt_pd((__m256d)x);
#elif defined(VEC8_SSE2)
    return (piece)_mm_sqrt_pd((__m128d)x);
#else
    return (piece)vsqrtq_f64((float64x2_t)x);
#endif
}

// The x86 maximum instruction: a where a > b, else b.
#if defined(__SSE2__)
inline piece piece_max(piece a, piece b) {
#if defined(VEC8_AVX512)
    return (piece)_mm512_max_pd((__m512d)a, (__m512d)b);
#elif defined(VEC8_AVX)
    return (piece)_mm256_max_pd((__m256d)a, (__m256d)b);
#else
    return (piece)_mm_max_pd((__m128d)a, (__m128d)b);
#endif
}
#endif

// One block of PIECE_WIDTH x PIECE_WIDTH doubles transposed, a piece per
// row, with the native two-source shuffles (unpack, then 128- or 256-bit
// moves); moves only, no arithmetic.
inline void transpose_block(const piece in[PIECE_WIDTH], piece out[PIECE_WIDTH]) {
#if defined(VEC8_AVX512)
    piece a[8], u[8];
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
#elif defined(VEC8_AVX)
    const piece lo01 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
    const piece hi01 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
    const piece lo23 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
    const piece hi23 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
#else
    out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
    out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
#endif
}

// t[c][r] = m[r][c] for an 8x8 block of doubles, as PIECES x PIECES blocks
// of PIECE_WIDTH x PIECE_WIDTH (transpose_block).
inline void transpose8(const vec8 m[VEC8_LANES], vec8 t[VEC8_LANES]) {
    // Block (R, C): rows R*PIECE_WIDTH.., piece C -> rows C*PIECE_WIDTH.., piece R.
    for (int R = 0; R < PIECES; R++)
        for (int C = 0; C < PIECES; C++) {
            piece in[PIECE_WIDTH], out[PIECE_WIDTH];
            for (int k = 0; k < PIECE_WIDTH; k++) in[k] = m[R * PIECE_WIDTH + k].p[C];
            transpose_block(in, out);
            for (int k = 0; k < PIECE_WIDTH; k++) t[C * PIECE_WIDTH + k].p[R] = out[k];
        }
}

// --- Lane-wise helpers ---------------------------------------------------

struct kmask {
    piece_mask p[PIECES];
};

inline kmask operator&(kmask a, const kmask &b) {
    for (int k = 0; k < PIECES; k++) a.p[k] &= b.p[k];
    return a;
}
inline kmask operator|(kmask a, const kmask &b) {
    for (int k = 0; k < PIECES; k++) a.p[k] |= b.p[k];
    return a;
}
inline kmask operator~(kmask a) {
    for (int k = 0; k < PIECES; k++) a.p[k] = ~a.p[k];
    return a;
}
inline kmask &operator&=(kmask &a, const kmask &b) { return a = a & b; }
inline kmask &operator|=(kmask &a, const kmask &b) { return a = a | b; }

constexpr kmask NO_LANES = {};

// The lanes where x OP y holds (ordered: false where either is NaN, except
// for != as in scalar code).
#define VEC8_LANE_COMPARISON(name, op)                                          \
    inline kmask name(const vec8 &a, const vec8 &b) {                     \
        kmask m;                                                          \
        for (int k = 0; k < PIECES; k++) m.p[k] = a.p[k] op b.p[k];         \
        return m;                                                         \
    }
VEC8_LANE_COMPARISON(less, <)
VEC8_LANE_COMPARISON(less_equal, <=)
VEC8_LANE_COMPARISON(greater, >)
VEC8_LANE_COMPARISON(greater_equal, >=)
VEC8_LANE_COMPARISON(not_equal, !=)
#undef VEC8_LANE_COMPARISON

// where ? b : a, lane by lane.
inline vec8 select(const kmask &where, const vec8 &a, const vec8 &b) {
    vec8 r;
    for (int k = 0; k < PIECES; k++) r.p[k] = where.p[k] ? b.p[k] : a.p[k];
    return r;
}

// x with the bits of `bits` kept / set in every lane.
inline vec8 and_bits(vec8 x, long bits) {
    for (int k = 0; k < PIECES; k++) x.p[k] = (piece)((piece_mask)x.p[k] & bits);
    return x;
}
inline vec8 or_bits(vec8 x, long bits) {
    for (int k = 0; k < PIECES; k++) x.p[k] = (piece)((piece_mask)x.p[k] | bits);
    return x;
}

inline vec8 vabs(const vec8 &x) { return and_bits(x, 0x7fffffffffffffffL); }

// x times the ReLU slope at `activation` (never NaN), lane by lane:
// x where the activation is positive (x * 1 is x), else x * 0 (a zero of
// x's sign, or NaN where x is infinite or NaN). With AVX-512 one masked
// multiplication, where a factor of 1 or 0 would take two instructions.
inline vec8 times_relu_slope(const vec8 &x, const vec8 &activation) {
#if defined(VEC8_AVX512)
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 off = _mm512_cmp_pd_mask((__m512d)activation.p[0], zero, _CMP_LE_OQ);
    return vec8{{(piece)_mm512_mask_mul_pd((__m512d)x.p[0], off, (__m512d)x.p[0], zero)}};
#else
    vec8 r;
    for (int k = 0; k < PIECES; k++) {
        const piece zero = {};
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
    for (int k = 0; k < PIECES; k++) {
#if defined(VEC8_SSE2)
        const __m128d mag = _mm_and_pd((__m128d)x.p[k], (__m128d)(piece_mask){0x7fffffffffffffffL, 0x7fffffffffffffffL});
        m.p[k] = (piece)_mm_or_pd(_mm_max_pd(mag, (__m128d)m.p[k]), _mm_cmpunord_pd((__m128d)x.p[k], (__m128d)x.p[k]));
#else
        const piece_mask a = (piece_mask)m.p[k], b = (piece_mask)x.p[k] & 0x7fffffffffffffffL;
        m.p[k] = (piece)(a > b ? a : b);
#endif
    }
    return m;
}

// Whether any lane of a mask is set: its native pieces or-ed, then one test
// instruction where there is one (taking the lanes out one at a time costs
// a dozen instructions).
inline bool any_piece_lane(piece_mask m) {
#if defined(VEC8_AVX512)
    return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
#elif defined(VEC8_AVX)
    return !_mm256_testz_si256((__m256i)m, (__m256i)m);
#elif defined(VEC8_NEON)
    return vmaxvq_u32(vreinterpretq_u32_s64(m)) != 0;
#else
    return _mm_movemask_pd((__m128d)m) != 0;  // a set lane has its top bit set
#endif
}
// Lane by lane, a + sqrt(b) where b is at least `floor` (or NaN), else a:
// the root is taken of 1 in the other lanes, and not at all when no lane
// needs it. With AVX-512 the lanes' test stays in a mask register.
inline piece plus_root_from(piece a, piece b, double floor) {
#if defined(VEC8_AVX512)
    const __mmask8 rooted = _mm512_cmp_pd_mask((__m512d)b, (__m512d)fill_piece(floor), _CMP_NLT_UQ);
    if (rooted == 0) return a;
    const __m512d root = _mm512_sqrt_pd(_mm512_mask_mov_pd((__m512d)fill_piece(1.0), rooted, (__m512d)b));
    return (piece)_mm512_mask_add_pd((__m512d)a, rooted, (__m512d)a, root);
#else
    const piece_mask rootless = b < fill_piece(floor);
    if (!any_piece_lane(~rootless)) return a;
    return rootless ? a : a + piece_sqrt(rootless ? fill_piece(1.0) : b);
#endif
}

inline bool any_lane(const kmask &m) {
    piece_mask acc = m.p[0];
    for (int k = 1; k < PIECES; k++) acc |= m.p[k];
    return any_piece_lane(acc);
}
inline bool all_lanes(const kmask &m) { return !any_lane(~m); }

// Bit k set where lane k of the mask is.
inline unsigned lane_bits(const kmask &m) {
#if defined(VEC8_AVX512)
    return _mm512_test_epi64_mask((__m512i)m.p[0], (__m512i)m.p[0]);
#elif defined(VEC8_AVX)
    return (unsigned)_mm256_movemask_pd((__m256d)m.p[0]) | (unsigned)_mm256_movemask_pd((__m256d)m.p[1]) << 4;
#elif defined(VEC8_SSE2)
    unsigned bits = 0;
    for (int k = 0; k < PIECES; k++) bits |= (unsigned)_mm_movemask_pd((__m128d)m.p[k]) << (k * PIECE_WIDTH);
    return bits;
#else
    unsigned bits = 0;
    for (int k = 0; k < VEC8_LANES; k++) bits |= (m.p[k / PIECE_WIDTH][k % PIECE_WIDTH] != 0 ? 1u : 0u) << k;
    return bits;
#endif
}

// The lanes whose bit is set in `bits` (bit k for lane k).
inline kmask lanes_of(unsigned bits) {
    kmask m = NO_LANES;
    for (int k = 0; k < VEC8_LANES; k++) m.p[k / PIECE_WIDTH][k % PIECE_WIDTH] = bits >> k & 1 ? -1 : 0;
    return m;
}

// a where a > b, else b (b where a is NaN, or a and b are equal zeros of
// either sign): on x86 the maximum instruction, a first.
inline vec8 larger(const vec8 &a, const vec8 &b) {
#if defined(__SSE2__)
    vec8 r;
    for (int k = 0; k < PIECES; k++) r.p[k] = piece_max(a.p[k], b.p[k]);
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
