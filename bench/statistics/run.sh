#!/usr/bin/env bash
# Runs the statistics benchmark once in the benchmark build folder: spool only, posting on, and the
# hostile phase (collector refusing, spool at its cap, X server stopped during a refresh; needs Xvfb),
# each with the call's median, p99 and p99.9 beside their aims; then OTLP bytes per event with and
# without gzip.
#
# usage: bench/statistics/run.sh [events per phase]
set -euo pipefail
run_name="bench statistics"
source "$(dirname "$0")/../../scripts/lib.sh"
bench_build bench_statistics
"$build/bench/statistics/bench_statistics" "$@"
