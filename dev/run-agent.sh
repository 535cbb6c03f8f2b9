#!/usr/bin/env bash
# Builds the agent, installs it into out/install with a simulated host in out/host, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

cmake --preset default
cmake --build --preset default -j "$(nproc)"
rm -rf out/install
cmake --install build/default --prefix out/install
mkdir -p out/host
cat > out/install/platform.ini <<INI
[platform]
mode=simulated
hostRoot=$(pwd)/out/host
timeScale=1
INI

set +e
out/install/velmora-agent "$@"
rc=$?
set -e
echo "velmora-agent exited with $rc"
exit $rc
