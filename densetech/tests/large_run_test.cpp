// densetech on the largest input it takes: 100000 rows, generated here with
// tools/gen_daily.py --steady, under a frozen clock. Training is the part of
// the program that runs through the fast path at this size; its output must
// not change by a single byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run_program.h"

using namespace testsupport;

TEST(DensetechLarge, HundredThousandRowsMatchExpectedOutput) {
    TempDir dir;
    const std::string cmd = std::string(PYTHON_PATH) + " " + source_path("tools/gen_daily.py").string() +
                            " --steady 100000 > '" + (dir / "3_month_testing_data.csv").string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const RunResult r = run_program(DENSETECH_PATH, {}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(source_path("densetech/tests/golden/rows100000_steady.stdout")));
}
