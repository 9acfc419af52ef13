// The training-kernel levels as test parameters: every level this build
// has, by name, so that each gets a test of its own; a level this
// processor does not run is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "train_kernel_dispatch.h"

namespace testsupport {

inline std::vector<KernelLevel> all_kernel_levels() {
    return std::vector<KernelLevel>(std::begin(ALL_KERNEL_LEVELS), std::end(ALL_KERNEL_LEVELS));
}

// The same without plain: the levels that have a build of the kernel.
inline std::vector<KernelLevel> kernel_builds() {
    return std::vector<KernelLevel>(std::begin(ALL_KERNEL_LEVELS) + 1, std::end(ALL_KERNEL_LEVELS));
}

// Test-name suffix: x86-64-v3 -> x86_64_v3.
inline std::string level_test_name(const testing::TestParamInfo<KernelLevel> &info) {
    std::string name = kernel_level_name(info.param);
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

}  // namespace testsupport

// Skips the current test where this processor does not run `level`.
#define SKIP_UNLESS_LEVEL_RUNS(level) \
    if (!kernel_level_runs(level)) GTEST_SKIP() << kernel_level_name(level) << " does not run here"
