// Test helpers: run one of the programs as a child process under a frozen
// clock and capture everything it says; files and directories for its runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The clock every end-to-end run sees; srand(time(nullptr)) then always
// receives the same seed (1704164645 in UTC).
inline constexpr const char *FROZEN_TIME = "2024-01-02 03:04:05";

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    double seconds = 0;     // wall-clock time from start to exit
    long max_rss_kb = 0;    // peak resident memory of the child (wait4's ru_maxrss)
    bool timed_out = false;  // killed after RunOptions::timeout_seconds
};

// Where the child's standard output goes.
enum class StdoutTo {
    Capture,     // a file, read back into RunResult::out
    DevFull,     // /dev/full: every write fails with ENOSPC
    Closed,      // no descriptor 1 at all (`prog >&-`); only with `frozen` false, since
                 // libfaketime would open its shared memory as descriptor 1
                 // and the program would write into that
    BrokenPipe,  // a pipe whose reading end is closed, SIGPIPE ignored: EPIPE
    BrokenPipeDefaultSignal,  // the same pipe with SIGPIPE left as it is
    Stderr,      // the file of standard error: both in one, in the order written
    Descriptor,  // the test's own descriptor RunOptions::out_fd (a pipe it reads)
};

struct RunOptions {
    bool frozen = true;                  // clock frozen at FROZEN_TIME
    StdoutTo out = StdoutTo::Capture;
    rlim_t address_space = 0;            // RLIMIT_AS of the child in bytes; 0 leaves it
    double timeout_seconds = 0;          // kill the child (SIGKILL) after this; 0 waits
    int out_fd = -1;                     // standard output with StdoutTo::Descriptor
};

// Runs `exe args...` in directory `cwd`, with the clock frozen at
// FROZEN_TIME (as `faketime -f FROZEN_TIME` does) unless `opt.frozen` is
// false, standard input from /dev/null and standard output as `opt.out` says.
// The child dies with the test process, and after `opt.timeout_seconds` if
// that is set, so that a run that never ends cannot hang the test. In a
// cross build the child is the emulator running `exe` (emulator()).
RunResult run_program(const std::string &exe, const std::vector<std::string> &args,
                      const std::filesystem::path &cwd, const RunOptions &opt);
RunResult run_program(const std::string &exe, const std::vector<std::string> &args,
                      const std::filesystem::path &cwd, bool frozen = true);

// The command line that runs a program built for another processor: the
// cross build's emulator (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user), empty
// when the programs run directly.
const std::vector<std::string> &emulator();

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &text);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// Path of a file under the source tree, e.g. source_path("data/x.csv").
std::filesystem::path source_path(const std::string &rel);

// A fresh, empty directory under the system's temporary directory; removed
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// run_program in two halves, for a test that watches the child while it
// runs: start_program starts it as run_program does, has_exited says whether
// it has ended (without waiting for it), and finish_program waits for it and
// gives what it wrote to the captured files.
struct StartedProgram {
    pid_t pid = -1;                          // -1: not started
    std::string failure;                     // why not, as RunResult::err
    std::unique_ptr<TempDir> capture;        // its standard output and error files
    std::chrono::steady_clock::time_point start;
    double timeout_seconds = 0;
};
StartedProgram start_program(const std::string &exe, const std::vector<std::string> &args,
                             const std::filesystem::path &cwd, const RunOptions &opt);
bool has_exited(const StartedProgram &started);
RunResult finish_program(StartedProgram started);

}  // namespace testsupport
