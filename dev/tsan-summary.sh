#!/usr/bin/env bash
# Lists the ThreadSanitizer reports of the last tsan test run whose racing access lies in
# our code: for each access of a report, the first frame that is not the sanitizer's own
# and not an inline function of a system header (Qt, the C++ library). Reports whose
# accesses all lie in uninstrumented libraries (Qt's event queues, thread joins, GLib) are
# counted, not listed. Exit 1 when any report of our code is left.
#
#   dev/tsan-summary.sh [LOG]     LOG: a test's output, default the tsan preset's last run
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
log="${1:-$root/build/tsan/Testing/Temporary/LastTest.log}"
[ -f "$log" ] || { echo "no log at $log" >&2; exit 2; }

awk -v root="$root/" '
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
/WARNING: ThreadSanitizer:/ { flush_report(); in_report = 1; next }
in_report && /^  (Read|Write|Previous|Atomic)/ { flush_access(); in_access = 1; next }
in_report && /^  (Location|Mutex|Thread)/ { flush_access(); next }
in_report && /^SUMMARY: ThreadSanitizer/ { flush_report(); next }
in_access && !decided && /^ +#[0-9]+ / {
    # "#N function file:line (module+offset)"; a frame without a file is in a library.
    file = $0
    sub(/ \([^()]*\)$/, "", file)
    n = split(file, parts, " ")
    file = parts[n]
    if (file ~ /libsanitizer/) next
    if (file ~ /^\/usr\//) next
    decided = 1
    if (index(file, root) == 1) {
        fn = $0; sub(/^ +#[0-9]+ /, "", fn); sub(/ [^ ]+ \([^()]*\)$/, "", fn)
        sub(root, "", file); sub(/.*\/\.\.\//, "", file)
        own = substr(fn, 1, 80) " (" file ")"
    }
}
END {
    flush_report()
    printf "ThreadSanitizer: %d reports, %d of them in our code (%d distinct)\n", total, 0 + ours(), distinct
    for (i = 1; i <= distinct; i++) printf "%5d  %s\n", count[order[i]], order[i]
    exit distinct > 0 ? 1 : 0
}
function ours(   k, s) { s = 0; for (k in count) s += count[k]; return s }
' "$log"
