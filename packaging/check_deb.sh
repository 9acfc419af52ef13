#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it with
# lintian (any error fails), unpacks it into a scratch root with dpkg -x and
# runs densebase from there on the packaged sample under a fixed clock,
# against the committed expected output, and pricenets-eval on that run.
# Usage: packaging/check_deb.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/release}" && pwd)

rm -f "$build"/pricenets_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/pricenets_*.deb)
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends

echo "== lintian"
lintian --fail-on error --display-level '>=warning' "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
echo "== densebase from the unpacked package"
(cd "$root/usr/share/doc/pricenets" &&
  TZ=UTC faketime -f '2024-01-02 03:04:05' "$root/usr/bin/densebase") > "$root/densebase.out"
cmp "$root/densebase.out" "$src/densebase/tests/golden/sample.stdout"
man --warnings -l "$root/usr/share/man/man1/densebase.1.gz" > /dev/null
echo "== pricenets-eval from the unpacked package, on that run"
(cd "$root/usr/share/doc/pricenets" &&
  "$root/usr/bin/pricenets-eval" --report "$root/densebase.out" densebase 3_month_testing_data.csv) |
  grep '^densebase (the trained network)  '
echo "PASS: package built, lintian without errors, densebase and pricenets-eval run from the unpacked package"
