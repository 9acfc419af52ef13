// densebase as a user runs it: a child process in a directory holding
// "3_month_testing_data.csv", under a frozen clock. The runs that end in a
// message are in the hostile files' table (tests/hostile), which runs them
// through both dense programs.
#include <gtest/gtest.h>

#include <string>

#include "golden_runs.h"
#include "kernel_levels.h"
#include "run_program.h"

using namespace testsupport;

namespace {

// Whole runs compared byte for byte with committed expected output, with
// the trainer at each kernel level: the sample, and its first 2, 10 and 11
// rows (one prediction, then the second one for row 10).
class DensebaseAtLevel : public testing::TestWithParam<KernelLevel> {};

TEST_P(DensebaseAtLevel, WholeRunsMatchExpectedOutput) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    expect_sample_runs_match(DENSEBASE_AT_LEVEL_PATH, {kernel_level_name(GetParam())}, "densebase/tests/golden",
                             {{"sample", WHOLE_SAMPLE}, {"rows2", 2}, {"rows10", 10}, {"rows11", 11}});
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
    write_file(dir / "3_month_testing_data.csv", text);
    const RunResult r = run_program(DENSEBASE_PATH, {}, dir.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Loaded 11 samples from CSV.\n"), std::string::npos);
    EXPECT_NE(r.out.find("(actual=200.0000)\nPrediction for row 10's close = "), std::string::npos);
    EXPECT_NE(r.out.find(" (actual=210.0000)\n"), std::string::npos);
}

}  // namespace
