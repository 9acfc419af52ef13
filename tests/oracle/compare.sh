#!/usr/bin/env bash
# Runs a C++ program and its Python reference on one input and compares
# stdout, stderr and exit status byte for byte. Prints PASS or FAIL.
#
# Usage: compare.sh densebase|densetech FILE|DIR
#        compare.sh closecast [PATH]
#        compare.sh synthcell
# For the dense programs a FILE is copied into a fresh directory as
# 3_month_testing_data.csv; a DIR is used as the working directory as it is.
# BUILD (default build/release of this checkout) is the CMake build directory;
# AT (default 2024-01-02 03:04:05, UTC) is the fake clock, hence the seed.
# EMULATOR (a cross build's qemu-user, e.g. qemu-aarch64) runs the program,
# with the libfaketime of TARGET_MULTIARCH (e.g. aarch64-linux-gnu).
set -u
prog=${1:?program}
input=${2-}
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../../build/release}
bin=$build/$prog/$prog
at=${AT:-2024-01-02 03:04:05}
seed=$(TZ=UTC date -d "$at" +%s)   # 1704164645 for the default
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run_c NAME PROGRAM ARGS...: PROGRAM, called NAME (its argv[0]), with the
# clock frozen at $at. libfaketime is preloaded into the program alone, as
# `faketime -f "$at"` does, but without the wrapper's per-process semaphore
# and without a shell under it (libfaketime keeps shared memory behind when
# a preloaded process execs another).
lib=$("$here/../../testsupport/faketime_library.sh" ${TARGET_MULTIARCH:-}) || exit 2
if [ -n "${EMULATOR:-}" ]; then
  # qemu-user's -0 names the program, and -E sets the preload in the
  # emulated program's environment only, not in the emulator's.
  run_c() { TZ=UTC $EMULATOR -0 "$1" -E LD_PRELOAD="$lib" -E FAKETIME="$at" "${@:2}"; }
else
  run_c() { TZ=UTC bash -c 'export LD_PRELOAD="$1" FAKETIME="$2"; shift 2; exec -a "$@"' _ "$lib" "$at" "$@"; }
fi

case $prog in
  densebase|densetech)
    if [ -d "$input" ]; then dir=$(cd "$input" && pwd)
    else dir=$tmp/work; mkdir -p "$dir"; cp "$input" "$dir/3_month_testing_data.csv"; fi
    (cd "$dir" && run_c "$bin" "$bin") >"$tmp/c.out" 2>"$tmp/c.err"; echo $? >"$tmp/c.rc"
    python3 -B "$here/$prog.py" --seed $seed --cwd "$dir" >"$tmp/p.out" 2>"$tmp/p.err"; echo $? >"$tmp/p.rc"
    ;;
  closecast)
    if [ $# -ge 2 ]; then
      run_c closecast "$bin" "$input" >"$tmp/c.out" 2>"$tmp/c.err"; echo $? >"$tmp/c.rc"
      python3 -B "$here/closecast.py" --seed $seed "$input" >"$tmp/p.out" 2>"$tmp/p.err"; echo $? >"$tmp/p.rc"
    else
      run_c closecast "$bin" >"$tmp/c.out" 2>"$tmp/c.err"; echo $? >"$tmp/c.rc"
      python3 -B "$here/closecast.py" --seed $seed >"$tmp/p.out" 2>"$tmp/p.err"; echo $? >"$tmp/p.rc"
    fi
    ;;
  synthcell)
    run_c "$bin" "$bin" >"$tmp/c.out" 2>"$tmp/c.err"; echo $? >"$tmp/c.rc"
    python3 -B "$here/synthcell.py" --seed $seed >"$tmp/p.out" 2>"$tmp/p.err"; echo $? >"$tmp/p.rc"
    ;;
  *) echo "unknown program: $prog" >&2; exit 2 ;;
esac

ok=1
for s in out err rc; do
  if ! cmp -s "$tmp/c.$s" "$tmp/p.$s"; then
    ok=0
    echo "--- $s differs (< C++, > Python):"
    diff "$tmp/c.$s" "$tmp/p.$s" | head -20
  fi
done
if [ $ok = 1 ]; then echo "PASS $prog ${input}"; else echo "FAIL $prog ${input}"; exit 1; fi
