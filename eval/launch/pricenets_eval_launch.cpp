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
#include <sys/prctl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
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
