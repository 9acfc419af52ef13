// The checks of a field conversion against the C library's (strtof for
// float, strtod for double): the same bits and the same end, on a given
// field, on fields drawn at random and around the halfway points between
// neighbouring values. Used by the readers' tests with their conversions.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

namespace testsupport {

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

template <class T>
BitsOf<T> bits_of(T x) {
    BitsOf<T> u;
    memcpy(&u, &x, sizeof u);
    return u;
}

// Fields that are no plain decimal, or only in part, and the spellings of
// plain ones: the same for float and double.
inline const char *const AWKWARD_SPELLINGS[] = {
    // Prices as the generator writes them, and their spellings.
    "147.57", "0", "-0", "0.0", "-0.0", "7", "1.", ".5", "-.5", "00012.50", "1e9", "1E9",
    "2.5e-3", "2.5E+03", "1e0003", "-1e-3", "61634\r\n", "146.84\n",
    // No number at all, or only part of one.
    "", ".", "-", "-.", "+", "e5", ".e5", "--1", "-+1", "\"10\"", "abc", "\r\n", "1e", "1e+",
    "1e-", "1.5E", "1.5ex", "1..5", "1.5.5", "1e5.5", "1,5",
    // What only the C library reads: white space, '+', hex, inf and nan.
    " 10", "  9", "\t11", "\n12", "\v13", "\f14", "\r15", " -3.5", "+1", "+.5", "+0", "-+0",
    "0x1A", "0X1a", "0x1.8p3", "-0x1p-149", "0x", "0xg", "0x.p1", "10x5", "0x1p200",
    "inf", "-inf", "INF", "Infinity", "-infinity", "infx", "nan", "-nan", "NaN", "nan(123)",
    "nan(", "nanx",
    // Text after the number.
    "10abc", "11 USD", "9x", "10.5\"", "500 shares", "1e5e5", "3-4", "7+", "1.5f",
};

inline float c_library_conversion(const char *s, char **end, float) { return strtof(s, end); }
inline double c_library_conversion(const char *s, char **end, double) { return strtod(s, end); }

// Converts `field` both ways, once as a NUL-terminated text and once
// followed by a comma and another field, and fails the test on any
// difference in value bits or end position. `convert(field, field_end,
// &end)` is the conversion under test. Returns the number of failures.
template <class T, class Convert>
int compare_with_c_library(const std::string &field, Convert convert) {
    int failures = 0;
    for (const char *tail : {"", ",12.5"}) {
        std::string text = field + tail;
        char *s = text.data();
        const char *field_end = s + strcspn(s, ",");
        char *want_end = nullptr;
        const T want = c_library_conversion(s, &want_end, T{});
        char *got_end = nullptr;
        const T got = convert(s, field_end, &got_end);
        EXPECT_EQ(bits_of(got), bits_of(want)) << '"' << text << "\": " << got << " against " << want;
        EXPECT_EQ(got_end - s, want_end - s) << '"' << text << '"';
        failures += bits_of(got) != bits_of(want) || got_end != want_end;
    }
    return failures;
}

// `count` fields put together from a sign or white space, digits with a
// point somewhere or none, an exponent (up to max_exponent) and a tail,
// drawn with a fixed seed, each compared. Returns the number of failures
// (it stops after 20).
template <class T, class Convert>
int compare_on_random_fields(unsigned seed, int count, int max_exponent, Convert convert) {
    std::mt19937 gen(seed);
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const char *leads[] = {"", "", "", "-", "-", "+", " ", "\t", "0", "00"};
    const char *tails[] = {"", "", "", "\r\n", "\n", " ", "x", "e", "e+", "E-", ".", "abc", "f"};
    int failures = 0;
    for (int i = 0; i < count && failures < 20; i++) {
        std::string field = leads[pick(10)];
        const int digits = pick(5) == 0 ? 1 + pick(60) : 1 + pick(9);
        const int point = pick(digits + 2) - 1;  // -1: no point
        for (int d = 0; d < digits; d++) {
            if (d == point) field += '.';
            field += (char)('0' + pick(10));
        }
        if (point == digits) field += '.';
        if (pick(3) == 0) {
            field += "eE"[pick(2)];
            const int sign = pick(3);
            if (sign == 1) field += '-';
            if (sign == 2) field += '+';
            field += std::to_string(pick(4) == 0 ? pick(2 * max_exponent) : pick(max_exponent));
        }
        field += tails[pick(13)];
        failures += compare_with_c_library<T>(field, convert);
    }
    return failures;
}

// For `count` values drawn at random (a quarter of them subnormal), the
// exact decimal of the point halfway to the next value up, and of the
// numbers just below and above it: ties and the closest calls either way,
// each with and without a minus sign. The points are formed in long double,
// which holds them exactly (it has more bits and a wider exponent range on
// every processor the suite runs on), and printed with all their digits.
// Returns the number of failures (it stops after 20).
template <class T, class Convert>
int compare_around_halfway_points(unsigned seed, int count, Convert convert) {
    static_assert(std::numeric_limits<long double>::digits > std::numeric_limits<T>::digits + 1);
    using Bits = BitsOf<T>;
    const Bits smallest_normal = bits_of(std::numeric_limits<T>::min());
    const Bits below_largest = bits_of(std::numeric_limits<T>::max()) - 1;
    std::mt19937_64 gen(seed);
    int failures = 0;
    for (int i = 0; i < count && failures < 20; i++) {
        const Bits top = i % 4 == 0 ? smallest_normal : below_largest;
        T x;
        const Bits b = (Bits)(gen() % top);
        memcpy(&x, &b, sizeof x);
        const long double mid = ((long double)x + (long double)std::nextafter(x, (T)INFINITY)) / 2;
        for (long double m : {mid, std::nextafter(mid, 0.0L), std::nextafter(mid, (long double)INFINITY)}) {
            char text[1200];
            snprintf(text, sizeof text, "%.1100Le", m);
            failures += compare_with_c_library<T>(text, convert);
            snprintf(text, sizeof text, "-%.1100Le", m);
            failures += compare_with_c_library<T>(text, convert);
        }
    }
    return failures;
}

// Every field of a file's text (split at commas and line ends), each
// compared; *fields is set to their number. Returns the number of failures.
template <class T, class Convert>
int compare_on_every_field(const std::string &text, Convert convert, int *fields) {
    std::string field;
    int failures = 0;
    *fields = 0;
    for (char c : text) {
        if (c == ',' || c == '\n') {
            failures += compare_with_c_library<T>(field, convert);
            ++*fields;
            field.clear();
        } else {
            field += c;
        }
    }
    return failures;
}

}  // namespace testsupport
