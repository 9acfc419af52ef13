// The dense network: initialisation draws, forward pass and prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "network.h"
#include "price_table.h"

namespace {

int parameter_count() {
    int n = 0;
    for (int l = 0; l < 3; l++) n += layer_sizes[l + 1] * layer_sizes[l] + layer_sizes[l + 1];
    return n;
}

// init_network seeds from the clock; retried if the second changes under us.
// Its draws are rand()'s after srand of that second, drawn by dense_draws and
// none by rand() itself.
TEST(InitNetwork, DrawsOneValuePerWeightInRowOrder) {
    for (int inputs : {4, 11}) {
        SCOPED_TRACE(inputs);
        set_layer_sizes(inputs);
        const int weights = inputs * 8 + 8 * 6 + 6 * 1;
        EXPECT_EQ(parameter_count(), inputs == 4 ? 101 : 157);
        for (int attempt = 0; attempt < 5; attempt++) {
            srand(7);
            const int first_rand = rand();
            srand(7);
            const time_t before = time(nullptr);
            init_network();
            const int next = dense_draws.next();
            EXPECT_EQ(rand(), first_rand) << "init_network drew from rand()";
            if (time(nullptr) != before) {
                free_network();
                continue;
            }
            srand((unsigned)before);
            for (int l = 0; l < 3; l++) {
                for (int j = 0; j < layer_sizes[l + 1]; j++) {
                    EXPECT_EQ(b[l][j], 0.0);
                    EXPECT_EQ(mb[l][j], 0.0);
                    EXPECT_EQ(vb[l][j], 0.0);
                    for (int i = 0; i < layer_sizes[l]; i++) {
                        EXPECT_EQ(W[l][j][i], rand() / 2147483647.0 - 0.5);
                        EXPECT_EQ(mW[l][j][i], 0.0);
                        EXPECT_EQ(vW[l][j][i], 0.0);
                    }
                }
            }
            EXPECT_EQ(rand(), next) << "init_network drew other than " << weights << " values";
            // The weights themselves spread over [-0.5, 0.5] around 0: with
            // 86 or 142 uniform draws the smallest is below -0.3, the
            // largest above 0.3 and the mean within 0.2 of 0 but for odds
            // below one in a hundred million.
            double lowest = 1.0, highest = -1.0, sum = 0.0;
            for (int l = 0; l < 3; l++)
                for (int j = 0; j < layer_sizes[l + 1]; j++)
                    for (int i = 0; i < layer_sizes[l]; i++) {
                        ASSERT_GE(W[l][j][i], -0.5);
                        ASSERT_LE(W[l][j][i], 0.5);
                        lowest = std::min(lowest, W[l][j][i]);
                        highest = std::max(highest, W[l][j][i]);
                        sum += W[l][j][i];
                    }
            EXPECT_LT(lowest, -0.3);
            EXPECT_GT(highest, 0.3);
            EXPECT_LT(std::fabs(sum / weights), 0.2);
            free_network();
            break;
        }
    }
}

TEST(ForwardPass, ZeroInputGivesExactlyTheTargetMean) {
    set_layer_sizes(11);
    init_network();
    y_mean = 123.456;
    y_std = 7.5;
    const double zeros[11] = {};
    EXPECT_EQ(predict(zeros), 123.456);
    free_network();
}

// A neuron's sum starts from its bias and takes the inputs in order. With
// bias 0.5 and inputs 1e16, -1e16, 1 (weights 1) that order gives exactly
// 1: 0.5 is lost beside 1e16 and the 1 comes after the two cancel. The
// inputs taken last to first give 2, the bias added last 1.5.
TEST(ForwardPass, SumsTheBiasThenTheInputsInOrder) {
    set_layer_sizes(3);
    init_network();
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            b[l][j] = 0.0;
            for (int i = 0; i < layer_sizes[l]; i++) W[l][j][i] = (j == 0 && i == 0) ? 1.0 : 0.0;
        }
    for (int i = 0; i < 3; i++) W[0][0][i] = 1.0;
    b[0][0] = 0.5;
    double a0[3], a1[8], a2[6], a3[1];
    double *acts[4] = {a0, a1, a2, a3};
    const double input[3] = {1e16, -1e16, 1.0};
    forward_pass(input, acts);
    EXPECT_EQ(a1[0], 1.0);
    EXPECT_EQ(a3[0], 1.0);
    free_network();
}

TEST(ForwardPass, ReluCutsZeroAndNegativeSums) {
    set_layer_sizes(1);
    init_network();
    // Layer 1: neuron 0 sums to exactly 0, neuron 1 to -1, neuron 2 to +2;
    // the rest are off. Layer 2 copies neuron 0..2 into its neuron 0 with
    // weights 1, 10, 100; the output is layer 2's neuron 0.
    for (int j = 0; j < 8; j++) W[0][j][0] = 0.0;
    b[0][0] = 0.0;
    b[0][1] = -1.0;
    b[0][2] = 2.0;
    for (int j = 3; j < 8; j++) b[0][j] = -5.0;
    for (int j = 0; j < 6; j++) {
        b[1][j] = 0.0;
        for (int i = 0; i < 8; i++) W[1][j][i] = 0.0;
    }
    W[1][0][0] = 1.0;
    W[1][0][1] = 10.0;
    W[1][0][2] = 100.0;
    b[1][1] = -3.0;  // negative sum in layer 2 too
    b[2][0] = 0.25;
    for (int i = 0; i < 6; i++) W[2][0][i] = i == 0 ? 1.0 : 1000.0;

    double a0[1], a1[8], a2[6], a3[1];
    double *acts[4] = {a0, a1, a2, a3};
    const double input[1] = {42.0};
    forward_pass(input, acts);
    EXPECT_EQ(a0[0], 42.0);
    EXPECT_EQ(a1[0], 0.0);
    EXPECT_EQ(a1[1], 0.0);
    EXPECT_EQ(a1[2], 2.0);
    EXPECT_EQ(a2[0], 200.0);
    EXPECT_EQ(a2[1], 0.0);
    EXPECT_EQ(a3[0], 200.25);

    // The output layer is linear: a negative sum passes through.
    b[2][0] = -500.0;
    forward_pass(input, acts);
    EXPECT_EQ(a3[0], -300.0);
    free_network();
}

}  // namespace
