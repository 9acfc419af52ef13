#include "trainer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "network.h"
#include "price_table.h"
#include "train_kernel_dispatch.h"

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

int *alloc_indices(int n) {
    int *p = static_cast<int *>(malloc(sizeof(int) * (size_t)n));
    if (p == nullptr) alloc_failure();
    return p;
}

// What the batches of a run work on, chosen once per run: the packed
// network and rows for the batch kernel of the chosen level where the
// network has the shape it runs, else the plain loops' buffers.
struct BatchResources {
    KernelBatch kernel;  // nullptr: the plain loops
    // The kernel.
    KernelNet *net;
    KernelRows rows;
    // The plain loops.
    double **activations, **deltas;
    BatchGrads grads;
};

// Takes them for a run over the n rows of X and y, and gives them back (the
// kernel's parameters copied back into the network's tables).
BatchResources take_batch_resources(const double *X, const double *y, int n) {
    BatchResources res{};
    res.kernel = kernel_fits() ? kernel_batch_of(kernel_level()) : nullptr;
    if (res.kernel != nullptr) {
        res.net = kernel_load();
        res.rows = kernel_pack_rows(X, y, n, res.net->in);
    } else {
        res.activations = alloc_layer_buffers();
        res.deltas = alloc_layer_buffers();
        res.grads = alloc_batch_grads();
    }
    return res;
}

void release_batch_resources(BatchResources *res) {
    if (res->kernel != nullptr) {
        kernel_store(res->net);
        kernel_free_rows(&res->rows);
    } else {
        free_layer_buffers(res->activations);
        free_layer_buffers(res->deltas);
        free_batch_grads(&res->grads);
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

void shuffle_positions(Draws *draws, int *indices, int n, int from, int to) {
    // In runs of up to BATCH_SIZE positions: the draws, then the swaps in the
    // same order. A swap partner depends only on its draw, so all of a run's
    // partners are asked for from memory before the first swap waits.
    int partner[BATCH_SIZE];
    for (int start = from; start < to; start += BATCH_SIZE) {
        const int end = to - start < BATCH_SIZE ? to : start + BATCH_SIZE;
        for (int i = start; i < end; i++) {
            const int r = draws->next();
            partner[i - start] = i + r % (n - i);
            __builtin_prefetch(indices + partner[i - start]);
        }
        for (int i = start; i < end; i++) {
            const int j = partner[i - start];
            const int t = indices[i];
            indices[i] = indices[j];
            indices[j] = t;
        }
    }
}

void shuffle_indices(Draws *draws, int *indices, int n) { shuffle_positions(draws, indices, n, 0, n); }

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
                deltas[l][i] = sum * relu_slope(activations[l][i]);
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

void next_bias_corrections(double *bc1, double *bc2) {
    pow_beta1_t = pow_beta1_t * BETA1;
    pow_beta2_t = pow_beta2_t * BETA2;
    *bc1 = 1 - pow_beta1_t;
    *bc2 = 1 - pow_beta2_t;
}

void adam_update(const BatchGrads *g, int count, double bc1, double bc2) {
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

PrefetchAndShuffle prefetch_and_shuffle_at(const int *order, int n, int start, Draws *draws, int *next) {
    const int later = start + PREFETCH_BATCHES * BATCH_SIZE;
    const int end = start + BATCH_SIZE < n ? start + BATCH_SIZE : n;
    return PrefetchAndShuffle{.rows = order + later,
                              .count = later >= n ? 0 : n - later < BATCH_SIZE ? n - later : BATCH_SIZE,
                              .draws = draws,
                              .order = next,
                              .n = n,
                              .from = start,
                              .to = end};
}

void train_network(const double *X, const double *y) { train_network_epochs(X, y, NUM_SAMPLES, EPOCHS); }

void train_network_epochs(const double *X, const double *y, int n, int epochs) {
    printf("Starting training on %d samples...\n", n);

    int *indices = alloc_indices(n);
    for (int i = 0; i < n; i++) indices[i] = i;
    BatchResources res = take_batch_resources(X, y, n);

    // Each epoch trains in the order `indices` while the next epoch's order
    // is drawn into `next`, a copy of it, each batch shuffling its own
    // positions (the kernel on its way, the plain loops after the batch):
    // the same values of dense_draws in the same order as shuffling at the
    // start of each epoch, since nothing else draws during training. (After
    // the last epoch nothing is drawn.)
    int *next = alloc_indices(n);
    if (epochs > 0) shuffle_indices(&dense_draws, indices, n);
    for (int epoch = 0; epoch < epochs; epoch++) {
        const bool last = epoch + 1 == epochs;
        if (!last) memcpy(next, indices, sizeof(int) * (size_t)n);
        double epoch_loss = 0.0;
        for (int start = 0; start < n; start += BATCH_SIZE) {
            const int count = start + BATCH_SIZE < n ? BATCH_SIZE : n - start;
            double bc1, bc2;
            next_bias_corrections(&bc1, &bc2);
            if (res.kernel != nullptr) {
                const PrefetchAndShuffle ahead =
                    prefetch_and_shuffle_at(indices, n, start, last ? nullptr : &dense_draws, next);
                epoch_loss += res.kernel(res.net, res.rows, indices + start, count, bc1, bc2, &ahead);
            } else {
                epoch_loss += batch_gradient(X, y, indices + start, count, res.activations, res.deltas, &res.grads);
                adam_update(&res.grads, count, bc1, bc2);
                if (!last) shuffle_positions(&dense_draws, next, n, start, start + count);
            }
        }
        if (!last) {
            int *t = indices;
            indices = next;
            next = t;
        }
        if (epoch % LOSS_INTERVAL == 0) printf("Epoch %d, Loss = %f\n", epoch, epoch_loss / n);
    }

    release_batch_resources(&res);
    free(next);
    free(indices);
    printf("Training complete.\n");
}
