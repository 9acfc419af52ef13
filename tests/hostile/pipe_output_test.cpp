// Each program's standard output reaches a pipe a line at a time, as it is
// complete, not in one block at exit: a reader on `| cat` or `| tee` sees the
// first epoch line while the program still trains, and lines on standard
// output and messages on standard error sent to one place come in the order
// the program wrote them. Every program is run as a child process under the
// frozen clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "price_texts.h"
#include "run_program.h"

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::source_path;
using testsupport::StartedProgram;
using testsupport::StdoutTo;
using testsupport::TempDir;

namespace {

// How long a run may take to put its first epoch line in the pipe before the
// test gives up on it: far longer than any of these runs takes, even under
// the sanitizers or an emulator. It only turns a program that holds its
// lines back (and so blocks for ever on the full pipe) into a failure
// instead of a hung test.
constexpr double FIRST_LINE_SECONDS = 300;

// A program run: its path, its arguments, and the directory it runs in.
struct Invocation {
    const char *name;
    std::string exe;
    std::vector<std::string> args;
    std::filesystem::path cwd;
};

// The four programs on the bundled samples, each in a directory of its own
// under `tmp`.
std::vector<Invocation> sample_runs(const TempDir &tmp) {
    std::vector<Invocation> runs;
    const auto dense = [&](const char *name, const std::string &exe) {
        const std::filesystem::path dir = tmp / name;
        std::filesystem::create_directory(dir);
        std::filesystem::copy_file(source_path("data/3_month_testing_data.csv"), dir / DENSE_FILE);
        runs.push_back({name, exe, {}, dir});
    };
    dense("densebase", DENSEBASE_PATH);
#ifdef DENSETECH_PATH
    dense("densetech", DENSETECH_PATH);
#endif
    runs.push_back({"closecast", CLOSECAST_PATH, {source_path("data/5min_sample.csv").string()}, tmp.path()});
#ifdef SYNTHCELL_PATH
    runs.push_back({"synthcell", SYNTHCELL_PATH, {}, tmp.path()});
#endif
    return runs;
}

// Everything that `out` holds up to and including its first line that
// starts with "Epoch"; empty when there is none.
std::string through_first_epoch_line(const std::string &out) {
    const size_t at = out.rfind("Epoch", 0) == 0 ? 0 : out.find("\nEpoch");
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at + 1);
    return end == std::string::npos ? "" : out.substr(0, end + 1);
}

// Bytes waiting in a pipe.
int bytes_in(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The pipe is made one page small and filled by the test beforehand, so
// that exactly the program's lines up to its first epoch line fit in it.
// A program that writes each line as it is complete fills the pipe with
// them and then blocks writing its next line, alive, until the test reads:
// the test sees the pipe full and the child not ended, whatever the speed
// of either. A program that keeps its lines until exit never fills the pipe
// (its one block does not fit in what is left, and a pipe takes a write of
// up to PIPE_BUF bytes whole or not at all), and the test gives up on it after
// FIRST_LINE_SECONDS. Then the test reads the pipe to its end: the program
// wrote the very bytes, standard error and status that it gives with its
// output in a file.
TEST(PipeOutput, TheFirstEpochLineArrivesWhileTheProgramRuns) {
    TempDir tmp;
    for (const Invocation &inv : sample_runs(tmp)) {
        SCOPED_TRACE(inv.name);
        const RunResult base = testsupport::run_program(inv.exe, inv.args, inv.cwd);
        const std::string first = through_first_epoch_line(base.out);
        ASSERT_FALSE(first.empty()) << base.out;
        ASSERT_LT(first.size(), base.out.size()) << "nothing follows the first epoch line";

        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const long page = sysconf(_SC_PAGESIZE);
        ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, (int)page), page);
        ASSERT_LT(first.size(), (size_t)page);
        const std::string filler(page - first.size(), '.');
        ASSERT_EQ(write(ends[1], filler.data(), filler.size()), (ssize_t)filler.size());

        RunOptions opt;
        opt.out = StdoutTo::Descriptor;
        opt.out_fd = ends[1];
        opt.timeout_seconds = FIRST_LINE_SECONDS + 60;
        StartedProgram child = testsupport::start_program(inv.exe, inv.args, inv.cwd, opt);
        close(ends[1]);
        ASSERT_GT(child.pid, 0) << child.failure;

        const auto start = std::chrono::steady_clock::now();
        bool full = false;
        bool ended = false;
        while (!full && !ended) {
            full = bytes_in(ends[0]) == page;
            ended = !full && testsupport::has_exited(child);
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            if (!full && !ended && waited.count() > FIRST_LINE_SECONDS) break;
            usleep(1000);
        }
        EXPECT_TRUE(full) << "the lines up to the first epoch line did not reach the pipe by themselves";
        // The pipe is full and the program has more to write: it cannot have ended.
        if (full) {
            EXPECT_FALSE(testsupport::has_exited(child));
        } else if (!ended) {
            kill(child.pid, SIGKILL);
        }

        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(ends[0], buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            else if (n == 0 || errno != EINTR) break;
        }
        close(ends[0]);
        const RunResult r = testsupport::finish_program(std::move(child));
        if (!full) continue;
        EXPECT_EQ(got, filler + base.out);
        EXPECT_EQ(r.err, base.err);
        EXPECT_EQ(r.status, base.status);
    }
}

// Standard output and standard error into one file, as `2>&1 | cat` puts
// them into one pipe: each message on standard error comes right after the
// line that the program wrote before it, not ahead of the whole output.
struct OrderCase {
    const char *name;
    std::string exe;
    std::string input;          // the dense file, or closecast's argument
    int status;
    std::string out_before;     // the output that comes before the message
    std::string message;        // standard error
};

TEST(PipeOutput, MessagesComeAfterTheLinesWrittenBeforeThem) {
    const std::string one_row = std::string(DENSE_HEADER) + "d,s,1,2,3,4,5\n";
    std::vector<OrderCase> cases = {
        {"densebase, one row", DENSEBASE_PATH, one_row, 1, "Loaded 1 samples from CSV.\n",
         "Not enough samples to train.\n"},
#ifdef DENSETECH_PATH
        {"densetech, one row", DENSETECH_PATH, one_row, 1, "Loaded 1 samples from CSV.\n", "Not enough data.\n"},
#endif
        // 600 days: training diverges at epoch 50 whatever the seed, and the
        // report follows the message.
        {"closecast, diverged", CLOSECAST_PATH, std::string(BAR_HEADER) + bar_days(600), 1, "",
         "Encountered NaN at epoch 50, aborting.\n"},
    };
    TempDir tmp;
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = tmp / c.name;
        std::filesystem::create_directory(dir);
        const bool dense = c.exe != CLOSECAST_PATH;
        const std::filesystem::path input = dir / (dense ? DENSE_FILE : "days.csv");
        testsupport::write_file(input, c.input);
        const std::vector<std::string> args = dense ? std::vector<std::string>{} : std::vector{input.string()};
        const RunResult apart = testsupport::run_program(c.exe, args, dir);
        ASSERT_EQ(apart.err, c.message);
        ASSERT_EQ(apart.status, c.status);
        // closecast's message follows the epoch line that shows the loss
        // gone bad, the last line of its training.
        std::string before = c.out_before;
        if (before.empty()) {
            const size_t at = apart.out.find("Epoch  50, TrainLoss=");
            ASSERT_NE(at, std::string::npos) << apart.out;
            before = apart.out.substr(0, apart.out.find('\n', at) + 1);
        }
        ASSERT_EQ(apart.out.substr(0, before.size()), before);

        RunOptions opt;
        opt.out = StdoutTo::Stderr;
        const RunResult together = testsupport::run_program(c.exe, args, dir, opt);
        EXPECT_EQ(together.status, c.status);
        EXPECT_EQ(together.out, "");
        EXPECT_EQ(together.err, before + c.message + apart.out.substr(before.size()));
    }
}

}  // namespace
