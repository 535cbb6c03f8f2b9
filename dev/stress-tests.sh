#!/usr/bin/env bash
# Runs the whole CI run (.ci/run) from fresh clones of the committed tree, as CI would on
# machines that differ in cores and load, and prints each run's result and wall time:
#   (a) on all the cores;
#   (b) pinned to two cores (taskset -c 0,1);
#   (c) on all the cores while one busy process per core runs at the same priority;
#   (d) a build without the presets (no unity build, no precompiled headers), which shows
#       a file that compiles only beside the others of its unity batch;
#   (e) only when asked for: the default preset's build and tests as CI runs them on a
#       machine with four times these cores: the build's jobs and the tests run at once
#       are that machine's (nproc follows OMP_NUM_THREADS), on these cores, so that
#       one process that must keep up with all the others, as CTest reading every test's
#       output, falls behind as it does there. The sanitizer tests are left out: four
#       times as many of them as cores measure the machine, not the tests. Its tests are
#       oversubscribed fourfold: a failure there says as much of the machine as of the
#       tests, so it is a run to look into a lagging reader with, not a verdict.
#
#   dev/stress-tests.sh [RUNS] [WORKDIR]
#
# RUNS picks and orders the runs (default "abcd"; "abcde" adds the fourfold run, "abcda"
# repeats the first at the end).
# WORKDIR (default a new temporary folder) keeps each run's clone and log; a clone is
# removed once its run passed.
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-abcd}"
work="${2:-$(mktemp -d /tmp/velmora-stress.XXXXXX)}"
mkdir -p "$work"
commit=$(git -C "$repo" rev-parse HEAD)
cores=$(nproc)
# The runs build through the machine's compiler cache, as CI does (cmake/Ccache.cmake); a
# cold cache's figures need VELMORA_CCACHE_DIR naming a new folder, or CCACHE_DISABLE=1.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done
    busy=()
}
trap stop_busy EXIT

clone() {
    rm -rf "$1"
    git clone --quiet "$repo" "$1" && git -C "$1" checkout --quiet "$commit"
}

summary=()
n=0
for (( i = 0; i < ${#runs}; i++ )); do
    run=${runs:i:1}
    n=$((n + 1))
    dir="$work/$n-$run"
    log="$work/$n-$run.log"
    case "$run" in
    a) what="all $cores cores"; cmd=(bash .ci/run) ;;
    b) what="pinned to cores 0,1"; cmd=(taskset -c 0,1 bash .ci/run) ;;
    c) what="all $cores cores, $cores busy processes"; cmd=(bash .ci/run) ;;
    d) what="build without presets"
       cmd=(bash -c 'dev/install-deps.sh && cmake -S . -B build -G Ninja && cmake --build build -j "$(nproc)"') ;;
    e) what="default tests as on $((cores * 4)) cores"; cmd=(env OMP_NUM_THREADS=$((cores * 4)) dev/run-tests.sh default) ;;
    *) echo "unknown run '$run' (a, b, c, d or e)" >&2; exit 2 ;;
    esac
    echo "Run $n ($run): $what, $(git -C "$repo" rev-parse --short "$commit"), in $dir"
    if ! clone "$dir"; then
        summary+=("$n ($run) $what: clone failed")
        continue
    fi
    if [ "$run" = c ]; then
        for (( k = 0; k < cores; k++ )); do
            sh -c 'while :; do :; done' &
            busy+=($!)
        done
    fi
    start=$(date +%s)
    (cd "$dir" && "${cmd[@]}") > "$log" 2>&1
    status=$?
    wall=$(( $(date +%s) - start ))
    stop_busy
    if [ "$status" = 0 ]; then
        result="passed"
        rm -rf "$dir"
    else
        result="FAILED (exit $status; log $log)"
        grep -E "tests failed|\*\*\*Failed|\(Failed\)|\(Timeout\)|error:" "$log" | tail -n 20
    fi
    line="$n ($run) $what: $result in $wall s"
    echo "$line"
    summary+=("$line")
done

echo
echo "Stress runs of $(git -C "$repo" rev-parse --short "$commit"):"
printf '  %s\n' "${summary[@]}"
