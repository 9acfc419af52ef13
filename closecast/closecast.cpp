/*
 * Folds the bars into global daily tables, scales the features in place, trains on them and
 * forecasts with the resulting parameters.
 */
#include "closecast.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "daily_bars.h"
#include "lstm.h"

int closecast_main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "Usage: %s path/to/tovrak_5min.csv\n", argc > 0 ? argv[0] : "closecast");
        return 1;
    }
    srand((unsigned)time(nullptr));

    const char *path = argv[1];
    FILE *f = fopen(path, "r");
    // A directory opens for reading on Linux; only its first read fails.
    struct stat st;
    if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    if (f == nullptr) {
        fprintf(stderr, "Could not open file: %s\n", path);
        fprintf(stderr, "No valid daily bars found in CSV.\n");
        return 1;
    }
    const int n = read_daily_bars(f, path);
    fclose(f);
    // Each target is the following day's close, so a single day gives training no error term.
    if (n < 2) {
        fprintf(stderr, "No valid daily bars found in CSV.\n");
        return 1;
    }

    build_features(daily_bars, n, features, targets);
    print_summary(daily_bars, n);
    minmax_scale(features, n);

    init_lstm_params(params);
    // A diverged run still prints its report, but it has failed.
    const bool diverged = train_lstm(params, features, targets, n);
    // train_lstm derives the same split from n: 100 days train on 70 and forecast days 70 to 99,
    // while 31 or fewer all go to training and leave only the heading printed.
    print_validation(params, features, targets, daily_bars, n, compute_train_days(n));
    return diverged ? 1 : 0;
}
