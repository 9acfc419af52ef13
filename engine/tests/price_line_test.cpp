// parse_price_line, the dense readers' line parser, held against a strtok
// and strtod reading of whole lines: the same lines accepted, the same bits,
// the same line left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "float_bits.h"
#include "price_table.h"
#include "random_lines.h"

using testsupport::bits_of;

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

TEST(PriceLine, AgreesWithStrtokAndStrtod) {
    // Lines of random pieces: runs of commas at either end and between
    // fields, awkward numbers, a NUL inside. Both readings must accept the
    // same lines with the same bits, and leave the same line behind.
    const std::vector<std::string> pieces = {"2024-01-02", "TOVR", "x", "10", "11.5", "-0", "1e-320", "1e309",
                                             " 7", "+8", "0x10", "nan", "inf", "9abc", "\"3\"", "", "12.25\r\n",
                                             "5\n", "1.7976931348623159e308", "2.4703282292062328e-324",
                                             "147.57", "4235606", std::string("4\0,5", 4)};
    std::mt19937 gen(98);
    int accepted = 0;
    for (int i = 0; i < 50000; i++) {
        // 5 to 9 fields, numbers from the third on ("10", "11.5").
        const std::string line = testsupport::random_line(gen, pieces, {5, 2, 3, 2});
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
