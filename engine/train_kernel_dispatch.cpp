// The choice of kernel level (train_kernel_dispatch.h).
#include "train_kernel_dispatch.h"

#define PRICENETS_KERNEL_DECLARE(id, name, check) PRICENETS_DECLARE_KERNEL_BUILD(kernel_##id)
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

#define PRICENETS_KERNEL_WIDTH(id, name, check) &kernel_##id::native_width,
constexpr const int *WIDTHS[] = {nullptr, PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_WIDTH)};
#undef PRICENETS_KERNEL_WIDTH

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

int kernel_native_width(KernelLevel level) { return level == KernelLevel::plain ? 1 : *WIDTHS[(int)level]; }

bool kernel_level_runs(KernelLevel level) {
    for (int k = 1; k <= (int)level; k++)  // each level needs what the ones below it need
        if (!has_own_features(KernelLevel(k))) return false;
    return true;
}

KernelLevel kernel_level() { return chosen_level; }

void use_kernel_level(KernelLevel level) { chosen_level = level; }
