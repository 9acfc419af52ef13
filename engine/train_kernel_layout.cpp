// Moving the network between its tables and the kernel's layout, and the
// choice of kernel for this processor.
#include <cstdlib>
#include <cstring>
#include <new>

#include "network.h"
#include "train_kernel.h"

namespace {

kvec *alloc_vecs(int n) {
    if (n == 0) return nullptr;
    void *p = aligned_alloc(sizeof(kvec), sizeof(kvec) * (size_t)n);
    if (p == nullptr) alloc_failure();
    memset(p, 0, sizeof(kvec) * (size_t)n);
    return static_cast<kvec *>(p);
}

void set_lanes(kvec &v, const double *src, int n) {
    v = kvec{};
    for (int j = 0; j < n; j++) v[j] = src[j];
}

}  // namespace

bool kernel_fits() {
    return layer_sizes[0] > 0 && layer_sizes[0] <= KERNEL_MAX_INPUTS && layer_sizes[1] == KERNEL_HIDDEN1 && layer_sizes[2] == KERNEL_HIDDEN2 &&
           layer_sizes[3] == 1;
}

bool kernel_available() { return __builtin_cpu_supports("avx512f"); }

KernelNet *kernel_load() {
    void *mem = aligned_alloc(alignof(KernelNet), sizeof(KernelNet));
    if (mem == nullptr) alloc_failure();
    KernelNet *net = new (mem) KernelNet;
    for (int l = 0; l < 3; l++) {
        KernelLayer &L = net->L[l];
        L.in = layer_sizes[l];
        L.out = layer_sizes[l + 1];
        L.WT = alloc_vecs(L.in);
        L.MT = alloc_vecs(L.in);
        L.VT = alloc_vecs(L.in);
        L.GT = alloc_vecs(L.in);
        L.Wrow = l > 0 ? alloc_vecs(L.out) : nullptr;  // hidden widths fit the lanes
        for (int j = 0; j < L.out; j++) {
            for (int i = 0; i < L.in; i++) {
                L.WT[i][j] = W[l][j][i];
                L.MT[i][j] = mW[l][j][i];
                L.VT[i][j] = vW[l][j][i];
            }
            if (L.Wrow != nullptr) set_lanes(L.Wrow[j], W[l][j], L.in);
        }
        set_lanes(L.B, b[l], L.out);
        set_lanes(L.MB, mb[l], L.out);
        set_lanes(L.VB, vb[l], L.out);
        L.GB = kvec{};
    }
    return net;
}

void kernel_store(KernelNet *net) {
    for (int l = 0; l < 3; l++) {
        KernelLayer &L = net->L[l];
        for (int j = 0; j < L.out; j++) {
            for (int i = 0; i < L.in; i++) {
                W[l][j][i] = L.WT[i][j];
                mW[l][j][i] = L.MT[i][j];
                vW[l][j][i] = L.VT[i][j];
            }
            b[l][j] = L.B[j];
            mb[l][j] = L.MB[j];
            vb[l][j] = L.VB[j];
        }
        free(L.WT);
        free(L.MT);
        free(L.VT);
        free(L.GT);
        free(L.Wrow);
    }
    net->~KernelNet();
    free(net);
}
