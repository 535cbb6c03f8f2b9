#!/usr/bin/env bash
# Builds and runs every test: the default preset and the sanitizer preset (ASan+UBSan),
# each whole, on all the cores the process may use (CI pins it to two).
#
#   dev/run-tests.sh        both presets, as CI runs them
#   dev/run-tests.sh tsan   the ThreadSanitizer preset alone (by hand; CI does not run it)
#   dev/run-tests.sh default
#                           the default preset alone (by hand)
set -euo pipefail
cd "$(dirname "$0")/.."
dev/install-deps.sh

jobs=$(nproc)
start=$(date +%s)

build() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
}

# Each test declares what it costs in hundredths of a core of the resource "cpu"
# (cmake/Velmora.cmake); CTest starts a test only while the cores this process may use
# have room for it. No test costs under a quarter of a core.
slots=$(( jobs * 100 ))
resources="$PWD/build/resources-$jobs.json"
mkdir -p build
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$slots" > "$resources"
# run_tests PRESET [CTEST ARGUMENTS…]; run_tests_into LOG PRESET [CTEST ARGUMENTS…]
run_tests() {
    local preset=$1
    shift
    ctest --preset "$preset" -j "$(( jobs * 4 ))" --resource-spec-file "$resources" "$@"
}
run_tests_into() {
    local log=$1
    shift
    run_tests "$@" > "$log" 2>&1
}

# Every step of the run runs in a process group of its own (job control for that one
# command), ended whole on every way out of the run: a failed step, Ctrl-C, TERM, HUP or
# PIPE (a reader of the output that went away, as `dev/run-tests.sh | head` or a closed CI
# log). A command in the shell's foreground would hold the traps off until it ended, and a
# signal that ends the shell alone would leave CTest and its tests running with no parent;
# the shell waits for a group instead, which a trapped signal interrupts at once.
# A group's id is its leader's pid, free for another group once the leader has been reaped:
# so the leader itself ends what its step left in the group before it exits, while it
# still holds the id, and the script signals only the groups of the steps bash still counts
# as running (its job table, which holds a step from its fork on, before any line of ours
# could record it). Each test's watchdog ends what that test started outside its group. No
# trap sees a SIGKILL: README.md says what a supervisor does instead.

# Prints the processes of group $1 other than its leader and this listing (a subshell of
# the leader), zombies left out (they are dead already and go once their parent reaps them).
group_others() {
    local stat line fields
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null < "$stat" || continue
        # pid (comm) state ppid pgrp …: the name may hold blanks and parentheses.
        fields=(${line##*) })
        [ "${fields[2]}" = "$1" ] && [ "${fields[0]}" != Z ] || continue
        line=${stat#/proc/}
        line=${line%/stat}
        [ "$line" = "$1" ] || [ "$line" = "$BASHPID" ] || echo "$line"
    done
}
# Ends every other process of this leader's group, up to 50 rounds 0.1 s apart (a process
# in an uninterruptible wait dies only once that ends); past them it names what is left.
sweep_own_group() {
    local round pids leader=$BASHPID
    for (( round = 0; round < 50; round++ )); do
        pids=$(group_others "$leader")
        [ -n "$pids" ] || return 0
        kill -KILL $pids 2>/dev/null || true
        sleep 0.1
    done
    echo "run-tests: still in the step's group after SIGKILL: $(echo $pids)" >&2
}
lead_phase() {
    local status=0
    "$@" || status=$?
    sweep_own_group
    return "$status"
}
start_phase() {
    set -m
    lead_phase "$@" &
    set +m
}
# Waits for the step whose group $1 leads and returns its status; its leader swept the group.
wait_phase() {
    local status=0
    wait "$1" || status=$?
    return "$status"
}
run_phase() {
    start_phase "$@"
    wait_phase "$!"
}
# Builds preset $1 as a step of its own and says how long the build took.
build_timed() {
    local began
    began=$(date +%s)
    run_phase build "$1"
    echo "Preset $1: built in $(( $(date +%s) - began )) s."
}
phase_logs=()
end_phases() {
    local pid
    for pid in $(jobs -rp); do
        kill -KILL -- "-$pid" 2>/dev/null || true
    done
    [ "${#phase_logs[@]}" = 0 ] || rm -f "${phase_logs[@]}"
}
# Every step ended, the run dies of the signal that came, as its caller expects.
on_signal() {
    trap - EXIT "$1"
    end_phases
    kill -s "$1" "$$"
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap 'on_signal PIPE' PIPE
trap end_phases EXIT

# ThreadSanitizer slows the agent down several times: a test whose time scale leaves no
# room for that may fail here and pass in the other presets. What counts is the summary of
# the reports of our code.
if [ "${1:-}" = tsan ]; then
    run_phase build tsan
    tests_status=0
    run_phase run_tests tsan || tests_status=$?
    dev/tsan-summary.sh
    echo "Preset tsan: done in $(( $(date +%s) - start )) s (tests exit $tests_status)."
    exit 0
fi

# Both builds come first, each with every core, and then both presets' tests run at once,
# the sanitizer tests, the longest phase, beside the default tests, which mostly wait on
# their timers and child programs. A build beside tests gets two compilers' share among a
# dozen test processes: built beside the default tests, the sanitizer build took minutes
# instead of one and held the sanitizer tests back; built beside the sanitizer tests, the
# default build did the same to its own. Each phase keeps its own build folder, temporary
# folder and check for what its tests left behind. Builds and tests run at one priority: a
# build at the lowest would starve on a machine whose other processes keep every core
# busy. The sanitizer tests' output is shown when they are done, whole rather than
# interleaved with the default tests'.
#
# One sanitizer test, sanitizer/testdeadline, spends about a minute waiting on its probes'
# deadlines with little to compute. In its label's order it started last and the run ended
# on that minute with the cores idle (on two cores); started first, it met the run's busiest
# minute, both presets' end-to-end tests starting their agents, and on eight cores its
# debuggers ran out of their bounds. It starts once the default tests have ended, as a
# step of its own beside the rest of the sanitizer tests, and the sanitizer phase's last
# checks (what its tests left running or in their folders, and their sanitizer reports)
# run once both steps have ended. The two steps share the build folder: each writes its
# own Testing/Temporary/LastTest.log over the other's, and what the run prints is whole.
if [ "${1:-}" = default ]; then
    build_timed default
    run_phase run_tests default
    echo "Default tests done in $(( $(date +%s) - start )) s; the sanitizer tests were not run."
    exit 0
fi
build_timed asan
build_timed default
after_default='^sanitizer/testdeadline$'
phase_checks='^(leftovers|sanitizerreports)/end$'
asan_log=$(mktemp)
phase_logs+=("$asan_log")
# The phase's first checks run here (its fixture's setup), its last ones only as asked below.
start_phase run_tests_into "$asan_log" asan -E "$after_default|$phase_checks" -FC velmora_phase
asan_tests=$!
default_status=0
run_phase run_tests default || default_status=$?
if [ "$default_status" != 0 ]; then
    echo "Preset default: tests failed." >&2
else
    echo "Preset default: tests passed."
fi
later_log=$(mktemp)
phase_logs+=("$later_log")
start_phase run_tests_into "$later_log" asan -R "$after_default" -FA velmora_phase
later_tests=$!
asan_status=0
wait_phase "$asan_tests" || asan_status=$?
wait_phase "$later_tests" || asan_status=$?
cat "$asan_log" "$later_log"
run_phase run_tests asan -R "$phase_checks" -FA velmora_phase || asan_status=$?
if [ "$default_status" != 0 ]; then
    exit "$default_status"
fi
if [ "$asan_status" != 0 ]; then
    echo "Preset asan: tests failed." >&2
    exit "$asan_status"
fi
echo "Preset asan: tests passed."

echo "All tests passed in $(( $(date +%s) - start )) s."
