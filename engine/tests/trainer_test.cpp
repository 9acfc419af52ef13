// The mini-batch Adam trainer: batch gradients, the Adam step, the
// bias-correction powers and the shuffle.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>


#include "captured_output.h"
#include "network.h"
#include "price_table.h"
#include "run_program.h"
#include "train_fixture.h"
#include "train_kernel_dispatch.h"
#include "trainer.h"

using namespace trainfix;

namespace {

// Every test that trains owns its network through the fixture.
using BatchGradient = TrainerTest;
using AdamUpdate = TrainerTest;
using TrainNetwork = TrainerTest;

double batch_loss(const std::vector<double> &X, const std::vector<double> &y, const std::vector<int> &idx,
                  Buffers &buf, BatchGrads &g) {
    return batch_gradient(X.data(), y.data(), idx.data(), (int)idx.size(), buf.act, buf.del, &g);
}

TEST_F(BatchGradient, MatchesCentralFiniteDifferences) {
    start_with_data(12, 4);
    Buffers &buf = buffers();
    BatchGrads &g = new_grads();
    BatchGrads &scratch = new_grads();
    std::vector<int> idx = {3, 0, 7, 11, 5, 5, 9};  // any order, repeats allowed

    batch_loss(X, y, idx, buf, g);
    const double h = 1e-6;
    double total = 0;
    int checked = 0;
    auto check = [&](double *p, double analytic) {
        const double saved = *p;
        *p = saved + h;
        const double up = batch_loss(X, y, idx, buf, scratch);
        *p = saved - h;
        const double down = batch_loss(X, y, idx, buf, scratch);
        *p = saved;
        const double numeric = (up - down) / (2 * h);
        // Double precision: the central difference is accurate to about
        // h^2 * |f'''| + eps * |L| / h, far below 1e-6 here.
        EXPECT_NEAR(analytic, numeric, 1e-6 + 1e-6 * fabs(numeric));
        total += fabs(numeric);
        checked++;
    };
    for (const Param &p : parameters(&g)) check(p.value, *p.grad);
    EXPECT_EQ(checked, 101);
    EXPECT_GT(total, 1.0) << "gradient is (nearly) all zero: the check proves nothing";
}

TEST_F(BatchGradient, IsTheSumOfSingleSampleGradientsInOrder) {
    start_with_data(5, 4);
    Buffers &buf = buffers();
    BatchGrads &whole = new_grads();
    BatchGrads &one = new_grads();
    const std::vector<int> idx = {4, 1, 2};
    const double loss = batch_loss(X, y, idx, buf, whole);

    // Accumulate the per-sample gradients here, from 0.0, in sample order.
    double expect_loss = 0.0;
    std::vector<double> sum(101, 0.0);
    const std::vector<Param> single = parameters(&one);
    for (int s : idx) {
        expect_loss += batch_loss(X, y, {s}, buf, one);
        for (size_t k = 0; k < single.size(); k++) sum[k] += *single[k].grad;
    }
    EXPECT_EQ(loss, expect_loss);
    const std::vector<Param> batch = parameters(&whole);
    ASSERT_EQ(batch.size(), sum.size());
    for (size_t k = 0; k < batch.size(); k++) EXPECT_EQ(*batch[k].grad, sum[k]) << "parameter " << k;
}

TEST_F(AdamUpdate, FirstStepMovesEachParameterByAboutRateOverN) {
    const int n = 12;
    start_with_data(n, 4);
    BatchGrads &g = new_grads();
    std::vector<int> idx(n);
    for (int i = 0; i < n; i++) idx[i] = i;
    batch_loss(X, y, idx, buffers(), g);

    const std::vector<Param> params = parameters(&g);
    std::vector<double> before;
    for (const Param &p : params) before.push_back(*p.value);
    adam_step(&g, n);
    EXPECT_EQ(pow_beta1_t, 0.9);
    EXPECT_EQ(pow_beta2_t, 0.999);
    int moved = 0;
    for (size_t k = 0; k < params.size(); k++) {
        // A weight's gradient includes the L2 term on its old value.
        const double grad = *params[k].grad + (params[k].weight ? L2_LAMBDA * before[k] : 0.0);
        // The step is 0.01 * g / (|g| + 1e-8) / n: within 1e-5 of 0.01 / n
        // (relative) once |g| >= 1e-3.
        if (fabs(grad) < 1e-3) continue;
        moved++;
        EXPECT_NEAR(before[k] - *params[k].value, (grad > 0 ? 0.01 : -0.01) / n, 1e-5 * 0.01 / n) << k;
    }
    EXPECT_GT(moved, 80);
}

TEST(Shuffle, DrawsOncePerPositionAndPermutes) {
    for (int n : {1, 2, 33, 1000}) {
        SCOPED_TRACE(n);
        std::vector<int> idx(n);
        for (int i = 0; i < n; i++) idx[i] = i;
        Draws draws;
        seed_draws(&draws, 99);
        shuffle_indices(&draws, idx.data(), n);
        const int next = draws.next();
        seed_draws(&draws, 99);
        for (int i = 0; i < n; i++) draws.next();
        EXPECT_EQ(draws.next(), next);
        std::vector<int> seen(n, 0);
        for (int v : idx) seen[v]++;
        for (int c : seen) EXPECT_EQ(c, 1);
    }
}

// x multiplied into 1.0 t times, as the trainer advances its powers.
double repeated_product(double x, int t) {
    double p = 1.0;
    for (int k = 0; k < t; k++) p *= x;
    return p;
}

// A whole training run (train_network, 1000 epochs) on n rows of 4
// features; returns its log.
std::string train_rows(TrainerTest &test, int n) {
    test.start_with_data(n, 4);
    return testsupport::captured_stdout([&] { train_network(test.X.data(), test.y.data()); });
}

// The training loop written out with the plain batch gradient and Adam step:
// the shuffle, the batches and the log that train_network_epochs makes.
// With `hold_last_update` the last batch's Adam step is not taken: its
// gradient is left in `g` and its sample count in `last_count`.
struct PlainRun {
    std::string log;
    int last_count = 0;
};
PlainRun train_plain(const std::vector<double> &X, const std::vector<double> &y, int rows, int epochs,
                     BatchGrads &g, bool hold_last_update = false) {
    Buffers buf;
    PlainRun run;
    std::vector<int> idx(rows);
    for (int i = 0; i < rows; i++) idx[i] = i;
    run.log = "Starting training on " + std::to_string(rows) + " samples...\n";
    for (int epoch = 0; epoch < epochs; epoch++) {
        shuffle_indices(&dense_draws, idx.data(), rows);
        double epoch_loss = 0.0;
        for (int start = 0; start < rows; start += BATCH_SIZE) {
            const int count = std::min(BATCH_SIZE, rows - start);
            epoch_loss += batch_gradient(X.data(), y.data(), idx.data() + start, count, buf.act, buf.del, &g);
            run.last_count = count;
            const bool last = epoch == epochs - 1 && start + count == rows;
            if (!(last && hold_last_update)) adam_step(&g, count);
        }
        if (epoch % LOSS_INTERVAL == 0) {
            char line[64];
            snprintf(line, sizeof line, "Epoch %d, Loss = %f\n", epoch, epoch_loss / rows);
            run.log += line;
        }
    }
    run.log += "Training complete.\n";
    return run;
}

TEST_F(TrainNetwork, TwoRowsMakeOneBatchPerEpoch) {
    const std::string log = train_rows(*this, 2);
    EXPECT_EQ(pow_beta1_t, repeated_product(0.9, 1000));
    EXPECT_EQ(pow_beta2_t, repeated_product(0.999, 1000));
    EXPECT_NEAR(pow_beta2_t, pow(0.999, 1000), 1e-15);

    // The start line, ten loss lines for epochs 0, 100, ..., 900, the end line.
    const std::vector<std::string> lines = testsupport::lines_of(log);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Starting training on 2 samples...");
    for (int e = 0; e < 10; e++) EXPECT_EQ(lines[1 + e].rfind("Epoch " + std::to_string(100 * e) + ", Loss = ", 0), 0u);
    EXPECT_EQ(lines[11], "Training complete.");
}

TEST_F(TrainNetwork, ThirtyThreeRowsMakeABatchOf32AndABatchOf1) {
    // A whole run: two batches an epoch, so 2000 updates of the powers.
    const std::string log = train_rows(*this, 33);
    EXPECT_EQ(pow_beta1_t, repeated_product(0.9, 2000));
    EXPECT_EQ(pow_beta2_t, repeated_product(0.999, 2000));
    EXPECT_EQ(testsupport::lines_of(log).at(0), "Starting training on 33 samples...");

    // One epoch through the trainer against the same epoch driven by hand
    // up to its last batch, whose Adam step is then taken with n = 1 and,
    // from the same state, with n = 32.
    const int rows = 33, inputs = 4;
    start_with_data(rows, inputs);
    seed_draws(&dense_draws, 4242);
    testsupport::captured_stdout([&] { train_network_epochs(X.data(), y.data(), rows, 1); });
    const std::vector<uint64_t> trained = network_bits();

    start_network(inputs);
    seed_draws(&dense_draws, 4242);
    BatchGrads &g = new_grads();
    const PlainRun run = train_plain(X, y, rows, 1, g, true);
    ASSERT_EQ(run.last_count, 1);
    const std::vector<uint64_t> before_last = network_bits();
    const std::vector<Param> params = parameters();
    std::vector<double> was, step1, step32;
    for (const Param &p : params) was.push_back(*p.value);

    adam_step(&g, 1);
    EXPECT_EQ(network_bits(), trained) << "the trainer's last batch is not one sample stepped by 1 / 1";
    EXPECT_EQ(pow_beta1_t, 0.9 * 0.9);
    for (size_t k = 0; k < params.size(); k++) step1.push_back(*params[k].value - was[k]);

    restore_network_bits(before_last);
    adam_step(&g, 32);
    EXPECT_NE(network_bits(), trained);
    for (size_t k = 0; k < params.size(); k++) step32.push_back(*params[k].value - was[k]);

    // Dividing by 1 rather than 32 makes every step 32 times as large
    // (exactly, but for the rounding of the parameter values themselves).
    int large = 0;
    for (size_t k = 0; k < params.size(); k++) {
        EXPECT_NEAR(step1[k], 32 * step32[k], 1e-14) << "parameter " << k;
        if (fabs(step1[k]) > 1e-3) large++;
    }
    EXPECT_GT(large, 50);
}

// train_network_epochs against the training loop written out with the plain
// batch gradient and Adam step: the same shuffles, the same batches, and the
// same bits in every table, at every kernel level this processor runs. The
// trainer draws each next epoch's order during the epoch before, so the test
// also checks that it draws exactly rows x epochs values (the next value of
// dense_draws after both agrees) and none from rand().
TEST_F(TrainNetwork, MatchesThePlainLoopBitForBit) {
    for (KernelLevel level : ALL_KERNEL_LEVELS) {
        if (!kernel_level_runs(level)) continue;
        SCOPED_TRACE(kernel_level_name(level));
        LevelScope use(level);
        struct Case {
            int inputs, rows, epochs;
        } cases[] = {{4, 33, 7}, {11, 70, 5}, {11, 2, 3}, {4, 257, 4}, {4, 40, 1}, {4, 40, 0},
                     // 38000 batches: both bias corrections round to exactly 1 on
                     // the way (after batches 356 and 37412).
                     {4, 33, 19000}};
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.inputs << " inputs, " << c.rows << " rows");
            start_with_data(c.rows, c.inputs);
            // Large values make some neurons die and some weights decay towards
            // subnormal numbers, as long runs do.
            for (double &v : X) v *= 3.0;
            srand(7);
            const int first_rand = rand();
            srand(7);
            seed_draws(&dense_draws, 4242);
            const std::string log =
                testsupport::captured_stdout([&] { train_network_epochs(X.data(), y.data(), c.rows, c.epochs); });
            const int next_draw = dense_draws.next();
            EXPECT_EQ(rand(), first_rand) << "the trainer drew from rand()";
            const std::vector<uint64_t> got = network_bits();

            start_network(c.inputs);
            seed_draws(&dense_draws, 4242);
            const PlainRun run = train_plain(X, y, c.rows, c.epochs, new_grads());
            EXPECT_EQ(got, network_bits());
            EXPECT_EQ(log, run.log);
            EXPECT_EQ(next_draw, dense_draws.next());
        }
    }
}

}  // namespace
