# Shared by the scripts that read sanitizer reports (tests/support/sanitizerreports.sh,
# dev/tsan-summary.sh): they paste it in front of their own program. Needs root, the
# clone's folder without its final slash.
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
