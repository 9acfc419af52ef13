// Standard output of each program: written a line at a time, so that a
// reader on a pipe (`| cat`, `| tee`) sees each line as soon as it is
// complete, as a terminal does; and checked as the program exits, whichever
// way it exits, so that output that never got there does not pass unnoticed.
#pragma once

#include <signal.h>
#include <stdio_ext.h>  // __fpending
#include <unistd.h>     // write, close, _exit

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace output_check_detail {

// Why the first write to descriptor 1 failed (an errno value); 0 while none has.
inline int first_failure = 0;
// A write to a pipe whose reader had gone raised SIGPIPE while the signal
// was blocked here, and the signal was taken back; it is raised again as the
// program exits.
inline bool pipe_signal_held = false;
// The C library's own standard output, put back once the line stream is closed.
inline FILE *library_stdout = nullptr;

// The line stream's writer: writes the `size` bytes handed over (one or more
// complete lines, or what is left at exit) to descriptor 1, and keeps the
// reason of the first failure, which the stream itself forgets.
//
// SIGPIPE is blocked during the write, and one raised by it is taken back:
// with every line written as it comes, the signal would otherwise end the
// program at its first line after the reader went away, before the messages
// and the work that follow. It is raised again as the program exits, so the
// exit status is SIGPIPE's, as when the whole output was written at exit.
inline ssize_t write_lines(void *, const char *data, size_t size) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, &before);
    size_t done = 0;
    int failure = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n >= 0) {
            done += (size_t)n;
        } else if (errno != EINTR) {
            failure = errno;
            break;
        }
    }
    if (failure != 0) {
        if (first_failure == 0) first_failure = failure;
        // A SIGPIPE already blocked before this write belongs to whoever
        // blocked it and is left pending.
        if (failure == EPIPE && !sigismember(&before, SIGPIPE)) {
            const struct timespec no_wait = {0, 0};
            if (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) pipe_signal_held = true;
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (failure != 0) errno = failure;
    // A short count tells the stream that the write failed.
    return (ssize_t)done;
}

inline int close_lines(void *) { return close(STDOUT_FILENO); }

}  // namespace output_check_detail

// Flushes and closes standard output. If an earlier write to it failed, or
// the flush or the close fails, writes "Error writing output: <reason>" on
// standard error and ends the process with status 1 at once; when the
// failure was a pipe without a reader and SIGPIPE has its default action,
// the process dies of SIGPIPE instead, without the message. Registered with
// atexit by open_standard_output, so that it runs after a return from main
// and after every exit() alike.
inline void check_standard_output() {
    using namespace output_check_detail;
    const bool pending = __fpending(stdout) != 0;
    // A write that failed before now leaves the stream only its error flag;
    // its reason was kept by write_lines.
    bool failed = ferror(stdout) != 0;
    int reason = 0;
    if (fflush(stdout) != 0) {
        failed = true;
        reason = errno;
    }
    // Standard output closed from the start (`prog >&-`) with nothing written
    // to it loses nothing: close() then fails with EBADF, and that is fine.
    if (fclose(stdout) != 0 && (pending || errno != EBADF)) {
        failed = true;
        if (reason == 0) reason = errno;
    }
    if (library_stdout != nullptr) stdout = library_stdout;
    if (!failed) return;
    if (first_failure != 0) reason = first_failure;
    if (pipe_signal_held) raise(SIGPIPE);
    fprintf(stderr, "Error writing output: %s\n", strerror(reason != 0 ? reason : EIO));
    _exit(1);
}

// The first thing each program does: registers check_standard_output with
// atexit, and makes standard output a stream that hands each line to
// descriptor 1 as soon as it is complete, on a terminal or not. Without
// memory for that stream, standard output stays as the C library made it
// (written in blocks when it is not a terminal) and is checked all the same.
inline void open_standard_output() {
    using namespace output_check_detail;
    atexit(check_standard_output);
    const cookie_io_functions_t io = {nullptr, write_lines, nullptr, close_lines};
    FILE *lines = fopencookie(nullptr, "w", io);
    if (lines == nullptr) return;
    setvbuf(lines, nullptr, _IOLBF, 0);
    library_stdout = stdout;
    stdout = lines;
}
