// The daily price-history table: the CSV readers, the fixed-capacity tables
// they fill, and the z-score normaliser run before training.
#pragma once

constexpr int MAX_SAMPLES = 100000;  // rows the tables hold
constexpr int MAX_FEATURES = 11;     // widest feature row (densetech)
constexpr double VARIANCE_EPSILON = 1e-9;

extern int NUM_SAMPLES;  // rows stored by the last reader call

// densetech's series, filled by load_csv_data; row 0 = first data line.
extern double openArr[MAX_SAMPLES];
extern double highArr[MAX_SAMPLES];
extern double lowArr[MAX_SAMPLES];
extern double closeArr[MAX_SAMPLES];
extern double volumeArr[MAX_SAMPLES];

// Feature matrix, row-major with `cols` doubles per row (4 in densebase,
// 11 in densetech): row r starts at X_raw + r * cols. y_raw[r] is its close.
extern double X_raw[MAX_SAMPLES * MAX_FEATURES];
extern double y_raw[MAX_SAMPLES];

// Column statistics set by normalize_data.
extern double X_mean[MAX_FEATURES];
extern double X_std[MAX_FEATURES];
extern double y_mean;
extern double y_std;

// Normalised copies made by normalize_data: NUM_SAMPLES x cols, row-major,
// and NUM_SAMPLES doubles. The driver owns and frees them.
extern double *X_norm;
extern double *y_norm;

// Splits one line (modified in place) into fields at runs of commas, drops
// the first two and converts the next five as strtod does (decimal_field)
// into v = {Open, High, Low, Close, Volume}. Returns false, leaving the line
// skipped, when a field is missing or a value is not finite.
bool parse_price_line(char *line, double v[5]);

// Readers: fill the tables from a CSV file, set NUM_SAMPLES and print the
// "Loaded" line. Both end the program with status 1 when the file cannot be
// opened or has no first line, and when a line cannot be read: out of memory
// ("Memory alloc error"), longer than MAX_LINE_BYTES ("Line <n> is longer
// than 64 MiB") or a failed read ("Error reading CSV file: <reason>").
void load_csv_data(const char *path);      // Open..Volume into the five series
void load_price_matrix(const char *path);  // Open, High, Low, Volume into X_raw; Close into y_raw

// Computes the statistics over the first NUM_SAMPLES rows of X_raw (`cols`
// columns) and y_raw, and allocates and fills X_norm and y_norm. Needs
// NUM_SAMPLES >= 1; ends the program with status 1 if allocation fails.
void normalize_data(int cols);

// Frees X_norm and y_norm (the driver's, at the end of its run).
void free_normalized_data();
