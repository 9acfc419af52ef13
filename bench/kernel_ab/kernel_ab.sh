#!/usr/bin/env bash
# The training kernel of another tree (A) against this tree's (B), in one
# process (kernel_ab.cpp): both compiled here with the flags this tree's
# build gives the level's kernel, linked with that build's rest.
# Both trees must agree on the kernel's entry and structures
# (engine/train_kernel.h, engine/train_kernel_layout.h); the programs' bytes
# are not at stake, only the kernel's time.
#
# Usage: bench/kernel_ab/kernel_ab.sh OTHER_TREE [LEVEL [PROGRAM [EPOCHS [CPU]]]]
#   OTHER_TREE  a checkout of another commit (git worktree add ...)
#   LEVEL       x86-64-v4 (default), x86-64-v3 or x86-64
#   PROGRAM     densebase (default) or densetech
#   EPOCHS      default 100 (each side)
#   CPU         the processor to pin to (default 3)
# Environment: BUILD_DIR, this tree's build with its benchmarks' input
# (default build/release); FAKETIME, the second the network's draws are
# seeded from (default 1704164645, the level runs' frozen clock: how many
# neurons die, and so how much subnormal arithmetic a run meets, depends on
# the seed). Needs libfaketime.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
other=$(realpath "$1")
level=${2:-x86-64-v4}
program=${3:-densebase}
epochs=${4:-100}
cpu=${5:-3}
build=$(realpath "${BUILD_DIR:-$src/build/release}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-g++}
# The level's compiler flags as the build has them (without its namespace).
flags_file=$build/engine/CMakeFiles/engine_kernel_${level//-/_}.dir/flags.make
if [ ! -f "$flags_file" ]; then
    echo "kernel_ab: $build has no kernel for level $level" >&2
    exit 2
fi
read -r -a level_flags <<< "$(sed -n 's/^CXX_FLAGS = //p' "$flags_file")"
kernel_flags=("${level_flags[@]}" -I"$build/engine/generated")
# A tree from before the batch's work ahead was named PrefetchAndShuffle
# calls the same structure KernelAhead: the name is the only difference.
other_flags=()
if grep -q 'struct KernelAhead' "$other/engine/train_kernel.h"; then other_flags+=(-DKernelAhead=PrefetchAndShuffle); fi
"$cxx" "${kernel_flags[@]}" "${other_flags[@]}" -I"$other/engine" -DKERNEL_NS=kernel_a -c "$other/engine/train_kernel.cpp" \
    -o "$work/a.o"
"$cxx" "${kernel_flags[@]}" -I"$src/engine" -DKERNEL_NS=kernel_b -c "$src/engine/train_kernel.cpp" -o "$work/b.o"
"$cxx" -std=c++20 -O2 -I"$src/engine" -I"$src/densetech" -I"$build/engine/generated" \
    -c "$src/bench/kernel_ab/kernel_ab.cpp" -o "$work/main.o"
"$cxx" -o "$work/kernel_ab" "$work/main.o" "$work/a.o" "$work/b.o" \
    "$build/densetech/libdensetech_core.a" "$build/engine/libengine.a"
preload=$("$src/testsupport/faketime_library.sh")
cd "$build/bench/daily100k"
env FAKETIME_FMT=%s "LD_PRELOAD=$preload" FAKETIME="${FAKETIME:-1704164645}" \
    taskset -c "$cpu" "$work/kernel_ab" "$program" "$epochs" | grep -v '^Loaded'
