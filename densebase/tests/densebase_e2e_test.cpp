// densebase as a user runs it: a child process in a directory holding
// "3_month_testing_data.csv", under a frozen clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel_levels.h"
#include "run_program.h"

using namespace testsupport;

namespace {

const char *const DATA_NAME = "3_month_testing_data.csv";

// The header and the first `rows` data lines of the bundled sample.
std::string sample_head(int rows) {
    const std::string all = read_file(source_path("data/3_month_testing_data.csv"));
    size_t end = 0;
    for (int i = 0; i <= rows; i++) end = all.find('\n', end) + 1;
    return all.substr(0, end);
}

RunResult run_on(const TempDir &dir) { return run_program(DENSEBASE_PATH, {}, dir.path()); }

TEST(Densebase, FailuresReportAndExitWithStatus1) {
    struct Case {
        const char *name;
        const char *content;  // nullptr: no file; "/": a directory of that name
        const char *out;
        const char *err;
    } cases[] = {
        {"missing file", nullptr, "", "Error opening CSV file: No such file or directory\n"},
        {"directory", "/", "", "Error opening CSV file: Is a directory\n"},
        {"empty file", "", "", "CSV file seems empty\n"},
        {"header only", "Date,Symbol,Open,High,Low,Close,Volume\n", "Loaded 0 samples from CSV.\n",
         "Not enough samples to train.\n"},
        {"one row", "h\n2024-01-02,X,1,2,0.5,1.5,100\n", "Loaded 1 samples from CSV.\n",
         "Not enough samples to train.\n"},
        {"one row among skipped lines", "h\nd,s,1,2\nnan,x,y\nd,s,1,2,3,4,5\nd,s,1,2,3,nan,5\n",
         "Loaded 1 samples from CSV.\n", "Not enough samples to train.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content != nullptr && std::string(c.content) == "/") {
            std::filesystem::create_directory(dir / DATA_NAME);
        } else if (c.content != nullptr) {
            write_file(dir / DATA_NAME, c.content);
        }
        const RunResult r = run_on(dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Whole runs compared byte for byte with committed expected output, with
// the trainer at each kernel level.
class DensebaseAtLevel : public testing::TestWithParam<KernelLevel> {};

TEST_P(DensebaseAtLevel, WholeRunsMatchExpectedOutput) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    struct Case {
        const char *golden;
        int rows;  // 0: the whole sample
    } cases[] = {{"sample", 0}, {"rows2", 2}, {"rows10", 10}, {"rows11", 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        TempDir dir;
        write_file(dir / DATA_NAME, c.rows == 0 ? read_file(source_path("data/3_month_testing_data.csv"))
                                                : sample_head(c.rows));
        const RunResult r = run_program(DENSEBASE_AT_LEVEL_PATH, {kernel_level_name(GetParam())}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, read_file(source_path(std::string("densebase/tests/golden/") + c.golden + ".stdout")));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DensebaseAtLevel, testing::ValuesIn(all_kernel_levels()), level_test_name);

// Skipped lines do not count: row 10 is the eleventh stored row.
TEST(Densebase, RowTenIsTheEleventhStoredRow) {
    std::string text = "Date,Symbol,Open,High,Low,Close,Volume\n";
    for (int r = 0; r < 11; r++) {
        text += "skipped,line\n";
        text += "d,s," + std::to_string(100 + r) + ",101,99," + std::to_string(200 + r) + ",1000\n";
    }
    TempDir dir;
    write_file(dir / DATA_NAME, text);
    const RunResult r = run_on(dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Loaded 11 samples from CSV.\n"), std::string::npos);
    EXPECT_NE(r.out.find("(actual=200.0000)\nPrediction for row 10's close = "), std::string::npos);
    EXPECT_NE(r.out.find(" (actual=210.0000)\n"), std::string::npos);
}

}  // namespace
