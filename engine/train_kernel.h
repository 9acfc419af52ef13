// The trainer's batch kernel: one batch of forward, backward and Adam over
// the packed network and rows (train_kernel_layout.h). Every value the
// kernel computes is formed by exactly the scalar operations, in the same
// order, that the plain trainer uses, so both give the same bits. The
// kernel is one source (train_kernel.cpp) built once per instruction-set
// level, each build defining kernel_batch in a namespace of its own;
// train_kernel_dispatch.h names the levels and picks the one the trainer
// runs. The trainer runs the plain loops for a network of another shape.
#pragma once

#include "draws.h"
#include "train_kernel_layout.h"

// What a batch does for the ones after it. It asks for the rows
// rows[0..count-1] of the packed table, which a later batch reads, from
// memory on its way, one per sample; and it shuffles positions from..to-1
// of `order` (of n positions), the next epoch's order, with `draws`, as
// shuffle_positions(draws, order, n, from, to) would: the same draws and
// swaps in the same order (to - from at most BATCH_SIZE; nothing when
// draws is null). The trainer fills it in (prefetch_and_shuffle_at).
struct PrefetchAndShuffle {
    const int *rows;
    int count;
    Draws *draws;
    int *order;
    int n, from, to;
};

// How many batches ahead a batch asks for the rows: scattered over the
// packed table, they arrive while the batches before them run.
constexpr int PREFETCH_BATCHES = 2;

// One batch: forward and backward over the rows idx[0..count-1] of `rows`,
// then one Adam step with the bias corrections bc1 and bc2, doing the work
// `ahead` (may be null) on the way. Returns the batch's loss sum. count
// is at most BATCH_SIZE.
typedef double (*KernelBatch)(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1,
                              double bc2, const PrefetchAndShuffle *ahead);

// Declares the kernel_batch of the build in namespace NS (a KernelBatch),
// and the doubles per native vector that build computes with,
// native_width.
#define PRICENETS_DECLARE_KERNEL_BUILD(NS)                                                                  \
    namespace NS {                                                                                         \
    double kernel_batch(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1,    \
                        double bc2, const PrefetchAndShuffle *ahead);                                      \
    extern const int native_width;                                                                         \
    }
