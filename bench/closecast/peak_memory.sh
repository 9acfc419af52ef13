#!/usr/bin/env bash
# Wall time and peak resident memory of one closecast run on 600 generated
# days of five-minute bars. Usage: peak_memory.sh path/to/closecast
set -euo pipefail
exe=${1:?usage: peak_memory.sh path/to/closecast}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/../../tools/gen_intraday.py" 600 > "$work/5min_600days.csv"
# A run this long diverges and exits 1; the numbers are what matter here.
/usr/bin/time -v "$exe" "$work/5min_600days.csv" > "$work/out" 2> "$work/err" || true
grep -E 'Elapsed|Maximum resident' "$work/err"
grep -v -E '^\s' "$work/err" || true
