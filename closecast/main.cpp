#include <cstdlib>

#include "closecast.h"
#include "output_check.h"

int main(int argc, char **argv) {
    // First thing, so that the check runs on every way out, exit() included.
    atexit(check_standard_output);
    return closecast_main(argc, argv);
}
