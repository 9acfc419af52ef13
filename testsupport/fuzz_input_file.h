// Shared by the reader fuzz targets: the readers take a path, so every input
// is written to one scratch file before the reader opens it. The file is
// unlinked as soon as it is made and reached through /proc/self/fd, so a
// run that ends abruptly (libFuzzer exits without running atexit handlers)
// leaves nothing behind. Standard output, where the readers print their
// "Loaded" line, is silenced for the whole run so the fuzzer's log stays
// readable. The fuzz targets compile fuzz_input_file.cpp and
// captured_output.cpp themselves, with the fuzzer's instrumentation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzfile {

// Creates the scratch file and silences standard output; call once.
void init();

// Replaces the scratch file's contents with the input bytes and returns
// the path the reader opens.
const char *write_input(const uint8_t *data, size_t size);

}  // namespace fuzzfile
