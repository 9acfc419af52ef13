// Runs that would lose the user's report or rows must not end with status 0:
// standard output that cannot be written, lines that cannot be read, and
// inputs that never end. Every program is run as a child process under the
// frozen clock, one table of cases per program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_reader.h"
#include "price_texts.h"
#include "run_program.h"
#include "under_asan.h"

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::run_program;
using testsupport::source_path;
using testsupport::StdoutTo;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A program run: its path, its arguments, and the directory it runs in.
struct Invocation {
    std::string exe;
    std::vector<std::string> args;
    std::filesystem::path cwd;
};

RunResult run(const Invocation &inv, const RunOptions &opt = {}) {
    return run_program(inv.exe, inv.args, inv.cwd, opt);
}

// --- Standard output that cannot be written -----------------------------

struct OutputCase {
    StdoutTo to;
    const char *reason;  // strerror of the failing write; nullptr: killed by SIGPIPE
};

const OutputCase OUTPUT_CASES[] = {
    {StdoutTo::DevFull, "No space left on device"},
    {StdoutTo::Closed, "Bad file descriptor"},
    {StdoutTo::BrokenPipe, "Broken pipe"},
    {StdoutTo::BrokenPipeDefaultSignal, nullptr},
};

// Runs `inv` once with standard output captured and once per OUTPUT_CASES.
// A run that wrote something to standard output must add the one line
// "Error writing output: <reason>" to its own standard error and end with
// status 1 (or die of SIGPIPE when that is left at its default); a run that
// wrote nothing there ends exactly as it does with standard output captured.
// The run with standard output closed cannot have the frozen clock; the
// inputs are chosen so that no seed changes what these runs write on
// standard error.
void expect_lost_output_reported(const char *name, const Invocation &inv, int status) {
    SCOPED_TRACE(name);
    const RunResult base = run(inv);
    ASSERT_EQ(base.status, status) << base.err;
    for (const OutputCase &c : OUTPUT_CASES) {
        SCOPED_TRACE(c.reason ? c.reason : "default SIGPIPE");
        RunOptions opt;
        opt.out = c.to;
        opt.frozen = c.to != StdoutTo::Closed;
        const RunResult r = run(inv, opt);
        if (base.out.empty()) {
            EXPECT_EQ(r.status, base.status);
            EXPECT_EQ(r.err, base.err);
        } else if (c.reason == nullptr) {
            EXPECT_EQ(r.status, 128 + SIGPIPE);
            EXPECT_EQ(r.err, base.err);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, base.err + "Error writing output: " + c.reason + "\n");
        }
    }
}

// A working directory holding the dense price file with `content`.
std::filesystem::path dense_dir(const TempDir &tmp, const std::string &name, const std::string &content) {
    const std::filesystem::path dir = tmp / name;
    std::filesystem::create_directory(dir);
    write_file(dir / DENSE_FILE, content);
    return dir;
}

void dense_output_table(const std::string &exe) {
    TempDir tmp;
    const std::string sample = testsupport::read_file(source_path("data/3_month_testing_data.csv"));
    const std::filesystem::path full = dense_dir(tmp, "full", sample);
    const std::filesystem::path one_row = dense_dir(tmp, "one", std::string(DENSE_HEADER) + "d,s,1,2,3,4,5\n");
    const std::filesystem::path missing = tmp / "missing";
    std::filesystem::create_directory(missing);
    expect_lost_output_reported("completed run", {exe, {}, full}, 0);
    expect_lost_output_reported("too few rows after the Loaded line", {exe, {}, one_row}, 1);
    expect_lost_output_reported("no file, nothing written", {exe, {}, missing}, 1);
}

TEST(LostOutput, Densebase) { dense_output_table(DENSEBASE_PATH); }

#ifdef DENSETECH_PATH
TEST(LostOutput, Densetech) { dense_output_table(DENSETECH_PATH); }
#endif

TEST(LostOutput, Closecast) {
    TempDir tmp;
    // 40 days: 9 training pairs, too few to diverge, and 30 report lines.
    // 600 days: training diverges at epoch 50 whatever the seed (the error
    // sum over 569 pairs makes every step overshoot), the report is still
    // printed.
    write_file(tmp / "days40.csv", std::string(BAR_HEADER) + bar_days(40));
    write_file(tmp / "days600.csv", std::string(BAR_HEADER) + bar_days(600));
    write_file(tmp / "one_day.csv", std::string(BAR_HEADER) + "2024-01-02 09:30,1,2,1,1.5,10\n");
    expect_lost_output_reported("completed run", {CLOSECAST_PATH, {(tmp / "days40.csv").string()}, tmp.path()}, 0);
    expect_lost_output_reported("diverged run", {CLOSECAST_PATH, {(tmp / "days600.csv").string()}, tmp.path()}, 1);
    expect_lost_output_reported("one day, nothing written",
                                {CLOSECAST_PATH, {(tmp / "one_day.csv").string()}, tmp.path()}, 1);
    expect_lost_output_reported("no file, nothing written",
                                {CLOSECAST_PATH, {(tmp / "missing.csv").string()}, tmp.path()}, 1);
}

#ifdef SYNTHCELL_PATH
TEST(LostOutput, Synthcell) {
    TempDir tmp;
    expect_lost_output_reported("completed run", {SYNTHCELL_PATH, {}, tmp.path()}, 0);
}
#endif

// --- Lines that cannot be read, and input that never ends ---------------

// Bound on the peak resident memory of a run on endless input: a reader
// holds a line of 64 MiB at most and then ends the run, so the bound is
// passed only by a reader that keeps going. ASan's allocator copies on
// realloc and keeps freed blocks in quarantine, hence its higher bound. A
// run that never ends is killed after ENDLESS_KILL_SECONDS, far longer
// than any bounded run takes, so that it fails instead of hanging.
#ifdef UNDER_ASAN
constexpr long ENDLESS_RSS_KB = 400 * 1024;
constexpr double ENDLESS_KILL_SECONDS = 240;
#else
constexpr long ENDLESS_RSS_KB = 100 * 1024;
constexpr double ENDLESS_KILL_SECONDS = 80;
#endif
// A started program takes about 25 MB of address space before it reads
// (densetech, with the largest static tables, libfaketime preloaded).
// Under 48 MiB a line can grow to 16 MiB, maybe 32 MiB, but never to the
// 64 MiB buffer that a line of 40 MB needs.
constexpr rlim_t SMALL_ADDRESS_SPACE = (rlim_t)48 << 20;
constexpr size_t LONG_LINE_BYTES = 40u << 20;

// Checks a run on endless input against the memory bound, and shows what
// it took.
void expect_bounded(const RunResult &r) {
    EXPECT_LT(r.max_rss_kb, ENDLESS_RSS_KB);
    printf("    endless input: %.2f s, peak resident memory %ld KB\n", r.seconds, r.max_rss_kb);
}

// How the input file of a case is made.
enum class Input {
    Text,         // a regular file: `before`, a line of `long_bytes` 'x', then `after`
    DevZero,      // a link to /dev/zero: one line that never ends
    ProcSelfMem,  // a link to /proc/self/mem: its first read fails with EIO
};

struct ReadCase {
    const char *name;
    Input input = Input::Text;
    std::string before{};
    size_t long_bytes = 0;             // 0: no long line
    const char *long_end = "\n";       // what ends the long line: "\n", or "" at the end of the file
    std::string after{};
    bool small_address_space = false;  // run under SMALL_ADDRESS_SPACE
    int status = 0;
    std::string err{};                 // standard error; "@" stands for the input's path
    std::string out_start{};           // standard output starts with this ("": is empty)
    bool bounded = false;              // check ENDLESS_RSS_KB
};

// Writes the file of a Text case piece by piece: the test process stays
// small, and so does each child forked from it (a child's peak memory counts
// what it shared with the test process before exec).
void write_case_file(const std::filesystem::path &p, const ReadCase &c) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << c.before;
    const std::string chunk(1 << 20, 'x');
    for (size_t left = c.long_bytes; left > 0;) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        out.write(chunk.data(), (std::streamsize)n);
        left -= n;
    }
    out << c.long_end << c.after;
}

std::string with_path(const std::string &err, const std::string &path) {
    std::string s = err;
    const size_t at = s.find('@');
    if (at != std::string::npos) s.replace(at, 1, path);
    return s;
}

// Runs each case with the input placed at `input_path` (the dense file in
// `inv.cwd`, or closecast's argument).
void run_read_table(const Invocation &inv, const std::filesystem::path &input_path,
                    const std::vector<ReadCase> &cases) {
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef UNDER_ASAN
        // ASan reserves terabytes of address space for its shadow memory.
        if (c.small_address_space) continue;
#endif
        // qemu-user does not apply an emulated process's RLIMIT_AS, and the
        // emulator itself cannot start under one so small.
        if (c.small_address_space && !testsupport::emulator().empty()) continue;
        std::filesystem::remove(input_path);
        if (c.input == Input::Text) {
            write_case_file(input_path, c);
        } else {
            std::filesystem::create_symlink(c.input == Input::DevZero ? "/dev/zero" : "/proc/self/mem",
                                            input_path);
        }
        RunOptions opt;
        opt.timeout_seconds = ENDLESS_KILL_SECONDS;
        if (c.small_address_space) opt.address_space = SMALL_ADDRESS_SPACE;
        const RunResult r = run(inv, opt);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, with_path(c.err, input_path.string()));
        EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
        if (c.out_start.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.bounded) expect_bounded(r);
    }
}

// `lines` dense rows.
std::string dense_rows(int lines) {
    std::string s;
    for (int i = 0; i < lines; i++) s += "d,s," + std::to_string(100 + i) + ",101,99,100,5000\n";
    return s;
}

void dense_read_table(const std::string &exe) {
    const std::string H = DENSE_HEADER;
    const std::string rows2 = H + dense_rows(2);
    const std::string started = "Loaded 5 samples from CSV.\nStarting training on 5 samples...\n";
    const std::vector<ReadCase> cases = {
        {.name = "/dev/zero as the file", .input = Input::DevZero, .status = 1,
         .err = "Line 1 is longer than 64 MiB\n", .bounded = true},
        {.name = "a line of 64 MiB is read whole", .before = rows2, .long_bytes = MAX_LINE_BYTES,
         .after = dense_rows(3), .out_start = started},
        {.name = "a last line of 64 MiB without line end", .before = H + dense_rows(5),
         .long_bytes = MAX_LINE_BYTES, .long_end = "", .out_start = started},
        {.name = "one character more", .before = rows2, .long_bytes = MAX_LINE_BYTES + 1, .after = dense_rows(3),
         .status = 1, .err = "Line 4 is longer than 64 MiB\n"},
        {.name = "a header over 64 MiB", .long_bytes = MAX_LINE_BYTES + 1, .after = dense_rows(5), .status = 1,
         .err = "Line 1 is longer than 64 MiB\n"},
        {.name = "the first read fails", .input = Input::ProcSelfMem, .status = 1,
         .err = "Error reading CSV file: Input/output error\n"},
        // A line that cannot be held ends the run with status 1: the rows
        // read before it are not trained on.
        {.name = "no memory for a long line amid the rows", .before = H + dense_rows(30),
         .long_bytes = LONG_LINE_BYTES, .after = dense_rows(33), .small_address_space = true, .status = 1,
         .err = "Memory alloc error\n"},
        // A header that cannot be held is a failed allocation, not an empty file.
        {.name = "no memory for the header", .long_bytes = LONG_LINE_BYTES, .after = dense_rows(5),
         .small_address_space = true, .status = 1, .err = "Memory alloc error\n"},
    };
    TempDir tmp;
    run_read_table({exe, {}, tmp.path()}, tmp / DENSE_FILE, cases);
}

TEST(UnreadableLines, Densebase) { dense_read_table(DENSEBASE_PATH); }

#ifdef DENSETECH_PATH
TEST(UnreadableLines, Densetech) { dense_read_table(DENSETECH_PATH); }
#endif

TEST(UnreadableLines, Closecast) {
    const std::string days2 = std::string(BAR_HEADER) + bar_days(2);
    const std::vector<ReadCase> cases = {
        {.name = "/dev/zero as the file", .input = Input::DevZero, .status = 1,
         .err = "Line 1 is longer than 64 MiB\n", .bounded = true},
        {.name = "a line of 64 MiB is read whole", .before = days2, .long_bytes = MAX_LINE_BYTES,
         .after = bar_days(3, 2), .out_start = "Final daily bars used: 5\n"},
        {.name = "one character more", .before = days2, .long_bytes = MAX_LINE_BYTES + 1, .after = bar_days(3, 2),
         .status = 1, .err = "Line 4 is longer than 64 MiB\n"},
        {.name = "the first read fails", .input = Input::ProcSelfMem, .status = 1,
         .err = "Could not read file: @: Input/output error\n"},
        // As in the dense programs, a line that cannot be held ends the run
        // with status 1: the days read before it are not trained on.
        {.name = "no memory for a long line amid the bars", .before = std::string(BAR_HEADER) + bar_days(60),
         .long_bytes = LONG_LINE_BYTES, .after = bar_days(60, 60), .small_address_space = true, .status = 1,
         .err = "Memory alloc error\n"},
    };
    TempDir tmp;
    run_read_table({CLOSECAST_PATH, {(tmp / "bars.csv").string()}, tmp.path()}, tmp / "bars.csv", cases);
}

// Two bars of different dates, repeated: every line is a day of its own.
const std::string TWO_DAYS = "2024-01-02 09:30,1,2,1,1.5,10\n2024-01-03 09:30,1.5,2.5,1.2,2,20\n";

// closecast on a FIFO fed those two lines for ever (the writer never closes
// it): the run ends, as on a file of the first 1000 lines of the stream, and
// within the memory bound.
TEST(EndlessInput, CloseCastStopsAfterTheDayBeyondTheTable) {
    TempDir tmp;
    std::string finite;
    for (int i = 0; i < 500; i++) finite += TWO_DAYS;
    write_file(tmp / "finite.csv", finite);
    const RunResult want = run({CLOSECAST_PATH, {(tmp / "finite.csv").string()}, tmp.path()});
    ASSERT_EQ(want.err.substr(0, 51), "Reached MAX_DAYS limit (600), later days not used.\n");

    const std::string fifo = (tmp / "endless.csv").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        const int fd = open(fifo.c_str(), O_WRONLY);
        std::string chunk;
        for (int i = 0; i < 64; i++) chunk += TWO_DAYS;
        while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
        }
        _exit(0);
    }
    RunOptions opt;
    opt.timeout_seconds = ENDLESS_KILL_SECONDS;
    const RunResult r = run({CLOSECAST_PATH, {fifo}, tmp.path()}, opt);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
    expect_bounded(r);
}

}  // namespace
