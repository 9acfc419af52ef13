// Whole runs compared byte for byte with committed expected output: the
// dense programs on the start of the bundled sample, each run in a fresh
// directory holding it as "3_month_testing_data.csv", under the frozen clock.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// sample_head's row count for all of data/3_month_testing_data.csv.
inline constexpr int WHOLE_SAMPLE = -1;

// The header and the first `rows` data lines of the bundled sample.
std::string sample_head(int rows);

// A run on sample_head(rows), whose standard output is committed as
// `<golden_dir>/<golden>.stdout`.
struct SampleRun {
    const char *golden;
    int rows;
};

// Runs `exe args...` once per entry of `runs`. Each run must exit with
// status 0, write nothing on standard error and exactly its expected output
// on standard output. `golden_dir` is relative to the source tree.
void expect_sample_runs_match(const std::string &exe, const std::vector<std::string> &args,
                              const std::string &golden_dir, std::initializer_list<SampleRun> runs);

// The same check for one run of `exe args...` in `dir`, against `golden`
// (relative to the source tree).
void expect_run_matches(const std::string &exe, const std::vector<std::string> &args,
                        const std::filesystem::path &dir, const std::string &golden);

}  // namespace testsupport
