# Shared by the scripts that read sanitizer reports (tests/support/sanitizerreports.sh,
# dev/tsan-summary.sh): they paste it in front of their own program. Which frames of a
# report are ours, and how a frame reads. Needs root, the clone's folder without its final
# slash.
# The path of a file of ours that a debug path names, empty when it names none: the
# compiler cache shares objects between clones, so the path may name another clone.
function own_path(path,   rel, probe, found, junk) {
    if (path in known) return known[path]
    found = ""
    if (path !~ /libsanitizer/ && path !~ /^\/usr\//) {
        rel = path
        if (index(rel, root "/") == 1) rel = substr(rel, length(root) + 2)
        # The compile folder, then the source relative to it.
        if (rel ~ /\/\.\.\//) sub(/.*\/\.\.\//, "", rel)
        while (rel ~ /^\.\.\//) rel = substr(rel, 4)
        sub(/^\/+/, "", rel)
        # An absolute path of another clone: its tail is a file of ours.
        while (rel ~ /\//) {
            probe = root "/" rel
            if ((getline junk < probe) >= 0) { close(probe); found = rel; break }
            sub(/^[^\/]*\//, "", rel)
        }
    }
    known[path] = found
    return found
}

# A stack frame, "#N [0xADDR in ]FUNCTION [FILE:LINE[:COLUMN]] [(MODULE+0xOFFSET)]
# [(BuildId: ...)]": sets frame_function, frame_file (empty without one), frame_at (the
# file and line) and frame_own (the file and line when the file is ours, else empty).
function frame(line,   n, parts, last, where) {
    sub(/^ *#[0-9]+ +/, "", line)
    sub(/^0x[0-9a-f]+ +in +/, "", line)
    sub(/^0x[0-9a-f]+ +/, "", line)
    sub(/ +\(BuildId: [^()]*\)$/, "", line)
    sub(/ +\([^()]*\+0x[0-9a-f]+\)$/, "", line)
    n = split(line, parts, " ")
    last = parts[n]
    frame_function = line; frame_file = ""; frame_at = ""; frame_own = ""
    if (n > 1 && last ~ /\/.*:[0-9]+(:[0-9]+)?$/) {
        frame_function = substr(line, 1, length(line) - length(last) - 1)
        frame_at = last
        frame_file = last
        sub(/:[0-9]+(:[0-9]+)?$/, "", frame_file)
        where = own_path(frame_file)
        if (where != "") frame_own = where substr(last, length(frame_file) + 1)
    }
    if (length(frame_function) > 100) frame_function = substr(frame_function, 1, 97) "..."
}
