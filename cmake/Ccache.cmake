# Compiles through ccache when it is installed (dev/install-deps.sh installs it), with one
# cache for every clone of this machine: CI builds a fresh clone in a folder of its own, and
# finds there the objects of the developer's builds of the same sources.
#
# The cache lies outside the clone, in ${XDG_CACHE_HOME:-~/.cache}/velmora-ccache (or
# $VELMORA_CCACHE_DIR, read when the build folder is configured). The paths of the clone
# are hashed relative to its root and the build folder's own path not at all, so that two
# clones in different folders share their entries. The precompiled headers need the two
# sloppinesses below: ccache hashes the .gch itself, which the macros and time stamps of
# its own compile do not change. A build with CCACHE_DISABLE=1 in its environment compiles
# as without the cache.
option(VELMORA_USE_CCACHE "Compile through ccache when it is found" ON)
if(VELMORA_USE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(VELMORA_CCACHE ccache)
    if(VELMORA_CCACHE)
        if(DEFINED ENV{VELMORA_CCACHE_DIR})
            set(velmora_ccache_dir "$ENV{VELMORA_CCACHE_DIR}")
        elseif(DEFINED ENV{XDG_CACHE_HOME})
            set(velmora_ccache_dir "$ENV{XDG_CACHE_HOME}/velmora-ccache")
        else()
            set(velmora_ccache_dir "$ENV{HOME}/.cache/velmora-ccache")
        endif()
        set(CMAKE_CXX_COMPILER_LAUNCHER
            ${CMAKE_COMMAND} -E env
            "CCACHE_DIR=${velmora_ccache_dir}"
            "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
            CCACHE_NOHASHDIR=1
            CCACHE_SLOPPINESS=pch_defines,time_macros
            CCACHE_MAXSIZE=10G
            ${VELMORA_CCACHE})
    endif()
endif()
