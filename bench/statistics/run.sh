#!/usr/bin/env bash
# Builds the statistics benchmark in a Release folder and runs it once.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_statistics >/dev/null
"$build/bench/statistics/bench_statistics" "$@"
