// Intraday bars folded into daily bars: the reader, the fixed-capacity daily
// tables it fills, the feature rows and targets built from them, and the
// per-column min-max scaling applied before training.
#pragma once

#include <cstdio>

constexpr int MAX_DAYS = 600;     // daily bars the tables hold
constexpr int NUM_FEATURES = 6;   // open, high, low, close, volume, high - low
constexpr int DATE_LEN = 10;      // characters of a timestamp that form the day key
constexpr float SCALE_MIN_RANGE = 1e-9f;  // below this a column's range counts as 0

struct DailyBar {
    char date[DATE_LEN + 1];  // first 10 characters of the bars' timestamps, NUL-terminated
    float open;               // open of the day's first bar
    float high;               // highest bar high
    float low;                // lowest bar low
    float close;              // close of the day's last bar
    float volume;             // sum of the bars' volumes
};

extern DailyBar daily_bars[MAX_DAYS];           // in the order the days were completed
extern float features[MAX_DAYS * NUM_FEATURES];  // row d = 6 contiguous floats of day d
extern float targets[MAX_DAYS];                 // close of day d, in price units, never scaled

// Splits one line (modified in place) at runs of commas into timestamp, open,
// high, low, close and volume, as strtok with "," splits it. On success
// copies the day key (the first 10 characters of the timestamp, NUL-padded
// to all 11 bytes as strncpy leaves them) into `key` and the five numbers,
// converted exactly as strtof converts them (decimal_field<float>), into
// v = {open, high, low, close, volume}.
// Returns false, leaving the line skipped, when a field is missing, converts
// no characters at all, or converts to a NaN or an infinity.
bool parse_bar_line(char *line, char key[DATE_LEN + 1], float v[5]);

// Reads the lines of `f` (header "Timestamp" on the first line only), groups
// runs of bars with equal keys into days and stores the valid ones in
// daily_bars, at most MAX_DAYS of them. When a valid day has to be dropped it
// writes the MAX_DAYS message on standard error and stops reading, since no
// later day could be stored. Returns the count. A line that cannot be read
// ends the program with status 1: "Memory alloc error", "Line <n> is longer
// than 64 MiB" or "Could not read file: <path>: <reason>" (`path` is used
// only in that message).
int read_daily_bars(FILE *f, const char *path);

// Fills rows 0..n-1 of features and entries 0..n-1 of targets from daily_bars.
void build_features(const DailyBar *bars, int n, float *feature_rows, float *target_closes);

// The three summary lines on standard output (raw values of days 0 and n-1).
void print_summary(const DailyBar *bars, int n);

// Scales each of the 6 columns of rows 0..n-1 in place onto [0, 1] by its
// minimum and range over those rows; a constant column becomes 0.
void minmax_scale(float *feature_rows, int n);
