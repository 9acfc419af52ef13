// The last thing each program does as it exits, whichever way it exits:
// make sure that what it wrote to standard output got there.
#pragma once

#include <stdio_ext.h>  // __fpending
#include <unistd.h>     // _exit

#include <cerrno>
#include <cstdio>
#include <cstring>

// Flushes and closes standard output. If an earlier write to it failed, or
// the flush or the close fails, writes "Error writing output: <reason>" on
// standard error and ends the process with status 1 at once. Registered with
// atexit first thing in main, so that it runs after a return from main and
// after every exit() alike.
inline void check_standard_output() {
    const bool pending = __fpending(stdout) != 0;
    // A write that failed before now (a full buffer flushed along the way)
    // leaves only the error flag; its reason is gone.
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
    if (!failed) return;
    fprintf(stderr, "Error writing output: %s\n", strerror(reason != 0 ? reason : EIO));
    _exit(1);
}
