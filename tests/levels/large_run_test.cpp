// A dense program on the largest input it takes: 100000 rows, generated here
// with tools/gen_daily.py --steady, under a frozen clock, compared byte for
// byte with its committed expected output, with the trainer at each kernel
// level. At this size training runs long through the kernel's special cases
// (neurons die and their weights decay into subnormal numbers), and the
// output must not change by a single byte. Built once per program:
// PROGRAM_AT_LEVEL_PATH (the program's level runner), GOLDEN (relative to
// the source tree), PYTHON_PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "golden_runs.h"
#include "kernel_levels.h"
#include "run_program.h"

using namespace testsupport;

class LargeRun : public testing::TestWithParam<KernelLevel> {};

TEST_P(LargeRun, HundredThousandRowsMatchExpectedOutput) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    TempDir dir;
    const std::string cmd = std::string(PYTHON_PATH) + " " + source_path("tools/gen_daily.py").string() +
                            " --steady 100000 > '" + (dir / "3_month_testing_data.csv").string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    expect_run_matches(PROGRAM_AT_LEVEL_PATH, {kernel_level_name(GetParam())}, dir.path(), GOLDEN);
}

INSTANTIATE_TEST_SUITE_P(Levels, LargeRun, testing::ValuesIn(all_kernel_levels()), level_test_name);
