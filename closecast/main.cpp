#include "closecast.h"
#include "output_check.h"

int main(int argc, char **argv) {
    // First thing: every line reaches standard output as it is complete,
    // and the check of standard output runs on every way out, exit() included.
    open_standard_output();
    return closecast_main(argc, argv);
}
