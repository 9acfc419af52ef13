#!/usr/bin/env bash
# Checks one manual page: groff (the formatter man(1) runs) reports no warning
# of any kind, mandoc's stricter checker no warning or error when it is
# installed, the page has every section a user looks for, and its header
# names the project's version.
# Usage: check_page.sh PAGE VERSION GROFF [MANDOC]
set -uo pipefail
page=$1 version=$2 groff=$3 mandoc=${4:-}
status=0
fail() { echo "$page: $*"; status=1; }

warnings=$("$groff" -t -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns:"$'\n'"$warnings"

if [ -n "$mandoc" ] && [ "$mandoc" != "MANDOC_EXECUTABLE-NOTFOUND" ]; then
  lint=$("$mandoc" -T lint -W warning "$page" 2>&1) || fail "mandoc:"$'\n'"$lint"
fi

for section in NAME SYNOPSIS DESCRIPTION FILES OUTPUT "EXIT STATUS" DIAGNOSTICS ENVIRONMENT EXAMPLES NOTES; do
  grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no $section section"
done

name=$(basename "$page" .1)
grep -qx "\.TH ${name^^} 1 [0-9-]* \"pricenets $version\" \"User Commands\"" "$page" ||
  fail "header does not name pricenets $version"

[ $status -eq 0 ] && echo "PASS $page"
exit $status
