// Reading intraday lines, grouping them into days, and min-max scaling;
// parse_bar_line held against a strtok and strtof reading of whole lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "captured_output.h"
#include "daily_bars.h"
#include "float_bits.h"
#include "random_lines.h"

using testsupport::bits_of;

using namespace std::string_literals;

namespace {

struct Day {
    std::string date;
    float open, high, low, close, volume;
};

// Runs read_daily_bars over `text` as if it were a file.
int read_text(const std::string &text) {
    std::string buf = text;  // fmemopen needs a writable buffer of at least one byte
    // The size leaves out the string's own terminating NUL but counts NULs inside the text, which
    // one table case needs. For an empty text a null pointer makes fmemopen allocate its one byte
    // itself.
    FILE *f = fmemopen(buf.empty() ? nullptr : buf.data(), buf.empty() ? 1 : buf.size(), "r");
    // Not ASSERT_NE: gtest's fatal checks return without a value and do not compile in a function
    // that returns int.
    EXPECT_NE(f, nullptr);
    const int n = read_daily_bars(f, "memory");
    fclose(f);
    return n;
}

// Reads the global daily_bars as the last read_text left it. It compares no count, so the caller
// checks first that the reader returned want.size() days; entries beyond that number may stem from
// an earlier read.
void expect_days(const std::vector<Day> &want) {
    for (size_t d = 0; d < want.size(); d++) {
        SCOPED_TRACE("day " + std::to_string(d));
        const DailyBar &got = daily_bars[d];
        EXPECT_EQ(std::string(got.date), want[d].date);
        EXPECT_EQ(got.open, want[d].open);
        EXPECT_EQ(got.high, want[d].high);
        EXPECT_EQ(got.low, want[d].low);
        EXPECT_EQ(got.close, want[d].close);
        EXPECT_EQ(got.volume, want[d].volume);
    }
}

const std::string HEADER = "Timestamp,Open,High,Low,Close,Volume\n";
// Two well-formed bars of 2024-01-03, used as a second day in many cases.
const std::string DAY2 =
    "2024-01-03 09:30:00,20,21,19,20.5,100\n"
    "2024-01-03 09:35:00,20.5,22,18,21,200\n";
// DAY2 folded into one bar: open 20 from its first line, close 21 from its last, high 22 and low
// 18 as the extremes of both, volume 100 + 200 = 300.
const Day DAY2_BAR = {"2024-01-03", 20.0f, 22.0f, 18.0f, 21.0f, 300.0f};

struct ReaderCase {
    const char *name;
    std::string text;
    std::vector<Day> days;
};

// The text before the x's takes 37 characters, so a 1023-character piece would end after 986 of
// them and the next would begin with the other 114. Read whole, the line has its volume, 500, in
// the sixth field, and what follows is ignored.
std::string long_line() {
    // Read in 1023-character pieces, the tail would look like a bar of its
    // own: key "xxxxxxxxxx", open 2024 (from the embedded timestamp).
    return "2024-01-02 09:30:00,10,11,9,10.5,500," + std::string(1100, 'x') +
           ",2024-01-04 09:30:00,20,21,19,20.5,700\n";
}

const std::vector<ReaderCase> &reader_cases() {
    // Many cases end in DAY2, so a day that is dropped must vanish without harming the one after
    // it. Commas merge as in strtok: with ",," the empty field disappears and the numbers still
    // land as open 10 to volume 500. In the non-finite case the line dated 2024-01-09 must not end
    // the open day, which therefore collects volume 500 + 1 = 501. In the overflow case 3e38 +
    // 3e38 exceeds the largest float, about 3.4e38, so the sum is infinite.
    static const std::vector<ReaderCase> cases = {
        {"header then two days",
         HEADER + "2024-01-02 09:30:00,10,11,9,10.5,500\n"
                  "2024-01-02 09:35:00,10.5,12,8.5,11,250\n" + DAY2,
         {{"2024-01-02", 10, 12, 8.5f, 11, 750}, DAY2_BAR}},
        {"first line without the header word is a bar",
         "2024-01-02 09:30:00,10,11,9,10.5,500\n" + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR}},
        {"header word further down is an unconvertible line, day goes on",
         HEADER + "2024-01-02 09:30:00,10,11,9,10.5,500\n" + HEADER +
             "2024-01-02 09:35:00,10.5,12,8.5,11,250\n" + DAY2,
         {{"2024-01-02", 10, 12, 8.5f, 11, 750}, DAY2_BAR}},
        {"the header word is tested on the first line only",
         "2024-01-02 09:30:00,10,11,9,10.5,500\n2024-01-02 09:35:00,10,11,9,10.25,5,Timestamp\n" + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.25f, 505}, DAY2_BAR}},
        {"merged commas shift fields left, seventh field becomes volume",
         "2024-01-02 09:30:00,,10,11,9,10.5,500\n" + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR}},
        {"merged commas without a seventh field is a missing field",
         "2024-01-02 09:30:00,,10,11,9,10.5\n" + DAY2, {DAY2_BAR}},
        {"missing sixth field",
         "2024-01-02 09:30:00,10,11,9,10.5\n" + DAY2, {DAY2_BAR}},
        {"empty last field (only the line end) converts nothing",
         "2024-01-02 09:30:00,10,11,9,10.5,\n" + DAY2, {DAY2_BAR}},
        {"text after a number is ignored",
         "2024-01-02 09:30:00,10abc,11 USD,9x,10.5\",500 shares\n" + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR}},
        {"leading quote makes the line unconvertible",
         "2024-01-02 09:30:00,\"10\",11,9,10.5,500\n" + DAY2, {DAY2_BAR}},
        {"leading white space before a number is skipped",
         "2024-01-02 09:30:00, 10,\t11,  9,10.5, 500\n" + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR}},
        {"CR before LF",
         "2024-01-02 09:30:00,10,11,9,10.5,500\r\n2024-01-03 09:30:00,20,21,19,20.5,300\r\n",
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, {"2024-01-03", 20, 21, 19, 20.5f, 300}}},
        {"a low of 0 invalidates its whole day",
         "2024-01-02 09:30:00,10,11,9,10.5,500\n2024-01-02 09:35:00,10,11,0,10.5,500\n" + DAY2,
         {DAY2_BAR}},
        {"a negative close in the last bar invalidates the day; volume 0 is valid",
         "2024-01-02 09:30:00,10,11,9,-1,0\n2024-01-04 09:30:00,10,11,9,10.5,0\n",
         {{"2024-01-04", 10, 11, 9, 10.5f, 0}}},
        {"negative volume invalidates the day",
         "2024-01-02 09:30:00,10,11,9,10.5,-5\n" + DAY2, {DAY2_BAR}},
        {"high below low is not checked",
         "2024-01-02 09:30:00,10,5,9,10.5,1\n" + DAY2,
         {{"2024-01-02", 10, 5, 9, 10.5f, 1}, DAY2_BAR}},
        {"a date interrupted by another date gives two days of that date",
         "2024-01-02 09:30:00,10,11,9,10.5,500\n" + DAY2 + "2024-01-02 09:40:00,30,31,29,30.5,7\n",
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR, {"2024-01-02", 30, 31, 29, 30.5f, 7}}},
        {"Unix seconds put every bar into a day of its own",
         "1704187800,10,11,9,10.5,500\n1704188100,10.5,12,10,11,600\n",
         {{"1704187800", 10, 11, 9, 10.5f, 500}, {"1704188100", 10.5f, 12, 10, 11, 600}}},
        {"short timestamp is the whole key",
         "d1,10,11,9,10.5,500\nd2,20,21,19,20.5,300\n",
         {{"d1", 10, 11, 9, 10.5f, 500}, {"d2", 20, 21, 19, 20.5f, 300}}},
        {"non-finite values neither open, end nor change a day",
         "2024-01-02 09:30:00,10,11,9,10.5,500\n"
         "2024-01-09 09:30:00,nan,11,9,10.5,500\n"
         "2024-01-02 09:35:00,10,inf,9,10.5,500\n"
         "2024-01-02 09:40:00,10,11,-INF,10.5,500\n"
         "2024-01-02 09:45:00,10,11,9,1e39,500\n"
         "2024-01-02 09:50:00,10,11,9,10.5,NaN\n"
         "2024-01-02 09:55:00,10,11.5,9,10.25,1\n" + DAY2,
         {{"2024-01-02", 10, 11.5f, 9, 10.25f, 501}, DAY2_BAR}},
        {"an over-long line is read whole as one bar",
         long_line() + DAY2,
         {{"2024-01-02", 10, 11, 9, 10.5f, 500}, DAY2_BAR}},
        {"a NUL byte ends the line",
         "2024-01-02 09:30:00,10,11\0,9,10.5,500\n"s + DAY2, {DAY2_BAR}},
        {"blank lines and lines of commas are skipped",
         "\n,,,,,\n\r\n" + DAY2, {DAY2_BAR}},
        {"a day whose summed volume overflows is dropped",
         "2024-01-02 09:30:00,10,11,9,10.5,3e38\n2024-01-02 09:35:00,10,11,9,10.5,3e38\n" + DAY2,
         {DAY2_BAR}},
        {"empty file", "", {}},
        {"header only", HEADER, {}},
        {"last line without a line end",
         DAY2 + "2024-01-04 09:30:00,10,11,9,10.5,500",
         {DAY2_BAR, {"2024-01-04", 10, 11, 9, 10.5f, 500}}},
    };
    return cases;
}

}  // namespace

TEST(Reader, TableOfLines) {
    for (const ReaderCase &c : reader_cases()) {
        SCOPED_TRACE(c.name);
        const int n = read_text(c.text);
        // A wrong count ends the whole test here, before expect_days could compare entries that
        // this text did not fill.
        ASSERT_EQ(n, (int)c.days.size());
        expect_days(c.days);
    }
}

TEST(Reader, ParseBarLineCopiesTheKeyAndValues) {
    // An array and not a pointer to a literal, because the parser writes into the line.
    char line[] = "2024-01-02 09:30:00,1.5,2.25,1e-3,-0.5,1e9\n";
    char key[DATE_LEN + 1];
    float v[5];
    ASSERT_TRUE(parse_bar_line(line, key, v));
    EXPECT_STREQ(key, "2024-01-02");
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], 2.25f);
    EXPECT_EQ(v[2], 1e-3f);
    // A negative number is no error at this level; in the table above a negative close invalidates
    // its day once bars are grouped.
    EXPECT_EQ(v[3], -0.5f);
    EXPECT_EQ(v[4], 1e9f);
}

namespace {

// `valid` one-bar days named by number, optionally followed by `invalid`
// days whose low is 0.
std::string one_bar_days(int valid, int invalid) {
    std::string text = HEADER;
    char line[96];
    for (int d = 0; d < valid + invalid; d++) {
        // The name is ten characters, exactly what the key keeps, so no two days merge. Day 0
        // reads "d000000000 16:00:00,10,11,9,10,1000"; its low of 9 is above 0, as a valid day
        // needs.
        snprintf(line, sizeof line, "d%09d 16:00:00,%d,%d,%d,%d,1000\n", d, 10 + d,
                 11 + d, d < valid ? 9 + d : 0, 10 + d);
        text += line;
    }
    return text;
}

}  // namespace

TEST(Reader, KeepsTheFirst600DaysAndSaysSoOnceWhenAValidDayIsDropped) {
    struct LimitCase {
        int valid, invalid;
        int stored;
        const char *message;
    };
    const char *msg = "Reached MAX_DAYS limit (600), later days not used.\n";
    const LimitCase cases[] = {
        {599, 0, 599, ""},
        {600, 0, 600, ""},
        {600, 5, 600, ""},  // invalid days beyond the limit stay silent
        {601, 0, 600, msg},
        {650, 3, 600, msg},  // said once however many are dropped
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.valid) + " valid, " + std::to_string(c.invalid) + " invalid");
        int n = 0;
        // Capturing the error text and comparing it in full is what proves that the message comes
        // once, and not at all for invalid days.
        const std::string err = testsupport::captured_stderr([&] { n = read_text(one_bar_days(c.valid, c.invalid)); });
        EXPECT_EQ(n, c.stored);
        EXPECT_EQ(err, c.message);
        // The earliest days are the ones kept: with 650 valid days, keeping the latest 600 would
        // put d000000050 here.
        EXPECT_STREQ(daily_bars[0].date, "d000000000");
        EXPECT_STREQ(daily_bars[n - 1].date, n == 600 ? "d000000599" : "d000000598");
        EXPECT_EQ(daily_bars[n - 1].open, (float)(10 + n - 1));
    }
}

TEST(Features, RowsAndTargetsFromDailyBars) {
    const DailyBar bars[2] = {{"2024-01-02", 10.0f, 12.5f, 9.25f, 11.0f, 3e6f},
                              {"2024-01-03", 11.0f, 11.1f, 10.9f, 11.05f, 0.0f}};
    float rows[2 * NUM_FEATURES];
    float closes[2];
    build_features(bars, 2, rows, closes);
    // The sixth column is high minus low: 12.5 - 9.25 = 3.25. In the second row it is written as a
    // float subtraction, since 11.1f - 10.9f is not the same float as 0.2f.
    const float want[2][NUM_FEATURES] = {{10.0f, 12.5f, 9.25f, 11.0f, 3e6f, 3.25f},
                                         {11.0f, 11.1f, 10.9f, 11.05f, 0.0f, 11.1f - 10.9f}};
    for (int d = 0; d < 2; d++) {
        for (int c = 0; c < NUM_FEATURES; c++) EXPECT_EQ(rows[d * NUM_FEATURES + c], want[d][c]);
    }
    EXPECT_EQ(closes[0], 11.0f);
    EXPECT_EQ(closes[1], 11.05f);
}

TEST(Scaling, ColumnsOntoZeroOne) {
    // Columns: increasing, decreasing, constant, volumes above 1e9,
    // negative values, a constant column above 1e9.
    float rows[3 * NUM_FEATURES] = {
        2, 9, 5, 2e9f, -4, 3e9f,  //
        4, 5, 5, 3e9f, -1, 3e9f,  //
        6, 1, 5, 4e9f, -2, 3e9f,  //
    };
    minmax_scale(rows, 3);
    // In the fifth column min is -4 and max -1, so -2 becomes (-2 + 4) / 3 = 2/3. Constant columns
    // must give 0, not 0 / 0. In the fourth, a minimum that started at 1e9 would stay there, below
    // the data, and turn the first entry into 1/3 instead of 0.
    const float want[3 * NUM_FEATURES] = {
        0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,                //
        0.5f, 0.5f, 0.0f, 0.5f, 1.0f, 0.0f,                //
        1.0f, 0.0f, 0.0f, 1.0f, 2.0f / 3.0f, 0.0f,         //
    };
    for (int k = 0; k < 3 * NUM_FEATURES; k++) {
        SCOPED_TRACE("entry " + std::to_string(k));
        EXPECT_EQ(rows[k], want[k]);
    }

    // Both bounds come from the data, also for columns wholly below -1e9.
    float low_rows[2 * NUM_FEATURES] = {-3e9f, -3e9f, 1, 1, 1, 1,  //
                                        -2e9f, -4e9f, 1, 1, 1, 1};
    // A maximum started at -1e9 would stay there in the first column and make -2e9 come out as
    // (3e9 - 2e9) / (3e9 - 1e9) = 0.5 instead of 1.
    minmax_scale(low_rows, 2);
    EXPECT_EQ(low_rows[0], 0.0f);
    EXPECT_EQ(low_rows[1], 1.0f);
    EXPECT_EQ(low_rows[NUM_FEATURES], 1.0f);
    EXPECT_EQ(low_rows[NUM_FEATURES + 1], 0.0f);
}

TEST(Scaling, ColumnWiderThanAFloatStillLandsOnZeroOne) {
    // high - low from -3.4e38 to +3.4e38: max - min overflows a float.
    float rows[3 * NUM_FEATURES] = {
        1, 1, 1, 1, 1, -3.4e38f,  //
        2, 2, 2, 2, 2, 3.4e38f,   //
        3, 3, 3, 3, 3, 0.0f,      //
    };
    // The range is 6.8e38, beyond the largest float of about 3.4e38. As a float it would be
    // infinite: the middle value 0 would scale to 3.4e38 / inf = 0, and the largest to inf / inf,
    // a NaN.
    minmax_scale(rows, 3);
    EXPECT_EQ(rows[5], 0.0f);
    EXPECT_EQ(rows[NUM_FEATURES + 5], 1.0f);
    EXPECT_EQ(rows[2 * NUM_FEATURES + 5], 0.5f);
    EXPECT_EQ(rows[NUM_FEATURES], 0.5f);  // the other columns as before
}

TEST(Scaling, SameAsFixedSeedsForValuesWithinOneBillion) {
    // Seeding the bounds from row 0 must change nothing for ordinary data:
    // compare bit for bit with the +-1e9 seeded form.
    constexpr int N = 57;
    float rows[N * NUM_FEATURES];
    float ref[N * NUM_FEATURES];
    for (int k = 0; k < N * NUM_FEATURES; k++) {
        // Column 4 is lifted to about 5e8, and the others stay within 150 of zero, so the +-1e9
        // seeds below lie outside the data.
        rows[k] = 150.0f * sinf(0.37f * (float)k) + (k % NUM_FEATURES == 4 ? 5e8f : 0.0f);
        ref[k] = rows[k];
    }
    for (int c = 0; c < NUM_FEATURES; c++) {
        float mx = -1e9f, mn = 1e9f;
        for (int d = 0; d < N; d++) {
            const float v = ref[d * NUM_FEATURES + c];
            if (v > mx) mx = v;
            if (v < mn) mn = v;
        }
        float range = mx - mn;
        if (range < 1e-9f) range = 1.0f;
        for (int d = 0; d < N; d++) ref[d * NUM_FEATURES + c] = (ref[d * NUM_FEATURES + c] - mn) / range;
    }
    minmax_scale(rows, N);
    for (int k = 0; k < N * NUM_FEATURES; k++) EXPECT_EQ(rows[k], ref[k]) << "entry " << k;
}

namespace {

// parse_bar_line as strtok, strncpy and strtof spell it.
bool strtok_parse(char *line, char key[DATE_LEN + 1], float v[5]) {
    // strtok skips leading commas and treats a run of them as one separator, so empty fields
    // vanish.
    char *stamp = strtok(line, ",");
    if (stamp == nullptr) return false;
    char *fields[5];
    // All fields are cut before one is converted. strtok puts a NUL over the comma behind a field,
    // and the test compares the lines afterwards, so this order decides what a rejected line looks
    // like.
    for (int k = 0; k < 5; k++) {
        fields[k] = strtok(nullptr, ",");
        if (fields[k] == nullptr) return false;
    }
    // strncpy fills up a short stamp with NULs: "d1" gives two characters and eight NULs. A stamp
    // of ten or more characters gets no terminator from it, hence the next line.
    strncpy(key, stamp, DATE_LEN);
    key[DATE_LEN] = '\0';
    for (int k = 0; k < 5; k++) {
        char *end = nullptr;
        v[k] = strtof(fields[k], &end);
        // `end` at the start of the field means no number was found, as for "x". The finite check
        // turns away "nan", "inf" and "1e39", which strtof overflows to infinity.
        if (end == fields[k] || !std::isfinite(v[k])) return false;
    }
    return true;
}

}  // namespace

TEST(Reader, ParseBarLineAgreesWithStrtokAndStrtof) {
    // Lines of random pieces: timestamps short and long, runs of commas at
    // either end and between fields, awkward numbers, a NUL inside. Both
    // readings must accept the same lines with the same key (all 11 bytes)
    // and the same bits, and leave the same line behind.
    const std::vector<std::string> pieces = {"2024-01-02 09:30:00", "d1", "1704187800", "2024-01-02", "x",
                            "10", "11.5", "-0", "1e-40", "1e39", " 7", "+8", "0x10", "nan", "inf",
                            "9abc", "\"3\"", "", "12.25\r\n", "5\n", "3.4028236e38", "7e-46",
                            "147.57", "61634", std::string("4\0,5", 4)};
    std::mt19937 gen(99);
    int accepted = 0;
    for (int i = 0; i < 50000; i++) {
        // 4 to 8 fields, numbers from the second on ("10", "11.5", "-0").
        const std::string line = testsupport::random_line(gen, pieces, {4, 1, 5, 3});
        // Both parsers write into their input, so each gets its own copy, kept as a vector so that
        // bytes behind an inner NUL are compared too.
        std::vector<char> a(line.begin(), line.end()), b(line.begin(), line.end());
        a.push_back('\0');
        b.push_back('\0');
        char key_a[DATE_LEN + 1], key_b[DATE_LEN + 1];
        // The filler exposes bytes left unwritten: the reference pads short keys with NULs, and an
        // 'a' still standing in the other key would differ.
        memset(key_a, 'a', sizeof key_a);
        memset(key_b, 'a', sizeof key_b);
        float va[5] = {}, vb[5] = {};
        const bool ok_a = parse_bar_line(a.data(), key_a, va);
        const bool ok_b = strtok_parse(b.data(), key_b, vb);
        ASSERT_EQ(ok_a, ok_b) << '"' << line << '"';
        ASSERT_EQ(a, b) << '"' << line << '"';
        // A rejected line may leave key and values partly filled, so they are compared for
        // accepted lines only.
        if (!ok_a) continue;
        accepted++;
        ASSERT_EQ(memcmp(key_a, key_b, sizeof key_a), 0) << '"' << line << '"';
        // Compared as bits because == takes -0 and 0 as equal, and "-0" is among the pieces.
        for (int k = 0; k < 5; k++) ASSERT_EQ(bits_of(va[k]), bits_of(vb[k])) << '"' << line << '"';
    }
    // Both outcomes occur often enough to mean something.
    EXPECT_GT(accepted, 2000);
    EXPECT_LT(accepted, 48000);
}
