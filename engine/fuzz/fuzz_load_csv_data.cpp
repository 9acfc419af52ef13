// Fuzz target for load_csv_data: the input is the whole file. An empty input
// is skipped, since the reader rightly ends the program on a file without a
// first line; every other input must load and keep the promises checked in
// fuzz_readers.h.
#include "fuzz_input_file.h"
#include "fuzz_readers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfile::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *path = fuzzfile::write_input(data, size);
    load_csv_data(path);
    const double *series[5] = {openArr, highArr, lowArr, closeArr, volumeArr};
    fuzzreaders::check_loaded(data, size, [&](int r, int k) { return series[k][r]; });
    return 0;
}
