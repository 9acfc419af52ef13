// Shared by the reader fuzz targets: the readers take a path, so every input
// is written to one scratch file before the reader opens it. The file is
// unlinked as soon as it is made and reached through /proc/self/fd, so a
// run that ends abruptly (libFuzzer exits without running atexit handlers)
// leaves nothing behind. Standard output, where the readers print their
// "Loaded" line, is silenced for the whole run so the fuzzer's log stays
// readable.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "captured_output.h"

namespace fuzzfile {

inline int &scratch_fd() {
    static int fd = -1;
    return fd;
}

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

// Creates the scratch file and silences standard output; call once.
inline void init() {
    static testsupport::SilencedOutput quiet;  // for the rest of the run
    for (const char *dir : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(dir) + "/pricenets-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) continue;
        unlink(tmpl.c_str());
        scratch_fd() = fd;
        scratch_path() = "/proc/self/fd/" + std::to_string(fd);
        return;
    }
    abort();
}

// Replaces the scratch file's contents with the input bytes.
inline const char *write_input(const uint8_t *data, size_t size) {
    const int fd = scratch_fd();
    if (ftruncate(fd, 0) != 0) abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    return scratch_path().c_str();
}

}  // namespace fuzzfile
