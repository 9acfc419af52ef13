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
// length and that many bytes of NUL-ended fields: TAG (a number the answer
// gives back), LIMIT, DIRECTORY, OUT, ERR, PROGRAM (a path), the count of
// arguments and each (the first the program's name), the count of
// environment entries and each (LD_PRELOAD among them given to the program
// alone, as above). LIMIT 0 starts the program at once; LIMIT N starts it
// once fewer than N of the programs started with a limit are still
// running, in the order asked for, so that the next starts as one ends,
// with nothing of the command's in between. The program runs in a session
// of its own, standard input /dev/null, standard output and error the
// files OUT and ERR, and ends with the command as above; it reports a
// directory or program it cannot use on ERR as above. Each request's
// answer on standard output, 8 bytes little-endian, once it has started:
// its TAG, then the program's process id, or minus the error number when
// none could be made. The end of standard input ends it: those still
// waiting are answered -ECANCELED, not started.
#include <sys/prctl.h>
#include <sys/poll.h>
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
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kName = "pricenets-eval-launch";
// The largest request taken: far beyond any argument list and environment
// the system would execute.
constexpr std::uint32_t kMostRequest = 1U << 26;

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
    std::vector<char> bytes;  // the fields below point into these
    std::uint32_t tag;
    unsigned long limit;
    const char* directory;
    const char* out;
    const char* err;
    const char* program;
    std::vector<char*> argv;  // ended by nullptr
    std::vector<char*> envp;  // ended by nullptr
};

// A number field, whole; false when it is not one.
bool number(const char* field, unsigned long& into) {
    char* end = nullptr;
    errno = 0;
    into = std::strtoul(field, &end, 10);
    return errno == 0 && end != field && *end == '\0' && field[0] != '-';
}

// The fields of request.bytes (which end in NUL), or false when they do not
// make one.
bool parse(Request& request) {
    std::vector<char>& bytes = request.bytes;
    if (bytes.empty() || bytes.back() != '\0') return false;
    std::vector<char*> fields;
    for (std::size_t at = 0; at < bytes.size();) {
        fields.push_back(bytes.data() + at);
        at += std::strlen(bytes.data() + at) + 1;
    }
    std::size_t k = 6;
    auto counted = [&](std::vector<char*>& into) {
        unsigned long count = 0;
        if (k >= fields.size() || !number(fields[k++], count) || count > fields.size() - k) return false;
        into.assign(fields.begin() + static_cast<long>(k), fields.begin() + static_cast<long>(k + count));
        into.push_back(nullptr);
        k += count;
        return true;
    };
    unsigned long tag = 0;
    if (fields.size() < 6 || !number(fields[0], tag) || tag > UINT32_MAX || !number(fields[1], request.limit))
        return false;
    request.tag = static_cast<std::uint32_t>(tag);
    request.directory = fields[2];
    request.out = fields[3];
    request.err = fields[4];
    request.program = fields[5];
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

// The leading tag of a request that does not parse: the first field when it
// is a number, else 0.
std::uint32_t tag_of(const std::vector<char>& bytes) {
    unsigned long tag = 0;
    if (!bytes.empty() && bytes.back() == '\0' && number(bytes.data(), tag) && tag <= UINT32_MAX)
        return static_cast<std::uint32_t>(tag);
    return 0;
}

bool answer(std::uint32_t tag, std::int32_t pid) {
    unsigned char reply[8];
    std::uint32_t word = static_cast<std::uint32_t>(pid);
    for (int k = 0; k < 4; ++k) {
        reply[k] = static_cast<unsigned char>(tag >> (8 * k));
        reply[4 + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    return write_all(1, reinterpret_cast<char*>(reply), sizeof reply);
}

// The new process's first steps, on a stack of its own.
struct Launch {
    const Request* request;
    pid_t parent;
};

int launched(void* arg) {
    const Launch* launch = static_cast<const Launch*>(arg);
    become(*launch->request, launch->parent);
}

// The request's program started as a child of the command's, not of this
// process's: the process id, or -1 with errno. As posix_spawn does, the
// child shares this process's memory until it executes the program (this
// process waits meanwhile), so none of this process's pages are copied for
// it, nor released again as it executes.
long launch(const Request& request, pid_t parent) {
    alignas(16) static char stack[1 << 18];
    Launch arguments{&request, parent};
    return clone(launched, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, &arguments);
}

class Server {
public:
    explicit Server(pid_t parent) : parent_(parent) {
        // A process's descriptor tells when it ends; without one no limit
        // can be kept, and a request with a limit is refused.
        int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        can_limit_ = self >= 0;
        if (self >= 0) close(self);
    }

    int run() {
        for (;;) {
            std::vector<pollfd> watched{{0, POLLIN, 0}};
            for (int fd : running_) watched.push_back({fd, POLLIN, 0});
            if (poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            std::vector<int> still;
            for (std::size_t k = 1; k < watched.size(); ++k) {
                if (watched[k].revents != 0) {
                    close(watched[k].fd);
                } else {
                    still.push_back(watched[k].fd);
                }
            }
            running_.swap(still);
            if (!start_waiting()) return 0;
            if (watched[0].revents != 0 && !take_request()) {
                for (const Request& request : waiting_) answer(request.tag, -ECANCELED);
                return 0;
            }
        }
    }

private:
    // One request read and started, or kept waiting for its turn; false at
    // the end of the input (or when no answer can be written).
    bool take_request() {
        unsigned char head[4];
        if (!read_all(0, reinterpret_cast<char*>(head), sizeof head)) return false;
        std::uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
        if (size > kMostRequest) return false;  // (not one of the command's: the end, as at a broken input)
        Request request;
        request.bytes.resize(size);
        if (!read_all(0, request.bytes.data(), size)) return false;
        if (!parse(request)) return answer(tag_of(request.bytes), -EINVAL);
        if (request.limit == 0) return start(request);  // (never behind those waiting for a place)
        if (!can_limit_) return answer(request.tag, -ENOSYS);
        waiting_.push_back(std::move(request));
        return start_waiting();
    }

    // Starts the waiting requests whose turn it is, in order.
    bool start_waiting() {
        while (!waiting_.empty() && running_.size() < waiting_.front().limit) {
            Request request = std::move(waiting_.front());
            waiting_.pop_front();
            if (!start(request)) return false;
        }
        return true;
    }

    // The request's program started and the answer given; false when no
    // answer can be written.
    bool start(const Request& request) {
        long pid = launch(request, parent_);
        int failure = errno;
        if (pid > 0 && request.limit > 0) {
            // (Opened before the command hears of the child, so before it
            // can be waited for and its id given to another process.)
            int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
            if (fd >= 0) running_.push_back(fd);
        }
        return answer(request.tag, pid > 0 ? static_cast<std::int32_t>(pid) : -failure);
    }

    pid_t parent_;
    bool can_limit_ = false;
    std::deque<Request> waiting_;
    std::vector<int> running_;  // descriptors of the limited programs still running
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        char* end = nullptr;
        errno = 0;
        long parent = std::strtol(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
            getppid() != static_cast<pid_t>(parent))
            return 125;
        return Server(static_cast<pid_t>(parent)).run();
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
