/*
 * Each fuzz input overwrites one unlinked scratch file, which stays reachable through its open
 * descriptor; init() must run before write_input().
 */
#include "fuzz_input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "captured_output.h"

namespace fuzzfile {

namespace {

int scratch_fd = -1;
std::string scratch_path;

}  // namespace

void init() {
    static testsupport::SilencedOutput quiet;  // for the rest of the run
    for (const char *dir : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(dir) + "/pricenets-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) continue;
        unlink(tmpl.c_str());
        scratch_fd = fd;
        scratch_path = "/proc/self/fd/" + std::to_string(fd);
        return;
    }
    abort();
}

const char *write_input(const uint8_t *data, size_t size) {
    // Without this, a 4-byte input after a 10-byte one would keep 6 old bytes at its end.
    if (ftruncate(scratch_fd, 0) != 0) abort();
    size_t done = 0;
    // pwrite may write less than asked, so the loop continues from the bytes already done.
    while (done < size) {
        const ssize_t n = pwrite(scratch_fd, data + done, size - done, (off_t)done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    return scratch_path.c_str();
}

}  // namespace fuzzfile
