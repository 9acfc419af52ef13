// Fuzz target for parse_price_line: one input is one line (cut at its first
// NUL, as a C string is). Besides surviving the line, the parser must agree
// with a plain re-reading of the rules: fields are the non-empty pieces
// between commas, the third to seventh are converted with strtod, and the
// line is stored exactly when all seven exist and all five values are finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "price_table.h"

namespace {

constexpr int FIELDS_NEEDED = 7;  // date, symbol, Open, High, Low, Close, Volume

// The non-empty comma-separated pieces of `line`, without strtok.
std::vector<std::string> split_fields(const std::string &line) {
    std::vector<std::string> fields;
    std::string cur;
    for (char c : line) {
        if (c == ',') {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) fields.push_back(cur);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The line up to its first NUL; that is all strtok can see.
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    std::string buf = line;  // modified in place by the parser
    double v[5];
    const bool stored = parse_price_line(buf.data(), v);

    const std::vector<std::string> fields = split_fields(line);
    bool expect = fields.size() >= (size_t)FIELDS_NEEDED;
    double want[5] = {0, 0, 0, 0, 0};
    if (expect) {
        for (int k = 0; k < 5; k++) {
            want[k] = strtod(fields[2 + k].c_str(), nullptr);
            if (!std::isfinite(want[k])) expect = false;
        }
    }
    if (stored != expect) __builtin_trap();
    if (!stored) return 0;
    for (int k = 0; k < 5; k++) {
        if (!std::isfinite(v[k])) __builtin_trap();
        // Bit-for-bit: the parser converts the same text with the same call.
        if (memcmp(&v[k], &want[k], sizeof(double)) != 0) __builtin_trap();
    }
    return 0;
}
