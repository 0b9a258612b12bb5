#!/usr/bin/env bash
# Every option a program's --help names is in its man page, and every man
# page reads without a warning from man itself.
# Usage: check_man_pages.sh SOURCE_DIR PROGRAM:PAGE...
set -euo pipefail
man_dir=$1/man
shift
failures=0
for pair in "$@"; do
  program=${pair%%:*}
  page=$man_dir/${pair#*:}
  [ -f "$page" ] || { echo "FAIL: no man page $page"; failures=$((failures + 1)); continue; }
  # Long options as --help shows them; in roff every "-" is written "\-".
  for option in $("$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    roff=${option//-/\\-}
    grep -qF -- "$roff" "$page" || { echo "FAIL: $(basename "$page") lacks $option"; failures=$((failures + 1)); }
  done
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || { echo "FAIL: $(basename "$page"): $warnings"; failures=$((failures + 1)); }
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "man pages checked"
