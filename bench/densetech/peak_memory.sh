#!/usr/bin/env bash
# Wall time and peak resident memory of one densetech run on 100000
# generated daily bars. Usage: peak_memory.sh path/to/densetech
set -euo pipefail
exe=$(realpath "${1:?usage: peak_memory.sh path/to/densetech}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/../../tools/gen_daily.py" --steady 100000 > "$work/3_month_testing_data.csv"
(cd "$work" && /usr/bin/time -v "$exe" > "$work/out" 2> "$work/err")
grep -E 'Elapsed|Maximum resident' "$work/err"
tail -n 22 "$work/out"
