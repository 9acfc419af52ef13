// Fuzz target for load_price_matrix: the input is the whole file. An empty input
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
    load_price_matrix(path);
    // X_raw rows hold Open, High, Low, Volume; the close is in y_raw.
    const int column[5] = {0, 1, 2, -1, 3};
    fuzzreaders::check_loaded(data, size, [&](int r, int k) {
        return column[k] < 0 ? y_raw[r] : X_raw[(size_t)r * 4 + column[k]];
    });
    return 0;
}
