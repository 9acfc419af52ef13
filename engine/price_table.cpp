#include "price_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "csv_fields.h"
#include "line_reader.h"

int NUM_SAMPLES = 0;

double openArr[MAX_SAMPLES];
double highArr[MAX_SAMPLES];
double lowArr[MAX_SAMPLES];
double closeArr[MAX_SAMPLES];
double volumeArr[MAX_SAMPLES];

double X_raw[MAX_SAMPLES * MAX_FEATURES];
double y_raw[MAX_SAMPLES];

double X_mean[MAX_FEATURES];
double X_std[MAX_FEATURES];
double y_mean = 0.0;
double y_std = 0.0;

double *X_norm = nullptr;
double *y_norm = nullptr;

bool parse_price_line(char *line, double v[5]) {
    // Fields 1 and 2 (date and symbol) are not interpreted. Runs of commas
    // merge (as strtok splits), so an empty field takes no position. The
    // line end stays part of the last field; the conversion (strtod's) stops
    // before it, and a field that is no number counts as 0.
    char *p = line;
    char *field_end;
    if (next_field(&p, &field_end) == nullptr) return false;
    if (next_field(&p, &field_end) == nullptr) return false;
    for (int k = 0; k < 5; k++) {
        char *field = next_field(&p, &field_end);
        if (field == nullptr) return false;
        char *end;
        v[k] = decimal_field<double>(field, field_end, &end);
    }
    // One NaN or infinity would poison every statistic and prediction.
    for (int k = 0; k < 5; k++) {
        if (!std::isfinite(v[k])) return false;
    }
    return true;
}

namespace {

enum class RowTarget { Series, Matrix };

// Ends the run on a line that could not be read: out of memory, a line over
// MAX_LINE_BYTES, or a failed read (worded by perror, as the open failure).
[[noreturn]] void line_failure(LineReader *r, LineRead got) {
    free_line_reader(r);
    if (got == LineRead::NoMemory) alloc_failure();
    if (got == LineRead::TooLong) {
        fprintf(stderr, LINE_TOO_LONG_FORMAT, r->number);
    } else {
        errno = r->error;
        perror("Error reading CSV file");
    }
    exit(1);
}

// Both readers: header skipped, one physical line per row (however long, up
// to MAX_LINE_BYTES), reading stops after MAX_SAMPLES rows with
// `limit_message` on standard error when anything follows them. A read that
// fails ends the run: no prefix of the file is taken for the whole.
void read_price_file(const char *path, RowTarget target, const char *limit_message) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        perror("Error opening CSV file");
        exit(1);
    }
    // A directory opens for reading on Linux; only its first read fails.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        perror("Error opening CSV file");
        exit(1);
    }

    LineReader reader;
    reader.file = f;
    LineRead got = read_line(&reader);
    if (got == LineRead::End) {
        fprintf(stderr, "CSV file seems empty\n");
        fclose(f);
        exit(1);
    }
    if (got != LineRead::Line) line_failure(&reader, got);

    int count = 0;
    double v[5];
    while ((got = read_line(&reader)) == LineRead::Line) {
        if (!parse_price_line(reader.line, v)) continue;
        if (target == RowTarget::Series) {
            openArr[count] = v[0];
            highArr[count] = v[1];
            lowArr[count] = v[2];
            closeArr[count] = v[3];
            volumeArr[count] = v[4];
        } else {
            double *row = X_raw + count * 4;
            row[0] = v[0];
            row[1] = v[1];
            row[2] = v[2];
            row[3] = v[4];
            y_raw[count] = v[3];
        }
        count++;
        if (count >= MAX_SAMPLES) {
            // Whatever follows, one byte of it is a further line.
            if (getc_unlocked(f) != EOF) {
                fprintf(stderr, limit_message, MAX_SAMPLES);
            } else if (ferror(f)) {
                reader.error = errno;
                line_failure(&reader, LineRead::Failed);
            }
            break;
        }
    }
    if (got != LineRead::Line && got != LineRead::End) line_failure(&reader, got);
    free_line_reader(&reader);
    fclose(f);
    NUM_SAMPLES = count;
    printf("Loaded %d samples from CSV.\n", count);
}

// Population mean and deviation of n values `stride` doubles apart, by the
// one-pass formula, with VARIANCE_EPSILON added to the variance.
void column_stats(const double *first, int stride, int n, double *mean_out, double *std_out) {
    const double N = n;
    double sum = 0.0;
    double sumsq = 0.0;
    for (int r = 0; r < n; r++) {
        const double x = first[(long)r * stride];
        sum += x;
        sumsq += x * x;
    }
    const double mean = sum / N;
    // For a large, nearly constant column rounding can make the one-pass
    // variance slightly negative; it is then 0 before the epsilon.
    double variance = sumsq / N - mean * mean;
    if (variance < 0.0) variance = 0.0;
    variance = variance + VARIANCE_EPSILON;
    *mean_out = mean;
    *std_out = sqrt(variance);
}

}  // namespace

void load_csv_data(const char *path) {
    read_price_file(path, RowTarget::Series, "Reached MAX_SAMPLES limit.\n");
}

void load_price_matrix(const char *path) {
    read_price_file(path, RowTarget::Matrix, "Reached MAX_SAMPLES limit (%d), some data not read.\n");
}

void normalize_data(int cols) {
    const int n = NUM_SAMPLES;
    for (int k = 0; k < cols; k++) {
        column_stats(X_raw + k, cols, n, &X_mean[k], &X_std[k]);
    }
    column_stats(y_raw, 1, n, &y_mean, &y_std);

    X_norm = static_cast<double *>(malloc(sizeof(double) * (size_t)n * (size_t)cols));
    y_norm = static_cast<double *>(malloc(sizeof(double) * (size_t)n));
    if (X_norm == nullptr || y_norm == nullptr) {
        fprintf(stderr, "Allocation error for normalized data\n");
        exit(1);
    }
    for (int r = 0; r < n; r++) {
        for (int k = 0; k < cols; k++) {
            const size_t at = (size_t)r * cols + k;
            X_norm[at] = (X_raw[at] - X_mean[k]) / X_std[k];
        }
        y_norm[r] = (y_raw[r] - y_mean) / y_std;
    }
}

void free_normalized_data() {
    free(X_norm);
    free(y_norm);
    X_norm = nullptr;
    y_norm = nullptr;
}
