// Test helpers: run one of the programs as a child process under a frozen
// clock and capture everything it says.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The clock every end-to-end run sees; srand(time(nullptr)) then always
// receives the same seed (1704164645 in UTC).
inline constexpr const char *FROZEN_TIME = "2024-01-02 03:04:05";

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline void write_file(const std::filesystem::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh, empty directory under the system's temporary directory; removed
// when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pricenets-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// libfaketime, preloaded directly: the faketime wrapper keeps a semaphore
// named after its process id, and one left behind by a killed run makes a
// later run with the same id fail. The path comes from
// testsupport/faketime_library.sh, which the scripts use too; empty when the
// library is not installed.
inline std::string faketime_library() {
    static const std::string path = [] {
        const std::string cmd =
            std::string("'") + PRICENETS_SOURCE_DIR + "/testsupport/faketime_library.sh' 2>/dev/null";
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

// Runs `exe args...` in directory `cwd`, with the clock frozen at
// FROZEN_TIME (as `faketime -f FROZEN_TIME` does) unless `frozen` is false,
// and standard input from /dev/null.
inline RunResult run_program(const std::string &exe, const std::vector<std::string> &args,
                             const std::filesystem::path &cwd, bool frozen = true) {
    TempDir capture;
    const std::string out_path = (capture / "stdout").string();
    const std::string err_path = (capture / "stderr").string();

    std::vector<std::string> argv_s;
    const std::string preload = frozen ? faketime_library() : "";
    if (frozen && preload.empty()) argv_s = {"faketime", "-f", FROZEN_TIME};
    argv_s.push_back(exe);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("TZ", "UTC", 1);
        if (!preload.empty()) {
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
    RunResult r;
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// Path of a file under the source tree, e.g. source_path("data/x.csv").
inline std::filesystem::path source_path(const std::string &rel) {
    return std::filesystem::path(PRICENETS_SOURCE_DIR) / rel;
}

}  // namespace testsupport
