#!/bin/sh
# The sanitizer reports of the processes a sanitized phase's tests start, which write them
# to files of the phase's folder (tests/support/sanitizerlogs.h), one a process, named
# <area>-<test>.<program>.<pid>, and UndefinedBehaviorSanitizer's of a build with
# AddressSanitizer one of their own, <area>-<test>.ubsan.<program>.<pid>:
#   sanitizerreports.sh begin FOLDER         empties FOLDER: the phase's first test;
#   sanitizerreports.sh check FOLDER ROOT    lists the reports in FOLDER and fails when one
#                                            of them is of our code (ROOT: the source
#                                            tree): the phase's last test, run once no
#                                            process of the phase is left;
#   sanitizerreports.sh files ROOT FILE...   the same for the files named: a test's check
#                                            of the processes it started.
# A report of our code is every AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer report, as a test's own process fails on one, and a
# ThreadSanitizer report with a frame in our code, by the rule dev/tsan-summary.sh shares
# (tests/support/tsanreport.awk: of a data race or a use after free, a racing access's
# frame). Each is named by its test, its program and its first frame in our code, and
# printed whole, each line after "| ": dev/tsan-summary.sh reads the tests' output beside
# the files, and counts each report once; the others are counted.
# A frame lies in our code when its file is a file of ROOT: the compiler cache shares
# objects between clones, so the path a frame names may be another clone's.
set -u
action=${1:-}
folder=${2:-}
root=${3:-}

case "$action" in
begin)
    [ -n "$folder" ] || { echo "usage: sanitizerreports.sh begin FOLDER" >&2; exit 2; }
    rm -rf "$folder"
    mkdir -p "$folder"
    exit 0
    ;;
check)
    [ -n "$folder" ] && [ -n "$root" ] || { echo "usage: sanitizerreports.sh check FOLDER ROOT" >&2; exit 2; }
    files=$(find "$folder" -mindepth 1 -maxdepth 1 -type f 2>/dev/null | sort)
    if [ -z "$files" ]; then
        echo "No sanitizer report from this phase's processes ($folder)."
        exit 0
    fi
    ;;
files)
    root=$folder
    [ -n "$root" ] && [ $# -ge 3 ] || { echo "usage: sanitizerreports.sh files ROOT FILE..." >&2; exit 2; }
    folder=$(dirname "$3")
    shift 2
    files=$*
    ;;
*)
    echo "usage: sanitizerreports.sh begin|check FOLDER [ROOT] | files ROOT FILE..." >&2
    exit 2
    ;;
esac

failing=$(mktemp)
trap 'rm -f "$failing"' EXIT
# The file names hold no blank: the folder is the build's, the rest names a test and a
# program.
# shellcheck disable=SC2086
awk -v root="${root%/}" -v folder="$folder" -v failing="$failing" \
    "$(cat "${root%/}/tests/support/ownpath.awk" "${root%/}/tests/support/tsanreport.awk")"'
function close_report(   counted, where) {
    if (!in_report) return
    in_report = 0
    counted = kind == "ThreadSanitizer" ? tsan_ours != "" : 1
    if (!counted) { other_reports++; return }
    own_reports++
    if (!(report_file in listed)) { listed[report_file] = 1; print report_file > failing }
    where = kind == "ThreadSanitizer" ? tsan_ours : own_first != "" ? own_first : ubsan_at
    if (where != "") where = "first frame of ours: " where
    else where = "no frame in our code; first frame: " (any_first != "" ? any_first : "none")
    printf "%s: %s (pid %s): %s\n    %s\n", report_test, report_program, report_pid, headline, where
}
function start_report(k, h) {
    close_report()
    in_report = 1; kind = k; headline = h
    own_first = ""; any_first = ""; ubsan_at = ""
    if (k == "ThreadSanitizer") tsan_start(h)
    report_file = FILENAME; report_test = test_name; report_program = program_name; report_pid = pid_name
}
FNR == 1 {
    close_report()
    base = FILENAME; sub(/.*\//, "", base)
    pid_name = base; sub(/.*\./, "", pid_name)
    test_name = base; sub(/\..*/, "", test_name); sub(/-/, "/", test_name)
    program_name = base; sub(/^[^.]*\./, "", program_name); sub(/\.[^.]*$/, "", program_name)
    sub(/^ubsan\./, "", program_name)
    files++
}
/(ERROR|WARNING): [A-Za-z]*Sanitizer/ {
    h = $0
    # After "==PID==", or "==PROGRAM==PID==" with log_exe_name.
    sub(/^.*(ERROR|WARNING): /, "", h); sub(/ \(pid=[0-9]+\)$/, "", h)
    # Registers say nothing to a reader of the list; the report shown below has them.
    sub(/ \(pc 0x.*/, "", h); sub(/ at pc 0x.*/, "", h)
    if (length(h) > 120) h = substr(h, 1, 117) "..."
    k = h; sub(/:.*/, "", k)
    start_report(k, h)
    next
}
/: runtime error: / {
    h = $0; sub(/.*: runtime error: /, "", h)
    if (length(h) > 100) h = substr(h, 1, 97) "..."
    start_report("UndefinedBehaviorSanitizer", "UndefinedBehaviorSanitizer: runtime error: " h)
    # The location leads the line; a stack follows when print_stacktrace is set.
    loc = $0; sub(/: runtime error: .*/, "", loc)
    file = loc; sub(/:[0-9]+(:[0-9]+)?$/, "", file)
    if ((rel = own_path(file)) != "") ubsan_at = "(" rel substr(loc, length(file) + 1) ")"
    next
}
!in_report { next }
/^SUMMARY: / {
    if (kind == "LeakSanitizer") { s = $0; sub(/^SUMMARY: [A-Za-z]*: /, "", s); headline = headline ", " s }
    close_report()
    next
}
kind == "ThreadSanitizer" { tsan_line($0) }
/^ +#[0-9]+ / {
    frame($0)
    if (frame_file ~ /libsanitizer/) next
    if (any_first == "") any_first = frame_function (frame_at != "" ? " (" frame_at ")" : "")
    if (frame_own != "" && own_first == "") own_first = frame_function " (" frame_own ")"
    next
}
END {
    close_report()
    printf "Sanitizer reports from this phase'"'"'s processes: %d of our code, %d outside it, in %d files of %s.\n", \
        own_reports, other_reports, files, folder
    exit own_reports > 0 ? 1 : 0
}
' $files
status=$?
if [ "$status" = 1 ]; then
    # The reports themselves, as a test shows its own process's.
    while read -r file; do
        echo
        echo "--- $file"
        head -n 400 "$file" | sed 's/^/| /'
    done < "$failing"
fi
exit "$status"
