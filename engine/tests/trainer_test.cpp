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


#include "network.h"
#include "price_table.h"
#include "run_program.h"
#include "train_fixture.h"
#include "train_kernel.h"
#include "trainer.h"

using namespace trainfix;

namespace {

double batch_loss(const std::vector<double> &X, const std::vector<double> &y, const std::vector<int> &idx,
                  Buffers &buf, BatchGrads &g) {
    return batch_gradient(X.data(), y.data(), idx.data(), (int)idx.size(), buf.act, buf.del, &g);
}

TEST(BatchGradient, MatchesCentralFiniteDifferences) {
    const int cols = 4, n = 12;
    std::vector<double> X, y;
    make_data(n, cols, X, y);
    start_network(cols);
    Buffers buf;
    BatchGrads g = alloc_batch_grads();
    BatchGrads scratch = alloc_batch_grads();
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
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            check(&b[l][j], g.gb[l][j]);
            for (int i = 0; i < layer_sizes[l]; i++) check(&W[l][j][i], g.gW[l][j][i]);
        }
    }
    EXPECT_EQ(checked, 101);
    EXPECT_GT(total, 1.0) << "gradient is (nearly) all zero: the check proves nothing";
    free_batch_grads(&g);
    free_batch_grads(&scratch);
    free_network();
}

TEST(BatchGradient, IsTheSumOfSingleSampleGradientsInOrder) {
    const int cols = 4, n = 5;
    std::vector<double> X, y;
    make_data(n, cols, X, y);
    start_network(cols);
    Buffers buf;
    BatchGrads whole = alloc_batch_grads();
    BatchGrads one = alloc_batch_grads();
    const std::vector<int> idx = {4, 1, 2};
    const double loss = batch_loss(X, y, idx, buf, whole);

    // Accumulate the per-sample gradients here, from 0.0, in sample order.
    double expect_loss = 0.0;
    std::vector<double> sum(101, 0.0);
    for (int s : idx) {
        expect_loss += batch_loss(X, y, {s}, buf, one);
        int at = 0;
        for (int l = 0; l < 3; l++)
            for (int j = 0; j < layer_sizes[l + 1]; j++) {
                sum[at++] += one.gb[l][j];
                for (int i = 0; i < layer_sizes[l]; i++) sum[at++] += one.gW[l][j][i];
            }
    }
    EXPECT_EQ(loss, expect_loss);
    int at = 0;
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            EXPECT_EQ(whole.gb[l][j], sum[at++]);
            for (int i = 0; i < layer_sizes[l]; i++) EXPECT_EQ(whole.gW[l][j][i], sum[at++]);
        }
    free_batch_grads(&whole);
    free_batch_grads(&one);
    free_network();
}

TEST(AdamUpdate, FirstStepMovesEachParameterByAboutRateOverN) {
    const int cols = 4, n = 12;
    std::vector<double> X, y;
    make_data(n, cols, X, y);
    start_network(cols);
    Buffers buf;
    BatchGrads g = alloc_batch_grads();
    std::vector<int> idx(n);
    for (int i = 0; i < n; i++) idx[i] = i;
    batch_loss(X, y, idx, buf, g);

    std::vector<double> before;
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            before.push_back(b[l][j]);
            for (int i = 0; i < layer_sizes[l]; i++) before.push_back(W[l][j][i]);
        }
    adam_step(&g, n);
    EXPECT_EQ(pow_beta1_t, 0.9);
    EXPECT_EQ(pow_beta2_t, 0.999);
    int at = 0, moved = 0;
    auto expect_step = [&](double now, double grad) {
        const double was = before[at++];
        // The step is 0.01 * g / (|g| + 1e-8) / n: within 1e-5 of 0.01 / n
        // (relative) once |g| >= 1e-3.
        if (fabs(grad) < 1e-3) return;
        moved++;
        EXPECT_NEAR(was - now, (grad > 0 ? 0.01 : -0.01) / n, 1e-5 * 0.01 / n);
    };
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            expect_step(b[l][j], g.gb[l][j]);
            for (int i = 0; i < layer_sizes[l]; i++) {
                // The weight's gradient includes the L2 term on its old value.
                expect_step(W[l][j][i], L2_LAMBDA * before[at] + g.gW[l][j][i]);
            }
        }
    EXPECT_GT(moved, 80);
    free_batch_grads(&g);
    free_network();
}

TEST(Shuffle, DrawsOncePerPositionAndPermutes) {
    for (int n : {1, 2, 33, 1000}) {
        SCOPED_TRACE(n);
        std::vector<int> idx(n);
        for (int i = 0; i < n; i++) idx[i] = i;
        srand(99);
        shuffle_indices(idx.data(), n);
        const int next = rand();
        srand(99);
        for (int i = 0; i < n; i++) rand();
        EXPECT_EQ(rand(), next);
        std::vector<int> seen(n, 0);
        for (int v : idx) seen[v]++;
        for (int c : seen) EXPECT_EQ(c, 1);
    }
}

// A whole training run on N rows, capturing its log.
std::string train_rows(int n) {
    std::vector<double> X, y;
    make_data(n, 4, X, y);
    NUM_SAMPLES = n;
    start_network(4);
    testing::internal::CaptureStdout();
    train_network(X.data(), y.data());
    return testing::internal::GetCapturedStdout();
}

TEST(TrainNetwork, TwoRowsMakeOneBatchPerEpoch) {
    const std::string log = train_rows(2);
    double p1 = 1.0, p2 = 1.0;
    for (int t = 0; t < 1000; t++) {
        p1 *= 0.9;
        p2 *= 0.999;
    }
    EXPECT_EQ(pow_beta1_t, p1);
    EXPECT_EQ(pow_beta2_t, p2);
    EXPECT_NEAR(pow_beta2_t, pow(0.999, 1000), 1e-15);

    // The start line, ten loss lines for epochs 0, 100, ..., 900, the end line.
    const std::vector<std::string> lines = testsupport::lines_of(log);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Starting training on 2 samples...");
    for (int e = 0; e < 10; e++) EXPECT_EQ(lines[1 + e].rfind("Epoch " + std::to_string(100 * e) + ", Loss = ", 0), 0u);
    EXPECT_EQ(lines[11], "Training complete.");
    free_network();
}

TEST(TrainNetwork, ThirtyThreeRowsMakeABatchOf32AndABatchOf1) {
    // One epoch by hand: the second batch (one sample) divides its steps by
    // 1, not by 32.
    const int n = 33, cols = 4;
    std::vector<double> X, y;
    make_data(n, cols, X, y);
    NUM_SAMPLES = n;
    start_network(cols);
    Buffers buf;
    BatchGrads g = alloc_batch_grads();
    std::vector<int> first(32), last(1, 32);
    for (int i = 0; i < 32; i++) first[i] = i;
    batch_loss(X, y, first, buf, g);
    adam_step(&g, 32);
    batch_loss(X, y, last, buf, g);
    ASSERT_GT(fabs(g.gb[2][0]), 1e-3);

    // The same step taken with n = 32 from the same state, for comparison.
    const double bias = b[2][0], m = mb[2][0], v = vb[2][0], p1 = pow_beta1_t, p2 = pow_beta2_t;
    adam_step(&g, 32);
    const double step32 = b[2][0] - bias;
    b[2][0] = bias;
    mb[2][0] = m;
    vb[2][0] = v;
    pow_beta1_t = p1;
    pow_beta2_t = p2;
    adam_step(&g, 1);
    const double step1 = b[2][0] - bias;
    EXPECT_NEAR(step1, 32 * step32, 1e-15);
    EXPECT_GT(fabs(step1), 1e-3);
    EXPECT_LE(fabs(step1), 0.0101);
    EXPECT_EQ(pow_beta1_t, 0.9 * 0.9);
    free_batch_grads(&g);
    free_network();
}

}  // namespace

namespace {

// train_network_epochs against the training loop written out with the plain
// batch gradient and Adam step: the same shuffles, the same batches, and the
// same bits in every table, at every kernel level this processor runs. The
// trainer draws each next epoch's order during the epoch before, so the test
// also checks that it draws exactly rows x epochs values: the next rand()
// after both agrees.
void expect_training_matches_plain_loop() {
    struct Case {
        int inputs, rows, epochs;
    } cases[] = {{4, 33, 7}, {11, 70, 5}, {11, 2, 3}, {4, 257, 4}, {4, 40, 1}, {4, 40, 0},
                 // 38000 batches: both bias corrections round to exactly 1 on
                 // the way (after batches 356 and 37412).
                 {4, 33, 19000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " inputs, " << c.rows << " rows");
        std::vector<double> X, y;
        make_data(c.rows, c.inputs, X, y);
        // Large values make some neurons die and some weights decay towards
        // subnormal numbers, as long runs do.
        for (double &v : X) v *= 3.0;
        NUM_SAMPLES = c.rows;

        start_network(c.inputs);
        srand(4242);
        testing::internal::CaptureStdout();
        train_network_epochs(X.data(), y.data(), c.rows, c.epochs);
        const std::string log = testing::internal::GetCapturedStdout();
        const int next_draw = rand();
        const std::vector<uint64_t> got = network_bits();
        free_network();

        start_network(c.inputs);
        srand(4242);
        Buffers buf;
        BatchGrads g = alloc_batch_grads();
        std::vector<int> idx(c.rows);
        for (int i = 0; i < c.rows; i++) idx[i] = i;
        std::string expect_log = "Starting training on " + std::to_string(c.rows) + " samples...\n";
        for (int epoch = 0; epoch < c.epochs; epoch++) {
            shuffle_indices(idx.data(), c.rows);
            double epoch_loss = 0.0;
            for (int start = 0; start < c.rows; start += BATCH_SIZE) {
                const int count = std::min(BATCH_SIZE, c.rows - start);
                epoch_loss += batch_gradient(X.data(), y.data(), idx.data() + start, count, buf.act, buf.del, &g);
                adam_step(&g, count);
            }
            if (epoch % LOSS_INTERVAL == 0) {
                char line[64];
                snprintf(line, sizeof line, "Epoch %d, Loss = %f\n", epoch, epoch_loss / c.rows);
                expect_log += line;
            }
        }
        expect_log += "Training complete.\n";
        EXPECT_EQ(got, network_bits());
        EXPECT_EQ(log, expect_log);
        EXPECT_EQ(next_draw, rand());
        free_batch_grads(&g);
        free_network();
    }
}

TEST(TrainNetwork, MatchesThePlainLoopBitForBit) {
    for (KernelLevel level : ALL_KERNEL_LEVELS) {
        if (!kernel_level_runs(level)) continue;
        SCOPED_TRACE(kernel_level_name(level));
        LevelScope use(level);
        expect_training_matches_plain_loop();
    }
}



}  // namespace
