#!/usr/bin/env bash
# Builds and installs the agent into out/install, starts the local control server and a
# simulated Windows host (out/host), installs the agent as the "Velmora Agent" service and
# starts it against the server. Runs until interrupted (or for VELMORA_DEMO_SECONDS), then
# stops and removes the service. Arguments after the script go to `velmora-agent --start`.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

cmake --preset default
cmake --build --preset default -j "$(nproc)"

out=$(pwd)/out
rm -rf "$out/install" "$out/host" "$out/devcontrol"
cmake --install build/default --prefix "$out/install"
bin="$out/install"

"$bin/velmora-hostctl" --root "$out/host" init --mode simulated --install "$bin" --with-stubs

mkdir -p "$out/devcontrol"
"$bin/velmora-devcontrol" --dir "$out/devcontrol" > "$out/devcontrol.log" 2>&1 &
devcontrol=$!
for _ in $(seq 100); do [ -s "$out/devcontrol/url" ] && break; sleep 0.1; done
[ -s "$out/devcontrol/url" ] || { echo "velmora-devcontrol did not start; see $out/devcontrol.log"; exit 1; }
url=$(cat "$out/devcontrol/url")
"$bin/velmora-hostctl" --root "$out/host" certs add-root "$out/devcontrol/ca.pem"
printf '[control]\nurl=%s\n' "$url" > "$bin/override.ini"

stop_all() {
    "$bin/velmora-agent" --stop || true
    "$bin/velmora-agent" --uninstall || true
    kill "$devcontrol" 2>/dev/null || true
    wait "$devcontrol" 2>/dev/null || true
    echo "Agent log: $out/host/ProgramData/VelmoraAgent/Log/"
    echo "Control server journal: $out/devcontrol/journal.jsonl"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

"$bin/velmora-agent" --install
"$bin/velmora-agent" --start "$@"
"$bin/velmora-hostctl" --root "$out/host" services status "Velmora Agent"
echo "Control server: $url"
echo "Agent running; Ctrl-C stops it."
if [ -n "${VELMORA_DEMO_SECONDS:-}" ]; then
    sleep "$VELMORA_DEMO_SECONDS"
else
    while kill -0 "$devcontrol" 2>/dev/null; do sleep 1; done
fi
