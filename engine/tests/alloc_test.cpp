// The engine's zeroed blocks and the one way an allocation failure ends the
// program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "alloc.h"
#include "under_asan.h"

namespace {

TEST(Alloc, BlocksAreZeroed) {
    double *v = alloc_1d(1000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(v[i], 0.0) << i;
    free(v);
    double **m = alloc_2d(5, 300);
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 300; c++) ASSERT_EQ(m[r][c], 0.0) << r << "," << c;
    // Each row is a block of its own, released on its own (the sanitizer
    // build checks that these frees match the allocations).
    for (int r = 0; r < 5; r++) free(m[r]);
    free(m);
}

#if !defined(UNDER_ASAN)
// Caps the address space at 256 MiB, then asks for more.
void cap_address_space() {
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 256u << 20;
    setrlimit(RLIMIT_AS, &lim);
}

TEST(AllocDeath, FailedAllocationEndsTheProgram) {
#ifdef PRICENETS_EMULATOR
    GTEST_SKIP() << "qemu-user does not apply an emulated process's RLIMIT_AS";
#endif
    // Four rows of 1 GiB; then one block of 1 GiB.
    EXPECT_EXIT((cap_address_space(), alloc_2d(4, 1 << 27)), ::testing::ExitedWithCode(1),
                ::testing::Eq("Memory alloc error\n"));
    EXPECT_EXIT((cap_address_space(), alloc_1d(1 << 27)), ::testing::ExitedWithCode(1),
                ::testing::Eq("Memory alloc error\n"));
}
#endif

}  // namespace
