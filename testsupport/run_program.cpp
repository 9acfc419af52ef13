#include "run_program.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace testsupport {

namespace {

// libfaketime, preloaded directly: the faketime wrapper keeps a semaphore
// named after its process id, and one left behind by a killed run makes a
// later run with the same id fail. The path comes from
// testsupport/faketime_library.sh, which the scripts use too; under an
// emulator it is the library built for the programs' processor
// (PRICENETS_TARGET_MULTIARCH, e.g. aarch64-linux-gnu). Empty when the
// library is not installed.
const std::string &faketime_library() {
    static const std::string path = [] {
        std::string cmd = std::string("'") + PRICENETS_SOURCE_DIR + "/testsupport/faketime_library.sh'";
#ifdef PRICENETS_TARGET_MULTIARCH
        if (!emulator().empty()) cmd += " '" PRICENETS_TARGET_MULTIARCH "'";
#endif
        cmd += " 2>/dev/null";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
            pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }();
    return path;
}

}  // namespace

const std::vector<std::string> &emulator() {
    static const std::vector<std::string> cmd = {
#ifdef PRICENETS_EMULATOR
        PRICENETS_EMULATOR
#endif
    };
    return cmd;
}

StartedProgram start_program(const std::string &exe, const std::vector<std::string> &args,
                             const std::filesystem::path &cwd, const RunOptions &opt) {
    StartedProgram started;
    started.capture = std::make_unique<TempDir>();
    started.timeout_seconds = opt.timeout_seconds;
    const std::string out_path = *started.capture / "stdout";
    const std::string err_path = *started.capture / "stderr";

    std::vector<std::string> argv_s = emulator();
    const bool emulated = !argv_s.empty();
    const std::string preload = opt.frozen ? faketime_library() : "";
    if (opt.frozen && preload.empty()) {
        if (emulated) {
            // The host's faketime would freeze the emulator's clock, not the
            // program's: without the target's library there is no frozen run.
            started.failure = "libfaketime for the programs' processor is not installed\n";
            return started;
        }
        argv_s = {"faketime", "-f", FROZEN_TIME};
    }
    if (emulated && !preload.empty()) {
        // Into the emulated program only (qemu-user's option -E, ahead of
        // the emulator's other arguments, sets a variable in the guest's
        // environment): the emulator itself runs on the host's libraries
        // and clock.
        argv_s.insert(argv_s.begin() + 1,
                      {"-E", "LD_PRELOAD=" + preload, "-E", std::string("FAKETIME=") + FROZEN_TIME});
    }
    argv_s.push_back(exe);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (opt.out == StdoutTo::Closed && opt.frozen) std::abort();
    fflush(stdout);
    fflush(stderr);
    started.start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(err, 2);
        int out = -1;
        int pipe_ends[2];
        switch (opt.out) {
            case StdoutTo::Capture: out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
            case StdoutTo::DevFull: out = open("/dev/full", O_WRONLY); break;
            case StdoutTo::Closed: break;
            case StdoutTo::Stderr: out = 2; break;
            case StdoutTo::Descriptor: out = opt.out_fd; break;
            case StdoutTo::BrokenPipe:
            case StdoutTo::BrokenPipeDefaultSignal:
                if (pipe(pipe_ends) != 0) _exit(127);
                close(pipe_ends[0]);
                out = pipe_ends[1];
                // An ignored signal stays ignored across exec.
                signal(SIGPIPE, opt.out == StdoutTo::BrokenPipe ? SIG_IGN : SIG_DFL);
                break;
        }
        if (opt.out == StdoutTo::Closed) {
            close(1);
        } else {
            if (out < 0) _exit(127);
            dup2(out, 1);
            if (out > 2) close(out);
        }
        close(in);
        close(err);
        if (opt.address_space != 0) {
            const struct rlimit lim = {opt.address_space, opt.address_space};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
        }
        setenv("TZ", "UTC", 1);
        if (!preload.empty() && !emulated) {
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("FAKETIME", FROZEN_TIME, 1);
        }
        // In the sanitizer build libfaketime is preloaded before the ASan
        // runtime (which ASan must be told is intended), and ASan's
        // allocator must not read the clock while libfaketime is still
        // resolving its own symbols, or the two deadlock.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        asan += ":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    started.pid = pid;
    return started;
}

bool has_exited(const StartedProgram &started) {
    siginfo_t info = {};
    // WNOWAIT leaves the child to be waited for by finish_program.
    if (waitid(P_PID, (id_t)started.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == started.pid;
}

RunResult finish_program(StartedProgram started) {
    RunResult r;
    r.err = started.failure;
    const pid_t pid = started.pid;
    if (pid < 0) return r;
    int wstatus = 0;
    struct rusage usage = {};
    for (;;) {
        const pid_t got = wait4(pid, &wstatus, started.timeout_seconds > 0 ? WNOHANG : 0, &usage);
        if (got == pid) break;
        if (got < 0) return r;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started.start;
        if (elapsed.count() > started.timeout_seconds) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            if (wait4(pid, &wstatus, 0, &usage) != pid) return r;
            break;
        }
        usleep(2000);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started.start;
    r.seconds = elapsed.count();
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
    r.out = read_file(*started.capture / "stdout");
    r.err = read_file(*started.capture / "stderr");
    return r;
}

RunResult run_program(const std::string &exe, const std::vector<std::string> &args,
                      const std::filesystem::path &cwd, const RunOptions &opt) {
    return finish_program(start_program(exe, args, cwd, opt));
}

RunResult run_program(const std::string &exe, const std::vector<std::string> &args,
                      const std::filesystem::path &cwd, bool frozen) {
    RunOptions opt;
    opt.frozen = frozen;
    return run_program(exe, args, cwd, opt);
}

std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::filesystem::path source_path(const std::string &rel) {
    return std::filesystem::path(PRICENETS_SOURCE_DIR) / rel;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pricenets-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
