# Compiles through ccache when it is installed (dev/install-deps.sh installs it), with one
# cache for every clone of this machine: CI builds a fresh clone in a folder of its own, and
# finds there the objects of the developer's builds of the same sources.
#
# The cache lies outside the clone, in ${XDG_CACHE_HOME:-~/.cache}/velmora-ccache (or
# $VELMORA_CCACHE_DIR, read when the build folder is configured). Nothing a compile hashes
# may name the clone's folder, or two clones would share no entry:
#   - ccache hashes the clone's paths relative to its root, the build folder's not at all;
#   - __FILE__ names a source relative to the root (a unity batch includes its sources by
#     absolute path): the log and the errors keep only the file's name anyway;
#   - Qt Test defines the test folders' paths for QTEST_MAIN and QFINDTESTDATA, which no
#     test of ours uses: ccache leaves those two definitions out of the hash.
# The precompiled headers need the two sloppinesses below: ccache hashes the .gch itself,
# which the macros and time stamps of its own compile do not change. Hashing its 130 MB and
# the headers again at every compile was most of a hit's cost (two CPU seconds, against a
# twentieth with the inode cache, which keeps each file's hash until the file changes).
# A build with CCACHE_DISABLE=1 in its environment compiles as without the cache.
option(VELMORA_USE_CCACHE "Compile through ccache when it is found" ON)
if(VELMORA_USE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(VELMORA_CCACHE ccache)
    # env rather than `cmake -E env`, whose start costs a fifth of a CPU second at each
    # compile.
    find_program(VELMORA_ENV env)
    if(VELMORA_CCACHE AND VELMORA_ENV)
        velmora_cache_dir(velmora_ccache_dir VELMORA_CCACHE_DIR velmora-ccache)
        set(CMAKE_CXX_COMPILER_LAUNCHER
            ${VELMORA_ENV}
            "CCACHE_DIR=${velmora_ccache_dir}"
            "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
            CCACHE_NOHASHDIR=1
            CCACHE_SLOPPINESS=pch_defines,time_macros
            CCACHE_INODECACHE=1
            "CCACHE_IGNOREOPTIONS=-DQT_TESTCASE_BUILDDIR=* -DQT_TESTCASE_SOURCEDIR=*"
            CCACHE_MAXSIZE=10G
            ${VELMORA_CCACHE})
        add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
    endif()
endif()
