// Shared by the reader fuzz targets: the readers take a path, so every input
// is written to one scratch file (in memory when /dev/shm exists) before the
// reader opens it. Standard output, where the readers print their "Loaded"
// line, is sent to /dev/null once so the fuzzer's log stays readable.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzfile {

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

inline void remove_scratch() {
    if (!scratch_path().empty()) unlink(scratch_path().c_str());
}

// Creates the scratch file and silences standard output; call once.
inline void init() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    const char *dirs[] = {"/dev/shm", "/tmp"};
    for (const char *dir : dirs) {
        std::string tmpl = std::string(dir) + "/pricenets-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) continue;
        close(fd);
        scratch_path() = tmpl;
        atexit(remove_scratch);
        return;
    }
    abort();
}

// Replaces the scratch file's contents with the input bytes.
inline const char *write_input(const uint8_t *data, size_t size) {
    const int fd = open(scratch_path().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    close(fd);
    return scratch_path().c_str();
}

}  // namespace fuzzfile
