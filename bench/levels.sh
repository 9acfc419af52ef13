#!/usr/bin/env bash
# The dense programs' speed at each training-kernel level, single-threaded,
# with the same bytes at every level:
#   - whole runs of densebase and densetech on 100000 generated rows, each
#     level (and, if given, a reference build) in turn, round after round
#     (plain, x86-64, x86-64-v3, x86-64-v4, reference, plain, ...): the
#     median of the rounds, their range, and the speed-up over the plain
#     loops of the same build, taken round by round so that drifts of the
#     machine's speed cancel out;
#   - the same on 1000 rows, best level against the reference;
#   - instructions per sample-epoch under callgrind (2000 rows) at the levels
#     valgrind runs (it offers no AVX-512);
#   - time per sample-epoch of the trainer alone (engine benchmark), if the
#     build has the benchmarks.
# Usage: bench/levels.sh [BUILD_DIR [REFERENCE_BUILD_DIR [ROUNDS]]]
#   BUILD_DIR            default build/release
#   REFERENCE_BUILD_DIR  another build of the programs, e.g. an older commit
#   ROUNDS               default 3
# With LEVELS set (say LEVELS=x86-64-v4), only those levels and the
# reference run, 100000 rows only: a closer comparison of two builds. With
# PROGRAMS set (say PROGRAMS=densebase), only those programs.
# Every run is checked against the plain loops' output.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$src/build/release}")
ref=${2:-}
[ -z "$ref" ] || ref=$(realpath "$ref")
rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frozen=(env FAKETIME_FMT=%s "LD_PRELOAD=$("$src/testsupport/faketime_library.sh")" FAKETIME=1704164645)
levels=(${LEVELS:-$("$build/densebase/tests/densebase_at_level" --levels)})  # every level the build has
programs=(${PROGRAMS:-densebase densetech})

mkdir -p "$work/big" "$work/small" "$work/cg"
python3 "$src/tools/gen_daily.py" --steady 100000 > "$work/big/3_month_testing_data.csv"
python3 "$src/tools/gen_daily.py" --steady 1000 > "$work/small/3_month_testing_data.csv"
python3 "$src/tools/gen_daily.py" --steady 2000 > "$work/cg/3_month_testing_data.csv"

runner() { echo "$build/$1/tests/$1_at_level"; }

# Levels this processor runs (the runner exits 77 for the others).
here=()
for level in "${levels[@]}"; do
    status=0
    (cd "$work/small" && "${frozen[@]}" "$(runner densebase)" "$level" > /dev/null) || status=$?
    [ "$status" -eq 77 ] || here+=("$level")
done
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) CPUs"
echo "levels run here: ${here[*]}"

# time_run DIR LABEL CMD... : wall seconds of one run; its output in $work/out.LABEL
time_run() {
    local dir=$1 label=$2
    shift 2
    (cd "$dir" && /usr/bin/time -f %e -o "$work/t" "${frozen[@]}" "$@" > "$work/out.$label")
    cat "$work/t"
}

stats() {  # median, min, max of the numbers on standard input
    sort -g | awk '{v[NR]=$1} END {printf "%.2f (%.2f-%.2f)", v[int((NR+1)/2)], v[1], v[NR]}'
}

whole_runs() {  # whole_runs DATA_DIR ROUNDS LEVEL...
    local dir=$1 n=$2
    shift 2
    for prog in "${programs[@]}"; do
        rm -f "$work"/t.* "$work"/r.*
        for ((round = 1; round <= n; round++)); do
            for level in "$@"; do
                time_run "$dir" "$level" "$(runner $prog)" "$level" >> "$work/t.$level"
            done
            if [ -n "$ref" ]; then time_run "$dir" ref "$ref/$prog/$prog" >> "$work/t.ref"; fi
            for label in "$@" ${ref:+ref}; do
                cmp -s "$work/out.$1" "$work/out.$label" || echo "$prog: $label PRINTS OTHER BYTES than $1"
                # this round's speed-up over the first label
                paste "$work/t.$1" "$work/t.$label" | tail -1 | awk '{printf "%.3f\n", $1 / $2}' >> "$work/r.$label"
            done
        done
        echo "-- $prog: seconds, median (min-max) of $n; speed-up over $1, median (min-max) of the rounds"
        for label in "$@" ${ref:+ref}; do
            printf '  %-10s %-22s x%s\n' "$label" "$(stats < "$work/t.$label")" "$(stats < "$work/r.$label")"
        done
    done
}

echo "== whole runs, 100000 rows"
whole_runs "$work/big" "$rounds" "${here[@]}"
[ -z "${LEVELS:-}" ] || exit 0
best=${here[${#here[@]}-1]}
if [ -n "$ref" ]; then
    echo "== whole runs, 1000 rows: $best against the reference (ratio > 1: $best is faster)"
    whole_runs "$work/small" 9 "$best"
fi

echo "== instructions per sample-epoch, 2000 rows, under callgrind"
for prog in "${programs[@]}"; do
    for level in "${here[@]}"; do
        [ "$level" = x86-64-v4 ] && continue  # valgrind offers no AVX-512
        (cd "$work/cg" && "${frozen[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
            "$(runner $prog)" "$level" > /dev/null 2> "$work/cg.err") || { echo "  $prog $level: not run"; continue; }
        ir=$(grep -E '^summary:' "$work/cg.out" | awk '{print $2}')
        printf '  %-10s %-10s %d\n' "$prog" "$level" $((ir / (2000 * 1000)))
    done
done

if [ -x "$build/bench/engine/engine_bench" ]; then
    echo "== trainer alone, 100000 rows, 3 epochs, per sample-epoch (engine benchmark)"
    "$build/bench/engine/engine_bench" --benchmark_filter='BM_TrainEpochs/.*/3/' --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true 2>/dev/null | grep median || true
fi
