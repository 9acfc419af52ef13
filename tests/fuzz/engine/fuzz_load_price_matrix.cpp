// Fuzz target for load_price_matrix: the input is the whole file, which must
// load and keep the promises checked in fuzz_readers.h.
#include "fuzz_readers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfile::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // X_raw rows hold Open, High, Low, Volume; the close is in y_raw.
    const int column[5] = {0, 1, 2, -1, 3};
    fuzzreaders::load_and_check(load_price_matrix, data, size, [&](int r, int k) {
        return column[k] < 0 ? y_raw[r] : X_raw[(size_t)r * 4 + column[k]];
    });
    return 0;
}
