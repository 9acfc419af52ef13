// Shared pieces of the trainer tests: a small data set, a network with
// weights from a formula, forward/backward buffers, the network's bits, and
// a test fixture that owns the network.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "alloc.h"
#include "network.h"
#include "price_table.h"
#include "train_kernel_dispatch.h"
#include "trainer.h"

namespace trainfix {

// A small deterministic data set: n rows of `cols` features in [-1, 1].
inline void make_data(int n, int cols, std::vector<double> &X, std::vector<double> &y) {
    X.resize((size_t)n * cols);
    y.resize(n);
    for (int r = 0; r < n; r++) {
        double s = 0;
        for (int k = 0; k < cols; k++) {
            X[r * cols + k] = sin(1.7 * r + 0.9 * k);
            s += X[r * cols + k] * (k + 1);
        }
        y[r] = 0.3 * s - 0.2;
    }
}

inline void start_network(int inputs) {
    set_layer_sizes(inputs);
    init_network();
    // Weights from a formula, so that the tests do not depend on the clock;
    // biases away from zero, so no hidden neuron sits at the ReLU kink.
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            b[l][j] = 0.05 * ((j % 3) + 1);
            for (int i = 0; i < layer_sizes[l]; i++) W[l][j][i] = 0.45 * sin(1.3 * (100 * l + 10 * j + i) + 0.2);
        }
    pow_beta1_t = 1.0;
    pow_beta2_t = 1.0;
}

struct Buffers {
    double *act[4];
    double *del[4];
    Buffers() {
        for (int l = 0; l < 4; l++) {
            act[l] = alloc_1d(layer_sizes[l]);
            del[l] = alloc_1d(layer_sizes[l]);
        }
    }
    ~Buffers() {
        for (int l = 0; l < 4; l++) {
            free(act[l]);
            free(del[l]);
        }
    }
};

// One Adam step as the trainer takes it: the bias-correction powers advance,
// then every parameter moves.
inline void adam_step(const BatchGrads *g, int count) {
    double bc1, bc2;
    next_bias_corrections(&bc1, &bc2);
    adam_update(g, count, bc1, bc2);
}

// Trains with the given kernel level while in scope.
class LevelScope {
public:
    explicit LevelScope(KernelLevel level) : saved_(kernel_level()) { use_kernel_level(level); }
    ~LevelScope() { use_kernel_level(saved_); }
    LevelScope(const LevelScope &) = delete;
    LevelScope &operator=(const LevelScope &) = delete;

private:
    KernelLevel saved_;
};

// Calls f(value) on every entry of every table of the network (weights,
// biases, moments, the two powers) in a fixed order.
template <typename F>
void for_each_table_value(F f) {
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            f(b[l][j]);
            f(mb[l][j]);
            f(vb[l][j]);
            for (int i = 0; i < layer_sizes[l]; i++) {
                f(W[l][j][i]);
                f(mW[l][j][i]);
                f(vW[l][j][i]);
            }
        }
    f(pow_beta1_t);
    f(pow_beta2_t);
}

// Every table of the network, as bits, in a fixed order.
inline std::vector<uint64_t> network_bits() {
    std::vector<uint64_t> bits;
    for_each_table_value([&](double v) { bits.push_back(std::bit_cast<uint64_t>(v)); });
    return bits;
}

// Puts back every table as network_bits() took it.
inline void restore_network_bits(const std::vector<uint64_t> &bits) {
    size_t at = 0;
    for_each_table_value([&](double &v) { v = std::bit_cast<double>(bits.at(at++)); });
}

// One bias or weight, with its entry in a batch gradient record (when one
// was given).
struct Param {
    double *value;
    double *grad;
    bool weight;  // the L2 term applies to weights only
};

// Every bias and weight in the order the trainer updates them: layer by
// layer, each neuron's bias and then its weights.
inline std::vector<Param> parameters(BatchGrads *g = nullptr) {
    std::vector<Param> all;
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            all.push_back({&b[l][j], g ? &g->gb[l][j] : nullptr, false});
            for (int i = 0; i < layer_sizes[l]; i++) all.push_back({&W[l][j][i], g ? &g->gW[l][j][i] : nullptr, true});
        }
    return all;
}

// A trainer test: it starts from the trainer's initial state (both
// bias-correction powers 1, no rows stored) and releases the network, the
// buffers and the gradient records it made, however the test ends.
class TrainerTest : public ::testing::Test {
public:
    // A network from the formula; what this test made for a network before
    // is released first.
    void start_network(int inputs) {
        stop_network();
        trainfix::start_network(inputs);
        started_ = true;
    }
    void stop_network() {
        buffers_.reset();
        for (BatchGrads &g : grads_) free_batch_grads(&g);
        grads_.clear();
        if (started_) free_network();
        started_ = false;
    }

    // n rows of `inputs` features from make_data in X and y, NUM_SAMPLES set
    // to n, and a network for them.
    void start_with_data(int n, int inputs) {
        make_data(n, inputs, X, y);
        NUM_SAMPLES = n;
        start_network(inputs);
    }

    // Forward and backward buffers for the current network.
    Buffers &buffers() {
        if (!buffers_) buffers_ = std::make_unique<Buffers>();
        return *buffers_;
    }
    // A new zeroed batch gradient record for the current network.
    BatchGrads &new_grads() {
        grads_.push_back(alloc_batch_grads());
        return grads_.back();
    }

    std::vector<double> X, y;

protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        stop_network();
        reset();
    }

private:
    static void reset() {
        pow_beta1_t = 1.0;
        pow_beta2_t = 1.0;
        NUM_SAMPLES = 0;
    }
    bool started_ = false;
    std::unique_ptr<Buffers> buffers_;
    std::deque<BatchGrads> grads_;  // a deque keeps references stable
};

}  // namespace trainfix
