#!/usr/bin/env bash
# Builds the statistics benchmark in a Release folder and runs it once: spool only, posting on, and
# the hostile phase (collector refusing, spool at its cap, X server stopped during a refresh; needs
# Xvfb), each with the call's median, p99 and p99.9; then OTLP bytes per event with and without gzip.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/release}
export CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target bench_statistics >/dev/null
"$build/bench/statistics/bench_statistics" "$@"
