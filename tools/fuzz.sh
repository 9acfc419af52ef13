#!/usr/bin/env bash
# Runs the libFuzzer targets for as long as asked, in parallel, and prints each
# target's executions, coverage and findings at the end.
#
# Usage: tools/fuzz.sh [-t SECONDS] [-j PARALLEL] [-b BUILD_DIR] [TARGET...]
#   -t  seconds each target runs (default 1800)
#   -j  targets run at once (default 4)
#   -b  a build directory configured with clang++ (default build/asan)
#   TARGET  any of fuzz_price_line fuzz_load_csv_data fuzz_load_price_matrix
#           fuzz_daily_bars (default: all of them)
# Each target keeps a growing corpus in BUILD_DIR/fuzz-runs/TARGET/corpus,
# seeded from the committed corpus and the test fixtures; crashes, hangs and
# broken promises are written to BUILD_DIR/fuzz-runs/TARGET/ as crash-*,
# timeout-* or oom-* files, and the log to BUILD_DIR/fuzz-runs/TARGET/log.
# Exits 1 when any target found something.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=1800
parallel=4
build="$root/build/asan"
while getopts "t:j:b:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    b) build="$(cd "$OPTARG" && pwd)" ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_price_line fuzz_load_csv_data fuzz_load_price_matrix fuzz_daily_bars)

# Where each target's binary and seeds live.
declare -A subdir=(
  [fuzz_price_line]=tests/fuzz/engine [fuzz_load_csv_data]=tests/fuzz/engine
  [fuzz_load_price_matrix]=tests/fuzz/engine [fuzz_daily_bars]=tests/fuzz/closecast)
declare -A fixtures=(
  [fuzz_price_line]="$root/data/3_month_testing_data.csv"
  [fuzz_load_csv_data]="$root/data/3_month_testing_data.csv"
  [fuzz_load_price_matrix]="$root/data/3_month_testing_data.csv"
  [fuzz_daily_bars]="$root/closecast/tests/data/daily_160.csv")

run_one() {
  local t="$1" dir="$build/fuzz-runs/$1"
  local exe="$build/${subdir[$t]}/$t"
  [ -x "$exe" ] || { echo "$t: no binary at $exe (build it first)" >&2; return 1; }
  mkdir -p "$dir/corpus" "$dir/seeds"
  cp "$root/${subdir[$t]}/corpus/"* ${fixtures[$t]} "$dir/seeds/"
  [ -d "$root/${subdir[$t]}/regressions" ] && cp "$root/${subdir[$t]}/regressions/"* "$dir/seeds/" 2>/dev/null || true
  "$exe" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$dir/seeds" >"$dir/log" 2>&1
}

pids=()
status=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  echo "fuzzing $t for ${seconds}s"
  run_one "$t" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done

for t in "${targets[@]}"; do
  dir="$build/fuzz-runs/$t"
  execs=$(grep -o 'number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*' || echo "?")
  found=$(ls "$dir" | grep -cE '^(crash|timeout|oom|leak|slow-unit)-' || true)
  echo "$t: executions=$execs coverage=$cov corpus=$(ls "$dir/corpus" | wc -l) findings=$found"
done
exit $status
