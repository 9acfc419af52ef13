// The z-score normaliser's statistics and normalised copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "price_table.h"

namespace {

void fill_rows(int n, int cols, double (*value)(int r, int k), double (*target)(int r)) {
    NUM_SAMPLES = n;
    for (int r = 0; r < n; r++) {
        for (int k = 0; k < cols; k++) X_raw[r * cols + k] = value(r, k);
        y_raw[r] = target(r);
    }
}

void release() {
    free(X_norm);
    free(y_norm);
    X_norm = y_norm = nullptr;
}

TEST(NormalizeData, PopulationStatisticsByTheOnePassFormula) {
    // Column 0: 1, 2, 3, 4 -> mean 2.5, population variance 1.25.
    // Column 1: all zero -> mean 0, deviation sqrt(1e-9), normalised 0.
    fill_rows(
        4, 2, [](int r, int k) { return k == 0 ? r + 1.0 : 0.0; }, [](int r) { return 10.0 * r; });
    normalize_data(2);
    EXPECT_EQ(X_mean[0], 2.5);
    EXPECT_EQ(X_std[0], sqrt(30.0 / 4 - 2.5 * 2.5 + 1e-9));
    EXPECT_NEAR(X_std[0], sqrt(1.25), 1e-9);
    EXPECT_EQ(X_mean[1], 0.0);
    EXPECT_EQ(X_std[1], sqrt(1e-9));
    EXPECT_EQ(y_mean, 15.0);
    EXPECT_EQ(y_std, sqrt(1400.0 / 4 - 225.0 + 1e-9));
    for (int r = 0; r < 4; r++) {
        EXPECT_EQ(X_norm[r * 2 + 0], (r + 1.0 - 2.5) / X_std[0]);
        EXPECT_EQ(X_norm[r * 2 + 1], 0.0);
        EXPECT_EQ(y_norm[r], (10.0 * r - 15.0) / y_std);
    }
    release();
}

TEST(NormalizeData, LargeConstantColumnNeverGivesNaN) {
    // Seven rows of a large constant: the one-pass variance rounds to -4 for
    // this value; it is taken as 0, so the deviation is sqrt(1e-9).
    const double big = 1.0e8 + 0.1;
    NUM_SAMPLES = 7;
    double sum = 0, sumsq = 0;
    for (int r = 0; r < 7; r++) {
        X_raw[r] = big;
        y_raw[r] = r;
        sum += big;
        sumsq += big * big;
    }
    ASSERT_LT(sumsq / 7 - (sum / 7) * (sum / 7), 0.0) << "fixture no longer rounds negative";
    normalize_data(1);
    EXPECT_EQ(X_std[0], sqrt(1e-9));
    for (int r = 0; r < 7; r++) EXPECT_TRUE(std::isfinite(X_norm[r]));
    release();
}

}  // namespace
