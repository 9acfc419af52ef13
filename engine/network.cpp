/*
 * Builds, runs and releases a fully connected network held in global tables. set_layer_sizes fixes
 * the widths, init_network allocates by them, and forward_pass reads both; predict wraps it with
 * temporary buffers and rescaling. init_network overwrites the table pointers without freeing, so
 * free_network must run before it is called again.
 */
#include "network.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alloc.h"
#include "price_table.h"

int layer_sizes[NUM_LAYERS];

double **W[3];
double *b[3];
double **mW[3];
double **vW[3];
double *mb[3];
double *vb[3];
double pow_beta1_t = 1.0;
double pow_beta2_t = 1.0;
Draws dense_draws;

namespace {

void free_2d(double **m, int rows) {
    for (int j = 0; j < rows; j++) free(m[j]);
    free(m);
}

}  // namespace

void set_layer_sizes(int inputs) {
    layer_sizes[0] = inputs;
    layer_sizes[1] = HIDDEN1_SIZE;
    layer_sizes[2] = HIDDEN2_SIZE;
    layer_sizes[3] = 1;
}

void init_network() {
    seed_draws(&dense_draws, (unsigned)time(nullptr));
    for (int l = 0; l < 3; l++) {
        const int out = layer_sizes[l + 1];
        const int in = layer_sizes[l];
        W[l] = alloc_2d(out, in);
        b[l] = alloc_1d(out);
        mW[l] = alloc_2d(out, in);
        vW[l] = alloc_2d(out, in);
        mb[l] = alloc_1d(out);
        vb[l] = alloc_1d(out);
        for (int j = 0; j < out; j++) {
            b[l][j] = 0.0;
            for (int i = 0; i < in; i++) {
                // A draw of 0 gives -0.5 and the largest, 2147483647, gives exactly 0.5.
                W[l][j][i] = dense_draws.next() / 2147483647.0 - 0.5;
            }
        }
    }
}

void forward_pass(const double *input, double **activations) {
    memcpy(activations[0], input, sizeof(double) * (size_t)layer_sizes[0]);
    for (int l = 0; l < 3; l++) {
        const double *a = activations[l];
        const int in = layer_sizes[l];
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            const double *w = W[l][j];
            // The order of additions fixes the rounding: bias 0.5, then 1e16, -1e16 and 1 gives 1,
            // while adding the bias last would give 1.5.
            double z = b[l][j];
            for (int i = 0; i < in; i++) z += a[i] * w[i];
            // Hidden layers are ReLU; the output is linear.
            activations[l + 1][j] = l == 2 ? z : relu(z);
        }
    }
}

double predict(const double *input) {
    double *acts[NUM_LAYERS];
    for (int l = 0; l < NUM_LAYERS; l++) acts[l] = alloc_1d(layer_sizes[l]);
    forward_pass(input, acts);
    const double out = acts[NUM_LAYERS - 1][0];
    for (int l = 0; l < NUM_LAYERS; l++) free(acts[l]);
    // Needs y_mean and y_std already set: output 0.5 with deviation 7.5 and mean 100 gives 103.75.
    return out * y_std + y_mean;
}

void free_network() {
    for (int l = 0; l < 3; l++) {
        // Row counts come from layer_sizes, so it must still hold the widths init_network
        // allocated with.
        const int rows = layer_sizes[l + 1];
        free_2d(W[l], rows);
        free_2d(mW[l], rows);
        free_2d(vW[l], rows);
        free(b[l]);
        free(mb[l]);
        free(vb[l]);
        W[l] = mW[l] = vW[l] = nullptr;
        b[l] = mb[l] = vb[l] = nullptr;
    }
}
