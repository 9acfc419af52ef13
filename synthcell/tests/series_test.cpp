// The synthetic series: draw count and order, ranges, and the clamp at 0.
#include <gtest/gtest.h>
#include <math.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "cell.h"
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

// Replays the draws in their order: start price, then per step seven
// feature draws and one move draw. Returns the clamped steps.
int check_against_replay(const std::vector<float> &inputs, const std::vector<float> &targets,
                         int n, unsigned seed) {
    srand(seed);
    const int r0 = rand();
    float p = 10.0f + (float)(r0 % 100) / 10.0f;
    int clamped = 0;
    for (int i = 0; i < n; i++) {
        const float s = sinf((float)i * 6.28318f / 30.0f) * 0.5f + 0.5f;
        for (int k = 0; k < 7; k++) {
            const float u = (float)rand() / 2147483648.0f;
            EXPECT_EQ(inputs[8 * (size_t)i + k], (u + s) / 2.0f) << "step " << i << " feature " << k;
        }
        EXPECT_EQ(inputs[8 * (size_t)i + 7], p) << "step " << i;
        const int m = rand() % 100 - 50;
        const float moved = p + (float)m / 100.0f;
        if (moved < 0.0f) {
            clamped++;
            EXPECT_EQ(targets[i], 0.0f) << "step " << i;
        } else {
            EXPECT_EQ(targets[i], moved) << "step " << i;
        }
        p = targets[i];
    }
    return clamped;
}

TEST(GenerateSyntheticData, FollowsTheDrawOrder) {
    constexpr int n = SEQ_LEN;
    std::vector<float> inputs(8 * n), targets(n);
    srand(99);
    generate_synthetic_data(inputs.data(), targets.data(), n);
    check_against_replay(inputs, targets, n, 99);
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
// long series and the first of a few seeds whose walk gets there.
TEST(GenerateSyntheticData, ClampsAtZeroAndGoesOnFromZero) {
    constexpr int n = 20000;
    std::vector<float> inputs(8 * (size_t)n), targets(n);
    int clamped = 0;
    for (unsigned seed = 1; seed <= 30 && clamped == 0; seed++) {
        srand(seed);
        generate_synthetic_data(inputs.data(), targets.data(), n);
        bool reached = false;
        for (float t : targets) reached |= t == 0.0f;
        if (!reached) continue;
        clamped = check_against_replay(inputs, targets, n, seed);
        for (int i = 0; i + 1 < n; i++) {
            ASSERT_GE(targets[i], 0.0f);
            ASSERT_FALSE(std::signbit(targets[i])) << "negative zero at step " << i;
            if (targets[i] == 0.0f) {
                ASSERT_EQ(inputs[8 * (size_t)(i + 1) + 7], 0.0f);
            }
        }
    }
    EXPECT_GT(clamped, 0) << "no seed reached the clamp";
}

}  // namespace
