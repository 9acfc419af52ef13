#include "trainer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network.h"
#include "price_table.h"
#include "train_kernel.h"

namespace {

double **alloc_layer_buffers() {
    double **bufs = static_cast<double **>(malloc(sizeof(double *) * NUM_LAYERS));
    if (bufs == nullptr) alloc_failure();
    for (int l = 0; l < NUM_LAYERS; l++) bufs[l] = alloc_1d(layer_sizes[l]);
    return bufs;
}

void free_layer_buffers(double **bufs) {
    for (int l = 0; l < NUM_LAYERS; l++) free(bufs[l]);
    free(bufs);
}

// The draws of shuffle positions [from, to) of an n-position shuffle.
void draw_swaps(int *swap_with, int from, int to, int n) {
    for (int i = from; i < to; i++) swap_with[i] = i + rand() % (n - i);
}

// The swaps of shuffle_indices with the draws already made, in the same
// order. Each swap's partner is known in advance, so it is requested a few
// swaps early.
void apply_swaps(int *indices, const int *swap_with, int n) {
    constexpr int AHEAD = 16;
    for (int i = 0; i < n; i++) {
        if (i + AHEAD < n) __builtin_prefetch(indices + swap_with[i + AHEAD]);
        const int j = swap_with[i];
        const int t = indices[i];
        indices[i] = indices[j];
        indices[j] = t;
    }
}

}  // namespace

BatchGrads alloc_batch_grads() {
    BatchGrads g;
    for (int l = 0; l < 3; l++) {
        g.gW[l] = alloc_2d(layer_sizes[l + 1], layer_sizes[l]);
        g.gb[l] = alloc_1d(layer_sizes[l + 1]);
    }
    return g;
}

void free_batch_grads(BatchGrads *g) {
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) free(g->gW[l][j]);
        free(g->gW[l]);
        free(g->gb[l]);
    }
}

void shuffle_indices(int *indices, int n) {
    for (int i = 0; i < n; i++) {
        const int r = rand();
        const int j = i + r % (n - i);
        const int t = indices[i];
        indices[i] = indices[j];
        indices[j] = t;
    }
}

double batch_gradient(const double *X, const double *y, const int *indices, int count,
                      double **activations, double **deltas, BatchGrads *g) {
    for (int l = 0; l < NUM_LAYERS; l++) {
        memset(deltas[l], 0, sizeof(double) * (size_t)layer_sizes[l]);
    }
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            memset(g->gW[l][j], 0, sizeof(double) * (size_t)layer_sizes[l]);
        }
        memset(g->gb[l], 0, sizeof(double) * (size_t)layer_sizes[l + 1]);
    }

    const int in_width = layer_sizes[0];
    double loss = 0.0;
    for (int p = 0; p < count; p++) {
        const int s = indices[p];
        forward_pass(X + (size_t)s * in_width, activations);

        const double diff = activations[3][0] - y[s];
        loss += diff * (0.5 * diff);
        deltas[3][0] = diff;

        // Error terms of the hidden layers, back to front; a neuron whose
        // activation is not positive passes nothing back.
        for (int l = 2; l >= 1; l--) {
            for (int i = 0; i < layer_sizes[l]; i++) {
                double sum = 0.0;
                for (int k = 0; k < layer_sizes[l + 1]; k++) sum += W[l][k][i] * deltas[l + 1][k];
                deltas[l][i] = sum * (activations[l][i] > 0 ? 1.0 : 0.0);
            }
        }

        // Add this sample's gradient; the batch gradient is the plain sum in
        // sample order.
        for (int l = 0; l < 3; l++) {
            for (int j = 0; j < layer_sizes[l + 1]; j++) {
                const double d = deltas[l + 1][j];
                g->gb[l][j] += d;
                double *gw = g->gW[l][j];
                for (int i = 0; i < layer_sizes[l]; i++) gw[i] += activations[l][i] * d;
            }
        }
    }
    return loss;
}

void adam_update(const BatchGrads *g, int count) {
    pow_beta1_t = pow_beta1_t * BETA1;
    pow_beta2_t = pow_beta2_t * BETA2;
    const double bc1 = 1 - pow_beta1_t;
    const double bc2 = 1 - pow_beta2_t;
    const double n = count;
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            const double gbias = g->gb[l][j];
            mb[l][j] = BETA1 * mb[l][j] + (1 - BETA1) * gbias;
            vb[l][j] = BETA2 * vb[l][j] + (gbias * gbias) * (1 - BETA2);
            const double mhat_b = mb[l][j] / bc1;
            const double vhat_b = vb[l][j] / bc2;
            b[l][j] -= (LEARNING_RATE * (mhat_b / (sqrt(vhat_b) + ADAM_EPSILON))) / n;

            double *w = W[l][j];
            double *m = mW[l][j];
            double *v = vW[l][j];
            const double *gdata = g->gW[l][j];
            for (int i = 0; i < layer_sizes[l]; i++) {
                const double gw = L2_LAMBDA * w[i] + gdata[i];
                m[i] = BETA1 * m[i] + (1 - BETA1) * gw;
                v[i] = BETA2 * v[i] + (gw * gw) * (1 - BETA2);
                const double mhat = m[i] / bc1;
                const double vhat = v[i] / bc2;
                w[i] -= (LEARNING_RATE * (mhat / (ADAM_EPSILON + sqrt(vhat)))) / n;
            }
        }
    }
}

void train_network(const double *X_norm, const double *y_norm) { train_network_epochs(X_norm, y_norm, EPOCHS); }

void train_network_epochs(const double *X_norm, const double *y_norm, int epochs) {
    const int N = NUM_SAMPLES;
    printf("Starting training on %d samples...\n", N);

    int *indices = static_cast<int *>(malloc(sizeof(int) * (size_t)N));
    if (indices == nullptr) alloc_failure();
    for (int i = 0; i < N; i++) indices[i] = i;

    // The AVX-512 kernel where it runs, else the plain loops: the same bits.
    KernelNet *net = kernel_available() && kernel_fits() ? kernel_load() : nullptr;
    const int in_width = layer_sizes[0];
    const int stride = kernel_row_stride(in_width);
    double *rows = net != nullptr ? kernel_pack_rows(X_norm, y_norm, N, in_width) : nullptr;
    double **activations = nullptr, **deltas = nullptr;
    BatchGrads grads{};
    if (net == nullptr) {
        activations = alloc_layer_buffers();
        deltas = alloc_layer_buffers();
        grads = alloc_batch_grads();
    }
    constexpr int PREFETCH_BATCHES = 2;  // how far ahead the rows are requested

    // The shuffle of each epoch, with its draws taken ahead: swap_with[i] is
    // where position i goes in the coming shuffle, i + rand() % (N - i),
    // drawn in the same order as shuffle_indices draws them. Epoch 0's are
    // drawn here and each later epoch's during the batches of the one
    // before, so the rand() calls (each takes a lock) fall between batches
    // and the swaps themselves become a loop of independent loads.
    int *swap_with = static_cast<int *>(malloc(sizeof(int) * (size_t)N));
    if (swap_with == nullptr) alloc_failure();
    if (epochs > 0) draw_swaps(swap_with, 0, N, N);

    for (int epoch = 0; epoch < epochs; epoch++) {
        apply_swaps(indices, swap_with, N);
        double epoch_loss = 0.0;
        for (int start = 0; start < N; start += BATCH_SIZE) {
            const int end = start + BATCH_SIZE < N ? start + BATCH_SIZE : N;
            const int count = end - start;
            double batch_loss;
            if (net != nullptr) {
                // The rows of a later batch are scattered over the table:
                // ask for them now (each row's one or two cache lines), so
                // that they arrive while this batch computes.
                const int ahead = start + PREFETCH_BATCHES * BATCH_SIZE;
                for (int p = ahead; p < ahead + BATCH_SIZE && p < N; p++) {
                    const double *row = rows + (size_t)indices[p] * stride;
                    __builtin_prefetch(row);
                    __builtin_prefetch(row + stride - 1);
                }
                pow_beta1_t = pow_beta1_t * BETA1;
                pow_beta2_t = pow_beta2_t * BETA2;
                batch_loss = kernel_batch(net, rows, indices + start, count, 1 - pow_beta1_t, 1 - pow_beta2_t);
            } else {
                batch_loss = batch_gradient(X_norm, y_norm, indices + start, count, activations, deltas, &grads);
                adam_update(&grads, count);
            }
            epoch_loss += batch_loss;
            if (epoch + 1 < epochs) draw_swaps(swap_with, start, end, N);
        }
        if (epoch % LOSS_INTERVAL == 0) printf("Epoch %d, Loss = %f\n", epoch, epoch_loss / N);
    }

    if (net != nullptr) {
        kernel_store(net);
        free(rows);
    } else {
        free_layer_buffers(activations);
        free_layer_buffers(deltas);
        free_batch_grads(&grads);
    }
    free(swap_with);
    free(indices);
    printf("Training complete.\n");
}
