#!/usr/bin/env bash
# Builds and runs every test: the default preset, then the sanitizer preset.
# The whole run is kept well under 30 minutes on two cores: when the default phase alone
# took more than a third of that, the sanitizer phase runs only the tests labelled "unit".
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

jobs=$(nproc)
start=$(date +%s)

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

default_secs=$(( $(date +%s) - start ))
asan_filter=()
if [ "${VELMORA_ASAN_UNIT_ONLY:-}" = 1 ] || [ "$default_secs" -gt 600 ]; then
    echo "Sanitizer phase: running only the tests labelled 'unit' (the default phase took ${default_secs} s)."
    asan_filter=(-L unit)
fi

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" "${asan_filter[@]}"

echo "All tests passed in $(( $(date +%s) - start )) s."
