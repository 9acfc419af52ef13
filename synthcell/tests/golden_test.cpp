// The whole program as a child process under the frozen clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cell.h"
#include "run_program.h"
#include "synth.h"

namespace {

// srand(time(nullptr)) under testsupport::FROZEN_TIME.
constexpr unsigned FROZEN_SEED = 1704164645u;

using testsupport::lines_of;

// The comparison covers stdout byte for byte, so a change in the random draws, the last printed
// digit of a loss or the spacing fails it.
TEST(SynthcellProgram, MatchesTheCommittedOutput) {
    testsupport::TempDir dir;
    const testsupport::RunResult r = testsupport::run_program(PROG_PATH, {}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string expected =
        testsupport::read_file(testsupport::source_path("synthcell/tests/expected_stdout.txt"));
    // An empty expected text would let a program that prints nothing pass.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(r.out, expected);
}

// The committed output's shape, and its true values checked against the
// series that the frozen seed generates after the 367 parameter draws.
TEST(SynthcellProgram, CommittedOutputHasTheReportShapeAndTheSeriesTargets) {
    const std::string text =
        testsupport::read_file(testsupport::source_path("synthcell/tests/expected_stdout.txt"));
    const std::vector<std::string> lines = lines_of(text);
    // Ten loss lines, a blank line and a heading, then 50 predictions; this stops the test early
    // because the loops below index up to lines[61].
    ASSERT_EQ(lines.size(), 10u + 2u + 50u);
    ASSERT_EQ(text.back(), '\n');

    for (int k = 0; k < 10; k++) {
        char head[32];
        // Padding to three digits keeps this prefix at 16 characters from epoch 20 to 200, so the
        // loss starts at offset 16.
        std::snprintf(head, sizeof head, "Epoch %3d, Loss=", 20 * (k + 1));
        EXPECT_EQ(lines[k].rfind(head, 0), 0u) << lines[k];
        // Starts negative so that a failed conversion also fails the check for a positive loss.
        float loss = -1.0f;
        EXPECT_EQ(std::sscanf(lines[k].c_str() + 16, "%f", &loss), 1);
        EXPECT_GT(loss, 0.0f);
    }
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], "Final Predictions:");

    srand(FROZEN_SEED);
    // Discards the parameter draws so that the series starts at draw 368.
    for (int k = 0; k < NUM_PARAMS; k++) rand();
    float inputs[SEQ_LEN * INPUT_SIZE], targets[SEQ_LEN];
    generate_synthetic_data(inputs, targets, SEQ_LEN);
    for (int t = 0; t < SEQ_LEN; t++) {
        const std::string &line = lines[12 + (size_t)t];
        char head[32];
        std::snprintf(head, sizeof head, " t=%2d: pred=", t);
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        char tail[64];
        if (t < SEQ_LEN - 1) {
            std::snprintf(tail, sizeof tail, ", next-day-true=%.3f", targets[t + 1]);
        } else {
            std::snprintf(tail, sizeof tail, ", next-day-true=N/A (last step)");
        }
        const std::string want_tail = tail;
        // A shorter line would make the unsigned subtraction below wrap around.
        ASSERT_GE(line.size(), want_tail.size());
        EXPECT_EQ(line.substr(line.size() - want_tail.size()), want_tail) << line;
    }
}

}  // namespace
