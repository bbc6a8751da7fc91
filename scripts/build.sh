#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build}. Extra arguments go to CMake's configure step.
# TARGETS (space-separated) builds only those targets and what they need; by default everything is built.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build}
# juce_core uses __DATE__; precompiled headers carry their macros (ccache then hashes the .gch itself).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export CCACHE_BASEDIR="$PWD"
# Objects compiled alike in two build folders (JUCE, the test plug-ins in the main and the sanitizer build) or in
# two clones are one cache entry: the working directory stays out of the hash (the debug info's compile folder
# may then name the other folder; the sources' own paths are relative to the repository).
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGETS:+--target $TARGETS}
