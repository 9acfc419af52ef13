// Fuzz target for closecast's input path: the input is the whole bar file,
// read with read_daily_bars, turned into feature rows with build_features and
// scaled with minmax_scale, exactly as the program does before training.
// Checked on every input: the day count stays within the table, every stored
// day passes the validity rule with finite values and a terminated date, the
// feature rows and targets are the days' own values, and every scaled value
// lies in [0, 1]. The reader's own pieces are held against the C library's:
// its line reading against read_line (the same lines up to their first NUL,
// numbers, results and buffer sizes), and its number conversion against
// strtof on every field of the input (the same bits and end).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "csv_fields.h"
#include "daily_bars.h"
#include "fuzz_input_file.h"
#include "line_reader.h"

namespace {

bool finite_day(const DailyBar &d) {
    return std::isfinite(d.open) && std::isfinite(d.high) && std::isfinite(d.low) &&
           std::isfinite(d.close) && std::isfinite(d.volume);
}

bool valid_day(const DailyBar &d) {
    return d.open > 0.0f && d.high > 0.0f && d.low > 0.0f && d.close > 0.0f && d.volume >= 0.0f;
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof(float)) == 0; }

void check_line_reading(const char *path) {
    FILE *fa = fopen(path, "r");
    FILE *fb = fopen(path, "r");
    if (fa == nullptr || fb == nullptr) __builtin_trap();
    LineReader a, b;
    a.file = fa;
    b.file = fb;
    for (;;) {
        const LineRead got_a = read_line(&a);
        const LineRead got_b = read_bar_line(&b);
        if (got_a != got_b || a.number != b.number || a.capacity != b.capacity) __builtin_trap();
        if (got_a != LineRead::Line) break;
        const size_t text = strlen(a.line);
        if (b.length != (text < a.length ? text : a.length) || strcmp(a.line, b.line) != 0) __builtin_trap();
    }
    free_line_reader(&a);
    free_line_reader(&b);
    fclose(fa);
    fclose(fb);
}

void check_conversion(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    for (size_t at = 0; at < size; at++) {
        if (at > 0 && text[at - 1] != ',') continue;
        char *field = text.data() + at;
        const char *field_end = field + strcspn(field, ",");
        char *want_end = nullptr;
        const float want = strtof(field, &want_end);
        char *got_end = nullptr;
        const float got = decimal_field<float>(field, field_end, &got_end);
        if (!same_bits(got, want) || got_end != want_end) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfile::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzzfile::write_input(data, size);
    FILE *f = fopen(path, "r");
    if (f == nullptr) __builtin_trap();
    const int n = read_daily_bars(f, path);
    fclose(f);
    if (n < 0 || n > MAX_DAYS) __builtin_trap();
    check_line_reading(path);
    check_conversion(data, size);

    for (int d = 0; d < n; d++) {
        const DailyBar &day = daily_bars[d];
        if (!valid_day(day) || !finite_day(day)) __builtin_trap();
        if (memchr(day.date, '\0', sizeof day.date) == nullptr) __builtin_trap();
    }

    build_features(daily_bars, n, features, targets);
    for (int d = 0; d < n; d++) {
        const DailyBar &day = daily_bars[d];
        const float *row = features + d * NUM_FEATURES;  // open, high, low, close, volume, range
        const float want[NUM_FEATURES] = {day.open, day.high, day.low, day.close, day.volume,
                                          day.high - day.low};
        for (int k = 0; k < NUM_FEATURES; k++) {
            if (!same_bits(row[k], want[k])) __builtin_trap();
        }
        if (!same_bits(targets[d], day.close)) __builtin_trap();
    }

    minmax_scale(features, n);
    for (int i = 0; i < n * NUM_FEATURES; i++) {
        // Written so that a NaN fails.
        if (!(features[i] >= 0.0f && features[i] <= 1.0f)) __builtin_trap();
    }
    // Scaling never touches the targets.
    for (int d = 0; d < n; d++) {
        if (!same_bits(targets[d], daily_bars[d].close)) __builtin_trap();
    }
    return 0;
}
