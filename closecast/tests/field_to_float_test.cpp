// The reader's number conversion held against strtof: the same bits and the
// same end on awkward fields, on fields drawn at random, around the halfway
// points between neighbouring floats and on every field of the sample file;
// and parse_bar_line held against a strtok and strtof reading of whole lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "daily_bars.h"
#include "decimal_checks.h"
#include "run_program.h"

namespace {

using testsupport::bits_of;

int compare_with_strtof(const std::string &field) { return testsupport::compare_with_c_library<float>(field, field_to_float); }

}  // namespace

TEST(FieldToFloat, SameAsStrtofOnAwkwardFields) {
    for (const char *f : testsupport::AWKWARD_SPELLINGS) compare_with_strtof(f);
    const char *fields[] = {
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
    for (const char *f : fields) compare_with_strtof(f);
}

TEST(FieldToFloat, SameAsStrtofOnRandomFields) {
    EXPECT_EQ(testsupport::compare_on_random_fields<float>(20240102, 200000, 50, field_to_float), 0);
}

TEST(FieldToFloat, SameAsStrtofAroundHalfwayPoints) {
    EXPECT_EQ(testsupport::compare_around_halfway_points<float>(7, 20000, field_to_float), 0);
}

TEST(FieldToFloat, SameAsStrtofOnEveryFieldOfTheSampleFile) {
    const std::string text = testsupport::read_file(testsupport::source_path("data/5min_sample.csv"));
    ASSERT_GT(text.size(), 100000u);
    int fields = 0;
    EXPECT_EQ(testsupport::compare_on_every_field<float>(text, field_to_float, &fields), 0);
    EXPECT_EQ(fields, 9361 * 6);
}

namespace {

// parse_bar_line as strtok, strncpy and strtof spell it.
bool strtok_parse(char *line, char key[DATE_LEN + 1], float v[5]) {
    char *stamp = strtok(line, ",");
    if (stamp == nullptr) return false;
    char *fields[5];
    for (int k = 0; k < 5; k++) {
        fields[k] = strtok(nullptr, ",");
        if (fields[k] == nullptr) return false;
    }
    strncpy(key, stamp, DATE_LEN);
    key[DATE_LEN] = '\0';
    for (int k = 0; k < 5; k++) {
        char *end = nullptr;
        v[k] = strtof(fields[k], &end);
        if (end == fields[k] || !std::isfinite(v[k])) return false;
    }
    return true;
}

}  // namespace

TEST(Reader, ParseBarLineAgreesWithStrtokAndStrtof) {
    // Lines of random pieces: timestamps short and long, runs of commas at
    // either end and between fields, awkward numbers, a NUL inside. Both
    // readings must accept the same lines with the same key (all 11 bytes)
    // and the same bits, and leave the same line behind.
    const std::vector<std::string> pieces = {"2024-01-02 09:30:00", "d1", "1704187800", "2024-01-02", "x",
                            "10", "11.5", "-0", "1e-40", "1e39", " 7", "+8", "0x10", "nan", "inf",
                            "9abc", "\"3\"", "", "12.25\r\n", "5\n", "3.4028236e38", "7e-46",
                            "147.57", "61634", std::string("4\0,5", 4)};
    std::mt19937 gen(99);
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const int npieces = (int)pieces.size();
    int accepted = 0;
    for (int i = 0; i < 50000; i++) {
        std::string line(pick(3) == 0 ? pick(3) : 0, ',');
        const int nfields = 4 + pick(5);
        for (int k = 0; k < nfields; k++) {
            if (k > 0) line += std::string(pick(6) == 0 ? 2 + pick(2) : 1, ',');
            line += k > 0 && pick(2) == 0 ? pieces[5 + pick(3)] : pieces[pick(npieces)];
        }
        if (pick(4) == 0) line += ",,";
        std::vector<char> a(line.begin(), line.end()), b(line.begin(), line.end());
        a.push_back('\0');
        b.push_back('\0');
        char key_a[DATE_LEN + 1], key_b[DATE_LEN + 1];
        memset(key_a, 'a', sizeof key_a);
        memset(key_b, 'a', sizeof key_b);
        float va[5] = {}, vb[5] = {};
        const bool ok_a = parse_bar_line(a.data(), key_a, va);
        const bool ok_b = strtok_parse(b.data(), key_b, vb);
        ASSERT_EQ(ok_a, ok_b) << '"' << line << '"';
        ASSERT_EQ(a, b) << '"' << line << '"';
        if (!ok_a) continue;
        accepted++;
        ASSERT_EQ(memcmp(key_a, key_b, sizeof key_a), 0) << '"' << line << '"';
        for (int k = 0; k < 5; k++) ASSERT_EQ(bits_of(va[k]), bits_of(vb[k])) << '"' << line << '"';
    }
    // Both outcomes occur often enough to mean something.
    EXPECT_GT(accepted, 2000);
    EXPECT_LT(accepted, 48000);
}
