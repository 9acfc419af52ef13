// The price-history readers: the line rules, whole files, and the limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "captured_output.h"
#include "price_table.h"
#include "run_program.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The line is a std::string rather than a C string so that a case can carry a NUL in its middle.
// When stored is false, v is never compared and can stay empty.
struct LineCase {
    const char *name;
    std::string line;
    bool stored;
    double v[5];  // Open, High, Low, Close, Volume when stored
};

TEST(ParsePriceLine, TableOfLines) {
    const std::string long_tail(5000, 'x');
    // Runs of commas count as one separator, and the first two non-empty fields are passed over
    // unread. So "d,,1,2,3,4,5" has six fields and is refused, while in "d,s,1,2,3,4," plus a
    // newline the newline itself is the seventh field and reads as 0. The NUL case gives its
    // length, 15, because the literal would otherwise stop at the NUL; what stands before it has
    // only four fields.
    const LineCase cases[] = {
        {"plain", "2024-01-02,ABC,10.5,11,10,10.8,1200\n", true, {10.5, 11, 10, 10.8, 1200}},
        {"no newline", "d,s,1,2,3,4,5", true, {1, 2, 3, 4, 5}},
        {"crlf", "d,s,1,2,3,4,5\r\n", true, {1, 2, 3, 4, 5}},
        {"empty field merges", "d,,s,10.5,11,10,10.8,1200\n", true, {10.5, 11, 10, 10.8, 1200}},
        {"leading commas skipped", ",,d,s,1,2,3,4,5\n", true, {1, 2, 3, 4, 5}},
        {"six non-empty fields", "d,,1,2,3,4,5\n", false, {}},
        {"seventh field is the newline", "d,s,1,2,3,4,\n", true, {1, 2, 3, 4, 0}},
        {"six fields without newline", "d,s,1,2,3,4,", false, {}},
        {"extra fields ignored", "d,s,1,2,3,4,5,6,seven\n", true, {1, 2, 3, 4, 5}},
        {"text reads as zero", "d,s,-,abc,3,4,5\n", true, {0, 0, 3, 4, 5}},
        {"number then letters", "d,s,12abc,2e1x,  3,4 ,5\n", true, {12, 20, 3, 4, 5}},
        {"leading quote is no number", "d,s,\"7\",2,3,4,5\n", true, {0, 2, 3, 4, 5}},
        {"negative and exponent", "d,s,-1.5,1e3,0x10,4,5\n", true, {-1.5, 1000, 16, 4, 5}},
        {"nan skipped", "d,s,nan,2,3,4,5\n", false, {}},
        {"inf skipped", "d,s,1,inf,3,4,5\n", false, {}},
        {"overflow skipped", "d,s,1,2,3,1e999,5\n", false, {}},
        {"negative infinity skipped", "d,s,1,2,3,4,-infinity\n", false, {}},
        {"tiny number kept", "d,s,1e-320,2,3,4,5\n", true, {1e-320, 2, 3, 4, 5}},
        {"empty line", "\n", false, {}},
        {"only commas", ",,,,,,,,\n", false, {}},
        {"NUL ends the line", std::string("d,s,1,2\0,3,4,5\n", 15), false, {}},
        {"long line is one row", "d,s,1,2,3,4,5," + long_tail + "\n", true, {1, 2, 3, 4, 5}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser takes a writable buffer, so each case hands it a copy and the table stays
        // const.
        std::string buf = c.line;
        // No case expects -7, so an entry the parser failed to write shows up as a mismatch
        // instead of passing as a zero.
        double v[5] = {-7, -7, -7, -7, -7};
        ASSERT_EQ(parse_price_line(buf.data(), v), c.stored);
        if (!c.stored) continue;
        // Exact equality is intended, down to the subnormal 1e-320; a tolerance would let a
        // slightly wrong conversion through.
        for (int k = 0; k < 5; k++) EXPECT_EQ(v[k], c.v[k]) << "field " << k;
    }
}

class Reader : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const char *name = "prices.csv") { return (dir / name).string(); }
};

TEST_F(Reader, StoresRowsInFileOrderIntoBothLayouts) {
    // Of the five data lines, the short one and the one with nan are dropped without leaving a
    // gap, so a, b and d become rows 0, 1 and 2. The last line has no newline and must still
    // count.
    write_file(path(),
               "Date,Symbol,Open,High,Low,Close,Volume\n"
               "a,s,1,2,3,4,5\n"
               "too,few,1,2\n"
               "b,s,6,7,8,9,10\r\n"
               "c,s,nan,1,1,1,1\n"
               "d,s,11,12,13,14,15");
    load_csv_data(path().c_str());
    // This has to be an ASSERT: the loop below indexes rows that exist only if the count is right.
    ASSERT_EQ(NUM_SAMPLES, 3);
    const double open[] = {1, 6, 11}, close[] = {4, 9, 14}, volume[] = {5, 10, 15};
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(openArr[r], open[r]);
        EXPECT_EQ(highArr[r], open[r] + 1);
        EXPECT_EQ(lowArr[r], open[r] + 2);
        EXPECT_EQ(closeArr[r], close[r]);
        EXPECT_EQ(volumeArr[r], volume[r]);
    }

    // The matrix layout holds four features per row, with Close split off as the target. Row 1 is
    // therefore 6, 7, 8, 10 in X_raw[4] to X_raw[7], and 9 in y_raw[1].
    load_price_matrix(path().c_str());
    ASSERT_EQ(NUM_SAMPLES, 3);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(X_raw[r * 4 + 0], open[r]);
        EXPECT_EQ(X_raw[r * 4 + 1], open[r] + 1);
        EXPECT_EQ(X_raw[r * 4 + 2], open[r] + 2);
        EXPECT_EQ(X_raw[r * 4 + 3], volume[r]);
        EXPECT_EQ(y_raw[r], close[r]);
    }
}

TEST_F(Reader, HeaderIsSkippedWhateverItHoldsAndHowLongItIs) {
    // The header ends in seven numbers, so its tail would pass as a row if the header were not
    // skipped whole. Such a row would begin with 3, not the 1 checked below.
    write_file(path(), std::string(3000, ',') + "1,2,3,4,5,6,7\nx,y,1,2,3,4,5\n");
    load_price_matrix(path().c_str());
    EXPECT_EQ(NUM_SAMPLES, 1);
    EXPECT_EQ(X_raw[0], 1);

    // A header without rows is a valid file that sets the count back to 0, unlike the file of no
    // bytes in FailuresEndTheProgram.
    write_file(path(), "only a header\n");
    load_price_matrix(path().c_str());
    EXPECT_EQ(NUM_SAMPLES, 0);
}

TEST_F(Reader, LongLineIsOneRow) {
    // 1500 characters of a sixth field: read in 1023-character pieces this
    // line would also yield rows made of its tail.
    std::string tail;
    for (int i = 0; i < 300; i++) tail += ",9,9";
    write_file(path(), "h\nd,s,1,2,3,4,5" + tail + "\n");
    load_price_matrix(path().c_str());
    EXPECT_EQ(NUM_SAMPLES, 1);
}

TEST_F(Reader, FailuresEndTheProgram) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. Eq
    // matches the whole of stderr, so extra output fails too.
    EXPECT_EXIT(load_price_matrix(path("missing.csv").c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq("Error opening CSV file: No such file or directory\n"));
    EXPECT_EXIT(load_csv_data(dir.path().c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq("Error opening CSV file: Is a directory\n"));
    write_file(path("empty.csv"), "");
    EXPECT_EXIT(load_csv_data(path("empty.csv").c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq("CSV file seems empty\n"));
}

// Writes a header and `rows` data lines, then `extra` verbatim.
void write_rows(const std::string &p, int rows, const std::string &extra) {
    std::string text = "Date,Symbol,Open,High,Low,Close,Volume\n";
    // The longest line here, for row 99999, takes 18 characters, so 30 per row avoids regrowing
    // the string.
    text.reserve(30 * (size_t)rows);
    // Open holds the row number, which lets a test tell which line landed in a given row.
    for (int r = 0; r < rows; r++) text += "d,s," + std::to_string(r) + ",2,3,4,5\n";
    write_file(p, text + extra);
}

TEST_F(Reader, LimitMessageOnlyWhenALineFollowsTheLastRow) {
    struct {
        const char *name;
        int rows;
        std::string extra;
        bool message;
    } cases[] = {
        {"exactly the limit", MAX_SAMPLES, "", false},
        {"an empty line after it", MAX_SAMPLES, "\n", true},
        {"an unreadable line after it", MAX_SAMPLES, "junk", true},
        {"a row after it", MAX_SAMPLES, "d,s,1,2,3,4,5\n", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_rows(path(), c.rows, c.extra);
        // "junk" could never be stored, yet the message is expected: it depends on a further line
        // being there, not on that line holding a row.
        EXPECT_EQ(testsupport::captured_stderr([&] { load_price_matrix(path().c_str()); }),
                  c.message ? "Reached MAX_SAMPLES limit (100000), some data not read.\n" : "");
        EXPECT_EQ(NUM_SAMPLES, MAX_SAMPLES);
        // The last slot must hold Open 99999; the extra row, with Open 1, must not have replaced
        // it.
        EXPECT_EQ(X_raw[(MAX_SAMPLES - 1) * 4], MAX_SAMPLES - 1);

        EXPECT_EQ(testsupport::captured_stderr([&] { load_csv_data(path().c_str()); }),
                  c.message ? "Reached MAX_SAMPLES limit.\n" : "");
        EXPECT_EQ(NUM_SAMPLES, MAX_SAMPLES);
    }
}

}  // namespace
