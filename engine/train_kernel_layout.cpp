// Moving the network between its tables and the kernel's packed vectors,
// and packing the training rows (layout in train_kernel_layout.h).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "alloc.h"
#include "network.h"
#include "train_kernel_layout.h"

namespace {

// f(value in the tables, value in the net) for each parameter, and the
// same for its two moments.
template <class F>
void for_each_slot(KernelNet *net, F f) {
    const KernelLayout layout{net->in};
    for (int l = 0; l < 3; l++) {
        for (int j = 0; j < layer_sizes[l + 1]; j++) {
            for (int i = 0; i < layer_sizes[l]; i++) {
                const KernelLayout::Slot s = layout.weight(l, j, i);
                f(W[l][j][i], net->params[s.vec][s.lane]);
                f(mW[l][j][i], net->first_moments[s.vec][s.lane]);
                f(vW[l][j][i], net->second_moments[s.vec][s.lane]);
            }
            const KernelLayout::Slot s = layout.bias(l, j);
            f(b[l][j], net->params[s.vec][s.lane]);
            f(mb[l][j], net->first_moments[s.vec][s.lane]);
            f(vb[l][j], net->second_moments[s.vec][s.lane]);
        }
    }
}

}  // namespace

bool kernel_fits() {
    return layer_sizes[0] > 0 && layer_sizes[0] <= KERNEL_MAX_INPUTS && layer_sizes[1] == HIDDEN1_SIZE &&
           layer_sizes[2] == HIDDEN2_SIZE && layer_sizes[3] == 1;
}

KernelNet *kernel_load() {
    void *mem = aligned_alloc(alignof(KernelNet), sizeof(KernelNet));
    if (mem == nullptr) alloc_failure();
    KernelNet *net = new (mem) KernelNet{};
    net->in = layer_sizes[0];
    for_each_slot(net, [](const double &table, double &packed) { packed = table; });
    return net;
}

void kernel_store(KernelNet *net) {
    for_each_slot(net, [](double &table, const double &packed) { table = packed; });
    net->~KernelNet();
    free(net);
}

// The huge page size of x86-64 and of arm64 with 4 KiB pages.
constexpr size_t KERNEL_HUGE_PAGE = (size_t)2 << 20;

KernelRows kernel_pack_rows(const double *X, const double *y, int n, int in) {
    const int stride = kernel_row_stride(in);
    // A large table is read in shuffled order, a row or two of cache lines
    // at a time from all over it: with pages of 4 KiB nearly every row needs
    // an address translation that the processor has not kept. So a table of
    // two huge pages or more is laid out on them where the system lets a
    // program ask for that (it takes effect when memset first touches the
    // pages; elsewhere the request changes nothing).
    const size_t row_bytes = sizeof(double) * (size_t)stride * (size_t)n;
    const bool huge = row_bytes >= 2 * KERNEL_HUGE_PAGE;
    const size_t align = huge ? KERNEL_HUGE_PAGE : 64;
    const size_t bytes = (row_bytes + align - 1) / align * align;
    double *table = static_cast<double *>(aligned_alloc(align, bytes));
    if (table == nullptr) alloc_failure();
#if defined(MADV_HUGEPAGE)
    if (huge) madvise(table, bytes, MADV_HUGEPAGE);
#endif
    memset(table, 0, bytes);
    for (int r = 0; r < n; r++) {
        memcpy(table + (size_t)r * stride, X + (size_t)r * in, sizeof(double) * (size_t)in);
        table[(size_t)r * stride + in] = y[r];
    }
    bool small = true;
    for (size_t k = 0; k < (size_t)n * (size_t)in; k++) small = small && fabs(X[k]) <= KERNEL_INPUT_CEIL;
    return {table, small};
}

void kernel_free_rows(KernelRows *rows) {
    free(rows->table);
    rows->table = nullptr;
}
