// The engine's draws against the C library's rand(): the same values, seed
// for seed and draw for draw.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "draws.h"

namespace {

constexpr int DRAWS_PER_SEED = 1000000;

// The first draw at which Draws and rand() differ after seeding both with
// `seed`, or -1 when the first `count` draws agree.
int first_difference(unsigned seed, int count) {
    Draws draws;
    seed_draws(&draws, seed);
    srand(seed);
    for (int k = 0; k < count; k++)
        if (draws.next() != rand()) return k;
    return -1;
}

// 0 (which srand takes as 1), the ends of the signed and unsigned ranges,
// where the seeding's first word turns negative, the frozen clock of the
// end-to-end tests, and `spread` more seeds stepped evenly over the range.
std::vector<unsigned> seeds(int spread) {
    std::vector<unsigned> all = {0u, 1u, 2u, 127773u, 2147483646u, 2147483647u, 2147483648u, UINT_MAX - 1, UINT_MAX,
                                 1704164645u};
    const unsigned step = UINT_MAX / (unsigned)spread;
    for (int k = 0; k < spread; k++) all.push_back(3u + step * (unsigned)k + 7919u * (unsigned)k);
    return all;
}

TEST(Draws, GiveRandsValuesOverTwentySeeds) {
    for (unsigned seed : seeds(10)) EXPECT_EQ(first_difference(seed, DRAWS_PER_SEED), -1) << "seed " << seed;
}

// The same over 1004 seeds (about ten seconds).
TEST(DrawsAtLength, GiveRandsValuesOverAThousandSeeds) {
    const std::vector<unsigned> all = seeds(994);
    ASSERT_EQ(all.size(), 1004u);
    for (unsigned seed : all) EXPECT_EQ(first_difference(seed, DRAWS_PER_SEED), -1) << "seed " << seed;
}

}  // namespace
