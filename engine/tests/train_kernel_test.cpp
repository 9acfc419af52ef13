// Every build of the batch kernel that this processor runs against the plain
// batch gradient and Adam step, bit for bit, on network states made to reach
// each of its special cases: neurons dead throughout a batch, subnormal
// weights, weights and error terms on either side of the bounds that decide
// how the kernel reads them, and runs that overflow into infinities and NaN;
// then on random states.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel_levels.h"
#include "network.h"
#include "price_table.h"
#include "train_fixture.h"
#include "train_kernel_dispatch.h"
#include "trainer.h"

using namespace trainfix;

namespace {

constexpr double SUB = 3e-310;                     // a subnormal
constexpr double SUB_MAX = 0x0.fffffffffffffp-1022;  // the largest subnormal, just below KERNEL_TINY

// A network state and data to start from.
struct NetCase {
    const char *name;
    int inputs;
    int count;  // samples per batch
    std::function<void(std::vector<double> &X, std::vector<double> &y)> edit;
};

// First-layer neuron 2 dead: subnormal (and zero) weights in and out, a
// negative bias that makes z exactly the bias.
void dead_first(double bias) {
    for (int i = 0; i < layer_sizes[0]; i++) W[0][2][i] = i % 2 ? -SUB : SUB * (i + 1);
    W[0][2][0] = 0.0;
    b[0][2] = bias;
    for (int k = 0; k < 6; k++) W[1][k][2] = k % 2 ? SUB : -2 * SUB;
}

// Second-layer neuron 4 dead: subnormal weights in and out.
void dead_second(double bias) {
    for (int i = 0; i < 8; i++) W[1][4][i] = (i % 3 - 1) * SUB;
    b[1][4] = bias;
    W[2][0][4] = -SUB;
}

// Input 1 reaches first-layer neuron 2 only.
void input_1_to_neuron_2_only() {
    for (int j = 0; j < 8; j++)
        if (j != 2) W[0][j][1] = 0.0;
}

// First-layer neuron 0 at `a` in every sample (bias a, zero weights), read
// by second-layer neuron 4 only.
void neuron_0_at(double a) {
    b[0][0] = a;
    for (int i = 0; i < layer_sizes[0]; i++) W[0][0][i] = 0.0;
    for (int k = 0; k < 6; k++)
        if (k != 4) W[1][k][0] = 0.0;
}

const NetCase cases[] = {
    {"no dead neurons", 4, 32, [](auto &, auto &) {}},
    {"dead first-layer neuron", 4, 32, [](auto &, auto &) { dead_first(-0.3); }},
    {"dead first-layer neuron, 11 inputs", 11, 32, [](auto &, auto &) { dead_first(-0.3); }},
    {"dead first-layer neuron, short batch", 4, 5, [](auto &, auto &) { dead_first(-0.3); }},
    // Tiny incoming weights with a small bias: from 2^-900 up z is the
    // bias; at 1e-300 the products show in z, and the neuron is alive.
    {"tiny weights, bias at the floor", 4, 32, [](auto &, auto &) { dead_first(0x1p-900); }},
    {"tiny weights, bias 1e-300", 4, 32, [](auto &, auto &) { dead_first(1e-300); }},
    {"tiny weights, zero bias", 4, 32, [](auto &, auto &) { dead_first(0.0); }},
    // An input far above 2^60 makes a tiny weight's product show in z. The
    // input reaches only that neuron at first.
    {"tiny weights, a huge input", 4, 32,
     [](auto &X, auto &) {
         dead_first(0.3);
         for (int k = 0; k < 6; k++) W[1][k][2] = 0.3;
         input_1_to_neuron_2_only();
         X[3 * layer_sizes[0] + 1] = 1e295;
     }},
    {"dead second-layer neuron", 4, 32, [](auto &, auto &) { dead_second(-0.2); }},
    {"dead second-layer neuron, 11 inputs", 11, 32, [](auto &, auto &) { dead_second(-0.2); }},
    {"tiny second-layer row, bias 1e-300", 4, 32, [](auto &, auto &) { dead_second(1e-300); }},
    // A first-layer activation far above 2^60 into a tiny row.
    {"tiny second-layer row, a huge activation", 4, 32,
     [](auto &, auto &) {
         dead_second(0.2);
         W[2][0][4] = 0.5;
         b[0][0] = 1e295;
         for (int k = 0; k < 6; k++)
             if (k != 4) W[1][k][0] = 0.0;
     }},
    // Normal weights, dead through a very negative bias: only the
    // subnormal outgoing weight is read differently.
    {"second-layer neuron dead by its bias", 4, 32,
     [](auto &, auto &) {
         b[1][3] = -50.0;
         W[2][0][3] = SUB;
     }},
    {"dead neurons in both layers", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         dead_second(-0.2);
     }},
    {"dead neurons in both layers, short batch", 11, 17,
     [](auto &, auto &) {
         dead_first(-0.3);
         dead_second(-0.2);
     }},
    // A neuron alive for some samples only.
    {"neuron at the edge", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         b[0][5] = -0.1;
         W[1][0][5] = SUB;
     }},
    // Targets of 1e200 give error terms far above 2^500: no first-layer
    // error term may be formed from weights read as 1.
    {"huge error terms", 4, 32,
     [](auto &, auto &y) {
         dead_first(-0.3);
         for (double &v : y) v *= 1e200;
     }},
    // Error terms near 1e308 through weights of one sign into a dead
    // first-layer neuron: read as 1, their sum would overflow.
    {"error terms near overflow", 4, 32,
     [](auto &, auto &y) {
         dead_first(-0.3);
         for (int k = 0; k < 6; k++) {
             W[1][k][2] = SUB;
             W[2][0][k] = 5.0;
             b[1][k] = 10.0;
         }
         for (double &v : y) v = 1e307;
     }},
    // A kept second-layer weight of 2^501 beside subnormal ones read as 1,
    // with ordinary error terms: the weights need no bound of their own.
    {"a huge kept weight", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         W[1][1][0] = 0x1p501;
     }},
    // Overflow: the output becomes infinite, then NaN spreads.
    {"overflowing output", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         dead_second(-0.2);
         W[2][0][0] = 1e300;
         W[1][0][1] = 1e300;
     }},
    // Error terms that are zero in every sample. The output's weight from
    // second-layer neuron 3 is +0 and every target lies far above the
    // output, so that neuron's terms are +0 times a negative error: -0 in
    // the kernel, +0 in the plain loops (0.0 + -0). The second layer's
    // weights into first-layer neuron 5 are zeros of both signs, so its
    // terms are sums of zeros of both signs. The gradient sums fed by them
    // must come out +0 all the same: parameters at -0 with first moments at
    // -0 stay -0 after a step with a +0 gradient and turn +0 with a -0 one.
    {"error terms zero throughout", 4, 32,
     [](auto &, auto &y) {
         W[2][0][3] = 0.0;
         for (double &v : y) v = 1e3;
         for (int k = 0; k < 6; k++) W[1][k][5] = k % 2 ? -0.0 : 0.0;
         auto at_negative_zero = [](double &p, double &m, double &v) { p = -0.0, m = -0.0, v = 0.0; };
         at_negative_zero(b[1][3], mb[1][3], vb[1][3]);
         at_negative_zero(W[1][3][0], mW[1][3][0], vW[1][3][0]);
         at_negative_zero(b[0][5], mb[0][5], vb[0][5]);
         at_negative_zero(W[0][5][0], mW[0][5][0], vW[0][5][0]);
     }},
    {"infinite weight", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         W[1][2][2] = std::numeric_limits<double>::infinity();
     }},
    // A second-layer neuron dead throughout the batch, so that its error
    // terms are zeros: its products are left out of the first layer's
    // terms only where its weights are finite, and out of the gradient sums
    // only where every activation is. Here -inf in its row (its z is -inf
    // or NaN, so it stays dead) turns those zeros into NaN.
    {"dead second-layer neuron with an infinite weight", 4, 32,
     [](auto &, auto &) {
         dead_second(-0.2);
         W[1][4][3] = -std::numeric_limits<double>::infinity();
     }},
    // First-layer neuron 0 at +inf in every sample, read by second-layer
    // neuron 4 only, through a negative weight: that neuron is dead, and its
    // zero terms times the infinite activation are NaN in its gradient sums.
    {"dead second-layer neuron reading an infinite activation", 4, 32,
     [](auto &, auto &) {
         neuron_0_at(std::numeric_limits<double>::infinity());
         W[1][4][0] = -0.5;
     }},

    // Each bound of the kernel from both sides. Just inside, the cheaper
    // reading applies and must stay exact; just outside, applying it would
    // change bits, so widening the bound fails one of these.
    //
    // First-layer neuron 2 with every incoming weight the largest subnormal,
    // a bias at KERNEL_BIAS_FLOOR and input 1 at +-KERNEL_INPUT_CEIL in every
    // row: each product is under 2^-962, below half an ulp of the bias
    // (2^-953), so z is the bias. All three bounds at their limits at once.
    {"tiny weights, inputs at the ceiling", 4, 32,
     [](auto &X, auto &) {
         dead_first(0x1p-900);
         for (int i = 0; i < layer_sizes[0]; i++) W[0][2][i] = SUB_MAX;
         for (int k = 0; k < 6; k++) W[1][k][2] = 0.3;
         input_1_to_neuron_2_only();
         for (size_t r = 0; r < X.size() / layer_sizes[0]; r++)
             X[r * layer_sizes[0] + 1] = r % 2 ? KERNEL_INPUT_CEIL : -KERNEL_INPUT_CEIL;
     }},
    // The same neuron with an input of 1e59 (between 2^60 and 2^200) in one
    // row, against a weight of -SUB: the product, -3e-251, outweighs the
    // bias 2^-900, so the neuron is dead for that sample; read as 0, its
    // weights would leave z at the bias and the neuron alive. Guards the
    // inputs' bound (kernel_pack_rows).
    {"tiny weights, an input of 1e59", 4, 32,
     [](auto &X, auto &) {
         dead_first(0x1p-900);
         for (int k = 0; k < 6; k++) W[1][k][2] = 0.3;
         input_1_to_neuron_2_only();
         X[3 * layer_sizes[0] + 1] = 1e59;
     }},
    // Second-layer row 4 of the largest subnormals with a bias at the floor,
    // and first-layer neuron 0 at exactly KERNEL_INPUT_CEIL in every sample
    // (bias 2^60, zero weights): z stays the bias, as in the first case.
    {"tiny second-layer row, activations at the ceiling", 4, 32,
     [](auto &, auto &) {
         dead_second(0x1p-900);
         for (int i = 0; i < 8; i++) W[1][4][i] = i % 2 ? SUB_MAX : -SUB_MAX;
         W[1][4][0] = SUB_MAX;
         W[2][0][4] = 0.5;
         neuron_0_at(KERNEL_INPUT_CEIL);
     }},
    // The same row with first-layer neuron 0 at 1e59 in every sample against
    // its weight -SUB: the product kills second-layer neuron 4, which the
    // bias alone would keep alive. Guards the activations' bound (the
    // kernel's second layer).
    {"tiny second-layer row, activations of 1e59", 4, 32,
     [](auto &, auto &) {
         dead_second(0x1p-900);
         W[2][0][4] = 0.5;
         neuron_0_at(1e59);
     }},
    // First-layer neuron 2 of subnormal weights and a bias of 2^-900, but one
    // weight of 2^-1001, just above KERNEL_TINY, against an input of 2^59 in
    // one row: the product, 2^-942, shows in z beside the bias, and so in
    // that sample's activation, which reaches the gradient of W[1][k][2]
    // (zero weights: no L2 term to hide it). Guards KERNEL_TINY in the
    // first layer.
    {"a weight just above the tiny bound, an input of 2^59", 4, 32,
     [](auto &X, auto &) {
         dead_first(0x1p-900);
         W[0][2][1] = 0x1p-1001;
         for (int k = 0; k < 6; k++) W[1][k][2] = 0.0;
         input_1_to_neuron_2_only();
         X[3 * layer_sizes[0] + 1] = 0x1p59;
     }},
    // The same in the second layer: row 4 with one weight of 2^-1001 against
    // first-layer neuron 0 at 2^59 in every sample; the activation of
    // neuron 4 reaches the gradient of its zero output weight.
    {"a second-layer weight just above the tiny bound, activations of 2^59", 4, 32,
     [](auto &, auto &) {
         dead_second(0x1p-900);
         W[1][4][0] = 0x1p-1001;
         W[2][0][4] = 0.0;
         neuron_0_at(0x1p59);
     }},
    // Dead first-layer neuron 2 with error terms of exactly -KERNEL_TERM_CEIL
    // (targets 2^500, output weights 1) and a kept weight of KERNEL_TERM_CEIL
    // beside the subnormal ones read as 1: its error-term sum, about -2^1000,
    // stays finite, and times the zero slope it is -0 as in the plain loops.
    {"error terms and a weight at the ceiling", 4, 32,
     [](auto &, auto &y) {
         dead_first(-0.3);
         for (int k = 0; k < 6; k++) {
             W[2][0][k] = 1.0;
             b[1][k] = 10.0;
         }
         W[1][0][2] = KERNEL_TERM_CEIL;
         for (double &v : y) v = KERNEL_TERM_CEIL;
     }},
    // Error terms of -1e307 (within 2^1020), a kept weight of 17 into dead
    // first-layer neuron 2 and then a subnormal one: -1.7e308 plus the
    // subnormal's term is finite, but plus -1e307 (the subnormal read as 1)
    // it overflows, and -inf times the zero slope is NaN. Guards the error
    // terms' bound. (The weights need no bound: with error terms within
    // 2^500, the sums with terms read as 1 part from the plain ones by under
    // 2^503, and a difference survives an addition only in a sum at most
    // 2^54 times larger than before; over the at most five further terms
    // that is 2^773, far below what it takes for one sum to overflow alone.)
    {"a kept term near DBL_MAX next to a replaced one", 4, 32,
     [](auto &, auto &y) {
         dead_first(-0.3);
         for (int k = 0; k < 6; k++) {
             W[2][0][k] = 1.0;
             b[1][k] = 10.0;
             W[1][k][2] = 0.0;
         }
         W[1][0][2] = 17.0;
         W[1][1][2] = SUB;
         for (double &v : y) v = 1e307;
     }},
    // Second moments about KERNEL_ROOT_FLOOR, in the lanes of dead neurons
    // whose tiny weights keep their gradients tiny: with nothing added, the
    // bias-corrected moment falls from about 10 to 0.25 times the floor over
    // the 40 batches, so each lane is on both sides of it in turn. Below the
    // floor epsilon is the denominator; between 2^-160 and 2^-158.7 the root
    // is over half an ulp of epsilon and shows, so widening the floor there
    // fails. First moments of about 1e-311 give steps that are normal numbers
    // after the division by n, so that one ulp of the denominator reaches a
    // weight. Input weights of first-layer neuron 2 (one lane in each of
    // their vectors), and second-layer row 4 (every lane of its vector).
    {"second moments about the root floor", 4, 32,
     [](auto &, auto &) {
         dead_first(-0.3);
         dead_second(-0.2);
         for (int i = 0; i < layer_sizes[0]; i++) {
             mW[0][2][i] = -1e-311 * (i + 1);
             vW[0][2][i] = KERNEL_ROOT_FLOOR / 100 * (i + 1);
         }
         for (int i = 0; i < 8; i++) {
             mW[1][4][i] = 2e-311;
             vW[1][4][i] = KERNEL_ROOT_FLOOR / 100 * (1 + 0.1 * i);
         }
     }},
};

// Runs `batches` batches from the same state through the kernel and through
// the plain loops; after every batch, every table and the batch's loss must
// agree bit for bit (once a run has overflowed, both may end in the same
// NaNs, so only the states on the way show a difference).
void expect_same_batches(KernelBatch kernel, const NetCase &setup, int batches) {
    const int n = 64;
    std::vector<double> X, y;
    make_data(n, setup.inputs, X, y);
    NUM_SAMPLES = n;
    start_network(setup.inputs);
    setup.edit(X, y);
    const std::vector<uint64_t> start = network_bits();

    // Batch t takes samples (7 t + 3 s) mod n, s < count.
    auto batch_indices = [&](int t) {
        std::vector<int> idx(setup.count);
        for (int s = 0; s < setup.count; s++) idx[s] = (7 * t + 3 * s) % n;
        return idx;
    };

    // The kernel's state is moved back into the tables after each batch
    // (an exact copy both ways), so that it can be read.
    std::vector<std::vector<uint64_t>> kernel_states;
    for (int t = 0; t < batches; t++) {
        KernelNet *net = kernel_load();
        KernelRows rows = kernel_pack_rows(X.data(), y.data(), n, setup.inputs);
        double bc1, bc2;
        next_bias_corrections(&bc1, &bc2);
        const std::vector<int> idx = batch_indices(t);
        const double loss = kernel(net, rows, idx.data(), setup.count, bc1, bc2, nullptr);
        kernel_store(net);
        kernel_free_rows(&rows);
        kernel_states.push_back(network_bits());
        kernel_states.back().push_back(std::bit_cast<uint64_t>(loss));
    }
    free_network();

    start_network(setup.inputs);
    std::vector<double> X2, y2;
    make_data(n, setup.inputs, X2, y2);
    setup.edit(X2, y2);
    ASSERT_EQ(network_bits(), start);
    Buffers buf;
    BatchGrads g = alloc_batch_grads();
    for (int t = 0; t < batches; t++) {
        SCOPED_TRACE(testing::Message() << "batch " << t);
        const std::vector<int> idx = batch_indices(t);
        const double loss = batch_gradient(X2.data(), y2.data(), idx.data(), setup.count, buf.act, buf.del, &g);
        adam_step(&g, setup.count);
        std::vector<uint64_t> state = network_bits();
        state.push_back(std::bit_cast<uint64_t>(loss));
        if (state != kernel_states[t]) {
            ADD_FAILURE() << "kernel and plain loops part";
            break;
        }
    }
    free_batch_grads(&g);
    free_network();
}

// Each level with a build of the kernel, in a test of its own.
class TrainKernel : public testing::TestWithParam<KernelLevel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TrainKernel);  // a build with the plain loops only

TEST_P(TrainKernel, MatchesThePlainBatchBitForBit) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    for (const NetCase &setup : cases) {
        SCOPED_TRACE(setup.name);
        expect_same_batches(kernel_batch_of(GetParam()), setup, 40);
    }
}

// A value for a random state: mostly ordinary, often subnormal, zero of
// either sign, just below DBL_MIN or around the bias floor.
double random_value(std::mt19937_64 &rng, double scale) {
    std::uniform_real_distribution<double> u(-1, 1);
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: return u(rng) * 1e-310;
        case 1: return u(rng) * 5e-323;
        case 2: return 0.0;
        case 3: return -0.0;
        case 4: return u(rng) * std::ldexp(1.0, std::uniform_int_distribution<int>(-1060, -1000)(rng));
        case 5: return u(rng) * std::ldexp(1.0, std::uniform_int_distribution<int>(-950, -850)(rng));
        default: return u(rng) * scale;
    }
}

// Random states built from a seed (the same edits each time the seed is
// used): whole rows of weights random or subnormal, random biases, here and
// there a huge weight, input or target.
void random_state(uint64_t seed, std::vector<double> &X, std::vector<double> &y) {
    std::mt19937_64 rng(seed);
    auto one_in = [&](int n) { return std::uniform_int_distribution<int>(1, n)(rng) == 1; };
    const double xscale = one_in(4) ? 1e100 : 3.0;
    for (double &v : X)
        if (one_in(4)) v = random_value(rng, xscale);
    for (double &v : y)
        if (one_in(4)) v = random_value(rng, one_in(4) ? 1e250 : 3.0);
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            const int mode = std::uniform_int_distribution<int>(0, 3)(rng);
            for (int i = 0; i < layer_sizes[l]; i++) {
                if (mode == 0) W[l][j][i] = random_value(rng, 0.5);
                if (mode == 1) W[l][j][i] = std::uniform_real_distribution<double>(-1, 1)(rng) * 1e-310;
                if (one_in(16)) W[l][j][i] = random_value(rng, one_in(4) ? 1e200 : 0.5);
            }
            if (one_in(4)) b[l][j] = random_value(rng, one_in(4) ? 100.0 : 0.5);
        }
}

TEST_P(TrainKernel, MatchesThePlainBatchOnRandomStates) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    for (uint64_t seed = 1; seed <= 1500; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const int count = seed % 3 == 0 ? (int)(seed % 31) + 1 : 32;
        const NetCase setup{"random", seed % 2 ? 4 : 11, count,
                            [seed](std::vector<double> &X, std::vector<double> &y) { random_state(seed, X, y); }};
        expect_same_batches(kernel_batch_of(GetParam()), setup, 6);
        if (HasFailure()) return;
    }
}

// The next epoch's order that the kernel shuffles on its way: after the
// epoch's batches, the same order and the same state of the draws as
// shuffle_positions over the same stretches. 100 rows: three full batches
// and a short one of 4, as the trainer runs them.
TEST_P(TrainKernel, ShufflesTheNextOrderAsShufflePositions) {
    SKIP_UNLESS_LEVEL_RUNS(GetParam());
    const KernelBatch kernel = kernel_batch_of(GetParam());
    const int n = 100;
    std::vector<double> X, y;
    make_data(n, 4, X, y);
    NUM_SAMPLES = n;
    start_network(4);
    KernelNet *net = kernel_load();
    KernelRows rows = kernel_pack_rows(X.data(), y.data(), n, 4);
    std::vector<int> order(n), by_kernel(n), expected(n);
    for (int i = 0; i < n; i++) order[i] = by_kernel[i] = expected[i] = (i * 37) % n;
    Draws kernel_draws, plain_draws;
    seed_draws(&kernel_draws, 1704164645);
    seed_draws(&plain_draws, 1704164645);
    for (int start = 0; start < n; start += BATCH_SIZE) {
        const int count = start + BATCH_SIZE < n ? BATCH_SIZE : n - start;
        const PrefetchAndShuffle ahead{.rows = order.data(), .count = 0, .draws = &kernel_draws,
                                       .order = by_kernel.data(), .n = n, .from = start, .to = start + count};
        kernel(net, rows, order.data() + start, count, 0.1, 0.001, &ahead);
        shuffle_positions(&plain_draws, expected.data(), n, start, start + count);
        ASSERT_EQ(by_kernel, expected) << "after the positions from " << start;
    }
    EXPECT_NE(by_kernel, order);
    EXPECT_EQ(kernel_draws.next(), plain_draws.next());
    kernel_store(net);
    kernel_free_rows(&rows);
    free_network();
}

INSTANTIATE_TEST_SUITE_P(Levels, TrainKernel, testing::ValuesIn(testsupport::kernel_builds()),
                         testsupport::level_test_name);

// Each level's kernel computes with the native vectors its name promises,
// as bench/levels.sh reads them (through the level runner) to set each
// level's arithmetic floor.
TEST(KernelLevels, ComputeWithTheirNativeWidth) {
    const std::map<std::string, int> widths = {
        {"plain", 1}, {"x86-64", 2}, {"x86-64-v3", 4}, {"x86-64-v4", 8}, {"aarch64", 2}};
    for (KernelLevel level : ALL_KERNEL_LEVELS) {
        SCOPED_TRACE(kernel_level_name(level));
        ASSERT_EQ(widths.count(kernel_level_name(level)), 1u) << "a level this test does not know";
        EXPECT_EQ(kernel_native_width(level), widths.at(kernel_level_name(level)));
    }
}

}  // namespace
