// The dense reader's number conversion held against strtod: the same bits
// and the same end on awkward fields, on fields drawn at random, around the
// halfway points between neighbouring doubles and on every field of the
// sample files; and parse_price_line held against a strtok and strtod
// reading of whole lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "csv_fields.h"
#include "decimal_checks.h"
#include "price_table.h"
#include "run_program.h"

namespace {

using testsupport::bits_of;

int compare_with_strtod(const std::string &field) {
    return testsupport::compare_with_c_library<double>(field, decimal_field<double>);
}

}  // namespace

TEST(DecimalField, SameAsStrtodOnAwkwardFields) {
    for (const char *f : testsupport::AWKWARD_SPELLINGS) compare_with_strtod(f);
    const char *fields[] = {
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
    for (const char *f : fields) compare_with_strtod(f);
}

TEST(DecimalField, SameAsStrtodOnRandomFields) {
    EXPECT_EQ(testsupport::compare_on_random_fields<double>(20240103, 200000, 400, decimal_field<double>), 0);
}

TEST(DecimalField, SameAsStrtodAroundHalfwayPoints) {
    EXPECT_EQ(testsupport::compare_around_halfway_points<double>(11, 5000, decimal_field<double>), 0);
}

TEST(DecimalField, SameAsStrtodOnEveryFieldOfTheSampleFiles) {
    for (const auto &[file, rows] : {std::pair{"data/3_month_testing_data.csv", 64}, {"data/5min_sample.csv", 9361}}) {
        SCOPED_TRACE(file);
        const std::string text = testsupport::read_file(testsupport::source_path(file));
        int fields = 0;
        EXPECT_EQ(testsupport::compare_on_every_field<double>(text, decimal_field<double>, &fields), 0);
        EXPECT_GE(fields, rows * 6);
    }
}

namespace {

// parse_price_line as strtok and strtod spell it.
bool strtok_parse(char *line, double v[5]) {
    if (strtok(line, ",") == nullptr) return false;
    if (strtok(nullptr, ",") == nullptr) return false;
    for (int k = 0; k < 5; k++) {
        char *field = strtok(nullptr, ",");
        if (field == nullptr) return false;
        v[k] = strtod(field, nullptr);
    }
    for (int k = 0; k < 5; k++) {
        if (!std::isfinite(v[k])) return false;
    }
    return true;
}

}  // namespace

TEST(DecimalField, ParsePriceLineAgreesWithStrtokAndStrtod) {
    // Lines of random pieces: runs of commas at either end and between
    // fields, awkward numbers, a NUL inside. Both readings must accept the
    // same lines with the same bits, and leave the same line behind.
    const std::vector<std::string> pieces = {"2024-01-02", "TOVR", "x", "10", "11.5", "-0", "1e-320", "1e309",
                                             " 7", "+8", "0x10", "nan", "inf", "9abc", "\"3\"", "", "12.25\r\n",
                                             "5\n", "1.7976931348623159e308", "2.4703282292062328e-324",
                                             "147.57", "4235606", std::string("4\0,5", 4)};
    std::mt19937 gen(98);
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const int npieces = (int)pieces.size();
    int accepted = 0;
    for (int i = 0; i < 50000; i++) {
        std::string line(pick(3) == 0 ? pick(3) : 0, ',');
        const int nfields = 5 + pick(5);
        for (int k = 0; k < nfields; k++) {
            if (k > 0) line += std::string(pick(6) == 0 ? 2 + pick(2) : 1, ',');
            line += k > 1 && pick(2) == 0 ? pieces[3 + pick(2)] : pieces[pick(npieces)];
        }
        if (pick(4) == 0) line += ",,";
        std::vector<char> a(line.begin(), line.end()), b(line.begin(), line.end());
        a.push_back('\0');
        b.push_back('\0');
        double va[5] = {}, vb[5] = {};
        const bool ok_a = parse_price_line(a.data(), va);
        const bool ok_b = strtok_parse(b.data(), vb);
        ASSERT_EQ(ok_a, ok_b) << '"' << line << '"';
        ASSERT_EQ(a, b) << '"' << line << '"';
        if (!ok_a) continue;
        accepted++;
        for (int k = 0; k < 5; k++) ASSERT_EQ(bits_of(va[k]), bits_of(vb[k])) << '"' << line << '"';
    }
    // Both outcomes occur often enough to mean something.
    EXPECT_GT(accepted, 2000);
    EXPECT_LT(accepted, 48000);
}
