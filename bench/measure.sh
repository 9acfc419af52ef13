#!/usr/bin/env bash
# The dense programs' speed figures, side by side for two builds:
#   whole-run wall time of densebase and densetech on 100000 generated rows
#   (median of 3, the builds taking turns), checking that both print the
#   same bytes; time per sample-epoch of the trainer and the share of each
#   phase of a densetech run (Google Benchmark); instructions per
#   sample-epoch under callgrind on 2000 rows.
# Usage: bench/measure.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR
# Each program runs at the best kernel level it finds; callgrind hides
# AVX-512, so under valgrind a build runs its x86-64-v3 level (or the plain
# trainer, for a build without one). bench/levels.sh measures every level.
set -euo pipefail
before=$(realpath "${1:?usage: measure.sh BEFORE_BUILD AFTER_BUILD}")
after=$(realpath "${2:?usage: measure.sh BEFORE_BUILD AFTER_BUILD}")
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The clock frozen as in the tests: libfaketime preloaded into the program.
faketime_lib=$("$src/testsupport/faketime_library.sh")
frozen=(env TZ=UTC LD_PRELOAD="$faketime_lib" FAKETIME='2024-01-02 03:04:05')

mkdir -p "$work/big" "$work/small"
python3 "$src/tools/gen_daily.py" --steady 100000 > "$work/big/3_month_testing_data.csv"
python3 "$src/tools/gen_daily.py" --steady 2000 > "$work/small/3_month_testing_data.csv"

median() { sort -n | sed -n 2p; }

echo "== whole run, 100000 rows (seconds: median of 3, then the 3 runs)"
for prog in densebase densetech; do
    : > "$work/t_before" ; : > "$work/t_after"
    for run in 1 2 3; do
        for which in before after; do
            dir=${!which}
            (cd "$work/big" && /usr/bin/time -f %e -o "$work/t" "${frozen[@]}" "$dir/$prog/$prog" > "$work/out_$which")
            cat "$work/t" >> "$work/t_$which"
        done
        cmp -s "$work/out_before" "$work/out_after" || echo "$prog: OUTPUTS DIFFER"
    done
    printf '%-10s before %s (%s)  after %s (%s)\n' "$prog" \
        "$(median < "$work/t_before")" "$(tr '\n' ' ' < "$work/t_before")" \
        "$(median < "$work/t_after")" "$(tr '\n' ' ' < "$work/t_after")"
done

echo "== trainer, per sample-epoch (after build; plain loops = BM_BatchEpoch/0/1)"
"$after/bench/engine/engine_bench" --benchmark_filter='BM_TrainEpochs|BM_BatchEpoch' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
"$after/bench/densetech/densetech_bench" --benchmark_filter='BM_TrainEpochs' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep median

echo "== densetech phases, 100000 rows (after build)"
"$after/bench/densetech/densetech_bench" --benchmark_filter='BM_WholeRunPhases' 2>/dev/null | grep WholeRun

echo "== instructions per sample-epoch, densetech on 2000 rows under callgrind"
for which in before after; do
    dir=${!which}
    (cd "$work/small" && "${frozen[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$which" \
        "$dir/densetech/densetech" > /dev/null 2> "$work/cg_err")
    ir=$(grep -E '^summary:' "$work/cg.$which" | awk '{print $2}')
    echo "$which: $ir instructions, $(( ir / (2000 * 1000) )) per sample-epoch"
done
