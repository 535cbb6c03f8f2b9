#!/bin/sh
# The first and last test of a phase (one build folder's tests):
#   leftovers.sh begin PHASE TEMP   forgets what an earlier run of the phase recorded and
#                                   left, and makes the phase's temporary folder TEMP;
#   leftovers.sh end PHASE TEMP     fails when a test of the phase left a process running
#                                   or a test folder in TEMP, then removes TEMP.
# Every process a test starts carries VTEST_PHASE=PHASE in its environment. A test's
# watchdog kills what its test left once the test has ended and records it in
# PHASE/Testing/leftovers; the last test waits for the watchdogs, then reports both what
# they had to kill and what is still running (which it kills too). A fixture that had to
# kill a process that should have ended by itself, where no test function runs to fail,
# records it there too (velmora::test::recordKilledForPhase). The tests' TMPDIR is
# TEMP, where every test makes its folders (test_<area>-XXXXXX) and removes them.
set -u
action=$1
phase=$2
temp=${3:-}
folder="$phase/Testing/leftovers"

running() {
    grep -lzxF "VTEST_PHASE=$phase" /proc/[0-9]*/environ 2>/dev/null | while read -r file; do
        dir=${file%/environ}
        echo "${dir#/proc/} $(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null)"
    done
}

case "$action" in
begin)
    rm -rf "$folder"
    mkdir -p "$folder"
    if [ -n "$temp" ]; then
        rm -rf "$temp"
        mkdir -p "$temp"
    fi
    ;;
end)
    # A watchdog starts killing when its test has ended; give the last ones time.
    left=""
    waited=0
    while :; do
        left=$(running)
        [ -z "$left" ] && break
        [ "$waited" -ge 60 ] && break
        sleep 0.5
        waited=$((waited + 1))
    done
    status=0
    if [ -n "$left" ]; then
        echo "Processes still running from this phase's tests (killed now):"
        echo "$left"
        echo "$left" | while read -r pid _; do kill -9 "$pid" 2>/dev/null; done
        status=1
    fi
    if [ -n "$(ls -A "$folder" 2>/dev/null)" ]; then
        echo "Processes a test left running, killed by its watchdog after the test ended or by its fixture:"
        cat "$folder"/*
        status=1
    fi
    if [ -n "$temp" ]; then
        # Looked at once no process of the phase runs: nothing writes there any more.
        leftFolders=$(find "$temp" -mindepth 1 -maxdepth 1 -name 'test_*' 2>/dev/null)
        if [ -n "$leftFolders" ]; then
            echo "Folders the phase's tests left in their temporary folder:"
            echo "$leftFolders" | while read -r path; do
                echo "$path"
                find "$path" -mindepth 1 2>/dev/null | head -n 20 | sed 's/^/    /'
            done
            status=1
        fi
        rm -rf "$temp"
    fi
    [ "$status" = 0 ] && echo "No velmora process or test folder left by this phase's tests."
    exit "$status"
    ;;
*)
    echo "usage: leftovers.sh begin|end PHASE [TEMP]" >&2
    exit 2
    ;;
esac
