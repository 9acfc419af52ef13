// The importance ranking: descending importance, equal importances in
// column order, and the printed block built from the first-layer weights.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "densetech.h"
#include "network.h"

namespace {

TEST(RankFeatures, DescendingWithTiesInColumnOrder) {
    struct Case {
        const char *name;
        double importance[TECH_COLS];
        int order[TECH_COLS];
    } cases[] = {
        {"all equal", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"ascending", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"ties at both ends", {2, 5, 2, 5, 1, 1, 3, 5, 2, 1, 3}, {1, 3, 7, 6, 10, 0, 2, 8, 4, 5, 9}},
        // Differ only in the last bit: no tie.
        {"near tie", {1, 0x1.0000000000001p0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int order[TECH_COLS];
        rank_features(c.importance, order);
        for (int r = 0; r < TECH_COLS; r++) EXPECT_EQ(order[r], c.order[r]) << "rank " << r;
    }
}

TEST(FeatureImportance, SumsAbsoluteFirstLayerWeightsAndListsTiesInColumnOrder) {
    set_layer_sizes(TECH_COLS);
    init_network();
    // Column j's total is spread unevenly over the 8 neurons (shares of 32),
    // every odd neuron negative: a signed sum, or one neuron's weight alone,
    // gives other numbers. All values are exact in binary.
    const double total[TECH_COLS] = {1.5, 3.0, 3.0, 0.25, 2.0, 3.0, 0.0, 2.0, 1.5, 0.5, 2.0};
    const double share[8] = {1, 1, 2, 2, 4, 4, 8, 10};
    for (int k = 0; k < 8; k++) {
        for (int j = 0; j < TECH_COLS; j++) {
            const double part = total[j] * share[k] / 32;
            W[0][k][j] = (k % 2 == 1) ? -part : part;
        }
    }

    const std::string out = testsupport::captured_stdout(print_feature_importance);
    free_network();
    const std::string rule(55, '-');
    EXPECT_EQ(out, "\nNaive Feature Importance (sum of abs W in first layer):\n" + rule +
                       "\n"
                       "       High: 3.000000\n"
                       "        Low: 3.000000\n"
                       "        A/D: 3.000000\n"
                       "        OBV: 2.000000\n"
                       "    AroonUp: 2.000000\n"
                       "        RSI: 2.000000\n"
                       "       Open: 1.500000\n"
                       "  AroonDown: 1.500000\n"
                       "       MACD: 0.500000\n"
                       "     Volume: 0.250000\n"
                       "        ADX: 0.000000\n" +
                       rule + "\n");
}

}  // namespace
