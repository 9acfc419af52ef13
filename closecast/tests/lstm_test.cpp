// The LSTM: parameter draws, forward pass and cache, the backward sweep
// against finite differences, the training loop and the validation report.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "lstm.h"

namespace {

// Feature rows of `days` days with every value in [0, 1], as after scaling.
std::vector<float> make_rows(int days, float phase = 0.0f) {
    std::vector<float> rows((size_t)days * NUM_FEATURES);
    for (int t = 0; t < days; t++) {
        for (int i = 0; i < NUM_FEATURES; i++) {
            rows[(size_t)t * NUM_FEATURES + i] = 0.5f + 0.5f * sinf(0.9f * (float)t + 1.3f * (float)i + phase);
        }
    }
    return rows;
}

// Fixed, non-trivial parameters of about the size the initialiser draws.
std::vector<float> make_params(float scale) {
    std::vector<float> p(NUM_PARAMS);
    for (int k = 0; k < NUM_PARAMS; k++) p[k] = scale * sinf(1.7f * (float)k);
    return p;
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

TEST(InitParams, Draws489ValuesInRange) {
    const unsigned seed = 1704164645u;
    srand(seed);
    const int first = rand();
    srand(seed);
    float p[NUM_PARAMS];
    init_lstm_params(p);
    const int next = rand();

    srand(seed);
    for (int k = 0; k < NUM_PARAMS; k++) rand();
    EXPECT_EQ(next, rand()) << "init_lstm_params must draw exactly 489 values";

    // First value by the formula, in double: r / 2^31 * 2 - 1, times 0.1.
    EXPECT_NEAR(p[0], ((double)first / 2147483648.0 * 2.0 - 1.0) * 0.1, 1e-8);
    float lo = 1.0f, hi = -1.0f;
    for (int k = 0; k < NUM_PARAMS; k++) {
        EXPECT_GE(p[k], -0.1f);
        EXPECT_LE(p[k], 0.1f);
        lo = std::min(lo, p[k]);
        hi = std::max(hi, p[k]);
    }
    EXPECT_LT(lo, -0.08f);  // the draws really spread over the interval
    EXPECT_GT(hi, 0.08f);
}

TEST(Forward, ZeroParametersGiveHalfGatesAndZeroOutputs) {
    const std::vector<float> zero(NUM_PARAMS, 0.0f);
    const std::vector<float> rows = make_rows(7);
    lstm_forward(zero.data(), rows.data(), 7);
    for (int t = 0; t < 7; t++) {
        for (int j = 0; j < LSTM_HIDDEN; j++) {
            const int at = LSTM_HIDDEN * t + j;
            EXPECT_EQ(cache[C_I + at], 0.5f);
            EXPECT_EQ(cache[C_F + at], 0.5f);
            EXPECT_EQ(cache[C_O + at], 0.5f);
            EXPECT_EQ(cache[C_G + at], 0.0f);
            EXPECT_EQ(cache[C_C + at], 0.0f);
            EXPECT_EQ(cache[C_H + at], 0.0f);
        }
        EXPECT_EQ(cache[C_Y + t], 0.0f);
        for (int i = 0; i < LSTM_INPUTS; i++) {
            EXPECT_EQ(cache[C_X + LSTM_INPUTS * t + i], rows[(size_t)t * NUM_FEATURES + i]);
        }
    }
}

TEST(Forward, NonPositiveStepCountLeavesTheCacheUntouched) {
    const std::vector<float> p = make_params(0.1f);
    const std::vector<float> rows = make_rows(4);
    for (int k = 0; k < CACHE_SIZE; k++) cache[k] = std::bit_cast<float>(0x7fc01234u + (uint32_t)(k & 0xff));
    std::vector<float> before(cache, cache + CACHE_SIZE);
    for (int T : {0, -1, -600}) {
        lstm_forward(p.data(), rows.data(), T);
        EXPECT_EQ(memcmp(before.data(), cache, sizeof cache), 0) << "T = " << T;
    }
}

TEST(Forward, ShorterCallKeepsLaterStepsAndRepeatsExactly) {
    const std::vector<float> pa = make_params(0.3f);
    const std::vector<float> pb = make_params(-0.2f);
    const std::vector<float> rows = make_rows(12);
    lstm_forward(pb.data(), rows.data(), 5);
    const std::vector<float> short_b(cache, cache + CACHE_SIZE);

    lstm_forward(pa.data(), rows.data(), 12);
    const std::vector<float> long_a(cache, cache + CACHE_SIZE);
    lstm_forward(pb.data(), rows.data(), 5);

    const int blocks[] = {C_I, C_F, C_O, C_G, C_C, C_H};
    for (int t = 0; t < 12; t++) {
        const std::vector<float> &want = t < 5 ? short_b : long_a;
        for (int b : blocks) {
            for (int j = 0; j < LSTM_HIDDEN; j++) {
                const int at = b + LSTM_HIDDEN * t + j;
                EXPECT_TRUE(same_bits(cache[at], want[at])) << "step " << t << " at " << at;
            }
        }
        EXPECT_TRUE(same_bits(cache[C_Y + t], want[C_Y + t])) << "step " << t;
    }
    // The two parameter sets really give different outputs.
    EXPECT_NE(short_b[C_Y + 4], long_a[C_Y + 4]);
}

TEST(Forward, FirstOutputDependsOnlyOnTheFirstRow) {
    const std::vector<float> p = make_params(0.3f);
    std::vector<float> rows = make_rows(6);
    lstm_forward(p.data(), rows.data(), 1);
    const float y0 = cache[C_Y];
    for (size_t k = NUM_FEATURES; k < rows.size(); k++) rows[k] = 1.0f - rows[k];
    lstm_forward(p.data(), rows.data(), 6);
    EXPECT_TRUE(same_bits(cache[C_Y], y0));
    rows[2] += 0.25f;
    lstm_forward(p.data(), rows.data(), 1);
    EXPECT_NE(cache[C_Y], y0);
}

TEST(Forward, SingleStepByHand) {
    // One cell path in double: only by, Wy[0] and the biases of cell 0 set.
    std::vector<float> p(NUM_PARAMS, 0.0f);
    p[P_INPUT + GATE_B] = 0.5f;
    p[P_FORGET + GATE_B] = -1.0f;
    p[P_OUTPUT + GATE_B] = 2.0f;
    p[P_CANDIDATE + GATE_B] = 0.75f;
    p[P_CANDIDATE + GATE_WX + 1] = 0.5f;  // Wx_g[0][1]
    p[P_WY] = 3.0f;
    p[P_BY] = 100.0f;
    const std::vector<float> rows = {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    lstm_forward(p.data(), rows.data(), 1);
    auto sig = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
    const double i = sig(0.5), o = sig(2.0), g = std::tanh(0.75 + 0.25);
    const double c = i * g;
    const double h = o * std::tanh(c);
    EXPECT_NEAR(cache[C_I], i, 1e-6);
    EXPECT_NEAR(cache[C_F], sig(-1.0), 1e-6);
    EXPECT_NEAR(cache[C_C], c, 1e-6);
    EXPECT_NEAR(cache[C_H], h, 1e-6);
    EXPECT_NEAR(cache[C_Y], 100.0 + 3.0 * h, 2e-5);
    EXPECT_EQ(cache[C_H + 1], 0.0f);  // other cells: g = 0, so c = h = 0
}

namespace {

float window_loss(const std::vector<float> &p, const std::vector<float> &rows,
                  const std::vector<float> &closes, int days) {
    return lstm_loss_and_grads(p.data(), rows.data(), closes.data(), days);
}

}  // namespace

TEST(Backward, AllGradientsMatchCentralDifferences) {
    // Short window, parameters large enough that no gate sits at 0.5, and
    // targets near the outputs' scale so the loss stays of order 1.
    constexpr int DAYS = 8;
    const std::vector<float> rows = make_rows(DAYS);
    std::vector<float> closes(DAYS);
    for (int t = 0; t < DAYS; t++) closes[t] = 0.6f + 0.3f * cosf(1.1f * (float)t);
    std::vector<float> p = make_params(0.5f);

    const float loss = window_loss(p, rows, closes, DAYS);
    const std::vector<float> analytic(grads, grads + NUM_PARAMS);
    ASSERT_GT(loss, 0.1f);

    // Step 1e-2: the loss is a float of order 1 whose rounding noise is a
    // few 1e-7, i.e. ~1e-5 after dividing by 2e; the truncation error is
    // e^2/6 * |L'''| ~ 2e-5. A tolerance of 2e-4 + 1e-2 * |num| is ten times
    // both, yet far below the gradients (of order 0.01 to 1) it checks.
    constexpr float EPS = 1e-2f;
    double sum_abs = 0.0;
    int checked_nonzero = 0;
    for (int k = 0; k < NUM_PARAMS; k++) {
        std::vector<float> q = p;
        q[k] = p[k] + EPS;
        const double up = window_loss(q, rows, closes, DAYS);
        q[k] = p[k] - EPS;
        const double down = window_loss(q, rows, closes, DAYS);
        const double num = (up - down) / (2.0 * (double)EPS);
        EXPECT_NEAR(analytic[k], num, 2e-4 + 1e-2 * std::fabs(num)) << "parameter " << k;
        sum_abs += std::fabs(num);
        if (std::fabs(num) > 1e-3) checked_nonzero++;
    }
    EXPECT_GT(sum_abs, 10.0);
    // Every block contributes: recurrent weights of each gate included.
    for (int B : {P_INPUT, P_FORGET, P_OUTPUT, P_CANDIDATE}) {
        double block = 0.0;
        for (int k = B + GATE_WH; k < B + GATE_B; k++) block += std::fabs(analytic[k]);
        EXPECT_GT(block, 1e-2) << "recurrent weights of block " << B;
    }
    EXPECT_GT(checked_nonzero, 400);
}

TEST(Backward, ZeroParametersLeaveOnlyTheOutputBiasGradient) {
    // With every parameter 0 all hidden values are 0, so y = 0 and only by
    // sees the error: dL/dby = -(c1 + c2), L = 0.5 * (c1^2 + c2^2).
    const std::vector<float> zero(NUM_PARAMS, 0.0f);
    const std::vector<float> rows = make_rows(3);
    const std::vector<float> closes = {5.0f, 3.0f, 4.0f};
    const float loss = window_loss(zero, rows, closes, 3);
    EXPECT_EQ(loss, 12.5f);
    EXPECT_EQ(grads[P_BY], -7.0f);
    for (int k = 0; k < P_BY; k++) EXPECT_EQ(grads[k], 0.0f) << "parameter " << k;
}

TEST(Training, TrainDaysHoldsOutThirtyWhenThatLeavesTwo) {
    const int cases[][2] = {{2, 2}, {3, 3}, {31, 31}, {32, 2}, {33, 3}, {120, 90}, {600, 570}};
    for (const auto &c : cases) EXPECT_EQ(compute_train_days(c[0]), c[1]) << "n = " << c[0];
}

TEST(Training, ZeroStartIsGradientDescentOnTheOutputBias) {
    // n = 2: one pair, y_0 against the close of day 1. From all-zero
    // parameters only by moves, by <- by - 0.01 (by - c1), so the loss
    // logged at epoch E (before its update) is 0.5 c1^2 0.99^(2(E-1)).
    float p[NUM_PARAMS] = {};
    const std::vector<float> rows = make_rows(2);
    const float closes[2] = {90.0f, 100.0f};
    bool diverged = true;
    const std::string out = testsupport::captured_stdout([&] { diverged = train_lstm(p, rows.data(), closes, 2); });
    EXPECT_FALSE(diverged);

    int lines = 0;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        lines++;
        int epoch = 0;
        double logged = 0.0;
        ASSERT_EQ(sscanf(line.c_str(), "Epoch %d, TrainLoss=%lf", &epoch, &logged), 2) << line;
        EXPECT_EQ(epoch, 50 * lines);
        char want_epoch[16];
        snprintf(want_epoch, sizeof want_epoch, "Epoch %3d,", epoch);
        EXPECT_EQ(line.rfind(want_epoch, 0), 0u) << line;
        const double expected = 0.5 * 100.0 * 100.0 * std::pow(0.99, 2.0 * (epoch - 1));
        EXPECT_NEAR(logged, expected, 1e-4 * expected) << line;
    }
    EXPECT_EQ(lines, 6);
    // After 300 updates by = 100 (1 - 0.99^300).
    EXPECT_NEAR(p[P_BY], 100.0 * (1.0 - std::pow(0.99, 300)), 1e-3);
    for (int k = 0; k < P_BY; k++) EXPECT_EQ(p[k], 0.0f);
}

TEST(Training, NaNLossAtALoggingEpochStopsTraining) {
    float p[NUM_PARAMS] = {};
    p[P_BY] = std::nanf("");
    const std::vector<float> rows = make_rows(3);
    const float closes[3] = {1.0f, 2.0f, 3.0f};
    testsupport::CapturedOutput stdout_text(1), stderr_text(2);
    const bool diverged = train_lstm(p, rows.data(), closes, 3);
    const std::string err = stderr_text.text();
    const std::string out = stdout_text.text();
    EXPECT_TRUE(diverged);
    EXPECT_EQ(err, "Encountered NaN at epoch 50, aborting.\n");
    EXPECT_TRUE(out == "Epoch  50, TrainLoss=nan\n" || out == "Epoch  50, TrainLoss=-nan\n") << out;
}

namespace {

struct ReportFixture {
    DailyBar bars[MAX_DAYS];
    std::vector<float> rows;
    std::vector<float> closes;
    explicit ReportFixture(int n) : rows(make_rows(n)), closes(n) {
        for (int d = 0; d < n; d++) {
            snprintf(bars[d].date, sizeof bars[d].date, "D%03d", d % 1000);
            closes[d] = 100.0f + 0.25f * (float)d;
        }
    }
};

}  // namespace

TEST(Report, RowsForTwoThirtyOneAndThirtyTwoDays) {
    const std::vector<float> zero(NUM_PARAMS, 0.0f);
    const std::string heading = "\nValidation (last 30 days):\n";
    for (int n : {2, 31}) {
        ReportFixture fx(n);
        EXPECT_EQ(testsupport::captured_stdout([&] {
                      print_validation(zero.data(), fx.rows.data(), fx.closes.data(), fx.bars, n,
                                       compute_train_days(n));
                  }),
                  heading)
            << "n = " << n;
    }

    ReportFixture fx(32);
    const std::string out = testsupport::captured_stdout([&] {
        print_validation(zero.data(), fx.rows.data(), fx.closes.data(), fx.bars, 32, compute_train_days(32));
    });
    std::string want = heading;
    char row[160];
    for (int k = 1; k <= 30; k++) {
        snprintf(row, sizeof row, " Day %3d => Predict=0.000, Actual=%.3f [Day D%03d -> next day D%03d]\n",
                 k, 100.0 + 0.25 * (k + 1), k, k + 1);
        want += row;
    }
    EXPECT_EQ(out, want);
}

TEST(Report, PredictionsComeFromOnePassOverAllDays) {
    // Row k's prediction is y_k of a pass from day 0, not of the window alone.
    const std::vector<float> p = make_params(0.3f);
    ReportFixture fx(40);
    lstm_forward(p.data(), fx.rows.data(), 40);
    const float y_first = cache[C_Y + 9];   // k = train_days - 1 = 9
    const float y_last = cache[C_Y + 38];
    lstm_forward(p.data(), fx.rows.data(), 3);  // leave a short pass in the cache
    const std::string out = testsupport::captured_stdout(
        [&] { print_validation(p.data(), fx.rows.data(), fx.closes.data(), fx.bars, 40, 10); });
    char a[64], b[64];
    snprintf(a, sizeof a, " Day   9 => Predict=%.3f,", y_first);
    snprintf(b, sizeof b, " Day  38 => Predict=%.3f,", y_last);
    EXPECT_NE(out.find(a), std::string::npos) << out;
    EXPECT_NE(out.find(b), std::string::npos) << out;
    EXPECT_EQ(out.find(" Day   8 "), std::string::npos);
    EXPECT_EQ(out.find(" Day  39 "), std::string::npos);
}
