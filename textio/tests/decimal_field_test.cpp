// decimal_field held against the C library's conversion, strtof for float
// and strtod for double: the same bits and the same end on awkward
// spellings, at the ends of each type's range, on fields drawn at random,
// around the halfway points between neighbouring values and on every field
// of the sample files. One typed test, so both types meet every case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "csv_fields.h"
#include "float_bits.h"
#include "run_program.h"

namespace {

using testsupport::bits_of;
using testsupport::BitsOf;

// What differs between the two types: the C library's conversion, the
// fields at the ends of the range, and the draws.
template <class T>
struct Conversion;

template <>
struct Conversion<float> {
    static float c_library(const char *s, char **end) { return strtof(s, end); }
    static constexpr const char *EDGES[] = {
        // At the ends of the float range: the largest float, the edge where
        // rounding reaches infinity, overflow, the smallest normal, the
        // subnormals, the edge below which rounding gives zero, underflow.
        "3.4028235e38", "-3.4028235e38", "3.40282346638528859811704183484516925440e38",
        "3.40282356779733661637539395458142568447e38", "3.40282356779733661637539395458142568448e38",
        "3.4028236e38", "1e39", "-1e39", "1e999999999999", "1.17549435e-38", "1.1754942e-38",
        "1.17549428e-38", "1e-40", "-1e-40", "1.4e-45", "1e-45", "7.1e-46",
        "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46",
        "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015624e-46",
        "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015626e-46",
        "7e-46", "1e-50", "-1e-50", "1e-999999999999", "0e999999999999", "0.0000e-99999",
        // Halfway between two floats: 16777217 = 2^24 + 1 lies between
        // 16777216 and 16777218, ties go to the even one.
        "16777217", "16777217.0000000000000000001", "16777216.9999999999999999999", "16777219",
        "0.1", "0.2", "0.3", "3.0000001192092896", "1.00000005960464477539062500000000000001",
        "1.000000059604644775390625", "1.00000005960464477539062499999999999999",
        // Very long digit strings.
        "1234567890123456789012345678901234567890", "0.000000000000000000000000000000000000012345",
        "000000000000000000000000000000000000000001", "9999999999999999999999999999999999999e-37",
        "147.5700000000000000000000000000000000000000000000000000000000000000000000000000000001",
    };
    static constexpr unsigned RANDOM_SEED = 20240102;
    static constexpr int MAX_EXPONENT = 50;  // of the random fields; a quarter go up to twice this
    static constexpr unsigned HALFWAY_SEED = 7;
    static constexpr int HALFWAY_VALUES = 20000;
};

template <>
struct Conversion<double> {
    static double c_library(const char *s, char **end) { return strtod(s, end); }
    static constexpr const char *EDGES[] = {
        // At the ends of the double range: the largest double, the edge
        // where rounding reaches infinity (just below it, on it), overflow,
        // the smallest normal and the largest subnormal, the smallest
        // subnormal, the edge below which rounding gives zero, underflow.
        "1.7976931348623157e308", "-1.7976931348623157e308", "1.7976931348623158e308",
        "1.797693134862315807937289714053034150799341327710419e308",
        "1.797693134862315807937289714053034150799341327710420e308", "1.7976931348623159e308", "1e309",
        "-1e309", "1e999999999999", "2.2250738585072014e-308", "2.2250738585072011e-308",
        "2.2250738585072012e-308", "4.9406564584124654e-324", "5e-324", "-5e-324", "3e-324",
        "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-324",
        "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-324", "-1e-324", "1e-400", "1e-999999999999",
        "0e999999999999", "0x1p-1074", "0x1p-1075", "0x1.fffffffffffffp1023", "0x1p1024",
        // Halfway between two doubles: 2^53 + 1 lies between 2^53 and
        // 2^53 + 2, ties go to the even one.
        "9007199254740993", "9007199254740993.0000000000000000000001", "9007199254740992.9999999999999999999",
        "9007199254740995", "0.1", "0.2", "0.3", "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        // Very long digit strings.
        "12345678901234567890123456789012345678901234567890", "0.000000000000000000000000000000000000012345",
        "147.5700000000000000000000000000000000000000000000000000000000000000000000000000000001",
    };
    static constexpr unsigned RANDOM_SEED = 20240103;
    static constexpr int MAX_EXPONENT = 400;
    static constexpr unsigned HALFWAY_SEED = 11;
    static constexpr int HALFWAY_VALUES = 5000;
};

// Fields that are no plain decimal, or only in part, and the spellings of
// plain ones: the same for both types.
const char *const AWKWARD_SPELLINGS[] = {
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

// The sample files, with the number of fields each holds (lines times
// columns): every one of them is converted.
const struct {
    const char *path;
    int fields;
} SAMPLE_FILES[] = {{"data/3_month_testing_data.csv", 64 * 7}, {"data/5min_sample.csv", 9361 * 6}};

// Converts `field` both ways, once as a NUL-terminated text and once
// followed by a comma and another field, and fails the test on any
// difference in value bits or end position. Returns the number of failures.
template <class T>
int compare_with_c_library(const std::string &field) {
    int failures = 0;
    for (const char *tail : {"", ",12.5"}) {
        std::string text = field + tail;
        char *s = text.data();
        const char *field_end = s + strcspn(s, ",");
        char *want_end = nullptr;
        const T want = Conversion<T>::c_library(s, &want_end);
        char *got_end = nullptr;
        const T got = decimal_field<T>(s, field_end, &got_end);
        EXPECT_EQ(bits_of(got), bits_of(want)) << '"' << text << "\": " << got << " against " << want;
        EXPECT_EQ(got_end - s, want_end - s) << '"' << text << '"';
        failures += bits_of(got) != bits_of(want) || got_end != want_end;
    }
    return failures;
}

template <class T>
class DecimalField : public ::testing::Test {};

using FloatTypes = ::testing::Types<float, double>;

}  // namespace

TYPED_TEST_SUITE(DecimalField, FloatTypes);

TYPED_TEST(DecimalField, SameAsTheCLibraryOnAwkwardSpellings) {
    for (const char *f : AWKWARD_SPELLINGS) compare_with_c_library<TypeParam>(f);
}

TYPED_TEST(DecimalField, SameAsTheCLibraryAtTheEndsOfTheRange) {
    for (const char *f : Conversion<TypeParam>::EDGES) compare_with_c_library<TypeParam>(f);
}

TYPED_TEST(DecimalField, SameAsTheCLibraryOnRandomFields) {
    // Fields put together from a sign or white space, digits with a point
    // somewhere or none, an exponent and a tail, drawn with a fixed seed.
    using C = Conversion<TypeParam>;
    std::mt19937 gen(C::RANDOM_SEED);
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const char *leads[] = {"", "", "", "-", "-", "+", " ", "\t", "0", "00"};
    const char *tails[] = {"", "", "", "\r\n", "\n", " ", "x", "e", "e+", "E-", ".", "abc", "f"};
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 20; i++) {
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
            field += std::to_string(pick(4) == 0 ? pick(2 * C::MAX_EXPONENT) : pick(C::MAX_EXPONENT));
        }
        field += tails[pick(13)];
        failures += compare_with_c_library<TypeParam>(field);
    }
    EXPECT_EQ(failures, 0);
}

TYPED_TEST(DecimalField, SameAsTheCLibraryAroundHalfwayPoints) {
    // For values drawn at random (a quarter of them subnormal), the exact
    // decimal of the point halfway to the next value up, and of the numbers
    // just below and above it: ties and the closest calls either way, each
    // with and without a minus sign. The points are formed in long double,
    // which holds them exactly (it has more bits and a wider exponent range
    // on every processor the suite runs on), and printed with all their
    // digits.
    using T = TypeParam;
    using Bits = BitsOf<T>;
    static_assert(std::numeric_limits<long double>::digits > std::numeric_limits<T>::digits + 1);
    const Bits smallest_normal = bits_of(std::numeric_limits<T>::min());
    const Bits below_largest = bits_of(std::numeric_limits<T>::max()) - 1;
    std::mt19937_64 gen(Conversion<T>::HALFWAY_SEED);
    int failures = 0;
    for (int i = 0; i < Conversion<T>::HALFWAY_VALUES && failures < 20; i++) {
        const Bits top = i % 4 == 0 ? smallest_normal : below_largest;
        T x;
        const Bits b = (Bits)(gen() % top);
        memcpy(&x, &b, sizeof x);
        const long double mid = ((long double)x + (long double)std::nextafter(x, (T)INFINITY)) / 2;
        for (long double m : {mid, std::nextafter(mid, 0.0L), std::nextafter(mid, (long double)INFINITY)}) {
            char text[1200];
            snprintf(text, sizeof text, "%.1100Le", m);
            failures += compare_with_c_library<T>(text);
            snprintf(text, sizeof text, "-%.1100Le", m);
            failures += compare_with_c_library<T>(text);
        }
    }
    EXPECT_EQ(failures, 0);
}

TYPED_TEST(DecimalField, SameAsTheCLibraryOnEveryFieldOfTheSampleFiles) {
    for (const auto &sample : SAMPLE_FILES) {
        SCOPED_TRACE(sample.path);
        const std::string text = testsupport::read_file(testsupport::source_path(sample.path));
        // Split at commas and line ends.
        std::string field;
        int failures = 0, fields = 0;
        for (char c : text) {
            if (c == ',' || c == '\n') {
                failures += compare_with_c_library<TypeParam>(field);
                fields++;
                field.clear();
            } else {
                field += c;
            }
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(fields, sample.fields);
    }
}
