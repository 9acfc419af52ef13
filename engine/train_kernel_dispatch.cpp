// The choice of kernel level: the builds of the kernel this program has
// (train_kernel_levels.h, made from the list in engine/CMakeLists.txt),
// which of them this processor runs, and the one the trainer uses, chosen
// once at start-up.
#include "train_kernel.h"

#define PRICENETS_KERNEL_DECLARE(id, name, check)                                                          \
    namespace kernel_##id {                                                                                 \
    double kernel_batch(KernelNet *net, const KernelRows &rows, const int *idx, int count, double bc1,      \
                        double bc2, const KernelAhead *ahead);                                              \
    }
PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_DECLARE)
#undef PRICENETS_KERNEL_DECLARE

namespace {

// By level, plain first.
#define PRICENETS_KERNEL_NAME(id, name, check) name,
constexpr const char *NAMES[] = {"plain", PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_NAME)};
#undef PRICENETS_KERNEL_NAME

#define PRICENETS_KERNEL_BATCH(id, name, check) kernel_##id::kernel_batch,
constexpr KernelBatch BATCHES[] = {nullptr, PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_BATCH)};
#undef PRICENETS_KERNEL_BATCH

// Whether the processor has what `level` needs beyond the level below it
// (for the x86 levels, what the compiler may use at their -march, the check
// also asking whether the system saves the wider registers).
bool has_own_features([[maybe_unused]] KernelLevel level) {
#if defined(__x86_64__)
    __builtin_cpu_init();
#endif
    switch (level) {
#define PRICENETS_KERNEL_CHECK(id, name, check) \
    case KernelLevel::id: return check;
        PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_CHECK)
#undef PRICENETS_KERNEL_CHECK
        default: return true;
    }
}

KernelLevel highest_level_here() {
    KernelLevel best = KernelLevel::plain;
    for (KernelLevel level : ALL_KERNEL_LEVELS)
        if (kernel_level_runs(level)) best = level;
    return best;
}

KernelLevel chosen_level = highest_level_here();

}  // namespace

const char *kernel_level_name(KernelLevel level) { return NAMES[(int)level]; }

KernelBatch kernel_batch_of(KernelLevel level) { return BATCHES[(int)level]; }

bool kernel_level_runs(KernelLevel level) {
    for (int k = 1; k <= (int)level; k++)  // each level needs what the ones below it need
        if (!has_own_features(KernelLevel(k))) return false;
    return true;
}

KernelLevel kernel_level() { return chosen_level; }

void use_kernel_level(KernelLevel level) { chosen_level = level; }
