#!/usr/bin/env bash
# Checks the C++ of src/, tests/ and bench/ against the repository's
# .clang-format (layout) and .clang-tidy (clang-tidy's bugprone and
# performance checks). Exits non-zero on any difference or finding, and
# says which.
#
#   scripts/lint.sh           check both
#   scripts/lint.sh --fix     rewrite the files in the repository's layout
#                             first (clang-format -i), then check both
#
# The checks need clang's own compile commands, so a build folder
# (build/lint) is configured with clang++; nothing is compiled there.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac

bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
mapfile -t files < <(find src tests bench \( -name '*.cpp' -o -name '*.h' \) -type f | sort)

if [ $fix -eq 1 ]; then
  echo "=== clang-format -i (${#files[@]} files)"
  clang-format -i "${files[@]}"
fi

echo "=== layout (clang-format --dry-run, ${#files[@]} files)"
# One name per file that differs; `clang-format --dry-run FILE` shows where.
# shellcheck disable=SC2016 # the inner script expands its own "$f"
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$jobs" -n 8 sh -c 'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' _ | sort)
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}"
  echo "These ${#unformatted[@]} files differ from .clang-format's layout: run scripts/lint.sh --fix (or clang-format -i FILE)."
  status=1
else
  echo "layout: every file as .clang-format writes it"
fi

echo "=== clang-tidy (.clang-tidy)"
cmake -S . -B build/lint -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
log=build/lint/clang-tidy.log
# -quiet keeps the per-file chatter short; every finding is an error
# (WarningsAsErrors in .clang-tidy), so any finding fails the run.
if run-clang-tidy -p build/lint -j "$jobs" -quiet "$PWD/(src|tests|bench)/" >"$log" 2>&1; then
  echo "clang-tidy: no findings"
else
  sed -r 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): ' | sort -u || true
  echo "clang-tidy found the above (the whole output is in $log)."
  status=1
fi

[ $status -eq 0 ] && echo "lint: clean"
exit $status
