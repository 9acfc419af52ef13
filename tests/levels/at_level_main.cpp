// A dense program held at one training-kernel level, for the tests and
// benchmarks: `<program>_at_level LEVEL` runs the program exactly as its
// shipped binary does (same directory, input and output), except that the
// trainer uses LEVEL, a name as kernel_level_name gives it. Exits with 77
// when this processor does not run LEVEL, with 2 for an unknown name.
// `<program>_at_level --levels` prints every level this build has, plain
// first, one a line: its name and the doubles per native vector its kernel
// computes with (1 for plain). PROGRAM_MAIN names the program's main
// function.
#include <cstdio>
#include <cstring>

#include "train_kernel_dispatch.h"

int PROGRAM_MAIN();

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--levels") == 0) {
        for (KernelLevel level : ALL_KERNEL_LEVELS) printf("%s %d\n", kernel_level_name(level), kernel_native_width(level));
        return 0;
    }
    if (argc == 2) {
        for (KernelLevel level : ALL_KERNEL_LEVELS) {
            if (strcmp(argv[1], kernel_level_name(level)) != 0) continue;
            if (!kernel_level_runs(level)) return 77;
            use_kernel_level(level);
            return PROGRAM_MAIN();
        }
    }
    fprintf(stderr, "usage: %s LEVEL | --levels\nlevels:", argv[0]);
    for (KernelLevel level : ALL_KERNEL_LEVELS) fprintf(stderr, " %s", kernel_level_name(level));
    fprintf(stderr, "\n");
    return 2;
}
