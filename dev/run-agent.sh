#!/usr/bin/env bash
# Builds and installs the agent into out/install, starts the local control server and a
# simulated Windows host (out/host), installs the agent as the "Velmora Agent" service and
# starts it against the server: by default it registers as a VM with a token
# (`--vmregister --authToken demo-token`), the registration, the machine-information report,
# the first resource-usage report (sent to the endpoint the server handed out), the
# start-up script's status, the data collections, the GPU's detection with its counters and
# the session counters show in the server's journal, then
# the command channel: opened,
# the upgrade question and its answer, "AgentInfo" and "Ready"; a restart of the service
# shows the stored key reused and the channel's story again. Runs
# until interrupted (or for VELMORA_DEMO_SECONDS), then stops and removes the service.
# Arguments after the script go to `velmora-agent --start` in place of the default. A
# template registration (`--template`, `--autoTemplate`) or an unregistration
# (`--unregister`) ends the service by itself: the script then prints the installer's
# report "installstatus.txt" and the requests the server saw, and stops. An unregistration
# runs over the machine the last run registered: its simulated host (with the agent's data
# folder), its installation and the control server's folder stay, and the script prints the
# key the unregistration posted and whether the data folder is gone. Without an earlier
# run it sets up a new host, which holds no registration: nothing is posted.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

cmake --preset default
# Only what this script installs and runs: the agent, its tools and the stand-ins. The
# tests and benches (dev/run-tests.sh builds them) would keep a first run waiting.
cmake --build --preset default -j "$(nproc)" \
    --target velmora-agent velmora-hostctl velmora-progstub velmora-scm-runner velmora-devcontrol

out=$(pwd)/out
bin="$out/install"
keep=
if [ "${1:-}" = --unregister ] && [ -x "$bin/velmora-agent" ] && [ -d "$out/host" ] && [ -s "$out/devcontrol/ca.pem" ]; then
    keep=1
    echo "Unregistering the machine of the last run ($out/host), with the agent it installed"
    rm -f "$out/devcontrol/url"
else
    rm -rf "$out/install" "$out/host" "$out/devcontrol"
    cmake --install build/default --prefix "$out/install"
    "$bin/velmora-hostctl" --root "$out/host" init --mode simulated --install "$bin" --with-stubs
fi

mkdir -p "$out/devcontrol"
"$bin/velmora-devcontrol" --dir "$out/devcontrol" > "$out/devcontrol.log" 2>&1 &
devcontrol=$!
for _ in $(seq 100); do [ -s "$out/devcontrol/url" ] && break; sleep 0.1; done
[ -s "$out/devcontrol/url" ] || { echo "velmora-devcontrol did not start; see $out/devcontrol.log"; exit 1; }
url=$(cat "$out/devcontrol/url")
printf '[control]\nurl=%s\n' "$url" > "$bin/override.ini"
journal="$out/devcontrol/journal.jsonl"
if [ -n "$keep" ]; then
    # The server keeps its CA, which the host trusts already; only its address is new.
    journal_from=$(( $(wc -l < "$journal" 2>/dev/null || echo 0) + 1 ))
else
    journal_from=1
    "$bin/velmora-hostctl" --root "$out/host" certs add-root "$out/devcontrol/ca.pem"
    # No cloud here: the instance-metadata collectors get a closed local port and give up at once.
    printf '[metadata]\naws=127.0.0.1:9\nazure=127.0.0.1:9\ngcp=127.0.0.1:9\n' >> "$bin/platform.ini"
    # The agent finds its reported address by the route toward the built-in control host.
    "$bin/velmora-hostctl" --root "$out/host" network dns control.velmora.example 127.0.0.1

    # Two users on the machine, alice at work and bob disconnected, for the session reports; one
    # GPU (its video controller, the adapter's class and DirectX keys, its memory and 3D engine
    # counters) and the sessions' counters, for the performance monitors.
    hostctl() { "$bin/velmora-hostctl" --root "$out/host" "$@"; }
    hostctl sessions logon CORP alice --upn alice@corp.example --client 10.0.0.7 > /dev/null
    hostctl sessions logon CORP bob > /dev/null
    hostctl sessions disconnect 3
    hostctl wmi set 'root\cimv2' Win32_VideoController \
        '[{"DeviceID":"VideoController1","Name":"NVIDIA A10","VideoProcessor":"NVIDIA A10","DriverVersion":"31.0.15.3598"}]'
    adapter='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\0000'
    hostctl registry set "$adapter" DriverDesc --sz "NVIDIA A10"
    hostctl registry set "$adapter" HardwareInformation.qwMemorySize --qword 25769803776
    hostctl registry set 'HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\DirectX\{5a1e1d2c-0000-0000-0000-000000000001}' Description --sz "NVIDIA A10"
    hostctl registry set 'HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\DirectX\{5a1e1d2c-0000-0000-0000-000000000001}' AdapterLuid --qword 50353
    hostctl pdh set '\GPU Process Memory(*)\Local Usage' \
        '{"pid_1200_luid_0x00000000_0x0000C4B1_phys_0":6442450944,"pid_1300_luid_0x00000000_0x0000C4B1_phys_0":3221225472}'
    hostctl pdh set '\GPU Engine(*)\Utilization Percentage' \
        '{"pid_1200_luid_0x00000000_0x0000C4B1_phys_0_eng_0_engtype_3D":35.5,"pid_1300_luid_0x00000000_0x0000C4B1_phys_0_eng_0_engtype_3D":12.25}'
    hostctl sessions perf 2 '{"HandleCount":1800,"PageFaultsPersec":12,"PageFileBytes":"734003200","PercentProcessorTime":4,"PercentUserTime":3,"ThreadCount":95,"PrivateBytes":"681574400"}'
    hostctl sessions perf 3 '{"HandleCount":2400,"PageFaultsPersec":30,"PageFileBytes":"1258291200","PercentProcessorTime":11,"PercentUserTime":8,"ThreadCount":140,"PrivateBytes":"1205862400"}'
fi

registrations() {
    grep -c '"agentAPIType":"AgentAPIRegister' "$journal" 2>/dev/null || true
}
wait_for_registrations() {
    for _ in $(seq 300); do [ "$(registrations)" -ge "$1" ] && return 0; sleep 0.1; done
    return 1
}
show_report() {
    for _ in $(seq 300); do grep -q "\"agentAPIType\":\"$1\"" "$journal" 2>/dev/null && break; sleep 0.1; done
    local line
    line=$(grep "\"agentAPIType\":\"$1\"" "$journal" | head -n 1) || { echo "no $1 in the journal yet"; return; }
    echo "$line" | grep -o '"path":"[^"]*"' || true
    echo "$line" | cut -c1-200
}

# The command channel's story from the journal, from journal line $1 on, once the agent has
# sent $2 "Ready" frames in all: openings and closings with their codes, the agent's frames
# (<-) and the server's (->) with their bodies, keep-alive left out.
show_channel() {
    for _ in $(seq 300); do
        [ "$(grep -c '"Message-Name":"Ready"' "$journal" 2>/dev/null || true)" -ge "$2" ] && break
        sleep 0.1
    done
    tail -n +"$1" "$journal" | grep '"method":"WS-' | grep -v '"frame":"P[io]ng"' | while read -r line; do
        method=$(echo "$line" | grep -o '"method":"[^"]*"' | cut -d'"' -f4)
        case "$method" in
            WS-OPEN) echo "  channel opened: $(echo "$line" | grep -o '"path":"[^"]*"' | cut -d'"' -f4 | cut -c1-18)…" ;;
            WS-CLOSE) echo "  channel closed, code $(echo "$line" | grep -o '"code":[0-9]*' | cut -d: -f2)" ;;
            *)
                name=$(echo "$line" | grep -o '"Message-Name":"[^"]*"' | cut -d'"' -f4)
                type=$(echo "$line" | grep -o '"Message-Type":"[^"]*"' | cut -d'"' -f4)
                body=$(echo "$line" | grep -o '"body":"\([^"\\]\|\\.\)*"' | cut -c9- | sed 's/"$//; s/\\"/"/g')
                arrow="<-"; [ "$method" = WS-SEND ] && arrow="->"
                echo "  $arrow $name ($type) $body" ;;
        esac
    done
}
# The first "AgentAPIDataCollection" of a payload type: its path and the start of its line.
show_data_collection() {
    local pattern="\\\"dataType\\\":\\\"$1\\\""
    for _ in $(seq 900); do grep -F "$pattern" "$journal" 2>/dev/null | grep -q AgentAPIDataCollection && break; sleep 0.1; done
    local line
    line=$(grep -F "$pattern" "$journal" | grep AgentAPIDataCollection | head -n 1) || { echo "  no $1 in the journal yet"; return; }
    echo "  $1: $(echo "$line" | grep -o '"path":"[^"]*"' | cut -d'"' -f4)"
}
# The first line of a report that comes only after a batch: waits up to 200 s.
show_report_late() {
    for _ in $(seq 2000); do grep -q "\"agentAPIType\":\"$1\"" "$journal" 2>/dev/null && break; sleep 0.1; done
    show_report "$1"
}
show_gpu_detected() {
    for _ in $(seq 2000); do grep -q 'updateVmInfoReason\\":\\"GPU_DETECTED' "$journal" 2>/dev/null && break; sleep 0.1; done
    grep 'updateVmInfoReason\\":\\"GPU_DETECTED' "$journal" | head -n 1 | cut -c1-200 || echo "  no GPU_DETECTED update yet"
}
journal_lines() {
    wc -l < "$journal" 2>/dev/null || echo 0
}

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

if [ "$#" -eq 0 ]; then
    set -- --vmregister --authToken demo-token
fi
"$bin/velmora-agent" --install
case "$1" in
    --template|--autoTemplate|--unregister)
        # A one-shot run: the service stops itself and leaves the installer's report.
        rm -f "$bin/installstatus.txt"
        "$bin/velmora-agent" --start "$@"
        for _ in $(seq 600); do [ -s "$bin/installstatus.txt" ] && break; sleep 0.1; done
        for _ in $(seq 300); do
            "$bin/velmora-hostctl" --root "$out/host" services status "Velmora Agent" | grep -qi stopped && break
            sleep 0.1
        done
        "$bin/velmora-hostctl" --root "$out/host" services status "Velmora Agent"
        echo "Installer's report ($bin/installstatus.txt):"
        cat "$bin/installstatus.txt" 2>/dev/null || echo "  none written"
        echo "Requests in the control server's journal:"
        tail -n +"$journal_from" "$journal" 2>/dev/null | grep -o '"agentAPIType":"[^"]*"' | sort | uniq -c || true
        if [ "$1" = --unregister ]; then
            echo "Keys the unregistration posted:"
            tail -n +"$journal_from" "$journal" 2>/dev/null | grep '"agentAPIType":"AgentAPIUnRegister' \
                | grep -o '\\"\(templateRegKey\|vmRegKey\)\\":\\"[^"\\]*' | sed 's/\\//g; s/^/  /; s/$/"/' \
                || echo "  none"
            data="$out/host/ProgramData/VelmoraAgent"
            if [ -e "$data" ]; then echo "Data folder $data stays"; else echo "Data folder $data is gone"; fi
        fi
        exit 0 ;;
esac
"$bin/velmora-agent" --start "$@"
"$bin/velmora-hostctl" --root "$out/host" services status "Velmora Agent"
echo "Control server: $url"
if wait_for_registrations 1; then
    echo "Registration in the control server's journal:"
    grep '"agentAPIType":"AgentAPIRegister' "$journal" | cut -c1-200
    echo "Machine information (to the API URL; the answer hands out the service endpoints):"
    show_report AgentAPIUpdateInformation
    echo "First resource-usage report (to the \"rusageData\" endpoint):"
    show_report AgentAPIUpdateResourceUsage
    echo "Sessions (alice active at 10.0.0.7, bob disconnected):"
    show_report AgentAPIUpdateSessions
    echo "Start-up script status (the signed VLStartUp.ps1 stand-in's status line):"
    show_report AgentAPIConfigStatus
    echo "Data collections (30 s after monitoring starts; the VLDataCollection.ps1 stand-in's objects):"
    for type in systemInfo diskPerfData processDiskData monitoringSettings; do show_data_collection "$type"; done
    echo "Performance monitors (a batch every 150 s): the GPU's detection, its counters, the session counters:"
    show_gpu_detected
    show_report_late AgentAPIGPUCounters
    show_report_late AgentAPIPerfInfo
    echo "Command channel (agent <-, server ->): a first start asks for an upgrade, then announces itself:"
    show_channel 1 1
    echo "Restarting the service: the stored key is reused, no second registration."
    from=$(( $(journal_lines) + 1 ))
    "$bin/velmora-agent" --stop
    "$bin/velmora-agent" --start
    "$bin/velmora-hostctl" --root "$out/host" services status "Velmora Agent"
    echo "Command channel after the restart:"
    show_channel "$from" 2
    echo "Registrations in the journal after the restart: $(registrations)"
    grep -h "VM is already registered" "$out/host/ProgramData/VelmoraAgent/Log/"* 2>/dev/null | tail -n 1 || true
else
    echo "No registration in the journal yet; see $journal"
fi
echo "Agent running; Ctrl-C stops it."
if [ -n "${VELMORA_DEMO_SECONDS:-}" ]; then
    sleep "$VELMORA_DEMO_SECONDS"
else
    while kill -0 "$devcontrol" 2>/dev/null; do sleep 1; done
fi
