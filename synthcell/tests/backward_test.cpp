// Backpropagation through time, the gradient record and the update step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cell.h"
#include "test_util.h"

using synthtest::bits;

namespace {

const float ZERO_STATE[HIDDEN_SIZE] = {};

struct Fixture {
    CellParams params;
    float inputs[MAX_STEPS * INPUT_SIZE];  // (50, 8)
    float targets[MAX_STEPS];              // (50)
    float cache[CACHE_SIZE];
};

// Fixed parameters, inputs and targets; forward pass from zero states.
void prepare(Fixture &r, int T, float scale = 0.5f) {
    r.params = synthtest::formula_params(scale);
    synthtest::formula_inputs(r.inputs, MAX_STEPS);
    synthtest::formula_targets(r.targets, MAX_STEPS);
    std::memset(r.cache, 0, sizeof r.cache);
    lstm_forward(&r.params, r.inputs, T, r.cache, ZERO_STATE, ZERO_STATE);
}

void flat_of(const CellParams &p, float *flat) { params_to_flat(&p, flat); }

TEST(LstmBackward, NoStepWithATargetLeavesTheRecordUnchanged) {
    Fixture r;
    prepare(r, 1);
    for (int T : {1, 0, -2}) {
        SCOPED_TRACE(T);
        float before[NUM_PARAMS];
        for (int k = 0; k < NUM_PARAMS; k++) before[k] = 0.25f * (float)k - 7.0f;
        CellParams g;
        params_from_flat(&g, before);
        EXPECT_EQ(bits(lstm_backward(&r.params, r.cache, r.targets, T, &g)), bits(0.0f));
        float after[NUM_PARAMS];
        flat_of(g, after);
        EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    }
}

// With T = 2 only step 0 counts: its previous state is zero, so no
// recurrent weight gets a gradient, while everything else does.
TEST(LstmBackward, TwoStepsUseStepZeroOnly) {
    Fixture r;
    prepare(r, 2);
    CellParams g;
    zero_grads(&g);
    const float L = lstm_backward(&r.params, r.cache, r.targets, 2, &g);
    const float e = r.cache[C_Y + 0] - r.targets[1];
    EXPECT_NE(e, 0.0f);
    EXPECT_EQ(L, (0.5f * e) * e);
    EXPECT_EQ(g.by[0], e);
    for (int j = 0; j < HIDDEN_SIZE; j++) EXPECT_EQ(g.Wy[0][j], r.cache[C_H + j] * e);

    float flat[NUM_PARAMS];
    flat_of(g, flat);
    for (int u : {P_UI, P_UF, P_UO, P_UG}) {
        for (int k = u; k < u + HIDDEN_SIZE * HIDDEN_SIZE; k++) {
            EXPECT_EQ(bits(flat[k]), bits(0.0f)) << "flat index " << k;
        }
    }
    // Step 0's forget gate multiplies a zero cell state, so the forget
    // gate gets nothing either; the other gates' input weights and biases
    // all move.
    for (int k = P_WF; k < P_WO; k++) EXPECT_EQ(flat[k], 0.0f) << "flat index " << k;
    for (int w : {P_WI, P_WO, P_WG}) {
        for (int k = w; k < w + HIDDEN_SIZE * INPUT_SIZE; k++) {
            EXPECT_NE(flat[k], 0.0f) << "flat index " << k;
        }
    }
    for (int j = 0; j < HIDDEN_SIZE; j++) {
        EXPECT_NE(g.bi[j], 0.0f);
        EXPECT_NE(g.bo[j], 0.0f);
        EXPECT_NE(g.bg[j], 0.0f);
    }
}

TEST(LstmBackward, PerfectPredictionsGiveZeroLossAndGradient) {
    Fixture r;
    prepare(r, MAX_STEPS);
    for (int t = 0; t + 1 < MAX_STEPS; t++) r.targets[t + 1] = r.cache[C_Y + t];
    r.targets[0] = 1e6f;  // never used
    CellParams g;
    zero_grads(&g);
    EXPECT_EQ(lstm_backward(&r.params, r.cache, r.targets, MAX_STEPS, &g), 0.0f);
    float flat[NUM_PARAMS];
    flat_of(g, flat);
    for (int k = 0; k < NUM_PARAMS; k++) EXPECT_EQ(flat[k], 0.0f) << "flat index " << k;
}

// The loss and the output-layer gradients are plain sums over the steps,
// from t = T-2 down to 0; the last output and target 0 play no part. Four
// steps with outputs and hidden states set in the cache so that the errors
// are e_0 = 8192, e_1 = 2, e_2 = 2, scored against targets 1..3. The loss
// terms are 2^25, 2 and 2: summed from t = 2 down they give 2^25 + 4
// exactly, summed from t = 0 up each 2 is lost to rounding and they give
// 2^25.
TEST(LstmBackward, LossAndOutputGradientsAreSumsOverTheSteps) {
    constexpr int T = 4;
    Fixture r;
    prepare(r, T);
    const float targets[T] = {1e6f, 0.5f, 0.25f, 1.0f};
    const float outputs[T] = {8192.5f, 2.25f, 3.0f, 1e6f};
    for (int t = 0; t < T; t++) {
        r.targets[t] = targets[t];
        r.cache[C_Y + t] = outputs[t];
    }
    // h_0[j] = (j + 1) / 8, h_1[j] = -0.5, h_2[j] = 1; h_3 is never used.
    for (int j = 0; j < HIDDEN_SIZE; j++) {
        r.cache[C_H + j] = (float)(j + 1) / 8.0f;
        r.cache[C_H + HIDDEN_SIZE + j] = -0.5f;
        r.cache[C_H + 2 * HIDDEN_SIZE + j] = 1.0f;
        r.cache[C_H + 3 * HIDDEN_SIZE + j] = 1e6f;
    }
    CellParams g;
    zero_grads(&g);
    EXPECT_EQ(lstm_backward(&r.params, r.cache, r.targets, T, &g), 33554436.0f);  // 2^25 + 4
    EXPECT_EQ(g.by[0], 8196.0f);
    // 1 * 2 + (-0.5) * 2 + (j + 1) / 8 * 8192.
    for (int j = 0; j < HIDDEN_SIZE; j++) EXPECT_EQ(g.Wy[0][j], 1.0f + 1024.0f * (float)(j + 1)) << j;
}

TEST(LstmBackward, AddsIntoTheRecord) {
    Fixture r;
    prepare(r, 10);
    CellParams once, twice;
    zero_grads(&once);
    zero_grads(&twice);
    lstm_backward(&r.params, r.cache, r.targets, 10, &once);
    lstm_backward(&r.params, r.cache, r.targets, 10, &twice);
    lstm_backward(&r.params, r.cache, r.targets, 10, &twice);
    float a[NUM_PARAMS], b[NUM_PARAMS];
    flat_of(once, a);
    flat_of(twice, b);
    // The second call's terms land on a record already holding the first
    // sum, so the result is twice the first up to rounding of the partial
    // sums; a call that cleared or overwrote the record would give once.
    for (int k = 0; k < NUM_PARAMS; k++) {
        EXPECT_NEAR(b[k], 2.0f * a[k], 1e-6f + 1e-5f * std::fabs(a[k])) << "flat index " << k;
    }
    EXPECT_NE(a[P_BY], 0.0f);
}

float sequence_loss(const CellParams &p, const Fixture &r, int T) {
    float cache[CACHE_SIZE];
    lstm_forward(&p, r.inputs, T, cache, ZERO_STATE, ZERO_STATE);
    CellParams scratch;
    zero_grads(&scratch);
    return lstm_backward(&p, cache, r.targets, T, &scratch);
}

// Every analytic gradient against a central difference of the loss, over
// the full 50 steps so that the recurrent paths are exercised.
//
// Tolerance: the loss here is about 3.3, a sum of 49 terms each at the end of
// a chain of a few hundred single-precision operations, so one evaluation is
// off by some 1e-6 (an ulp of the loss is 2.4e-7). Divided by the step of
// 2h = 2e-2 that is up to about 1e-4 in the difference quotient (7e-5 was the
// largest difference seen), and the O(h^2) truncation term is of the same
// order. ATOL = 5e-4 covers that with a margin, RTOL = 1e-2 the truncation
// on the larger gradients. Most gradients are far above ATOL (the guard at the
// end makes sure of it), so a wrong operand, sign or step shows.
TEST(LstmBackward, MatchesCentralDifferencesForAll367Parameters) {
    constexpr int T = MAX_STEPS;
    constexpr float H = 1e-2f;
    constexpr double ATOL = 5e-4;
    constexpr double RTOL = 1e-2;
    Fixture r;
    prepare(r, T, 0.6f);
    CellParams g;
    zero_grads(&g);
    lstm_backward(&r.params, r.cache, r.targets, T, &g);
    float analytic[NUM_PARAMS];
    flat_of(g, analytic);
    float base[NUM_PARAMS];
    flat_of(r.params, base);

    double sum_abs = 0.0;
    int well_above_tolerance = 0;
    for (int k = 0; k < NUM_PARAMS; k++) {
        float flat[NUM_PARAMS];
        std::memcpy(flat, base, sizeof flat);
        CellParams p;
        flat[k] = base[k] + H;
        const float up = flat[k];
        params_from_flat(&p, flat);
        const float L_up = sequence_loss(p, r, T);
        flat[k] = base[k] - H;
        const float down = flat[k];
        params_from_flat(&p, flat);
        const float L_down = sequence_loss(p, r, T);
        // Divide by the step actually taken after rounding.
        const double numeric = ((double)L_up - (double)L_down) / ((double)up - (double)down);
        EXPECT_LE(std::fabs(analytic[k] - numeric), ATOL + RTOL * std::fabs(numeric))
            << "flat index " << k << ": analytic " << analytic[k] << " numeric " << numeric;
        sum_abs += std::fabs(numeric);
        if (std::fabs(numeric) > 20 * ATOL) well_above_tolerance++;
    }
    // Guard against passing on a vanishing gradient.
    EXPECT_GT(sum_abs, 5.0);
    EXPECT_GE(well_above_tolerance, 250);
}

TEST(GradRecord, ZeroGradsClearsEveryFloatToPositiveZero) {
    float flat[NUM_PARAMS];
    for (int k = 0; k < NUM_PARAMS; k++) flat[k] = k % 2 ? -0.0f : -3.5f;
    flat[200] = std::nanf("");
    CellParams g;
    params_from_flat(&g, flat);
    zero_grads(&g);
    params_to_flat(&g, flat);
    for (int k = 0; k < NUM_PARAMS; k++) ASSERT_EQ(bits(flat[k]), 0u) << "flat index " << k;
}

TEST(GradRecord, UpdateStepsAgainstTheGradient) {
    const CellParams start = synthtest::formula_params(0.5f);
    float p0[NUM_PARAMS];
    flat_of(start, p0);

    CellParams p = start, g;
    zero_grads(&g);
    update_params(&p, &g);
    float got[NUM_PARAMS];
    flat_of(p, got);
    EXPECT_EQ(std::memcmp(got, p0, sizeof got), 0) << "a zero gradient moved a parameter";

    // From all-zero parameters, gradient k gives -(0.01 * k) at flat index k.
    float zeros[NUM_PARAMS] = {}, gflat[NUM_PARAMS];
    for (int k = 0; k < NUM_PARAMS; k++) gflat[k] = (float)k;
    params_from_flat(&p, zeros);
    params_from_flat(&g, gflat);
    update_params(&p, &g);
    flat_of(p, got);
    for (int k = 0; k < NUM_PARAMS; k++) ASSERT_EQ(got[k], -(0.01f * (float)k)) << k;
    EXPECT_EQ(got[100], -1.0f);  // 0.01f * 100 rounds to exactly 1
    float gafter[NUM_PARAMS];
    flat_of(g, gafter);
    EXPECT_EQ(std::memcmp(gafter, gflat, sizeof gflat), 0) << "update_params changed the gradient";
}

}  // namespace
