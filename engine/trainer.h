// Mini-batch Adam training of the dense network on normalised data.
#pragma once

constexpr int EPOCHS = 1000;
constexpr int BATCH_SIZE = 32;
constexpr double LEARNING_RATE = 0.01;
constexpr double BETA1 = 0.9;
constexpr double BETA2 = 0.999;
constexpr double ADAM_EPSILON = 1e-8;
constexpr double L2_LAMBDA = 0.001;
constexpr int LOSS_INTERVAL = 100;  // a loss line every this many epochs

// Gradient of one batch, shaped like the network: gW[l][j][i] is the data
// part of the gradient of W[l][j][i] (the L2 term is added at the update),
// gb[l][j] the gradient of b[l][j].
struct BatchGrads {
    double **gW[3];
    double *gb[3];
};

// Allocates zeroed gradient tables for the current layer_sizes.
BatchGrads alloc_batch_grads();
void free_batch_grads(BatchGrads *g);

// One in-place shuffle step of the training order: position i swaps with
// i + rand() % (n - i), for every i, the last one included (n draws).
void shuffle_indices(int *indices, int n);

// Runs forward and backward over the `count` samples indices[0..count-1] of
// X (rows of layer_sizes[0] doubles) and y, summing each parameter's
// gradient over them in that order, from 0.0. `activations` and `deltas` are
// four buffers each, shaped by layer_sizes. Returns the batch's loss sum,
// half the squared error per sample.
double batch_gradient(const double *X, const double *y, const int *indices, int count,
                      double **activations, double **deltas, BatchGrads *g);

// One Adam step on every bias and weight from the gradients of a batch of
// `count` samples; advances pow_beta1_t and pow_beta2_t once.
void adam_update(const BatchGrads *g, int count);

// EPOCHS epochs of shuffled mini-batches over the NUM_SAMPLES rows of
// X_norm and y_norm, logging the mean loss every LOSS_INTERVAL epochs.
void train_network(const double *X_norm, const double *y_norm);

// The same with another number of epochs (benchmarks train for a few).
void train_network_epochs(const double *X_norm, const double *y_norm, int epochs);
