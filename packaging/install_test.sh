#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses the installed tree as a
# user would: every program is run from the prefix's bin/ on the installed
# samples under a fixed clock, with the recipes the README and the manual
# pages give (in a time zone other than UTC), and compared with the
# committed expected outputs; every manual page is opened with man(1).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [CONFIG]
set -uo pipefail
build=$1 src=$2 config=${3:-}
prefix=$(mktemp -d) out=$(mktemp -d)
trap 'rm -rf "$prefix" "$out"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

cmake --install "$build" --prefix "$prefix" ${config:+--config "$config"} > "$out/install.log" 2>&1 ||
  { cat "$out/install.log"; echo "FAIL: cmake --install"; exit 1; }

doc=$prefix/share/doc/pricenets
for f in bin/densetech bin/densebase bin/closecast bin/synthcell libexec/pricenets/pricenets-eval-launch \
         share/doc/pricenets/README.md share/doc/pricenets/copyright \
         share/doc/pricenets/3_month_testing_data.csv share/doc/pricenets/5min_sample.csv; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
# Nothing else: no libraries, test binaries or headers.
stray=$(cd "$prefix" && find . -type f |
  grep -vE '^\./(bin/[^/]+|libexec/pricenets/pricenets-eval-launch|share/man/man1/[^/]+\.1(\.gz)?|share/doc/pricenets/[^/]+|share/pricenets/pricenets_eval/([a-z_]+\.py|__pycache__/[a-z_]+\.cpython-[0-9]+\.pyc))$')
[ -z "$stray" ] ||
  fail "installed outside bin/, libexec/pricenets/, share/man/man1/, share/doc/pricenets/, share/pricenets/:"$'\n'"$stray"

# The expected output of each program on the bundled samples under the
# fixed clock, and the argument it takes (each runs in the doc directory).
declare -A golden=(
  [densetech]=densetech/tests/golden/sample.stdout
  [densebase]=densebase/tests/golden/sample.stdout
  [closecast]=closecast/tests/data/sample_run.out
  [synthcell]=synthcell/tests/expected_stdout.txt)
declare -A args=([closecast]=5min_sample.csv)

export PATH="$prefix/bin:$PATH" TZ=America/New_York

# The faketime wrapper names a semaphore after its process id, and this
# version leaves it behind: a later run that gets the same id fails with
# "sem_open: File exists". Such a run is tried again (with another id).
retry_on_stale_semaphore() {
  local try
  for try in 1 2 3; do
    "$@" > "$out/stdout" 2> "$out/stderr"
    local rc=$?
    grep -q 'sem_open: File exists' "$out/stderr" || return $rc
  done
  return $rc
}

for program in densetech densebase closecast synthcell; do
  # Both fixed-clock forms that no time zone changes: TZ=UTC for the date,
  # and the seconds since the epoch.
  for form in utc epoch; do
    case $form in
      utc) retry_on_stale_semaphore sh -c 'cd "$1" && shift && TZ=UTC faketime -f "2024-01-02 03:04:05" "$@"' \
             sh "$doc" $program ${args[$program]:-} ;;
      epoch) retry_on_stale_semaphore sh -c 'cd "$1" && shift && FAKETIME_FMT=%s faketime -f 1704164645 "$@"' \
               sh "$doc" $program ${args[$program]:-} ;;
    esac
    rc=$?
    [ $rc -eq 0 ] || fail "$program ($form clock): exit status $rc"
    [ -s "$out/stderr" ] && fail "$program ($form clock) wrote to standard error: $(cat "$out/stderr")"
    cmp -s "$out/stdout" "$src/${golden[$program]}" ||
      fail "$program ($form clock): output differs from ${golden[$program]}"
  done
done

# Run from the PATH with no file, closecast names itself as its manual page says.
closecast > /dev/null 2> "$out/stderr"
rc=$?
[ $rc -eq 1 ] && [ "$(cat "$out/stderr")" = "Usage: closecast path/to/tovrak_5min.csv" ] ||
  fail "closecast with no argument: status $rc, said: $(cat "$out/stderr")"

# The installed pricenets-eval finds its package and the installed programs:
# densebase's committed report of the installed sample, evaluated.
report=$(cd "$src" && pwd)/densebase/tests/golden/sample.stdout
(cd "$doc" && pricenets-eval --report "$report" densebase 3_month_testing_data.csv) \
  > "$out/stdout" 2> "$out/stderr"
rc=$?
[ $rc -eq 0 ] && [ ! -s "$out/stderr" ] && grep -q '^densebase (the trained network)  ' "$out/stdout" ||
  fail "installed pricenets-eval: status $rc, said: $(cat "$out/stderr")"

# Each installed manual page opens by name and formats without a warning.
for program in densetech densebase closecast synthcell pricenets-eval; do
  MANWIDTH=80 man --warnings -M "$prefix/share/man" 1 $program > "$out/page" 2> "$out/warnings"
  rc=$?
  [ $rc -eq 0 ] || fail "man $program: exit status $rc"
  [ -s "$out/warnings" ] && fail "man $program warns: $(cat "$out/warnings")"
  grep -q "^NAME" "$out/page" && grep -qE "^ +$program +- " "$out/page" || fail "man $program: no NAME section"
done

[ $status -eq 0 ] && echo "PASS: installed programs and manual pages"
exit $status
