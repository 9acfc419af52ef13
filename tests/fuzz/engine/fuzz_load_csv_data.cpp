// Fuzz target for load_csv_data: the input is the whole file, which must load
// and keep the promises checked in fuzz_readers.h.
#include "fuzz_readers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfile::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const double *series[5] = {openArr, highArr, lowArr, closeArr, volumeArr};
    fuzzreaders::load_and_check(load_csv_data, data, size, [&](int r, int k) { return series[k][r]; });
    return 0;
}
