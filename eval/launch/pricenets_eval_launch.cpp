// pricenets-eval-launch PARENT_PID DIRECTORY +PRELOAD|- PROGRAM ARGS...
//
// How pricenets-eval starts each program so that it ends with the command,
// even with a command killed by SIGKILL: this process asks the kernel to
// kill it when its parent ends, ends at once (status 125) should the parent
// have ended before that (its parent is then another process than
// PARENT_PID), changes into DIRECTORY (the program's own, in the command's
// private directory; "." for the command's), sets LD_PRELOAD to PRELOAD
// only when the argument is
// +PRELOAD (with `-` the environment's own stands), and executes PROGRAM,
// keeping its process id and process group. The command takes LD_PRELOAD out
// of this process's environment and hands it over as +PRELOAD, so that
// libfaketime is loaded into the program alone: loaded here, it would leave
// its files in /dev/shm under this process's id.
// A directory it cannot change into is reported on standard error,
// "pricenets-eval-launch: cannot change into DIRECTORY: REASON", status 125.
//
// When PROGRAM cannot be executed it writes one line on standard error,
// "pricenets-eval-launch: cannot execute PROGRAM: REASON", and exits as a
// shell does: 127 when there is no such file, 126 otherwise.
//
// pricenets-eval-launch --serve PARENT_PID
//
// The same for many programs, started without the command's own time: it
// reads requests on standard input and starts each program as a child of
// its parent, the command (not of its own), so that the command waits for,
// times and ends each as one it started itself, and the program is
// executed at once (one exec, not two). A request is a 4-byte little-endian
// length and that many bytes of NUL-ended fields: DIRECTORY, OUT, ERR,
// PROGRAM (a path), the count of arguments and each (the first the
// program's name), the count of environment entries and each (LD_PRELOAD
// among them given to the program alone, as above). The program runs in a
// session of its own, standard input /dev/null, standard output and error
// the files OUT and ERR, and ends with the command as above; it reports a
// directory or program it cannot use on ERR as above. The answer on
// standard output, 4 bytes little-endian: the program's process id, or
// minus the error number when none could be made. The end of standard
// input ends it.
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kName = "pricenets-eval-launch";

// As a shell's exec: PROGRAM with a slash is executed as it is, one without
// is looked for along PATH (a denied one is reported over one not found).
// The error number of the failure is returned.
int execute(char* program, char** argv) {
    if (std::strchr(program, '/') != nullptr) {
        execv(program, argv);
        return errno;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
    int failure = ENOENT;
    for (const char* folder = path;; ++folder) {
        const char* end = std::strchr(folder, ':');
        int length = static_cast<int>(end != nullptr ? end - folder : std::strlen(folder));
        char candidate[PATH_MAX];
        // An empty entry is the current directory.
        int size = length == 0 ? std::snprintf(candidate, sizeof candidate, "./%s", program)
                               : std::snprintf(candidate, sizeof candidate, "%.*s/%s", length, folder, program);
        if (size < 0 || static_cast<std::size_t>(size) >= sizeof candidate) {
            failure = ENAMETOOLONG;
        } else {
            execv(candidate, argv);
            if (errno != ENOENT && errno != ENOTDIR) failure = errno;
        }
        if (end == nullptr) return failure;
        folder = end;
    }
}

// Reads exactly size bytes; false at the end of the input or on an error.
bool read_all(int fd, char* to, std::size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, to, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const char* from, std::size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, from, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// One request's fields, pointing into its bytes.
struct Request {
    const char* directory;
    const char* out;
    const char* err;
    const char* program;
    std::vector<char*> argv;  // ended by nullptr
    std::vector<char*> envp;  // ended by nullptr
};

// The fields of a request's bytes (which end in NUL), or false when they do
// not make one.
bool parse(std::vector<char>& bytes, Request& request) {
    std::vector<char*> fields;
    for (std::size_t at = 0; at < bytes.size();) {
        fields.push_back(bytes.data() + at);
        at += std::strlen(bytes.data() + at) + 1;
    }
    std::size_t k = 4;
    auto counted = [&](std::vector<char*>& into) {
        if (k >= fields.size()) return false;
        char* end = nullptr;
        unsigned long count = std::strtoul(fields[k++], &end, 10);
        if (*end != '\0' || count > fields.size() - k) return false;
        into.assign(fields.begin() + static_cast<long>(k), fields.begin() + static_cast<long>(k + count));
        into.push_back(nullptr);
        k += count;
        return true;
    };
    if (fields.size() < 4) return false;
    request.directory = fields[0];
    request.out = fields[1];
    request.err = fields[2];
    request.program = fields[3];
    return counted(request.argv) && request.argv.size() > 1 && counted(request.envp) && k == fields.size();
}

void say(const char* what, const char* name, int error) {
    dprintf(2, "%s: %s %s: %s\n", kName, what, name, std::strerror(error));
}

// In the new process: everything a launched program is given, then the
// program itself; an exit status where that fails.
[[noreturn]] void become(const Request& request, pid_t parent) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setsid() < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    int in = open("/dev/null", O_RDONLY);
    int out = open(request.out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(request.err, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // (Each above 2, where this process's own three are.) Each to its
    // place; every other descriptor closed.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (chdir(request.directory) != 0) {
        say("cannot change into", request.directory, errno);
        _exit(125);
    }
    execve(request.program, request.argv.data(), request.envp.data());
    int failure = errno;
    say("cannot execute", request.program, failure);
    _exit(failure == ENOENT ? 127 : 126);
}

int serve(pid_t parent) {
    for (;;) {
        unsigned char head[4];
        if (!read_all(0, reinterpret_cast<char*>(head), sizeof head)) return 0;
        std::uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
        std::vector<char> bytes(size);
        if (!read_all(0, bytes.data(), size)) return 0;
        Request request;
        std::int32_t answer = -EINVAL;
        if (size > 0 && bytes.back() == '\0' && parse(bytes, request)) {
            // A child of the command's, not of this process's.
            long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0L, 0L, 0L, 0L);
            if (pid == 0) become(request, parent);
            answer = pid > 0 ? static_cast<std::int32_t>(pid) : -errno;
        }
        unsigned char reply[4];
        std::uint32_t word = static_cast<std::uint32_t>(answer);
        for (int k = 0; k < 4; ++k) reply[k] = static_cast<unsigned char>(word >> (8 * k));
        if (!write_all(1, reinterpret_cast<char*>(reply), sizeof reply)) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        char* end = nullptr;
        errno = 0;
        long parent = std::strtol(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
            getppid() != static_cast<pid_t>(parent))
            return 125;
        return serve(static_cast<pid_t>(parent));
    }
    if (argc < 5) {
        std::fprintf(stderr, "Usage: %s PARENT_PID DIRECTORY +PRELOAD|- PROGRAM [ARGUMENT...]\n", kName);
        return 2;
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        std::fprintf(stderr, "%s: cannot ask to end with its parent: %s\n", kName, std::strerror(errno));
        return 125;
    }
    char* end = nullptr;
    errno = 0;
    long parent = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || getppid() != static_cast<pid_t>(parent)) return 125;
    if (chdir(argv[2]) != 0) {
        std::fprintf(stderr, "%s: cannot change into %s: %s\n", kName, argv[2], std::strerror(errno));
        return 125;
    }
    if (argv[3][0] == '+' && setenv("LD_PRELOAD", argv[3] + 1, 1) != 0) {
        std::fprintf(stderr, "%s: cannot set LD_PRELOAD: %s\n", kName, std::strerror(errno));
        return 125;
    }
    int failure = execute(argv[4], argv + 4);
    std::fprintf(stderr, "%s: cannot execute %s: %s\n", kName, argv[4], std::strerror(failure));
    return failure == ENOENT ? 127 : 126;
}
