// Shared pieces of the trainer tests: a small data set, a network with
// weights from a formula, forward/backward buffers and the network's bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "alloc.h"
#include "network.h"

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

// Every table of the network, as bits, in a fixed order.
inline std::vector<uint64_t> network_bits() {
    std::vector<uint64_t> bits;
    auto put = [&](double v) { bits.push_back(std::bit_cast<uint64_t>(v)); };
    for (int l = 0; l < 3; l++)
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            put(b[l][j]);
            put(mb[l][j]);
            put(vb[l][j]);
            for (int i = 0; i < layer_sizes[l]; i++) {
                put(W[l][j][i]);
                put(mW[l][j][i]);
                put(vW[l][j][i]);
            }
        }
    put(pow_beta1_t);
    put(pow_beta2_t);
    return bits;
}

}  // namespace trainfix
