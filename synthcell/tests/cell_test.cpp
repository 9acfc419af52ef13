// The parameter record, the activations, initialisation and the forward pass.
#include <gtest/gtest.h>
#include <math.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cell.h"
#include "test_util.h"

using synthtest::bits;
using synthtest::libm_tanhf;

namespace {

// Each field, element (r, c) of the named view, must be flat float
// offset + cols * r + c: filling the flat view with its own indices shows it.
TEST(CellParams, NamedFieldsAddressTheFlatFloatsRowByRow) {
    EXPECT_EQ(sizeof(CellParams), 1468u);
    float flat[NUM_PARAMS];
    for (int k = 0; k < NUM_PARAMS; k++) flat[k] = (float)k;
    CellParams p;
    params_from_flat(&p, flat);

    struct Field {
        const char *name;
        const float *first;
        int offset, rows, cols;
    };
    const Field fields[] = {
        {"Wi", &p.Wi[0][0], 0, 6, 8},   {"Ui", &p.Ui[0][0], 48, 6, 6},
        {"bi", &p.bi[0], 84, 1, 6},     {"Wf", &p.Wf[0][0], 90, 6, 8},
        {"Uf", &p.Uf[0][0], 138, 6, 6}, {"bf", &p.bf[0], 174, 1, 6},
        {"Wo", &p.Wo[0][0], 180, 6, 8}, {"Uo", &p.Uo[0][0], 228, 6, 6},
        {"bo", &p.bo[0], 264, 1, 6},    {"Wg", &p.Wg[0][0], 270, 6, 8},
        {"Ug", &p.Ug[0][0], 318, 6, 6}, {"bg", &p.bg[0], 354, 1, 6},
        {"Wy", &p.Wy[0][0], 360, 1, 6}, {"by", &p.by[0], 366, 1, 1},
    };
    int covered = 0;
    for (const Field &f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.first[0], (float)f.offset);
        covered += f.rows * f.cols;
    }
    EXPECT_EQ(covered, NUM_PARAMS);
    // Row-major matrices: element (j, n) is at offset + 8j + n.
    EXPECT_EQ(p.Wi[2][5], (float)(0 + 8 * 2 + 5));
    EXPECT_EQ(p.Ug[4][1], (float)(318 + 6 * 4 + 1));
    EXPECT_EQ(p.Wo[5][7], (float)(180 + 8 * 5 + 7));
    EXPECT_EQ(p.Wy[0][5], 365.0f);
    EXPECT_EQ(p.by[0], 366.0f);

    float back[NUM_PARAMS];
    params_to_flat(&p, back);
    EXPECT_EQ(std::memcmp(back, flat, sizeof flat), 0);
}

TEST(Randf, ReachesBothEndsOfTheScale) {
    for (float scale : {0.1f, 1.0f, 3.75f}) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(randf_from(0, scale), -scale);
        // 2^31 - 1 rounds to 2^31 in single precision.
        EXPECT_EQ(randf_from(2147483647, scale), scale);
        EXPECT_EQ(randf_from(1073741824, scale), 0.0f);  // 2^30: the middle
        EXPECT_EQ(randf_from(536870912, scale), -0.5f * scale);
    }
}

TEST(Randf, UsesExactlyOneDrawPerCall) {
    srand(77);
    float got[5];
    for (float &g : got) g = randf(0.1f);
    const int next = rand();
    srand(77);
    for (float g : got) EXPECT_EQ(bits(g), bits(randf_from(rand(), 0.1f)));
    EXPECT_EQ(rand(), next);
}

TEST(Activations, KnownValuesAndLimits) {
    EXPECT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_EQ(dsigmoid_from_val(0.5f), 0.25f);
    EXPECT_EQ(dsigmoid_from_val(0.0f), 0.0f);
    EXPECT_EQ(dsigmoid_from_val(1.0f), 0.0f);
    // expf(200) overflows to infinity: the result is exactly 0, not NaN.
    EXPECT_EQ(bits(sigmoid(-200.0f)), bits(0.0f));
    EXPECT_EQ(sigmoid(200.0f), 1.0f);
    EXPECT_EQ(sigmoid(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_TRUE(std::isnan(sigmoid(std::numeric_limits<float>::quiet_NaN())));
    // Computed in single precision throughout: at each of these points a
    // double-precision sigmoid rounded at the end is one bit off, and so
    // (at most of them) is expf(x) / (1 + expf(x)). Values from the Python
    // reference (tests/oracle/synthcell.py).
    const struct {
        float x, s;
    } reference[] = {
        {-0x1.271a02p+5f, 0x1.b84966p-54f},  // sigmoid(-36.8877) = 9.547196e-17
        {-0x1.821f20p+3f, 0x1.81e0ccp-18f},  // sigmoid(-12.0663) = 5.750032e-06
        {-0x1.8cbfb0p+1f, 0x1.614518p-5f},   // sigmoid(-3.0996) = 0.043123767
        {0x1.f7ced8p+1f, 0x1.f631b0p-1f},    // sigmoid(3.936) = 0.98084784
        {0x1.0b4120p+3f, 0x1.ffe112p-1f},    // sigmoid(8.3517) = 0.999764
        {0x1.a91686p+3f, 0x1.ffffc8p-1f},    // sigmoid(13.284) = 0.99999833
    };
    for (const auto &r : reference) EXPECT_EQ(bits(sigmoid(r.x)), bits(r.s)) << r.x;
    // Over a grid: within [0, 1], never decreasing, and sigmoid(-x) within
    // a few single-precision steps of 1 - sigmoid(x).
    float previous = 0.0f;
    for (int k = -3000; k <= 3000; k++) {
        const float x = (float)k * 0.0123f;
        const float s = sigmoid(x);
        ASSERT_GE(s, previous) << x;
        ASSERT_LE(s, 1.0f) << x;
        ASSERT_NEAR(sigmoid(-x), 1.0f - s, 4 * FLT_EPSILON) << x;
        previous = s;
    }
}

TEST(Activations, TanhApproxIsTanhfBitForBit) {
    const float args[] = {0.0f, -0.0f, 1e-40f, 1e-7f, 0.5f, -0.5f, 0.8813736f, 3.0f, -9.0f,
                          20.0f, FLT_MAX, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
    for (float x : args) EXPECT_EQ(bits(tanh_approx(x)), bits(libm_tanhf(x))) << x;
    for (int k = -4000; k <= 4000; k++) {
        const float x = (float)k * 0.00173f;
        ASSERT_EQ(bits(tanh_approx(x)), bits(libm_tanhf(x))) << x;
    }
}

TEST(InitParams, Draws367ValuesInFlatOrder) {
    for (float scale : {0.1f, 2.0f}) {
        SCOPED_TRACE(scale);
        srand(12345);
        CellParams p;
        init_params(&p, scale);
        const int next = rand();

        float flat[NUM_PARAMS];
        params_to_flat(&p, flat);
        srand(12345);
        for (int k = 0; k < NUM_PARAMS; k++) {
            const float want = randf_from(rand(), scale);
            ASSERT_EQ(bits(flat[k]), bits(want)) << "flat index " << k;
            EXPECT_GE(flat[k], -scale);
            EXPECT_LE(flat[k], scale);
        }
        EXPECT_EQ(rand(), next) << "init_params drew other than 367 values";
        // Wi[0][0] took the first draw and by the last one.
        srand(12345);
        EXPECT_EQ(p.Wi[0][0], randf_from(rand(), scale));
    }
}

// A value no computation here produces, to see what was left untouched.
constexpr float SENTINEL = -12345.678f;

void fill(float *a, int n, float v) {
    for (int k = 0; k < n; k++) a[k] = v;
}

TEST(LstmForward, ZeroParametersGiveHalfGatesAndZeroStates) {
    CellParams p;
    std::memset(&p, 0, sizeof p);
    float inputs[MAX_STEPS * INPUT_SIZE];
    synthtest::formula_inputs(inputs, MAX_STEPS);
    const float h0[HIDDEN_SIZE] = {};
    const float c0[HIDDEN_SIZE] = {};
    float cache[CACHE_SIZE];
    fill(cache, CACHE_SIZE, SENTINEL);
    lstm_forward(&p, inputs, MAX_STEPS, cache, h0, c0);
    for (int k = 0; k < MAX_STEPS * INPUT_SIZE; k++) ASSERT_EQ(cache[C_X + k], inputs[k]);
    for (int k = 0; k < MAX_STEPS * HIDDEN_SIZE; k++) {
        ASSERT_EQ(cache[C_I + k], 0.5f);
        ASSERT_EQ(cache[C_F + k], 0.5f);
        ASSERT_EQ(cache[C_O + k], 0.5f);
        ASSERT_EQ(cache[C_G + k], 0.0f);
        ASSERT_EQ(cache[C_C + k], 0.0f);
        ASSERT_EQ(cache[C_H + k], 0.0f);
    }
    for (int t = 0; t < MAX_STEPS; t++) ASSERT_EQ(cache[C_Y + t], 0.0f);
}

TEST(LstmForward, ZeroOutputWeightsGiveTheBiasAtEveryStep) {
    CellParams p = synthtest::formula_params(0.5f);
    std::memset(p.Wy, 0, sizeof p.Wy);
    p.by[0] = 0.37f;
    float inputs[MAX_STEPS * INPUT_SIZE];
    synthtest::formula_inputs(inputs, MAX_STEPS);
    const float h0[HIDDEN_SIZE] = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    const float c0[HIDDEN_SIZE] = {1.0f, 0.5f, -0.5f, 0.25f, -1.0f, 2.0f};
    float cache[CACHE_SIZE];
    lstm_forward(&p, inputs, MAX_STEPS, cache, h0, c0);
    for (int t = 0; t < MAX_STEPS; t++) EXPECT_EQ(cache[C_Y + t], 0.37f) << t;
    // The hidden states themselves are not trivial.
    EXPECT_NE(cache[C_H + 6 * 10 + 2], 0.0f);
}

// Gates driven to exactly 0 or 1 by large biases make each wire visible:
// sigmoid(100) is exactly 1 and sigmoid(-100) exactly 0 in single precision.
TEST(LstmForward, OneStepWiring) {
    const float x[INPUT_SIZE] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.0f, 0.0f};
    const float h0[HIDDEN_SIZE] = {0.0f, 0.0f, 0.0f, 0.0f, 0.7f, 0.0f};
    const float c0[HIDDEN_SIZE] = {0.0f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f};
    CellParams p;
    std::memset(&p, 0, sizeof p);
    for (int j = 0; j < HIDDEN_SIZE; j++) {
        p.bi[j] = 100.0f;   // i = 1
        p.bf[j] = -100.0f;  // f = 0: the old cell state is dropped
        p.bo[j] = 100.0f;   // o = 1
    }
    p.Wg[2][5] = 1.0f;  // unit 2 sees input 5
    p.Ug[1][4] = 1.0f;  // unit 1 sees previous hidden unit 4
    p.bg[0] = 0.5f;     // unit 0 sees its bias
    p.bf[3] = 100.0f;   // unit 3 keeps its old cell state...
    p.bi[3] = -100.0f;  // ...and takes nothing new
    p.bo[5] = -100.0f;  // unit 5's output gate is closed
    p.bg[5] = 1.0f;
    p.Wy[0][0] = 2.0f;
    p.Wy[0][3] = -1.0f;
    p.Wy[0][5] = 100.0f;
    p.by[0] = 0.25f;

    float cache[CACHE_SIZE];
    lstm_forward(&p, x, 1, cache, h0, c0);
    const float want_c[HIDDEN_SIZE] = {libm_tanhf(0.5f), libm_tanhf(0.7f), libm_tanhf(0.3f),
                                       0.9f, 0.0f, libm_tanhf(1.0f)};
    for (int j = 0; j < HIDDEN_SIZE; j++) {
        EXPECT_EQ(cache[C_C + j], want_c[j]) << j;
        EXPECT_EQ(cache[C_G + j], j == 3 ? 0.0f : want_c[j]) << j;
        EXPECT_EQ(cache[C_H + j], j == 5 ? 0.0f : libm_tanhf(want_c[j])) << j;
    }
    const float want_y = (0.25f + libm_tanhf(want_c[0]) * 2.0f) + libm_tanhf(0.9f) * -1.0f;
    EXPECT_EQ(cache[C_Y], want_y);
}

TEST(LstmForward, WritesOnlyTheStepsRunAndLeavesTheStatesAlone) {
    const CellParams p = synthtest::formula_params(0.5f);
    float inputs[MAX_STEPS * INPUT_SIZE];
    synthtest::formula_inputs(inputs, MAX_STEPS);
    const float h0_init[HIDDEN_SIZE] = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    const float c0_init[HIDDEN_SIZE] = {1.0f, 0.5f, -0.5f, 0.25f, -1.0f, 2.0f};
    for (int T : {0, -3, 1, 20, 50}) {
        SCOPED_TRACE(T);
        float h0[HIDDEN_SIZE], c0[HIDDEN_SIZE];
        std::memcpy(h0, h0_init, sizeof h0);
        std::memcpy(c0, c0_init, sizeof c0);
        float cache[CACHE_SIZE];
        fill(cache, CACHE_SIZE, SENTINEL);
        lstm_forward(&p, inputs, T, cache, h0, c0);
        EXPECT_EQ(std::memcmp(h0, h0_init, sizeof h0), 0);
        EXPECT_EQ(std::memcmp(c0, c0_init, sizeof c0), 0);
        const int run = T > 0 ? T : 0;
        struct Block {
            int offset, width;
        };
        for (Block b : {Block{C_X, 8}, Block{C_I, 6}, Block{C_F, 6}, Block{C_O, 6},
                        Block{C_G, 6}, Block{C_C, 6}, Block{C_H, 6}, Block{C_Y, 1}}) {
            for (int t = 0; t < MAX_STEPS; t++) {
                for (int j = 0; j < b.width; j++) {
                    const float v = cache[b.offset + b.width * t + j];
                    if (t < run) {
                        ASSERT_NE(v, SENTINEL) << "block " << b.offset << " step " << t;
                    } else {
                        ASSERT_EQ(bits(v), bits(SENTINEL)) << "block " << b.offset << " step " << t;
                    }
                }
            }
        }
    }
}

// Running k steps and then the rest from the states cached at step k-1 must
// reproduce the whole run bit for bit.
TEST(LstmForward, SplitRunMatchesWholeRun) {
    const CellParams p = synthtest::formula_params(0.6f);
    float inputs[MAX_STEPS * INPUT_SIZE];
    synthtest::formula_inputs(inputs, MAX_STEPS);
    const float h0[HIDDEN_SIZE] = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    const float c0[HIDDEN_SIZE] = {1.0f, 0.5f, -0.5f, 0.25f, -1.0f, 2.0f};
    float whole[CACHE_SIZE];
    lstm_forward(&p, inputs, MAX_STEPS, whole, h0, c0);

    for (int k : {1, 17, 49}) {
        SCOPED_TRACE(k);
        float first[CACHE_SIZE];
        lstm_forward(&p, inputs, k, first, h0, c0);
        float rest[CACHE_SIZE];
        const int n = MAX_STEPS - k;
        lstm_forward(&p, inputs + INPUT_SIZE * k, n, rest, first + C_H + HIDDEN_SIZE * (k - 1),
                     first + C_C + HIDDEN_SIZE * (k - 1));
        for (int t = 0; t < MAX_STEPS; t++) {
            const float *part = t < k ? first : rest;
            const int s = t < k ? t : t - k;
            for (int j = 0; j < HIDDEN_SIZE; j++) {
                for (int block : {C_I, C_F, C_O, C_G, C_C, C_H}) {
                    ASSERT_EQ(bits(part[block + HIDDEN_SIZE * s + j]),
                              bits(whole[block + HIDDEN_SIZE * t + j]))
                        << "block " << block << " step " << t << " unit " << j;
                }
            }
            ASSERT_EQ(bits(part[C_Y + s]), bits(whole[C_Y + t])) << "step " << t;
        }
    }
}

}  // namespace
