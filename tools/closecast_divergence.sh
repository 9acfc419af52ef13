#!/usr/bin/env bash
# Counts how often closecast's training diverges, by history length: for each
# length, 3 generated series (tools/gen_intraday.py DAYS SEED) x 20 clock
# seconds = 60 runs, each under a fixed clock. A run has diverged when it
# reports "Encountered NaN at epoch N, aborting." (and exits with status 1).
#
# Usage: tools/closecast_divergence.sh [-b BUILD_DIR] [DAYS...]
#   -b     build directory holding closecast/closecast (default build/release)
#   DAYS   history lengths in trading days (default 60 70 80 90 100 110 120
#          130 140 145 150 160)
# The series seeds are 20240102 (the bundled sample's), 20240103 and
# 20240104; the clock runs from 1704164645 (2024-01-02 03:04:05 UTC) to
# 1704164664, one run per second.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
while getopts "b:" opt; do
  case "$opt" in
    b) build="$(cd "$OPTARG" && pwd)" ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
lengths=("$@")
[ ${#lengths[@]} -gt 0 ] || lengths=(60 70 80 90 100 110 120 130 140 145 150 160)
closecast="$build/closecast/closecast"
[ -x "$closecast" ] || { echo "no closecast at $closecast (build it first)" >&2; exit 1; }
seeds=(20240102 20240103 20240104)
first_second=1704164645

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%6s  %-12s  %s\n' days "diverged/60" "per seed (${seeds[*]})"
for days in "${lengths[@]}"; do
  per_seed=()
  total=0
  for seed in "${seeds[@]}"; do
    python3 "$root/tools/gen_intraday.py" "$days" "$seed" > "$work/bars.csv"
    count=0
    for s in $(seq 0 19); do
      FAKETIME_FMT=%s faketime -f $((first_second + s)) "$closecast" "$work/bars.csv" \
        > /dev/null 2> "$work/stderr" || true
      grep -q '^Encountered NaN at epoch' "$work/stderr" && count=$((count + 1))
    done
    per_seed+=("$count")
    total=$((total + count))
  done
  printf '%6s  %-12s  %s\n' "$days" "$total" "${per_seed[*]}"
done
