# Which ThreadSanitizer reports are of our code, shared by the scripts that read sanitizer
# reports (tests/support/sanitizerreports.sh, dev/tsan-summary.sh): they paste it after
# ownpath.awk. A report is of our code when one of its frames is, whatever its kind: a
# lock-order inversion, a thread leaked, a call that is unsafe in a signal handler, a
# mutex misused, ThreadSanitizer's own report of a fault. A data race and a use after free
# are the exception: there only a racing access decides, by its first frame that is neither
# the sanitizer's own nor in a system header or library, since a race wholly inside an
# uninstrumented library (Qt's event queue, a thread's join) still shows our code starting
# the thread or allocating the block.
#   tsan_start(HEADLINE)  a report begins; HEADLINE follows "WARNING: " or "ERROR: ";
#   tsan_line(LINE)       each line of it up to its SUMMARY line;
#   tsan_ours             then: its first frame in our code by that rule, "FUNCTION
#                         (FILE:LINE)", empty when the report is not of our code;
#   tsan_key()            its name among distinct reports: the kind and the frames of
#                         ours that decided.
function tsan_start(headline) {
    tsan_kind = headline
    sub(/^ThreadSanitizer: /, "", tsan_kind)
    sub(/ \(pid=[0-9]+\)$/, "", tsan_kind)
    # A fault's address and registers differ from run to run.
    sub(/ on (unknown )?address .*/, "", tsan_kind)
    sub(/ \(pc 0x.*/, "", tsan_kind)
    tsan_racing = tsan_kind ~ /^(data race|heap-use-after-free)/
    tsan_ours = ""; tsan_accesses = ""; tsan_in_access = 0; tsan_decided = 0
}
function tsan_line(line,   own) {
    if (line ~ /^  (Read|Write|Previous|Atomic)/) { tsan_in_access = 1; tsan_decided = 0; return }
    # Another section: the location, a mutex, a thread, a stack of a lock's order.
    if (line ~ /^  [A-Za-z]/) { tsan_in_access = 0; return }
    if (line !~ /^ +#[0-9]+ /) return
    frame(line)
    if (frame_file ~ /libsanitizer/) return
    if (!tsan_racing) {
        if (frame_own != "" && tsan_ours == "") tsan_ours = frame_function " (" frame_own ")"
        return
    }
    if (!tsan_in_access || tsan_decided || frame_file ~ /^\/usr\//) return
    tsan_decided = 1
    if (frame_own == "") return
    own = frame_function " (" frame_own ")"
    if (tsan_ours == "") tsan_ours = own
    tsan_accesses = tsan_accesses (tsan_accesses != "" ? " <-> " : "") own
}
function tsan_key() {
    return tsan_kind ": " (tsan_racing ? tsan_accesses : tsan_ours)
}
