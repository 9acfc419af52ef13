// Two builds of the training kernel side by side in one process: A (another
// tree's engine/train_kernel.cpp) and B (this tree's), compiled at the same
// level by kernel_ab.sh. Each trains its own copy of the same network on the
// same rows, with its own copy of the draws, exactly as the trainer does
// (the next epoch's order drawn a batch's worth after each batch), and the
// epochs take turns, A B B A A B ..., so that the machine's drifts in speed
// fall on both alike. Every epoch's loss and the final parameters must come
// out the same; the speed-up of B over A is given per epoch, with its
// quartiles. Few-percent changes show here that whole runs, each a few
// seconds on a machine whose speed wanders by a tenth, cannot resolve.
//
// Usage (from the folder holding the input): kernel_ab densebase|densetech EPOCHS
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "densetech.h"
#include "draws.h"
#include "hyperparams.h"
#include "network.h"
#include "price_table.h"
#include "train_kernel.h"
#include "trainer.h"

PRICENETS_DECLARE_KERNEL_BUILD(kernel_a)
PRICENETS_DECLARE_KERNEL_BUILD(kernel_b)

namespace {

struct Side {
    KernelBatch kernel;
    KernelNet *net;
    Draws draws;
    std::vector<int> order, next;
    double pow_beta1 = 1.0, pow_beta2 = 1.0;
    double epoch_loss = 0.0;
    std::vector<double> cycles;  // per epoch, time-stamp counter
};

// One epoch as train_network_epochs runs it on the kernel path.
void epoch(Side &side, const KernelRows &rows, int n) {
    memcpy(side.next.data(), side.order.data(), sizeof(int) * (size_t)n);
    double loss = 0.0;
    for (int start = 0; start < n; start += BATCH_SIZE) {
        const int count = start + BATCH_SIZE < n ? BATCH_SIZE : n - start;
        side.pow_beta1 = side.pow_beta1 * BETA1;
        side.pow_beta2 = side.pow_beta2 * BETA2;
        const PrefetchAndShuffle ahead =
            prefetch_and_shuffle_at(side.order.data(), n, start, &side.draws, side.next.data());
        loss += side.kernel(side.net, rows, side.order.data() + start, count, 1 - side.pow_beta1,
                            1 - side.pow_beta2, &ahead);
    }
    side.order.swap(side.next);
    side.epoch_loss = loss;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "densebase") != 0 && strcmp(argv[1], "densetech") != 0) ||
        atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: %s densebase|densetech EPOCHS\n", argv[0]);
        return 2;
    }
    const bool tech = strcmp(argv[1], "densetech") == 0;
    const int epochs = atoi(argv[2]);
    // The program's own preparation of the rows.
    if (tech) {
        load_csv_data("3_month_testing_data.csv");
        compute_indicators();
        build_feature_matrix();
        normalize_data(TECH_COLS);
        set_layer_sizes(TECH_COLS);
    } else {
        load_price_matrix("3_month_testing_data.csv");
        normalize_data(4);
        set_layer_sizes(4);
    }
    init_network();
    if (!kernel_fits()) {
        fprintf(stderr, "kernel_ab: the network does not have the kernel's shape\n");
        return 2;
    }
    const int n = NUM_SAMPLES;
    Side a{.kernel = kernel_a::kernel_batch}, b{.kernel = kernel_b::kernel_batch};
    for (Side *side : {&a, &b}) {
        side->net = kernel_load();
        side->draws = dense_draws;
        side->order.resize(n);
        side->next.resize(n);
        for (int i = 0; i < n; i++) side->order[i] = i;
        shuffle_indices(&side->draws, side->order.data(), n);
    }
    const KernelRows rows = kernel_pack_rows(X_norm, y_norm, n, a.net->in);
    for (int e = 0; e < epochs; e++) {
        Side *turn[2] = {&a, &b};
        if (e % 2 == 1) std::swap(turn[0], turn[1]);
        for (Side *side : turn) {
            const unsigned long long t = __rdtsc();
            epoch(*side, rows, n);
            side->cycles.push_back((double)(__rdtsc() - t));
        }
        if (memcmp(&a.epoch_loss, &b.epoch_loss, sizeof(double)) != 0) {
            printf("%s: the builds differ: epoch %d's loss %.17g (A) against %.17g (B)\n", argv[1], e, a.epoch_loss,
                   b.epoch_loss);
            return 1;
        }
    }
    const int vectors = KernelLayout{a.net->in}.vectors();
    if (memcmp(a.net->params, b.net->params, sizeof(a.net->params[0]) * (size_t)vectors) != 0) {
        printf("%s: the builds differ: the parameters after %d epochs\n", argv[1], epochs);
        return 1;
    }
    std::vector<double> speedup;
    double total_a = 0, total_b = 0;
    for (int e = 0; e < epochs; e++) {
        speedup.push_back(a.cycles[e] / b.cycles[e]);
        total_a += a.cycles[e];
        total_b += b.cycles[e];
    }
    std::sort(speedup.begin(), speedup.end());
    printf("%s, %d epochs of %d rows, same losses and parameters: A %.1f, B %.1f time-stamp cycles per "
           "sample-epoch; B's speed-up %.3f per epoch (quartiles %.3f-%.3f), %.3f overall\n",
           argv[1], epochs, n, total_a / epochs / n, total_b / epochs / n, speedup[epochs / 2], speedup[epochs / 4],
           speedup[3 * epochs / 4], total_a / total_b);
    return 0;
}
