#include "daily_bars.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "csv_fields.h"
#include "line_reader.h"

DailyBar daily_bars[MAX_DAYS];
float features[MAX_DAYS * NUM_FEATURES];
float targets[MAX_DAYS];

bool parse_bar_line(char *line, char key[DATE_LEN + 1], float v[5]) {
    // Runs of commas merge, so an empty field takes no position and the
    // fields behind it move left. The line end stays part of the last
    // field; the conversion stops before it.
    char *p = line;
    char *stamp_end;
    char *stamp = next_field(&p, &stamp_end);
    if (stamp == nullptr) return false;
    char *fields[5];
    char *field_ends[5];
    for (int k = 0; k < 5; k++) {
        fields[k] = next_field(&p, &field_ends[k]);
        if (fields[k] == nullptr) return false;
    }
    // strncpy's key: the first 10 characters, NUL-padded when the timestamp
    // is shorter, so that two keys are equal exactly when all their bytes are.
    const size_t stamp_len = (size_t)(stamp_end - stamp);
    if (stamp_len >= DATE_LEN) {
        memcpy(key, stamp, DATE_LEN);
    } else {
        memcpy(key, stamp, stamp_len);
        memset(key + stamp_len, '\0', DATE_LEN - stamp_len);
    }
    key[DATE_LEN] = '\0';
    for (int k = 0; k < 5; k++) {
        char *end = nullptr;
        v[k] = decimal_field<float>(fields[k], field_ends[k], &end);
        if (end == fields[k]) return false;
        // "nan", "inf" and overflowing numbers ("1e39") would poison a whole
        // day and then every scaled column; such a bar is no bar.
        if (!std::isfinite(v[k])) return false;
    }
    return true;
}

namespace {

struct DayStore {
    int count = 0;
    bool limit_reported = false;
};

bool day_is_valid(const DailyBar &day) {
    // Written as comparisons that a NaN fails. The bars' values are finite,
    // but the day's summed volume can overflow to infinity; such a day would
    // turn the whole scaled volume column into NaN.
    return day.open > 0.0f && day.high > 0.0f && day.low > 0.0f && day.close > 0.0f &&
           day.volume >= 0.0f && std::isfinite(day.volume);
}

// Stores a valid day while there is room. Returns false when the day was
// valid but the table was full: it is dropped with the MAX_DAYS message, and
// no later day can be stored either.
bool emit_day(const DailyBar &day, DayStore &store) {
    if (!day_is_valid(day)) return true;
    if (store.count < MAX_DAYS) {
        daily_bars[store.count] = day;
        store.count++;
        return true;
    }
    if (!store.limit_reported) {
        fprintf(stderr, "Reached MAX_DAYS limit (%d), later days not used.\n", MAX_DAYS);
        store.limit_reported = true;
    }
    return false;
}

// Ends the run on a line that could not be read: out of memory, a line over
// MAX_LINE_BYTES, or a failed read.
[[noreturn]] void line_failure(LineReader *r, LineRead got, const char *path) {
    free_line_reader(r);
    if (got == LineRead::NoMemory) {
        fprintf(stderr, "Memory alloc error\n");
    } else if (got == LineRead::TooLong) {
        fprintf(stderr, LINE_TOO_LONG_FORMAT, r->number);
    } else {
        fprintf(stderr, "Could not read file: %s: %s\n", path, strerror(r->error));
    }
    exit(1);
}

}  // namespace

int read_daily_bars(FILE *f, const char *path) {
    DayStore store;
    DailyBar day{};  // the day being accumulated; day.date is its key
    bool day_open = false;
    bool first_line = true;

    // One physical line per read, however long (up to MAX_LINE_BYTES), in
    // one reused buffer. A NUL byte inside a line ends it for the header test
    // and for the splitting.
    LineReader reader;
    reader.file = f;
    LineRead got;
    char key[DATE_LEN + 1];
    float v[5];
    while ((got = read_bar_line(&reader)) == LineRead::Line) {
        char *line = reader.line;
        const bool was_first = first_line;
        first_line = false;
        if (was_first && strstr(line, "Timestamp") != nullptr) continue;
        if (!parse_bar_line(line, key, v)) continue;

        // day.date is always a copy of a whole key, padding included, so
        // comparing all the bytes is strcmp's equality.
        if (day_open && memcmp(key, day.date, sizeof day.date) == 0) {
            if (v[1] > day.high) day.high = v[1];
            if (v[2] < day.low) day.low = v[2];
            day.close = v[3];
            day.volume += v[4];
            continue;
        }
        // Once a valid day has been dropped for want of room, nothing later
        // can be used: stop reading, so that an endless input ends too.
        if (day_open && !emit_day(day, store)) {
            day_open = false;
            break;
        }
        memcpy(day.date, key, sizeof day.date);
        day.open = v[0];
        day.high = v[1];
        day.low = v[2];
        day.close = v[3];
        day.volume = v[4];
        day_open = true;
    }
    if (got != LineRead::Line && got != LineRead::End) line_failure(&reader, got, path);
    if (day_open) emit_day(day, store);
    free_line_reader(&reader);
    return store.count;
}

void build_features(const DailyBar *bars, int n, float *feature_rows, float *target_closes) {
    for (int d = 0; d < n; d++) {
        float *row = feature_rows + d * NUM_FEATURES;
        row[0] = bars[d].open;
        row[1] = bars[d].high;
        row[2] = bars[d].low;
        row[3] = bars[d].close;
        row[4] = bars[d].volume;
        row[5] = bars[d].high - bars[d].low;
        target_closes[d] = bars[d].close;
    }
}

void print_summary(const DailyBar *bars, int n) {
    const DailyBar &first = bars[0];
    const DailyBar &last = bars[n - 1];
    printf("Final daily bars used: %d\n", n);
    printf("First day: %s O=%.2f H=%.2f L=%.2f C=%.2f V=%.0f\n", first.date, first.open,
           first.high, first.low, first.close, first.volume);
    printf("Last day:  %s O=%.2f H=%.2f L=%.2f C=%.2f V=%.0f\n", last.date, last.open, last.high,
           last.low, last.close, last.volume);
}

void minmax_scale(float *feature_rows, int n) {
    if (n <= 0) return;
    for (int col = 0; col < NUM_FEATURES; col++) {
        // Seeded from row 0 rather than from fixed bounds, so that a column
        // lying wholly above 1e9 (a heavy volume) still reaches 0.
        float max_v = feature_rows[col];
        float min_v = feature_rows[col];
        for (int d = 0; d < n; d++) {
            const float v = feature_rows[d * NUM_FEATURES + col];
            if (v > max_v) max_v = v;
            if (v < min_v) min_v = v;
        }
        float range = max_v - min_v;
        if (!std::isfinite(range)) {
            // The column spans more than a float can hold (the high - low
            // column of days whose high lies far below their low): scale it
            // in double, so that it still lands on [0, 1].
            for (int d = 0; d < n; d++) {
                float &v = feature_rows[d * NUM_FEATURES + col];
                v = (float)(((double)v - (double)min_v) / ((double)max_v - (double)min_v));
            }
            continue;
        }
        if (range < SCALE_MIN_RANGE) range = 1.0f;
        for (int d = 0; d < n; d++) {
            float &v = feature_rows[d * NUM_FEATURES + col];
            v = (v - min_v) / range;
        }
    }
}
