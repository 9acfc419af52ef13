// Small price files that the whole-program tests write for their runs.
#pragma once

#include <cstdio>
#include <string>

// The dense programs' file: its name in the working directory and its header.
inline constexpr const char *DENSE_FILE = "3_month_testing_data.csv";
inline constexpr const char *DENSE_HEADER = "Date,Symbol,Open,High,Low,Close,Volume\n";
// closecast's bars: the header.
inline constexpr const char *BAR_HEADER = "Timestamp,Open,High,Low,Close,Volume\n";

// `n` bars, each of a day of its own (2024-01-01 onwards by day number).
inline std::string bar_days(int n, int first = 0) {
    std::string s;
    char line[80];
    for (int d = first; d < first + n; d++) {
        snprintf(line, sizeof line, "%04d-%02d-%02d 09:30,%d,%d,%d,%d.5,1000\n", 2024 + d / 360,
                 1 + d / 30 % 12, 1 + d % 30, 100 + d % 7, 102 + d % 7, 99 + d % 7, 100 + d % 7);
        s += line;
    }
    return s;
}
