#!/usr/bin/env bash
# Whole-run wall time and peak memory of the programs, single-threaded, with
# the same bytes at every training-kernel level:
#   - densebase and densetech on ROWS generated rows (default 100000), each
#     level the build knows and this processor runs (and, if given, a
#     reference build) in turn, round after round (plain, x86-64, ...,
#     reference, plain, ...): the median of the rounds and their range, the
#     speed-up over the plain loops of the same build, taken round by round
#     so that drifts of the machine's speed cancel out, and the peak
#     resident memory; every run is checked against the plain loops' bytes.
#     A reference build with level runners runs each level right after this
#     build's, and the speed-up over it is taken at the same level. Then,
#     per level, the time and cycles per sample-epoch (the clock from
#     /proc/cpuinfo's "cpu MHz") beside the arithmetic floor that
#     bench/floor.py computes from the network's shape;
#   - the same on 1000 rows, best level against the reference;
#   - closecast on 600 generated days of five-minute bars and synthcell, as
#     built (and the reference's), for their time and peak memory;
#   - instructions per sample-epoch under callgrind (2000 rows) at the levels
#     valgrind runs (it offers no AVX-512);
#   - time per sample-epoch of the trainer alone (engine benchmark), if the
#     build has the benchmarks.
# Every run has its clock frozen at the second 1704164645, as in the tests.
#
# Usage: bench/levels.sh [BUILD_DIR [REFERENCE_BUILD_DIR [ROUNDS]]]
#   BUILD_DIR            default build/release (with the level runners, which
#                        a build with tests has)
#   REFERENCE_BUILD_DIR  another build of the programs, e.g. of an older
#                        commit; "" for none
#   ROUNDS               default 3
# Environment:
#   LEVELS    only these levels (say LEVELS=x86-64-v4) and the reference, on
#             ROWS rows only: a closer comparison of two builds
#   PROGRAMS  only these programs (say PROGRAMS=densebase)
#   ROWS      rows of the dense programs' large input (default 100000)
# Needs python3, /usr/bin/time, valgrind and libfaketime
# (tools/deps.sh test bench).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$src/build/release}")
ref=${2:-}
[ -z "$ref" ] || ref=$(realpath "$ref")
rounds=${3:-3}
rows=${ROWS:-100000}
programs=(${PROGRAMS:-densebase densetech closecast synthcell})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frozen=(env FAKETIME_FMT=%s "LD_PRELOAD=$("$src/testsupport/faketime_library.sh")" FAKETIME=1704164645)

runner() { echo "$build/$1/tests/$1_at_level"; }
ref_runner() { echo "$ref/$1/tests/$1_at_level"; }
wanted() { [[ " ${programs[*]} " == *" $1 "* ]]; }

# The levels the build knows, plain first, and the doubles per native
# vector each one computes with, as the level runner gives them.
declare -A width=()
known=()
while read -r level doubles; do
    known+=("$level")
    width[$level]=$doubles
done < <("$(runner densebase)" --levels)
[ ${#known[@]} -gt 0 ] || { echo "$(runner densebase) --levels names no level" >&2; exit 1; }
if [ -n "${LEVELS:-}" ]; then levels=($LEVELS); else levels=("${known[@]}"); fi

mkdir -p "$work/big" "$work/small" "$work/cg"
python3 "$src/tools/gen_daily.py" --steady "$rows" > "$work/big/3_month_testing_data.csv"
python3 "$src/tools/gen_daily.py" --steady 1000 > "$work/small/3_month_testing_data.csv"
python3 "$src/tools/gen_daily.py" --steady 2000 > "$work/cg/3_month_testing_data.csv"
python3 "$src/tools/gen_intraday.py" 600 > "$work/bars600.csv"

# The levels this processor runs (the runner exits 77 for the others).
here=()
for level in "${levels[@]}"; do
    status=0
    (cd "$work/small" && "${frozen[@]}" "$(runner densebase)" "$level" > /dev/null) || status=$?
    [ "$status" -eq 77 ] || here+=("$level")
done
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) CPUs"
echo "levels run here: ${here[*]}"

# time_run DIR LABEL CMD... : one run in DIR; appends its wall seconds to
# $work/t.LABEL and its peak resident memory (KiB) to $work/m.LABEL, and
# leaves its output in $work/out.LABEL. closecast's 600 days diverge, so a
# run's status 1 is taken as it comes.
time_run() {
    local dir=$1 label=$2 status=0
    shift 2
    (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/tm" "${frozen[@]}" "$@" > "$work/out.$label" 2> /dev/null) ||
        status=$?
    [ "$status" -le 1 ] || { echo "$label: $* exited with status $status" >&2; exit 1; }
    read -r seconds kib < <(tail -1 "$work/tm")
    echo "$seconds" >> "$work/t.$label"
    echo "$kib" >> "$work/m.$label"
}

stats() {  # median (min-max) of the numbers on standard input
    sort -g | awk '{v[NR]=$1} END {printf "%.2f (%.2f-%.2f)", v[int((NR+1)/2)], v[1], v[NR]}'
}
peak_mb() {  # the largest peak of $work/m.LABEL, in MB
    sort -g "$work/m.$1" | tail -1 | awk '{printf "%.1f MB", $1 * 1024 / 1e6}'
}

# The network of each dense program: inputs, the hidden layers, the output.
declare -A shape=([densebase]="4 8 6 1" [densetech]="11 8 6 1")
epochs=1000
mhz=$(grep -m1 '^cpu MHz' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')

# floor_line PROG LEVEL: this build's time and cycles per sample-epoch at
# LEVEL (the median run over the samples it trained on) beside the floor.
floor_line() {
    local samples seconds floor
    samples=$(sed -n 's/^Starting training on \([0-9]*\) samples.*/\1/p' "$work/out.$2")
    seconds=$(stats < "$work/t.$2" | cut -d' ' -f1)
    read -r _ _ _ _ floor < <("$src/bench/floor.py" "${width[$2]}" ${shape[$1]})
    awk -v s="$seconds" -v n="$samples" -v e=$epochs -v mhz="$mhz" -v f="$floor" -v l="$2" 'BEGIN {
        ns = s * 1e9 / (n * e); c = ns * mhz / 1000
        printf "  %-10s %6.1f ns %7.1f cycles   floor %6.1f cycles   %4.1fx the floor\n", l, ns, c, f, c / f }'
}

dense_runs() {  # dense_runs DATA_DIR ROUNDS LEVEL...
    local dir=$1 n=$2 prog per_level labels
    shift 2
    for prog in densebase densetech; do
        wanted $prog || continue
        per_level=
        [ -z "$ref" ] || [ ! -x "$(ref_runner $prog)" ] || per_level=1
        labels=("$@")
        if [ -n "$per_level" ]; then labels+=("${@/#/ref-}"); elif [ -n "$ref" ]; then labels+=(ref); fi
        rm -f "$work"/t.* "$work"/m.* "$work"/r.* "$work"/s.*
        for ((round = 1; round <= n; round++)); do
            for level in "$@"; do
                time_run "$dir" "$level" "$(runner $prog)" "$level"
                [ -z "$per_level" ] || time_run "$dir" "ref-$level" "$(ref_runner $prog)" "$level"
            done
            if [ -n "$ref" ] && [ -z "$per_level" ]; then time_run "$dir" ref "$ref/$prog/$prog"; fi
            for label in "${labels[@]}"; do
                cmp -s "$work/out.$1" "$work/out.$label" || echo "$prog: $label PRINTS OTHER BYTES than $1"
                # this round's speed-up over the first label
                paste "$work/t.$1" "$work/t.$label" | tail -1 | awk '{printf "%.3f\n", $1 / $2}' >> "$work/r.$label"
            done
            for level in ${per_level:+"$@"}; do
                # this round's speed-up over the reference at the same level
                paste "$work/t.ref-$level" "$work/t.$level" | tail -1 | awk '{printf "%.3f\n", $1 / $2}' \
                    >> "$work/s.$level"
            done
        done
        echo "-- $prog: seconds, median (min-max) of $n; speed-up over $1, the same; peak memory"
        for label in "${labels[@]}"; do
            printf '  %-14s %-22s x%-22s %s\n' "$label" "$(stats < "$work/t.$label")" \
                "$(stats < "$work/r.$label")" "$(peak_mb "$label")"
        done
        if [ -n "$per_level" ]; then
            echo "-- $prog: speed-up over the reference at the same level, median (min-max) of $n"
            for level in "$@"; do printf '  %-10s x%s\n' "$level" "$(stats < "$work/s.$level")"; done
        fi
        echo "-- $prog $(tr ' ' , <<< "${shape[$prog]}"): per sample-epoch at ${mhz} MHz"
        for level in "$@"; do floor_line $prog "$level"; done
    done
}

echo "== densebase and densetech, whole runs, $rows rows"
dense_runs "$work/big" "$rounds" "${here[@]}"
[ -z "${LEVELS:-}" ] || exit 0
best=${here[${#here[@]}-1]}
if [ -n "$ref" ]; then
    echo "== whole runs, 1000 rows: $best against the reference (ratio > 1: $best is faster)"
    dense_runs "$work/small" 9 "$best"
fi

echo "== closecast (600 days of five-minute bars) and synthcell, whole runs"
for prog in closecast synthcell; do
    wanted $prog || continue
    arg=()
    [ $prog = synthcell ] || arg=("$work/bars600.csv")
    rm -f "$work"/t.* "$work"/m.*
    for ((round = 1; round <= rounds; round++)); do
        time_run "$work" this "$build/$prog/$prog" "${arg[@]}"
        if [ -n "$ref" ]; then time_run "$work" ref "$ref/$prog/$prog" "${arg[@]}"; fi
    done
    for label in this ${ref:+ref}; do
        printf '  %-10s %-5s %-22s %s\n' "$prog" "$label" "$(stats < "$work/t.$label")" "$(peak_mb "$label")"
    done
done

echo "== instructions per sample-epoch, 2000 rows, under callgrind"
for prog in densebase densetech; do
    wanted $prog || continue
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
