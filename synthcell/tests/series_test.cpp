// The synthetic series: draw count, reference values, ranges, and the clamp
// at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "synth.h"

namespace {

TEST(GenerateSyntheticData, Draws1Plus8nValues) {
    for (int n : {0, 1, 2, 50}) {
        SCOPED_TRACE(n);
        std::vector<float> inputs(8 * (size_t)n + 1), targets((size_t)n + 1);
        srand(4242);
        generate_synthetic_data(inputs.data(), targets.data(), n);
        const int next = rand();
        srand(4242);
        for (int k = 0; k < 1 + 8 * n; k++) rand();
        EXPECT_EQ(rand(), next);
    }
}

// The series for seed 26, as the Python reference (tests/oracle/synthcell.py)
// generates it. Its first draw gives 57 tenths, where 5.7 formed as
// 57 * 0.1f would come out one bit higher; at steps 10 and 20 the wave term
// formed as i * (6.28318 / 30) changes the features; and drawing the move
// before the seven features would change every value after step 0's first.
TEST(GenerateSyntheticData, MatchesTheReferenceSeries) {
    constexpr int n = SEQ_LEN;
    std::vector<float> inputs(8 * n), targets(n);
    srand(26);
    generate_synthetic_data(inputs.data(), targets.data(), n);
    struct {
        int step, feature;
        float value;
    } features[] = {
        {0, 0, 0x1.6e3d26p-2f},   // 0.35765514
        {0, 6, 0x1.22c376p-1f},   // 0.5678975
        {0, 7, 0x1.f66666p+3f},   // 15.7, the starting price
        {1, 7, 0x1.fa8f5cp+3f},   // 15.83
        {10, 1, 0x1.566108p-1f},  // 0.66870904
        {20, 0, 0x1.02baf8p-2f},  // 0.25266635
        {49, 7, 0x1.1a3d70p+4f},  // 17.64
    };
    for (const auto &f : features) {
        EXPECT_EQ(inputs[8 * (size_t)f.step + f.feature], f.value) << "step " << f.step << " feature " << f.feature;
    }
    EXPECT_EQ(targets[0], 0x1.fa8f5cp+3f);   // 15.83
    EXPECT_EQ(targets[48], 0x1.1a3d70p+4f);  // 17.64
    EXPECT_EQ(targets[49], 0x1.187ae0p+4f);  // 17.529999
}

TEST(GenerateSyntheticData, RangesOverManySeeds) {
    constexpr int n = SEQ_LEN;
    std::vector<float> inputs(8 * n), targets(n);
    bool saw_low_start = false, saw_high_start = false;
    for (unsigned seed = 1; seed <= 400; seed++) {
        srand(seed);
        generate_synthetic_data(inputs.data(), targets.data(), n);
        const float start = inputs[7];
        ASSERT_GE(start, 10.0f) << seed;
        ASSERT_LE(start, 19.9f) << seed;
        // One of 10.0, 10.1, ..., 19.9.
        const float tenths = std::round((start - 10.0f) * 10.0f);
        ASSERT_EQ(start, 10.0f + tenths / 10.0f) << seed;
        saw_low_start |= start < 10.5f;
        saw_high_start |= start > 19.4f;
        for (int i = 0; i < n; i++) {
            const float *x = &inputs[8 * (size_t)i];
            for (int k = 0; k < 7; k++) {
                ASSERT_GE(x[k], i == 0 ? 0.25f : 0.0f) << seed << " step " << i;
                ASSERT_LE(x[k], i == 0 ? 0.75f : 1.0f) << seed << " step " << i;
            }
            ASSERT_GE(targets[i], 0.0f);
            // Moves are -0.50 .. +0.49; allow the rounding of the addition.
            ASSERT_LE(std::fabs(targets[i] - x[7]), 0.5f + 1e-5f) << seed << " step " << i;
            if (i + 1 < n) {
                ASSERT_EQ(inputs[8 * (size_t)(i + 1) + 7], targets[i]);
            }
        }
    }
    EXPECT_TRUE(saw_low_start && saw_high_start);
}

// A random walk from 10..20 needs thousands of steps to reach 0, so use a
// long series and the first seed whose walk gets there (seed 1). Every step
// moves the price by one of -0.50 .. +0.49 or ends at exactly 0, and a step
// that starts from 0 ends at 0 after a move of 0 or less (about half the
// moves) and otherwise at exactly the move.
TEST(GenerateSyntheticData, ClampsAtZeroAndGoesOnFromZero) {
    constexpr int n = 20000;
    std::vector<float> inputs(8 * (size_t)n), targets(n);
    for (unsigned seed = 1; seed <= 30; seed++) {
        srand(seed);
        generate_synthetic_data(inputs.data(), targets.data(), n);
        if (std::find(targets.begin(), targets.end(), 0.0f) != targets.end()) break;
    }
    int from_zero = 0, stayed = 0;
    for (int i = 0; i < n; i++) {
        const float price = inputs[8 * (size_t)i + 7], target = targets[i];
        ASSERT_GE(target, 0.0f) << "step " << i;
        ASSERT_FALSE(std::signbit(target)) << "negative zero at step " << i;
        if (i + 1 < n) {
            ASSERT_EQ(inputs[8 * (size_t)(i + 1) + 7], target) << "step " << i;
        }
        const int cents = (int)std::lround((target - price) * 100.0f);
        if (target == 0.0f) {
            ASSERT_LE(price, 0.5f + 1e-5f) << "a move of -0.50 at most cannot reach 0 from " << price;
        } else {
            ASSERT_GE(cents, -50) << "step " << i;
            ASSERT_LE(cents, 49) << "step " << i;
            ASSERT_NEAR(target - price, cents / 100.0f, 1e-5f) << "step " << i;
        }
        if (price == 0.0f) {
            from_zero++;
            if (target == 0.0f) {
                stayed++;
            } else {
                ASSERT_EQ(target, (float)cents / 100.0f) << "from 0 the price is the move itself, step " << i;
            }
        }
    }
    // 51 of the 100 moves are 0 or less.
    ASSERT_GT(from_zero, 100) << "the walk did not reach 0";
    EXPECT_GT(stayed, from_zero * 3 / 10);
    EXPECT_LT(stayed, from_zero * 7 / 10);
}

}  // namespace
