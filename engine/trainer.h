// Mini-batch Adam training of the dense network on normalised data.
#pragma once

#include "draws.h"
#include "hyperparams.h"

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
// i + r % (n - i), r the next value of `draws`, for every i, the last one
// included (n draws).
void shuffle_indices(Draws *draws, int *indices, int n);

// The same for positions from..to-1 only: shuffle_positions over 0..k and
// then over k..n is shuffle_indices.
void shuffle_positions(Draws *draws, int *indices, int n, int from, int to);

// Runs forward and backward over the `count` samples indices[0..count-1] of
// X (rows of layer_sizes[0] doubles) and y, summing each parameter's
// gradient over them in that order, from 0.0. `activations` and `deltas` are
// four buffers each, shaped by layer_sizes. Returns the batch's loss sum,
// half the squared error per sample.
double batch_gradient(const double *X, const double *y, const int *indices, int count,
                      double **activations, double **deltas, BatchGrads *g);

// Advances pow_beta1_t and pow_beta2_t by one batch and returns the bias
// corrections 1 - pow_beta1_t and 1 - pow_beta2_t of that batch.
void next_bias_corrections(double *bc1, double *bc2);

// One Adam step on every bias and weight from the gradients of a batch of
// `count` samples, with that batch's bias corrections.
void adam_update(const BatchGrads *g, int count, double bc1, double bc2);

// The work ahead for the kernel's batch at positions start.. of an epoch's
// order `order` (of n): the rows of the batch PREFETCH_BATCHES on to ask for,
// and, unless draws is null, the batch's own positions of `next`, the next
// epoch's order, to shuffle (one batch's worth per batch covers all n).
// (PrefetchAndShuffle is the kernel's, train_kernel.h.)
struct PrefetchAndShuffle;
PrefetchAndShuffle prefetch_and_shuffle_at(const int *order, int n, int start, Draws *draws, int *next);

// EPOCHS epochs of shuffled mini-batches over the NUM_SAMPLES rows of X and
// y (the drivers pass X_norm and y_norm), logging the mean loss every
// LOSS_INTERVAL epochs; the shuffles draw from dense_draws.
void train_network(const double *X, const double *y);

// The same over the n rows of X and y, with another number of epochs
// (benchmarks and tests train for a few).
void train_network_epochs(const double *X, const double *y, int n, int epochs);
