#!/usr/bin/env bash
# Builds and runs every test: the default preset, then the sanitizer preset (ASan+UBSan),
# each whole, on all the cores the process may use (CI pins it to two).
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

jobs=$(nproc)
start=$(date +%s)

for preset in default asan; do
    phase_start=$(date +%s)
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    # Most tests spend their time waiting on sockets, child processes and scaled timers, so
    # twice as many run at once as there are cores.
    ctest --preset "$preset" -j "$(( jobs * 2 ))"
    echo "Preset $preset: built and passed in $(( $(date +%s) - phase_start )) s."
done

echo "All tests passed in $(( $(date +%s) - start )) s."
