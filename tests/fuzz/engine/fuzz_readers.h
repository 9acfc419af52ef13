// The promises both dense readers keep on any file, checked against an
// independent reading of the same bytes: the header (first line) is skipped,
// every further physical line is one candidate row, a row is stored exactly
// when parse_price_line accepts that line, rows are stored in file order, the
// count never exceeds MAX_SAMPLES, and no stored value is NaN or infinite.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "price_table.h"

namespace fuzzreaders {

// The rows the readers should store from the input bytes, at most MAX_SAMPLES of them.
inline std::vector<std::vector<double>> expected_rows(const uint8_t *data, size_t size) {
    std::vector<std::vector<double>> rows;
    size_t at = 0;
    bool header = true;
    while (at < size && (int)rows.size() < MAX_SAMPLES) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        const size_t end = nl ? (size_t)(nl - data) + 1 : size;  // the newline stays in the line
        std::string line(reinterpret_cast<const char *>(data + at), end - at);
        at = end;
        if (header) {
            header = false;
            continue;
        }
        double v[5];
        if (parse_price_line(line.data(), v)) rows.emplace_back(v, v + 5);
    }
    return rows;
}

inline void check_value(double got, double want) {
    if (!std::isfinite(got)) __builtin_trap();
    if (memcmp(&got, &want, sizeof(double)) != 0) __builtin_trap();
}

// Loads the input with `reader` (load_csv_data or load_price_matrix) and
// checks NUM_SAMPLES and every stored value against expected_rows.
// stored(r, k) is the value the reader kept for field k (Open, High, Low,
// Close, Volume) of row r. An empty input is skipped, since the readers
// rightly end the program on a file without a first line.
template <typename Stored>
void load_and_check(void (*reader)(const char *), const uint8_t *data, size_t size, Stored stored) {
    if (size == 0) return;
    reader(fuzzfile::write_input(data, size));
    const auto want = expected_rows(data, size);
    if (NUM_SAMPLES < 0 || NUM_SAMPLES > MAX_SAMPLES) __builtin_trap();
    if ((size_t)NUM_SAMPLES != want.size()) __builtin_trap();
    for (int r = 0; r < NUM_SAMPLES; r++)
        for (int k = 0; k < 5; k++) check_value(stored(r, k), want[r][k]);
}

}  // namespace fuzzreaders
