#include <cstdlib>

#include "densebase.h"
#include "output_check.h"

int main() {
    // First thing, so that the check runs on every way out, exit() included.
    atexit(check_standard_output);
    return densebase_main();
}
