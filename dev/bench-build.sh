#!/usr/bin/env bash
# Times a clean configure, build and test of both presets on two cores, as CI runs them.
#
#   dev/bench-build.sh [REF] [WORKDIR]
#
# Clones REF (default HEAD) of this repository into WORKDIR (default a new temporary folder),
# so only committed work is measured, then runs, pinned to cores 0 and 1 with two jobs and no
# compiler cache: configure, build and test of the default preset, then of the asan preset.
# VELMORA_BENCH_CCACHE=1 builds through the compiler cache as CI does (cmake/Ccache.cmake):
# once on an empty cache (VELMORA_CCACHE_DIR naming a new folder) for the cold figures, then
# again, from a new clone, for the warm ones.
# Prints the wall and CPU (user+sys) seconds of every phase and, from ninja's log, the
# slowest build steps of each preset and the count and average of its compile steps.
# VELMORA_BENCH_TESTS=0 leaves out the test phases (to compare changes of the build alone);
# VELMORA_BENCH_PRESETS names the presets, in order (default "default asan").
# The machine may be shared: wall time moves with the load of other processes on cores 0
# and 1, CPU seconds much less, so compare changes by CPU seconds.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:-HEAD}"
work="${2:-$(mktemp -d /tmp/velmora-bench-build.XXXXXX)}"
cores="${VELMORA_BENCH_CORES:-0,1}"
jobs=2

if [ "${VELMORA_BENCH_CCACHE:-0}" = 0 ]; then
    export CCACHE_DISABLE=1
    export VELMORA_MOC_CACHE_DIR=
fi
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

rm -rf "$work/src"
mkdir -p "$work"
git clone --quiet "$repo" "$work/src"
git -C "$work/src" checkout --quiet "$(git -C "$repo" rev-parse "$ref")"
cd "$work/src"
echo "Benchmark of $(git rev-parse --short HEAD) in $work/src on cores $cores"

results="$work/phases.txt"
: > "$results"

# phase NAME COMMAND...: runs the command pinned to the cores, records wall and CPU seconds.
phase() {
    local name=$1; shift
    local out="$work/$name.time"
    /usr/bin/time -f '%e %U %S' -o "$out" taskset -c "$cores" "$@" > "$work/$name.log" 2>&1 || {
        echo "Phase $name failed; its output is in $work/$name.log" >&2
        tail -n 40 "$work/$name.log" >&2
        exit 1
    }
    read -r wall user sys < "$out"
    printf '%-18s wall %8.1f s   cpu %8.1f s\n' "$name" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" | tee -a "$results"
}

presets=${VELMORA_BENCH_PRESETS:-default asan}
for preset in $presets; do
    phase "$preset-configure" cmake --preset "$preset"
    phase "$preset-build" cmake --build --preset "$preset" -j "$jobs"
    if [ "${VELMORA_BENCH_TESTS:-1}" != 0 ]; then
        phase "$preset-test" ctest --preset "$preset" -j "$jobs"
    fi
done

echo
echo "== Phases"
cat "$results"
awk '{ w += $3; c += $6 } END { printf "%-18s wall %8.1f s   cpu %8.1f s\n", "total", w, c }' "$results"

# ninja's log: start and end (ms) of every step, its output; the last entry of an output wins.
for preset in $presets; do
    log="build/$preset/.ninja_log"
    echo
    echo "== $preset: slowest build steps (seconds, wall of the step)"
    awk 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' "$log" \
        | sort -rn | head -n 15
    awk 'NR > 1 { t[$4] = ($2 - $1) / 1000 }
         END {
             for (o in t) {
                 if (o ~ /\.o$/) { n++; s += t[o]; if (o ~ /mocs_compilation|moc_/) { m++; ms += t[o] } }
                 else if (o !~ /automoc|\.cmake|build\.ninja/) { ln++; ls += t[o] }
             }
             printf "compile steps %d, %.1f s in all, %.2f s each on average (of which moc %d, %.1f s)\n", n, s, n ? s / n : 0, m, ms
             printf "other steps (links, archives, moc runs) %d, %.1f s in all\n", ln, ls
         }' "$log"
done
