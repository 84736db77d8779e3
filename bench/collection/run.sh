#!/usr/bin/env bash
# Compares the collection tool's log package (the utilities' zip writer plus one upload of the mapped
# zip) with `zip -r -6` plus `curl -T` on the same generated 100 MiB log folder, both uploading to the
# reference server on 127.0.0.1, in one run. Prints the wall-time, CPU-time and size ratios, each
# ours / reference with its aim.
#
# usage: bench/collection/run.sh
set -euo pipefail
run_name="bench collection"
source "$(dirname "$0")/../../scripts/lib.sh"
begin_work
bench_build bench_collection kestrel-devserver

# A host log folder of 100 MiB: 80 MiB of text logs in 40 files, 20 MiB of binary dumps in 4 files.
mkdir -p "$work/logs/text" "$work/logs/dumps" "$work/temp"
for i in $(seq 1 40); do
    awk -v seed="$i" -v size=$((2 << 20)) 'BEGIN {
        srand(seed); n = 0
        while (n < size) {
            line = sprintf("2026-12-13 %02d:%02d:%02d.%03d [%s] session %d request %d took %d ms from 10.0.%d.%d\n",
                int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
                (rand() < 0.9 ? "info" : "warn"), seed, n, int(rand() * 5000), int(rand() * 255), int(rand() * 255))
            printf "%s", line; n += length(line)
        }
    }' >"$work/logs/text/kestrel-$i.log"
done
for i in 1 2 3 4; do head -c $((5 << 20)) /dev/urandom >"$work/logs/dumps/dump-$i.bin"; done
folder_bytes=$(du -sb "$work/logs" | cut -f1)

start_devserver "$build/devserver/kestrel-devserver"
storage="$base/storage/k/Corvane/r/bench"

reference_package() {
    (cd "$work/logs" && zip -r -6 -q "$work/reference.zip" .)
    curl -sS -f -o /dev/null -T "$work/reference.zip" "$storage/reference?resourceName=reference.zip"
}

sync
load=$(cut -d' ' -f1 /proc/loadavg)
timed ours "$build/bench/collection/bench_collection" "$work/logs" "$work/temp" \
    "$storage/ours?resourceName=ours.zip" >"$work/ours.out"
timed reference reference_package

ours=$(cat "$work/ours.out")
ours_size=${ours#zipBytes=}
ours_size=${ours_size%% *}
reference_size=$(stat -c %s "$work/reference.zip")
stored_ours=$(find "$work/server/storage" -name ours.zip -printf '%s')
[ "$stored_ours" = "$ours_size" ] || fail "the server stored $stored_ours bytes, expected $ours_size"

printf 'machine:         %d cores, load average %s at the start\n' "$(nproc)" "$load"
printf 'log folder:      %d bytes\n' "$folder_bytes"
printf 'ours:            %.3f s wall, %.3f s CPU, zip %d bytes (%s)\n' "${ours_wall[0]}" "${ours_cpu[0]}" \
    "$ours_size" "${ours#* }"
printf 'zip -6 + curl:   %.3f s wall, %.3f s CPU, zip %d bytes\n' "${reference_wall[0]}" "${reference_cpu[0]}" \
    "$reference_size"
print_ratio "wall time" "${ours_wall[0]}" "${reference_wall[0]}" "aim <= 0.6"
print_ratio "CPU time" "${ours_cpu[0]}" "${reference_cpu[0]}" "no aim: compressing on every core may take more"
print_ratio "zip size" "$ours_size" "$reference_size" "aim ~1: the same compression level"
