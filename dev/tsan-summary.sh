#!/usr/bin/env bash
# Lists the ThreadSanitizer reports of the last tsan test run that are of our code, each
# kind and place once with its count: a report with a frame in our code, and of a data race
# or a use after free, one whose racing access lies in our code (its first frame that is
# not the sanitizer's own and not an inline function of a system header: Qt, the C++
# library), by the rule the report check shares (tests/support/tsanreport.awk). Races
# whose accesses all lie in uninstrumented libraries (Qt's event queues, thread joins,
# GLib) are counted, not listed. Exit 1 when any report of our code is left.
# The run's reports are those of the test processes, in the tests' log, and those of the
# processes the tests started (the agent, the control server, the stand-ins, the host
# tool), in the phase's report folder (tests/support/sanitizerlogs.h).
#
#   dev/tsan-summary.sh [LOG [FOLDER]]   LOG: a test's output, default the tsan preset's
#                                        last run; FOLDER: the reports of the processes it
#                                        started, default that run's
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
log="${1:-$root/build/tsan/Testing/Temporary/LastTest.log}"
folder="${2:-$root/build/tsan/Testing/sanitizer}"
[ -f "$log" ] || { echo "no log at $log" >&2; exit 2; }
reports=()
if [ -d "$folder" ]; then
    while IFS= read -r -d '' file; do reports+=("$file"); done \
        < <(find "$folder" -mindepth 1 -maxdepth 1 -type f -print0 | sort -z)
fi
echo "Reading $log and ${#reports[@]} report files of the processes the tests started ($folder)."

awk -v root="$root" "$(cat "$root/tests/support/ownpath.awk" "$root/tests/support/tsanreport.awk")"'
function flush_report(   key) {
    if (!in_report) return
    in_report = 0
    total++
    if (tsan_ours == "") return
    key = tsan_key()
    if (!(key in count)) order[++distinct] = key
    count[key]++
}
FNR == 1 { flush_report() }
# A report begins a line, an ERROR after "==PID==" or "==PROGRAM==PID==". The report
# check shows the reports of the processes the tests started after "| ": those are read
# from their own files.
/^(==[^ ]*==)?(WARNING|ERROR): ThreadSanitizer: / {
    flush_report()
    h = $0; sub(/^[^:]*: /, "", h)
    tsan_start(h)
    in_report = 1
    next
}
!in_report { next }
/^SUMMARY: / { flush_report(); next }
{ tsan_line($0) }
END {
    flush_report()
    printf "ThreadSanitizer: %d reports, %d of them in our code (%d distinct)\n", total, 0 + ours(), distinct
    for (i = 1; i <= distinct; i++) printf "%5d  %s\n", count[order[i]], order[i]
    exit distinct > 0 ? 1 : 0
}
function ours(   k, s) { s = 0; for (k in count) s += count[k]; return s }
' "$log" "${reports[@]}"
