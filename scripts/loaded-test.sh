#!/usr/bin/env bash
# Runs the whole suite (scripts/test.sh) RUNS times in a row (default 3)
# while stress-ng keeps as many processors busy as the suite itself uses
# (nproc; with OMP_NUM_THREADS=4 nproc says 4), as on a machine shared with
# other builds. Tests must wait for conditions, not for time, to pass here.
# Stops at the first run that fails; prints the load average of each run.
# Usage: scripts/loaded-test.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
bash scripts/deps.sh
cpus=$(nproc)
# Bounded, and stopped by its process id when the runs end.
stress-ng --cpu "$cpus" --timeout 6h --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT

for run in $(seq 1 "$runs"); do
  echo "=== loaded run $run of $runs beside stress-ng --cpu $cpus ($(git rev-parse --short HEAD)); load: $(cut -d' ' -f1-3 /proc/loadavg)"
  if ! bash scripts/test.sh; then
    echo "=== loaded run $run failed; load: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 1
  fi
  echo "=== loaded run $run passed; load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
