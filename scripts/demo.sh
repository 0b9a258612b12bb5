#!/usr/bin/env bash
# Runs the main job on a local default. Until the delivery service is built
# this builds what exists and runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "The delivery service is not built yet; running the tests of what exists."
(cd build/release && ctest --output-on-failure)
