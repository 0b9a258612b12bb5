#!/usr/bin/env bash
# Builds Tarnwick three times (release, address + undefined-behaviour
# sanitizers, and thread sanitizer) and runs the tests of each with ctest:
# all of them in the first two, those of base, delivery, service and transport in
# the third. Every build treats a compiler warning as an error.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
# run_build DIR CMAKE-OPTIONS... [-- CTEST-OPTIONS...]
run_build() {
  local dir=$1; shift
  local configure=() select=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift && select=("$@")
  echo "=== configure $dir"
  cmake -S . -B "$dir" -G Ninja -DTARNWICK_WERROR=ON "${configure[@]}" >/dev/null
  echo "=== build $dir"
  cmake --build "$dir" -j "$jobs"
  echo "=== test $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${select[@]}") || status=1
}

run_build build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF

# Thread sanitizer: the tests whose threads share string lists, queue tables, workers,
# services and sockets. A report fails its test.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  run_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TSAN=ON -DTARNWICK_BENCH=OFF \
  -- -L '^(base|delivery|service|transport)$'

if [ $status -ne 0 ]; then
  echo "Some tests failed."
fi
exit $status
