/*
 * Builds each run's input from the head of the sample, runs the program on it in a new directory,
 * and compares status, standard error and standard output with what is expected.
 */
#include "golden_runs.h"

#include <gtest/gtest.h>

#include "run_program.h"

namespace testsupport {

std::string sample_head(int rows) {
    const std::string all = read_file(source_path("data/3_month_testing_data.csv"));
    if (rows == WHOLE_SAMPLE) return all;
    size_t end = 0;
    // The header takes one pass more than the rows: with rows = 2, three newlines are found and
    // end lies just past the third.
    for (int i = 0; i <= rows; i++) end = all.find('\n', end) + 1;
    return all.substr(0, end);
}

void expect_run_matches(const std::string &exe, const std::vector<std::string> &args,
                        const std::filesystem::path &dir, const std::string &golden) {
    const RunResult r = run_program(exe, args, dir);
    // These checks don't stop the test, so a bad status still shows both outputs.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(source_path(golden)));
}

void expect_sample_runs_match(const std::string &exe, const std::vector<std::string> &args,
                              const std::string &golden_dir, std::initializer_list<SampleRun> runs) {
    for (const SampleRun &run : runs) {
        SCOPED_TRACE(run.golden);
        TempDir dir;
        write_file(dir / "3_month_testing_data.csv", sample_head(run.rows));
        expect_run_matches(exe, args, dir.path(), golden_dir + "/" + run.golden + ".stdout");
    }
}

}  // namespace testsupport
