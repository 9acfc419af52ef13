// densebase on the largest input it takes: 100000 rows, generated here with
// tools/gen_daily.py --steady, under a frozen clock. This run trains long
// enough for neurons to die and their weights to decay into subnormal
// numbers, which the fast training path treats specially; its output must
// not change by a single byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run_program.h"

using namespace testsupport;

TEST(DensebaseLarge, HundredThousandRowsMatchExpectedOutput) {
    TempDir dir;
    const std::string cmd = std::string(PYTHON_PATH) + " " + source_path("tools/gen_daily.py").string() +
                            " --steady 100000 > '" + (dir / "3_month_testing_data.csv").string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const RunResult r = run_program(DENSEBASE_PATH, {}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(source_path("densebase/tests/golden/rows100000_steady.stdout")));
}
