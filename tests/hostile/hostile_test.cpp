// Hostile input files, end to end: every program that reads a file is run as
// a child process (frozen clock) on files nobody meant as price data. Each
// run must end with status 0 or 1 and exactly the program's own messages,
// without a crash and without a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "captured_output.h"
#include "daily_bars.h"
#include "price_table.h"
#include "run_program.h"

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::run_program;
using testsupport::source_path;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr size_t BIG_FILE_BYTES = 50u * 1024u * 1024u;  // the "50 MB of one row" file
constexpr size_t RANDOM_BYTES = 64u * 1024u;
constexpr size_t MANY_COMMAS = 1000000;
constexpr const char *DENSE_FILE = "3_month_testing_data.csv";
constexpr const char *DENSE_HEADER = "Date,Symbol,Open,High,Low,Close,Volume\n";
constexpr const char *BAR_HEADER = "Timestamp,Open,High,Low,Close,Volume\n";

// No crash, no signal, no sanitizer report, and one of the two statuses.
void expect_clean_exit(const RunResult &r) {
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: LeakSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
}

// Deterministic noise (a 64-bit LCG), with every comma replaced by ';' so
// that no line can form the fields of a row by chance.
std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        char c = static_cast<char>(x >> 56);
        s[i] = c == ',' ? ';' : c;
    }
    return s;
}

// ASCII text as UTF-16 with its byte-order mark.
std::string utf16(const std::string &ascii, bool big_endian) {
    std::string s = big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char c : ascii) {
        if (big_endian) s += '\0';
        s += c;
        if (!big_endian) s += '\0';
    }
    return s;
}

// Deterministic CSV-like noise: digits, signs, points, exponents, commas and
// line ends in random order, now and then a NUL or any other byte, so that
// many lines come close to a row and some are one.
std::string csv_noise(size_t n, uint64_t seed) {
    static const char alphabet[] = "0123456789012345.,,,,,\n\n-+e ";
    constexpr size_t ALPHABET = sizeof alphabet - 1;
    std::string s(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned pick = static_cast<unsigned>(x >> 40);
        s[i] = (pick & 63) == 0 ? static_cast<char>(pick >> 8) : alphabet[(pick >> 8) % ALPHABET];
    }
    return s;
}

const std::string HTML_PAGE =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1>\n<p>The requested URL was not found on this server.</p>\n"
    "</body></html>\n";

// One object per line, seven keys each: to the dense readers a row of seven
// fields whose numbers all start with a quote, hence 0.0.
const std::string JSON_ROWS =
    "[\n"
    "{\"Date\":\"2024-01-02\",\"Symbol\":\"X\",\"Open\":1.5,\"High\":2,\"Low\":1,\"Close\":1.8,\"Volume\":100},\n"
    "{\"Date\":\"2024-01-03\",\"Symbol\":\"X\",\"Open\":1.6,\"High\":2,\"Low\":1,\"Close\":1.9,\"Volume\":120},\n"
    "{\"Date\":\"2024-01-04\",\"Symbol\":\"X\",\"Open\":1.7,\"High\":2,\"Low\":1,\"Close\":1.7,\"Volume\":90}\n"
    "]\n";

const std::string JSON_BARS =
    "[\n"
    "{\"Timestamp\":\"2024-01-02 09:30\",\"Open\":1.5,\"High\":2,\"Low\":1,\"Close\":1.8,\"Volume\":100},\n"
    "{\"Timestamp\":\"2024-01-03 09:30\",\"Open\":1.6,\"High\":2,\"Low\":1,\"Close\":1.9,\"Volume\":120}\n"
    "]\n";

std::string repeated(const std::string &line, size_t bytes) {
    std::string s;
    s.reserve(bytes + line.size());
    while (s.size() < bytes) s += line;
    return s;
}

// --- The dense programs: "3_month_testing_data.csv" in the working directory.

// The price file: `content` as it is, an empty file, a directory of that
// name, or no file at all.
enum class DenseKind { Rows, Empty, Directory, Missing };

// For noise: the expected count comes from applying the line rule
// (parse_price_line) to every physical line after the first.
constexpr int ROWS_BY_LINE_RULE = -1;

int rows_by_line_rule(const std::string &content) {
    int rows = 0;
    size_t at = content.find('\n');
    while (at != std::string::npos && at + 1 < content.size()) {
        const size_t next = content.find('\n', at + 1);
        const size_t end = next == std::string::npos ? content.size() : next + 1;
        std::string line = content.substr(at + 1, end - at - 1);
        double v[5];
        if (parse_price_line(line.data(), v)) rows++;
        at = next;
    }
    return rows;
}

struct DenseCase {
    const char *name;
    DenseKind kind;
    std::string content;  // the whole file (kind Rows)
    int rows;             // rows the reader must store; ROWS_BY_LINE_RULE: count them
    const char *subdir;   // working directory below the temporary one, or ""
};

struct DenseProgram {
    const char *name;
    const char *path;
    const char *too_few;  // the driver's message for fewer than 2 rows
};

std::vector<DenseCase> dense_cases() {
    const std::string H = DENSE_HEADER;
    const std::string commas(MANY_COMMAS, ',');
    return {
        {"header only", DenseKind::Rows, H, 0, ""},
        {"one row", DenseKind::Rows, H + "2024-01-02,X,1,2,0.5,1.5,100\n", 1, ""},
        // Too few fields (also when ",," merges into one separator), and a
        // NaN among the values.
        {"one row among skipped lines", DenseKind::Rows,
         "h\nd,s,1,2\nnan,x,y\nd,s,1,2,3,4,5\nd,,s,1,2,3\nd,s,1,2,3,nan,5\n", 1, ""},
        {"random binary bytes", DenseKind::Rows, random_bytes(RANDOM_BYTES, 7), 0, ""},
        {"random bytes after a header", DenseKind::Rows, H + random_bytes(RANDOM_BYTES, 8), 0, ""},
        {"CSV-like noise", DenseKind::Rows, csv_noise(RANDOM_BYTES, 11), ROWS_BY_LINE_RULE, ""},
        // A NUL ends the line for the tokeniser: behind the seventh field it
        // does no harm, before it the line lacks fields.
        {"NUL bytes inside lines", DenseKind::Rows,
         H + std::string("a,s,1,2\0,3,4,5\n", 15) + std::string("\0d,s,1,2,3,4,5\n", 15) +
             std::string("b,s,1,2,3,4,5\0,junk\n", 20) + std::string("c,s,2,3,4,5,6\0\n", 15),
         2, ""},
        {"UTF-16LE text", DenseKind::Rows, utf16(H + "d,s,1,2,3,4,5\nd,s,2,3,4,5,6\n", false), 0, ""},
        {"UTF-16BE text", DenseKind::Rows, utf16(H + "d,s,1,2,3,4,5\nd,s,2,3,4,5,6\n", true), 0, ""},
        {"gzip file", DenseKind::Rows, read_file(source_path("tests/hostile/data/prices.csv.gz")), 0, ""},
        {"HTML error page", DenseKind::Rows, HTML_PAGE, 0, ""},
        {"JSON objects one per line", DenseKind::Rows, JSON_ROWS, 3, ""},
        {"classic Mac line ends make one header line", DenseKind::Rows,
         "Date,Symbol,Open,High,Low,Close,Volume\rd,s,1,2,3,4,5\rd,s,2,3,4,5,6\r", 0, ""},
        {"a million commas on one line", DenseKind::Rows,
         H + commas + "\n" + "d,s,1,2,3,4,5" + commas + "\n" + "d,s,2,3,4,5,6\n", 2, ""},
        // 1e309 overflows to infinity and its line is skipped; the others are
        // finite and stored, however extreme.
        {"numbers at the limits of double", DenseKind::Rows,
         H + "d,s,1e308,1e308,1e308,1e308,1e308\n" + "d,s,1e-320,3.4e38,-1e308,1e-320,3.4e38\n" +
             "d,s,1e309,1,1,1,1\n" +
             "d,s,4.9e-324,2.2250738585072014e-308,-0,1.7976931348623157e308,1\n",
         3, ""},
        {"negative prices", DenseKind::Rows,
         H + "d,s,-10,-9,-11,-10.5,-100\nd,s,-11,-10,-12,-11.5,-200\nd,s,-12,-11,-13,-12.5,-300\n", 3,
         ""},
        {"working directory with spaces and non-ASCII", DenseKind::Rows,
         H + "d,s,1,2,3,4,5\nd,s,2,3,4,5,6\n", 2, "dossier avec espaces/\xC3\xA9t\xC3\xA9 \xE6\xA0\xAA"},
        {"empty file", DenseKind::Empty, "", 0, ""},
        {"a directory in place of the file", DenseKind::Directory, "", 0, ""},
        {"no file", DenseKind::Missing, "", 0, ""},
    };
}

void run_dense_table(const DenseProgram &prog) {
    for (const DenseCase &c : dense_cases()) {
        SCOPED_TRACE(std::string(prog.name) + ": " + c.name);
        TempDir dir;
        const std::filesystem::path cwd = dir.path() / c.subdir;
        std::filesystem::create_directories(cwd);
        if (c.kind == DenseKind::Directory) {
            std::filesystem::create_directory(cwd / DENSE_FILE);
        } else if (c.kind != DenseKind::Missing) {
            write_file(cwd / DENSE_FILE, c.content);
        }
        const RunResult r = run_program(prog.path, {}, cwd);
        expect_clean_exit(r);
        const int rows = c.rows == ROWS_BY_LINE_RULE ? rows_by_line_rule(c.content) : c.rows;
        const std::string loaded = "Loaded " + std::to_string(rows) + " samples from CSV.\n";
        if (c.kind == DenseKind::Empty) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "CSV file seems empty\n");
        } else if (c.kind == DenseKind::Directory || c.kind == DenseKind::Missing) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("Error opening CSV file: ") +
                                 (c.kind == DenseKind::Directory ? "Is a directory" : "No such file or directory") +
                                 "\n");
        } else if (rows < 2) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, loaded);
            EXPECT_EQ(r.err, prog.too_few);
        } else {
            EXPECT_EQ(r.status, 0);
            const std::string start =
                loaded + "Starting training on " + std::to_string(rows) + " samples...\n";
            EXPECT_EQ(r.out.substr(0, start.size()), start);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(HostileFiles, Densebase) {
    run_dense_table({"densebase", DENSEBASE_PATH, "Not enough samples to train.\n"});
}

#ifdef DENSETECH_PATH
TEST(HostileFiles, Densetech) { run_dense_table({"densetech", DENSETECH_PATH, "Not enough data.\n"}); }
#endif

// --- closecast: the bar file named on the command line.

struct BarCase {
    const char *name;
    std::string content;
    int days;              // days stored (fewer than 2 ends the run); DAYS_BY_READER: count them
    const char *file;      // file name below the temporary directory
    bool path_is_dir;      // pass a directory as the path
    bool may_diverge = false;  // wild prices: training may stop on a NaN loss
};

// For noise: the expected count comes from read_daily_bars on the same file.
constexpr int DAYS_BY_READER = -1;

int days_by_reader(const std::filesystem::path &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    const int n = read_daily_bars(f, path.c_str());
    fclose(f);
    return n;
}

std::vector<BarCase> bar_cases() {
    const std::string H = BAR_HEADER;
    const std::string commas(MANY_COMMAS, ',');
    const std::string two_days = "2024-01-02 09:30,1,2,1,1.5,10\n2024-01-03 09:30,1.5,2.5,1.2,2,20\n";
    return {
        {"random binary bytes", random_bytes(RANDOM_BYTES, 9), 0, "bars.csv", false},
        {"CSV-like noise", csv_noise(RANDOM_BYTES, 12), DAYS_BY_READER, "bars.csv", false, true},
        {"NUL bytes inside lines",
         H + std::string("2024-01-02 09:30,1,2,1,1.5,10\0junk\n", 35) +
             std::string("2024-01-02 09:35,1,2\0,1,1.5,10\n", 31) + "2024-01-03 09:30,1,2,1,1.5,10\n",
         2, "bars.csv", false},
        {"UTF-16LE text", utf16(H + two_days, false), 0, "bars.csv", false},
        {"gzip file", read_file(source_path("tests/hostile/data/bars.csv.gz")), 0, "bars.csv", false},
        {"HTML error page", HTML_PAGE, 0, "bars.csv", false},
        {"JSON objects one per line", JSON_BARS, 0, "bars.csv", false},
        {"a million commas on one line",
         H + commas + "\n" + "2024-01-02 09:30,1,2,1,1.5,10" + commas + "\n" +
             "2024-01-03 09:30,1,2,1,1.5,10\n",
         2, "bars.csv", false},
        // The 50 MB file of one repeated bar is a single day.
        {"50 MB of one repeated row",
         H + repeated("2024-01-02 09:30:00,147.57,147.58,147.08,147.09,61\n", BIG_FILE_BYTES), 0,
         "bars.csv", false},
        // 3.5e38 and 1e308 overflow float and their lines are skipped; 1e-45
        // is the smallest positive float and still a valid low.
        {"numbers at the limits of float",
         H + "2024-01-02 09:30,3.4e38,3.4e38,1e-45,3.4e38,0\n" +
             "2024-01-03 09:30,1e-38,3.4e38,1e-38,1e-38,3.4e38\n" + "2024-01-04 09:30,3.5e38,1,1,1,1\n" +
             "2024-01-04 09:35,1e308,1,1,1,1\n",
         2, "bars.csv", false},
        {"negative prices drop their day",
         H + "2024-01-02 09:30,1,2,1,1.5,10\n2024-01-03 09:30,1,2,-1,1.5,10\n"
             "2024-01-04 09:30,-1,-1,-2,-1.5,10\n2024-01-05 09:30,1,2,1,1.5,10\n",
         2, "bars.csv", false},
        {"path with spaces and non-ASCII", H + two_days, 2,
         "dossier avec espaces/prix \xC3\xA9t\xC3\xA9 \xE6\xA0\xAA\xE4\xBE\xA1.csv", false},
        {"empty file", "", 0, "bars.csv", false},
        {"a directory as the path", "", 0, "a directory", true},
        // The fuzz target's regression inputs: a day whose summed volume
        // overflows float to infinity, and a high - low column whose range
        // overflows float.
        {"summed volume overflows float",
         read_file(source_path("tests/fuzz/closecast/regressions/volume_sum_overflow.csv")), 2, "bars.csv",
         false},
        {"high - low range overflows float",
         read_file(source_path("tests/fuzz/closecast/regressions/range_column_overflow.csv")), 2, "bars.csv",
         false},
    };
}

TEST(HostileFiles, Closecast) {
    for (const BarCase &c : bar_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path path = dir.path() / c.file;
        std::filesystem::create_directories(path.parent_path());
        if (c.path_is_dir) {
            std::filesystem::create_directory(path);
        } else {
            write_file(path, c.content);
        }
        const int days = c.days == DAYS_BY_READER ? days_by_reader(path) : c.days;
        const RunResult r = run_program(CLOSECAST_PATH, {path.string()}, dir.path());
        expect_clean_exit(r);
        if (c.path_is_dir) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Could not open file: " + path.string() +
                                 "\nNo valid daily bars found in CSV.\n");
        } else if (days < 2) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "No valid daily bars found in CSV.\n");
        } else {
            const std::string start = "Final daily bars used: " + std::to_string(days) + "\n";
            EXPECT_EQ(r.out.substr(0, start.size()), start);
            // A NaN loss ends training with its message, the report is still
            // printed, and closecast then reports failure with status 1.
            const bool diverged = c.may_diverge && r.err.rfind("Encountered NaN at epoch ", 0) == 0;
            if (diverged) {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(std::regex_match(r.err, std::regex("Encountered NaN at epoch [0-9]+, aborting\\.\n")))
                    << r.err;
                EXPECT_NE(r.out.find("\nValidation (last 30 days):\n"), std::string::npos);
                continue;
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        }
    }
}

// --- The 50 MB file of one repeated row for the dense programs: both
// readers stop at MAX_SAMPLES with their limit message.

std::string big_dense_file() {
    return DENSE_HEADER + repeated("2024-09-30,TOVR,148.83,149.16,147.15,147.45,4235606\n", BIG_FILE_BYTES);
}

TEST(HostileBigFile, DenseReadersStopAtTheLimit) {
    TempDir dir;
    const std::string path = (dir / DENSE_FILE).string();
    write_file(path, big_dense_file());
    struct {
        void (*reader)(const char *);
        const char *message;
    } readers[] = {
        {load_csv_data, "Reached MAX_SAMPLES limit.\n"},
        {load_price_matrix, "Reached MAX_SAMPLES limit (100000), some data not read.\n"},
    };
    for (const auto &rd : readers) {
        NUM_SAMPLES = 0;
        testsupport::CapturedOutput stdout_text(1), stderr_text(2);
        rd.reader(path.c_str());
        const std::string out = stdout_text.text();
        const std::string err = stderr_text.text();
        EXPECT_EQ(NUM_SAMPLES, MAX_SAMPLES);
        EXPECT_EQ(out, "Loaded 100000 samples from CSV.\n");
        EXPECT_EQ(err, rd.message);
    }
    EXPECT_EQ(X_raw[(MAX_SAMPLES - 1) * 4 + 3], 4235606.0);
    EXPECT_EQ(closeArr[MAX_SAMPLES - 1], 147.45);
}

// Whole runs train 1000 epochs over 100000 rows: about a minute each in the
// release build, far longer under the sanitizers, so only the release build
// runs them.
TEST(HostileBigFile, DenseProgramsStopAtTheLimit) {
#ifdef HOSTILE_SANITIZED
    GTEST_SKIP() << "whole 100000-row runs are checked in the release build";
#else
    TempDir dir;
    write_file(dir / DENSE_FILE, big_dense_file());
    struct {
        const char *path;
        const char *message;
    } programs[] = {
        {DENSEBASE_PATH, "Reached MAX_SAMPLES limit (100000), some data not read.\n"},
#ifdef DENSETECH_PATH
        {DENSETECH_PATH, "Reached MAX_SAMPLES limit.\n"},
#endif
    };
    for (const auto &p : programs) {
        SCOPED_TRACE(p.path);
        const RunResult r = run_program(p.path, {}, dir.path());
        expect_clean_exit(r);
        EXPECT_EQ(r.status, 0);
        const std::string start =
            "Loaded 100000 samples from CSV.\nStarting training on 100000 samples...\n";
        EXPECT_EQ(r.out.substr(0, start.size()), start);
        EXPECT_EQ(r.err, p.message);
    }
#endif
}

}  // namespace
