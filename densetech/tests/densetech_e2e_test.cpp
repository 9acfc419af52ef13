// densetech as a user runs it: a child process in a directory holding
// "3_month_testing_data.csv", under a frozen clock, so every run draws the
// same weights and shuffles. The runs that end in a message are in the
// hostile files' table (tests/hostile), which runs them through both dense
// programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "golden_runs.h"
#include "kernel_levels.h"
#include "run_program.h"

using namespace testsupport;

namespace {

const std::string TABLE_RULE(47, '-');

// Close (field 6) of every data line of a sample file.
std::vector<double> closes_of(const std::string &csv) {
    std::vector<double> closes;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        size_t pos = 0;
        for (int f = 0; f < 5; f++) pos = line.find(',', pos) + 1;
        closes.push_back(strtod(line.c_str() + pos, nullptr));
    }
    return closes;
}

RunResult run_with(const std::string &csv) {
    TempDir dir;
    write_file(dir / "3_month_testing_data.csv", csv);
    return run_program(DENSETECH_PATH, {}, dir.path());
}

// Whole runs compared byte for byte with committed expected output, with
// the trainer at each kernel level: the sample, and its first 2, 20 and 21
// rows (the table without and with the omission line).
class DensetechAtLevel : public testing::TestWithParam<KernelLevel> {};

TEST_P(DensetechAtLevel, WholeRunsMatchExpectedOutput) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    expect_sample_runs_match(DENSETECH_AT_LEVEL_PATH, {kernel_level_name(GetParam())}, "densetech/tests/golden",
                             {{"sample", WHOLE_SAMPLE}, {"rows2", 2}, {"rows20", 20}, {"rows21", 21}});
}

INSTANTIATE_TEST_SUITE_P(Levels, DensetechAtLevel, testing::ValuesIn(all_kernel_levels()), level_test_name);

// The report's shape, checked without the golden files: the table's rows,
// its actual column against the file, its errors against its own columns,
// the omission line, the metrics against the table when every row is shown,
// and all 11 inputs in the ranking.
TEST(Densetech, ReportStructure) {
    for (int rows : {2, 20, 21, 63}) {
        SCOPED_TRACE(rows);
        const std::string csv = sample_head(rows);
        const std::vector<double> closes = closes_of(csv);
        ASSERT_EQ((int)closes.size(), rows);
        const RunResult r = run_with(csv);
        ASSERT_EQ(r.status, 0);
        const std::vector<std::string> lines = lines_of(r.out);

        size_t at = 0;
        while (at < lines.size() && lines[at] != "Training complete.") at++;
        ASSERT_LT(at + 4, lines.size());
        EXPECT_EQ(lines[at + 1], "");
        EXPECT_EQ(lines[at + 2], TABLE_RULE);
        EXPECT_EQ(lines[at + 3], " Index |  Actual   | Predicted | Abs Error ");
        EXPECT_EQ(lines[at + 4], TABLE_RULE);
        at += 5;

        const int shown = rows < 20 ? rows : 20;
        double sum_abs = 0, sum_sq = 0;
        for (int i = 0; i < shown; i++, at++) {
            ASSERT_LT(at, lines.size());
            int index = -1;
            double actual = NAN, pred = NAN, err = NAN;
            ASSERT_EQ(sscanf(lines[at].c_str(), " %d | %lf | %lf | %lf", &index, &actual, &pred, &err), 4)
                << lines[at];
            EXPECT_EQ(index, i);
            char expect_actual[32];
            snprintf(expect_actual, sizeof expect_actual, "%9.4f", closes[i]);
            EXPECT_EQ(lines[at].substr(9, 9), expect_actual);
            EXPECT_NEAR(err, std::fabs(pred - actual), 1.5e-4);
            sum_abs += err;
            sum_sq += err * err;
        }
        EXPECT_EQ(lines[at++], TABLE_RULE);
        if (rows > 20) {
            EXPECT_EQ(lines[at++], "  (... omitted " + std::to_string(rows - 20) + " rows ...)");
        }
        EXPECT_EQ(lines[at++], "");
        EXPECT_EQ(lines[at++], "Error Metrics (all " + std::to_string(rows) + " samples):");
        double mse = NAN, rmse = NAN, mae = NAN;
        ASSERT_EQ(sscanf(lines[at++].c_str(), " - MSE : %lf", &mse), 1);
        ASSERT_EQ(sscanf(lines[at++].c_str(), " - RMSE: %lf", &rmse), 1);
        ASSERT_EQ(sscanf(lines[at++].c_str(), " - MAE : %lf", &mae), 1);
        // Both printed to 6 decimals: compare the square, rounding included.
        EXPECT_NEAR(rmse * rmse, mse, 5e-7 + 2 * rmse * 5e-7 + 1e-12);
        if (rows <= 20) {
            // Each shown error is rounded to 5e-5.
            EXPECT_NEAR(mae, sum_abs / rows, 1e-4);
            EXPECT_NEAR(mse, sum_sq / rows, 1e-4 * (1 + 2 * mae));
        }

        EXPECT_EQ(lines[at++], "");
        EXPECT_EQ(lines[at++], "Naive Feature Importance (sum of abs W in first layer):");
        EXPECT_EQ(lines[at++], std::string(55, '-'));
        std::string names;
        double previous = INFINITY;
        for (int k = 0; k < 11; k++, at++) {
            ASSERT_LT(at, lines.size());
            char name[16] = {};
            double importance = NAN;
            ASSERT_EQ(sscanf(lines[at].c_str(), " %15[^:]: %lf", name, &importance), 2) << lines[at];
            EXPECT_LE(importance, previous);
            previous = importance;
            names += std::string(name) + " ";
        }
        for (const char *n : {"Open", "High", "Low", "Volume", "OBV", "A/D", "ADX", "AroonUp", "AroonDown",
                              "MACD", "RSI"}) {
            EXPECT_NE(names.find(std::string(n) + " "), std::string::npos) << n;
        }
        EXPECT_EQ(names.size(), std::string("Open High Low Volume OBV A/D ADX AroonUp AroonDown MACD RSI ").size());
        EXPECT_EQ(lines[at++], std::string(55, '-'));
        EXPECT_EQ(at, lines.size());
    }
}

}  // namespace
