// The trainer's AVX-512 batch kernel and its working layout. Every lane
// performs exactly the scalar operations, in the same order, that the plain
// trainer performs for one neuron, so both give the same bits; the trainer
// uses the kernel when the processor has AVX-512 and the network its shape.
#pragma once

constexpr int KERNEL_LANES = 8;  // doubles per vector: one lane per neuron of a layer
constexpr int KERNEL_HIDDEN1 = 8;  // the network shape the kernel runs: any input
constexpr int KERNEL_HIDDEN2 = 6;  // width, then 8 and 6 hidden neurons, one output
constexpr int KERNEL_MAX_INPUTS = 16;

// One vector of KERNEL_LANES doubles. The alignment is spelled out: left to
// itself the compiler aligns it to the widest vector of the instruction set
// it compiles for, and the two kernel builds would disagree on the layout.
typedef double kvec __attribute__((vector_size(64), aligned(64)));
static_assert(sizeof(kvec) == 64 && alignof(kvec) == 64);

// One weight layer l (from `in` neurons to `out` <= KERNEL_LANES neurons),
// laid out with the output neurons across the lanes. Lanes >= out are zero
// and stay zero.
struct KernelLayer {
    int in;
    int out;
    kvec *WT;    // in vectors: WT[i][j] = W[l][j][i]
    kvec *MT;    // Adam first moments, same layout
    kvec *VT;    // Adam second moments, same layout
    kvec *GT;    // the batch's gradient sums, same layout
    kvec *Wrow;  // out vectors: Wrow[k][i] = W[l][k][i] (only when in <= KERNEL_LANES)
    kvec B, MB, VB, GB;  // biases, their moments and gradient sums
};

struct KernelNet {
    KernelLayer L[3];
};

// True when the network has the shape the kernel runs: layer_sizes {n, 8, 6, 1}
// with n <= KERNEL_MAX_INPUTS.
bool kernel_fits();

// Copies W, b and the moments into a new KernelNet, and back (freeing it).
KernelNet *kernel_load();
void kernel_store(KernelNet *net);

// One batch: forward and backward over samples idx[0..count-1] of X (rows of
// net->L[0].in doubles) and y, then one Adam step with the bias corrections
// bc1 and bc2. Returns the batch's loss sum.
double kernel_batch(KernelNet *net, const double *X, const double *y, const int *idx, int count, double bc1,
                    double bc2);

// True when this processor runs the kernel (it has AVX-512).
bool kernel_available();

static_assert(sizeof(KernelLayer) % 64 == 0 && alignof(KernelNet) == 64);
