// The kernel's levels: the builds of the batch kernel this program has
// (train_kernel_levels.h, made from the list in engine/CMakeLists.txt),
// which of them this processor runs, and the one the trainer uses, chosen
// once at start-up (train_kernel_dispatch.cpp).
#pragma once

#include "train_kernel.h"
#include "train_kernel_levels.h"

// The levels this program has; `plain` stands for the trainer's plain loops.
#define PRICENETS_KERNEL_ENUMERATOR(id, name, check) id,
enum class KernelLevel { plain, PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_ENUMERATOR) };
constexpr KernelLevel ALL_KERNEL_LEVELS[] = {KernelLevel::plain,
#define PRICENETS_KERNEL_LISTED(id, name, check) KernelLevel::id,
                                             PRICENETS_KERNEL_LEVELS(PRICENETS_KERNEL_LISTED)};
#undef PRICENETS_KERNEL_LISTED
#undef PRICENETS_KERNEL_ENUMERATOR

// "plain", or the level's name in engine/CMakeLists.txt.
const char *kernel_level_name(KernelLevel level);

// True when this processor runs the level (plain always).
bool kernel_level_runs(KernelLevel level);

// The kernel of a level, or nullptr for plain.
KernelBatch kernel_batch_of(KernelLevel level);

// The doubles per native vector that the level's kernel computes with (1
// for plain): what bench/levels.sh sets the arithmetic floor by.
int kernel_native_width(KernelLevel level);

// The level the trainer uses: the highest one this processor runs, found
// once, unless use_kernel_level chose another. use_kernel_level is for the
// tests and benchmarks, which run each level in turn; the programs never
// call it.
KernelLevel kernel_level();
void use_kernel_level(KernelLevel level);
