#!/usr/bin/env bash
# Lists the ThreadSanitizer reports of the last tsan test run whose racing access lies in
# our code: for each access of a report, the first frame that is not the sanitizer's own
# and not an inline function of a system header (Qt, the C++ library). Reports whose
# accesses all lie in uninstrumented libraries (Qt's event queues, thread joins, GLib) are
# counted, not listed. Exit 1 when any report of our code is left.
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

awk -v root="$root" "$(cat "$root/tests/support/ownpath.awk")"'
function flush_access() {
    if (in_access && own != "") { if (key != "") key = key " <-> "; key = key own }
    in_access = 0; own = ""; decided = 0
}
function flush_report() {
    flush_access()
    if (in_report) {
        total++
        if (key != "") { count[key]++; if (!(key in first)) { first[key] = ++distinct; order[distinct] = key } }
    }
    in_report = 0; key = ""
}
FNR == 1 { flush_report() }
/WARNING: ThreadSanitizer:/ { flush_report(); in_report = 1; next }
in_report && /^  (Read|Write|Previous|Atomic)/ { flush_access(); in_access = 1; next }
in_report && /^  (Location|Mutex|Thread)/ { flush_access(); next }
in_report && /^SUMMARY: ThreadSanitizer/ { flush_report(); next }
in_access && !decided && /^ +#[0-9]+ / {
    # "#N function file:line (module+offset)"; a frame without a file is in a library.
    file = $0
    sub(/ \(BuildId: [^()]*\)$/, "", file)
    sub(/ \([^()]*\)$/, "", file)
    n = split(file, parts, " ")
    file = parts[n]
    if (file ~ /libsanitizer/) next
    if (file ~ /^\/usr\//) next
    decided = 1
    path = file
    sub(/:[0-9]+(:[0-9]+)?$/, "", path)
    if ((rel = own_path(path)) != "") {
        fn = $0; sub(/^ +#[0-9]+ /, "", fn); sub(/ \(BuildId: [^()]*\)$/, "", fn); sub(/ [^ ]+ \([^()]*\)$/, "", fn)
        own = substr(fn, 1, 80) " (" rel substr(file, length(path) + 1) ")"
    }
}
END {
    flush_report()
    printf "ThreadSanitizer: %d reports, %d of them in our code (%d distinct)\n", total, 0 + ours(), distinct
    for (i = 1; i <= distinct; i++) printf "%5d  %s\n", count[order[i]], order[i]
    exit distinct > 0 ? 1 : 0
}
function ours(   k, s) { s = 0; for (k in count) s += count[k]; return s }
' "$log" "${reports[@]}"
