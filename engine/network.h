// The dense ReLU regression network: four layers (inputs, two hidden ReLU
// layers, one linear output), stored in global per-layer tables.
#pragma once

// Every matrix here is made by alloc_2d and every vector by alloc_1d; the
// code that works on these tables makes its own buffers with them too.
#include "alloc.h"
#include "draws.h"

constexpr int NUM_LAYERS = 4;  // layer 0 = inputs, layer 3 = the single output
constexpr int HIDDEN1_SIZE = 8;  // neurons of the first hidden layer
constexpr int HIDDEN2_SIZE = 6;  // neurons of the second hidden layer

extern int layer_sizes[NUM_LAYERS];  // widths, set by the driver before init_network

// For weight layer l = 0, 1, 2 (from layer l to layer l+1):
extern double **W[3];   // W[l][j][i]: layer_sizes[l+1] rows x layer_sizes[l] cols
extern double *b[3];    // b[l][j]: layer_sizes[l+1] biases
extern double **mW[3];  // Adam first moments, shaped like W
extern double **vW[3];  // Adam second moments, shaped like W
extern double *mb[3];   // Adam first moments, shaped like b
extern double *vb[3];   // Adam second moments, shaped like b
extern double pow_beta1_t;  // BETA1^t after t batches; starts at 1.0
extern double pow_beta2_t;  // BETA2^t after t batches; starts at 1.0

// The run's random draws (rand()'s sequence): seeded by init_network, drawn
// by it for the weights and then by the trainer's shuffles; nothing else in
// the dense programs draws.
extern Draws dense_draws;

// The shape both programs train: `inputs` inputs, hidden layers of
// HIDDEN1_SIZE and HIDDEN2_SIZE ReLU neurons, one linear output. Sets
// layer_sizes; call before init_network.
void set_layer_sizes(int inputs);

// The hidden layers' activation: z where z > 0, else +0 (for -0 and NaN
// too).
inline double relu(double z) { return z > 0 ? z : 0.0; }

// Its derivative as the factor of an error term, read from the activation:
// 1 where it is positive, else 0.
inline double relu_slope(double activation) { return activation > 0 ? 1.0 : 0.0; }

// Seeds dense_draws from the clock, allocates every table and draws the
// weights uniformly in [-0.5, 0.5], layer by layer, row by row, column by
// column.
void init_network();

// One forward pass: activations[l] has layer_sizes[l] doubles, owned by the
// caller. Allocates nothing.
void forward_pass(const double *input, double **activations);

// The network's output for one normalised input row, in price units
// (output * y_std + y_mean).
double predict(const double *input);

// Releases every table made by init_network.
void free_network();
