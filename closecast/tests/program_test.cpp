// Whole runs of the closecast binary under a frozen clock: the committed
// expected outputs and every failure with its messages and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_output.h"
#include "run_program.h"

using testsupport::read_file;
using testsupport::run_program;
using testsupport::source_path;
using testsupport::TempDir;
using testsupport::write_file;

// Output, error text and status are compared whole, so one changed digit in a printed loss or
// prediction is enough to fail.
TEST(Program, SampleRunMatchesExpectedOutput) {
    TempDir dir;
    const auto r = run_program(PROG_PATH, {source_path("data/5min_sample.csv").string()}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(source_path("closecast/tests/data/sample_run.out")));
}

// The diverged run's standard output on this processor: on aarch64 its
// NaNs are printed as -nan (DivergedRunOnAarch64DiffersOnlyInNanSigns).
#if defined(__aarch64__)
constexpr const char *DAILY_160_OUT = "closecast/tests/data/daily_160.aarch64.out";
#else
constexpr const char *DAILY_160_OUT = "closecast/tests/data/daily_160.out";
#endif

// Status 1 goes with a full report here: standard output is held against the file that
// DAILY_160_OUT names for this processor, while the error text comes from the same file on both.
TEST(Program, DivergedTrainingStillReportsAndFails) {
    // 160 days of the sample generator's prices, one bar a day: the summed
    // loss over 129 pairs overshoots with the fixed step and turns NaN.
    TempDir dir;
    const auto r = run_program(PROG_PATH, {source_path("closecast/tests/data/daily_160.csv").string()},
                               dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, read_file(source_path("closecast/tests/data/daily_160.err")));
    EXPECT_EQ(r.out, read_file(source_path(DAILY_160_OUT)));
}

// Compares two committed files without running the program, so the aarch64 file is checked on
// other processors too.
TEST(PlatformOutput, DivergedRunOnAarch64DiffersOnlyInNanSigns) {
    const std::string x86_64 = read_file(source_path("closecast/tests/data/daily_160.out"));
    const std::string aarch64 = read_file(source_path("closecast/tests/data/daily_160.aarch64.out"));
    ASSERT_FALSE(x86_64.empty());
    // Equal files would pass the next check as well; this line makes sure that a second file is
    // really needed.
    EXPECT_NE(aarch64, x86_64);
    EXPECT_TRUE(differs_only_in_last_digits_or_nan_signs(x86_64, aarch64));
}

TEST(PlatformOutput, OnlyLastFractionDigitsAndNanSignsMayDiffer) {
    struct Case {
        const char *a, *b;
        bool allowed;
    };
    // In the carry case the scan stops at 3 against 4: another digit follows each of them, so
    // neither is the last of its fraction. "Epoch 51" fails because no point stands before its
    // digits, and the missing line end fails because one index stops short of the end of its text.
    const Case cases[] = {
        {"Loss=0.1234\n", "Loss=0.1234\n", true},
        {"Loss=0.1234\n", "Loss=0.1235\n", true},
        {"Predict=nan, Actual=1.500\n", "Predict=-nan, Actual=1.500\n", true},
        {"Predict=-nan,", "Predict=nan,", true},
        {"a=1.25 b=2.50", "a=1.26 b=2.51", true},
        {"Loss=0.1234\n", "Loss=0.1244\n", false},   // not the last digit
        {"Loss=0.1239\n", "Loss=0.1240\n", false},   // a carry changes two digits
        {"Epoch 50,", "Epoch 51,", false},             // an integer
        {"Loss=0.1234\n", "Loss=0.1234 \n", false},  // any other text
        {"Loss=0.1234\n", "Loss=0.1234", false},
        {"Loss=nan", "Loss=inf", false},
        {"Loss=nan", "Loss=--nan", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(differs_only_in_last_digits_or_nan_signs(c.a, c.b), c.allowed);
    }
}

TEST(Program, FailuresWithTheirMessagesAndStatus) {
    TempDir dir;
    const std::string no_days = "No valid daily bars found in CSV.\n";
    const std::string header = "Timestamp,Open,High,Low,Close,Volume\n";
    write_file(dir / "empty.csv", "");
    write_file(dir / "header.csv", header);
    // Two bars of the same date make one day, and one day is not enough to train: the expected
    // message is the one for no days at all.
    write_file(dir / "one_day.csv", header + "2024-01-02 09:30:00,10,11,9,10.5,500\n"
                                             "2024-01-02 09:35:00,10.5,12,8.5,11,250\n");
    // The low of 0 drops the first day, which again leaves one.
    write_file(dir / "invalid.csv", header + "2024-01-02 09:30:00,10,11,0,10.5,500\n"
                                             "2024-01-03 09:30:00,10,11,9,10.5,500\n");
    // The second line does convert, as its quotes sit in the timestamp field: the key is "1" with
    // the quotes, then come 2 to 6 as numbers. It still makes just one day.
    write_file(dir / "garbage.csv", "a,b,c,d,e,f\n\"1\",2,3,4,5,6\n");
    const std::string absent = (dir / "absent.csv").string();
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, std::string("Usage: ") + PROG_PATH + " path/to/tovrak_5min.csv\n"},
        {{absent}, "Could not open file: " + absent + "\n" + no_days},
        {{folder}, "Could not open file: " + folder + "\n" + no_days},
        {{(dir / "empty.csv").string()}, no_days},
        {{(dir / "header.csv").string()}, no_days},
        {{(dir / "one_day.csv").string()}, no_days},
        {{(dir / "invalid.csv").string()}, no_days},
        {{(dir / "garbage.csv").string()}, no_days},
        // Only the first argument is used.
        {{absent, (dir / "one_day.csv").string()}, "Could not open file: " + absent + "\n" + no_days},
    };
    for (const Case &c : cases) {
        // The usage case has an empty argument list, so args[0] must not be read for it.
        SCOPED_TRACE(c.args.empty() ? std::string("no argument") : c.args[0]);
        const auto r = run_program(PROG_PATH, c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// With two days both count as training days, so the report would start at row 1 and end at row 0:
// the heading stands alone.
TEST(Program, TwoDaysTrainOnOnePairAndPrintOnlyTheHeading) {
    TempDir dir;
    write_file(dir / "two.csv", "2024-01-02 09:30:00,10,11,9,10.5,500\n"
                                "2024-01-03 09:30:00,20,21,19,20.5,300\n");
    const auto r = run_program(PROG_PATH, {(dir / "two.csv").string()}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head =
        "Final daily bars used: 2\n"
        "First day: 2024-01-02 O=10.00 H=11.00 L=9.00 C=10.50 V=500\n"
        "Last day:  2024-01-03 O=20.00 H=21.00 L=19.00 C=20.50 V=300\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // Training logs every 50 epochs up to 300, so this text shows that the loop ran to its end.
    // The loss value is left unchecked.
    const std::string tail = "Epoch 300, TrainLoss=";
    EXPECT_NE(r.out.find(tail), std::string::npos);
    const std::string heading = "\nValidation (last 30 days):\n";
    // Without this the subtraction below could wrap around to a huge position, and substr would
    // throw.
    ASSERT_GE(r.out.size(), heading.size());
    EXPECT_EQ(r.out.substr(r.out.size() - heading.size()), heading);
}
