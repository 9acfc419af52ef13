#include "trainer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <semaphore>
#include <thread>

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

// Makes the next epoch's training order on a second thread while the
// current epoch trains: a copy of the current order put through
// shuffle_indices. The rand() calls (about a third of a run, each taking the
// C library's lock) and the scattered swaps thus leave the training thread.
// Only one thread draws at any time, one epoch's n draws after the other's,
// so the values and their order are those of drawing in line. Where no
// thread can be started, the same work is done in line.
class ShuffleAhead {
public:
    explicit ShuffleAhead(int n) : n_(n) {
        try {
            worker_ = std::thread([this] { serve(); });
        } catch (const std::exception &) {
            // No thread (none can be started, or no memory for its state):
            // start() shuffles in line.
        }
    }

    ~ShuffleAhead() {
        if (!worker_.joinable()) return;
        stop_ = true;
        go_.release();
        worker_.join();
    }

    ShuffleAhead(const ShuffleAhead &) = delete;
    ShuffleAhead &operator=(const ShuffleAhead &) = delete;

    // Begins making `next` from `current`; neither may be written, nor
    // rand() called, until finish() returns.
    void start(const int *current, int *next) {
        current_ = current;
        next_ = next;
        if (worker_.joinable()) {
            go_.release();
        } else {
            make_next();
        }
    }

    void finish() {
        if (worker_.joinable()) done_.acquire();
    }

private:
    void make_next() {
        memcpy(next_, current_, sizeof(int) * (size_t)n_);
        shuffle_indices(next_, n_);
    }

    void serve() {
        for (;;) {
            go_.acquire();
            if (stop_) return;
            make_next();
            done_.release();
        }
    }

    const int n_;
    const int *current_ = nullptr;
    int *next_ = nullptr;
    bool stop_ = false;
    std::binary_semaphore go_{0};
    std::binary_semaphore done_{0};
    std::thread worker_;
};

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
    double *rows = net != nullptr ? kernel_pack_rows(net, X_norm, y_norm, N) : nullptr;
    double **activations = nullptr, **deltas = nullptr;
    BatchGrads grads{};
    if (net == nullptr) {
        activations = alloc_layer_buffers();
        deltas = alloc_layer_buffers();
        grads = alloc_batch_grads();
    }
    constexpr int PREFETCH_BATCHES = 2;  // how far ahead the rows are requested

    // Epoch e trains in the order `indices`, while the order of epoch e + 1
    // is made in `next_indices`; the two then trade places.
    int *next_indices = static_cast<int *>(malloc(sizeof(int) * (size_t)N));
    if (next_indices == nullptr) alloc_failure();
    if (epochs > 0) shuffle_indices(indices, N);
    ShuffleAhead shuffler(N);

    for (int epoch = 0; epoch < epochs; epoch++) {
        if (epoch + 1 < epochs) shuffler.start(indices, next_indices);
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
        }
        if (epoch + 1 < epochs) {
            shuffler.finish();
            int *t = indices;
            indices = next_indices;
            next_indices = t;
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
    free(next_indices);
    free(indices);
    printf("Training complete.\n");
}
