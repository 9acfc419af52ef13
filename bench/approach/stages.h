// Two stages of the training kernel, each written twice: with the engine's
// vec8 (GCC/Clang vector extensions, one build per instruction-set level,
// stages_vec8.cpp) and with Google Highway and its run-time dispatch
// (stages_hwy.cpp). approach_bench.cpp checks that both give the same bits
// and times them level by level.
#pragma once

#include <cstdint>

namespace approach {

constexpr int LANES = 8;         // doubles per logical vector
constexpr int INPUTS = 4;        // densebase's input width
constexpr int VECTORS = INPUTS + 9;  // the packed parameters for that width
constexpr int SAMPLES = 32;      // a batch
constexpr int OUT_BIAS_LANE = 6;  // lane of the output's bias in the last vector

// One Adam step over the packed parameters P with moments M and V, the
// gradient sums G over `count` samples and the bias corrections bc1, bc2
// (each VECTORS * LANES doubles, 64-byte aligned); the layout is the
// kernel's: input weights, first-layer biases, second-layer weights and
// biases, the output's weights with its bias in OUT_BIAS_LANE.
typedef void (*AdamStep)(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2);

// The first layer over one batch: for each sample s, row rows[s] of the
// table (rows of LANES doubles, INPUTS inputs first) and
// a1[s] = relu(b + x0 * W0 + x1 * W1 + ...), with W = INPUTS vectors of
// weights, then the biases, and a1 SAMPLES vectors. The rows ahead[0..31]
// (of a later batch) are requested from memory on the way, as the kernel
// does; ahead may be null.
typedef void (*FirstLayer)(const double *table, const int *rows, const int *ahead, const double *W, double *a1);

// The vec8 builds, one per level.
#define APPROACH_DECLARE_VEC8(ns)                                                                         \
    namespace ns {                                                                                        \
    void adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2); \
    void first_layer(const double *table, const int *rows, const int *ahead, const double *W, double *a1); \
    }
APPROACH_DECLARE_VEC8(vec8_x86_64)
APPROACH_DECLARE_VEC8(vec8_x86_64_v3)
APPROACH_DECLARE_VEC8(vec8_x86_64_v4)
#undef APPROACH_DECLARE_VEC8

// The Highway versions: through HWY_DYNAMIC_DISPATCH, which runs the best
// target of hwy::SupportedTargets() (restricted with
// hwy::SetSupportedTargetsForTest to measure each target). The _loop forms
// take each Highway vector of an 8-lane one through the whole expression
// in turn (stages_hwy.cpp).
void hwy_adam_step(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2);
void hwy_first_layer(const double *table, const int *rows, const int *ahead, const double *W, double *a1);
void hwy_adam_step_loop(double *P, double *M, double *V, const double *G, int count, double bc1, double bc2);
void hwy_first_layer_loop(const double *table, const int *rows, const int *ahead, const double *W, double *a1);

// The kernel-shape functions of the target HWY_DYNAMIC_DISPATCH now picks,
// looked up once, as a program would at start-up.
struct HwyStages {
    AdamStep adam;
    FirstLayer first;
};
HwyStages hwy_stages_chosen();

// The Highway targets compiled in, as HWY_* bits, best first.
int hwy_target_count();
int64_t hwy_target(int k);

}  // namespace approach
