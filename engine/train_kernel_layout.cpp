// Moving the network between its tables and the kernel's packed vectors
// (layout in train_kernel.h), and the choice of kernel level for this
// processor.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc.h"
#include "network.h"
#include "train_kernel.h"

namespace {

// Where each table entry lives in the packed vectors: vector index and lane.
struct Slot {
    int vec, lane;
};

Slot weight_slot(int in, int l, int j, int i) {
    if (l == 0) return {i, j};
    if (l == 1) return {in + 1 + j, i};
    return {in + 8, i};
}

Slot bias_slot(int in, int l, int j) {
    if (l == 0) return {in, j};
    if (l == 1) return {in + 7, j};
    return {in + 8, KERNEL_OUT_BIAS_LANE};
}

}  // namespace

bool kernel_fits() {
    return layer_sizes[0] > 0 && layer_sizes[0] <= KERNEL_MAX_INPUTS && layer_sizes[1] == KERNEL_HIDDEN1 &&
           layer_sizes[2] == KERNEL_HIDDEN2 && layer_sizes[3] == 1;
}

KernelNet *kernel_load() {
    void *mem = aligned_alloc(alignof(KernelNet), sizeof(KernelNet));
    if (mem == nullptr) alloc_failure();
    KernelNet *net = new (mem) KernelNet{};
    const int in = layer_sizes[0];
    net->in = in;
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            for (int i = 0; i < layer_sizes[l]; i++) {
                const Slot s = weight_slot(in, l, j, i);
                net->P[s.vec][s.lane] = W[l][j][i];
                net->M[s.vec][s.lane] = mW[l][j][i];
                net->V[s.vec][s.lane] = vW[l][j][i];
            }
            const Slot s = bias_slot(in, l, j);
            net->P[s.vec][s.lane] = b[l][j];
            net->M[s.vec][s.lane] = mb[l][j];
            net->V[s.vec][s.lane] = vb[l][j];
        }
    }
    return net;
}

void kernel_store(KernelNet *net) {
    const int in = net->in;
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            for (int i = 0; i < layer_sizes[l]; i++) {
                const Slot s = weight_slot(in, l, j, i);
                W[l][j][i] = net->P[s.vec][s.lane];
                mW[l][j][i] = net->M[s.vec][s.lane];
                vW[l][j][i] = net->V[s.vec][s.lane];
            }
            const Slot s = bias_slot(in, l, j);
            b[l][j] = net->P[s.vec][s.lane];
            mb[l][j] = net->M[s.vec][s.lane];
            vb[l][j] = net->V[s.vec][s.lane];
        }
    }
    net->~KernelNet();
    free(net);
}

double *kernel_pack_rows(KernelNet *net, const double *X, const double *y, int n) {
    const int in = net->in;
    const int stride = kernel_row_stride(in);
    const size_t bytes = (sizeof(double) * (size_t)stride * (size_t)n + 63) / 64 * 64;
    double *rows = static_cast<double *>(aligned_alloc(64, bytes));
    if (rows == nullptr) alloc_failure();
    memset(rows, 0, bytes);
    for (int r = 0; r < n; r++) {
        memcpy(rows + (size_t)r * stride, X + (size_t)r * in, sizeof(double) * (size_t)in);
        rows[(size_t)r * stride + in] = y[r];
    }
    bool small = true;
    for (size_t k = 0; k < (size_t)n * (size_t)in; k++) small = small && fabs(X[k]) <= KERNEL_INPUT_CEIL;
    net->small_inputs = small;
    return rows;
}

const char *kernel_level_name(KernelLevel level) {
    switch (level) {
        case KernelLevel::plain: return "plain";
        case KernelLevel::x86_64: return "x86-64";
        case KernelLevel::x86_64_v3: return "x86-64-v3";
        case KernelLevel::x86_64_v4: return "x86-64-v4";
        case KernelLevel::aarch64: return "aarch64";
    }
    return "?";
}

KernelBatch kernel_batch_of(KernelLevel level) {
    switch (level) {
#if defined(PRICENETS_KERNEL_X86_64)
        case KernelLevel::x86_64: return kernel_x86_64::kernel_batch;
        case KernelLevel::x86_64_v3: return kernel_x86_64_v3::kernel_batch;
        case KernelLevel::x86_64_v4: return kernel_x86_64_v4::kernel_batch;
#endif
#if defined(PRICENETS_KERNEL_AARCH64)
        case KernelLevel::aarch64: return kernel_aarch64::kernel_batch;
#endif
        default: return nullptr;
    }
}

bool kernel_level_runs(KernelLevel level) {
    if (level == KernelLevel::plain) return true;
    if (kernel_batch_of(level) == nullptr) return false;
#if defined(PRICENETS_KERNEL_X86_64)
    // What the compiler may use at -march=x86-64-v3 and -v4 (the processor
    // check also asks whether the system saves the wider registers).
    __builtin_cpu_init();
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx") &&
                    __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")
#if !defined(__clang__)  // Clang does not name these; every AVX2 processor has them
                    && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("movbe") &&
                    __builtin_cpu_supports("lzcnt")
#endif
        ;
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512vl");
    if (level == KernelLevel::x86_64_v3) return v3;
    if (level == KernelLevel::x86_64_v4) return v4;
#endif
    return true;
}

namespace {

KernelLevel best_level() {
    KernelLevel best = KernelLevel::plain;
    for (KernelLevel level : ALL_KERNEL_LEVELS)
        if (kernel_level_runs(level)) best = level;  // listed from the lowest up
    return best;
}

KernelLevel chosen_level = best_level();

}  // namespace

KernelLevel kernel_level() { return chosen_level; }

void use_kernel_level(KernelLevel level) { chosen_level = level; }
