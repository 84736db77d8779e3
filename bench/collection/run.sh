#!/usr/bin/env bash
# Compares the collection tool's log package (the utilities' zip writer plus one upload of the mapped
# zip) with `zip -r -6` plus `curl -T` on the same generated 100 MiB log folder, both uploading to the
# reference server on 127.0.0.1, in one run. Prints the wall-time ratio and the size ratio
# (ours / reference; below 1 means faster or smaller).
#
# usage: bench/collection/run.sh [build folder]     (default build/bench, configured as Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench-collection-package kestrel-devserver -j"$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench-collection-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A host log folder of 100 MiB: 80 MiB of text logs in 40 files, 20 MiB of binary dumps in 4 files.
mkdir -p "$work/logs/text" "$work/logs/dumps" "$work/temp" "$work/server"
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

"$build/devserver/kestrel-devserver" --port 0 --dir "$work/server" --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")/storage"

sync
load=$(cut -d' ' -f1 /proc/loadavg)

# bash's `time` gives wall, user and system seconds of everything the block runs.
TIMEFORMAT='%R %U %S'
{ time "$build/bench/collection/bench-collection-package" "$work/logs" "$work/temp" \
    "$base/k/Corvane/r/bench/ours?resourceName=ours.zip" >"$work/ours.out"; } 2>"$work/ours.time"
read -r ours_time ours_user ours_sys <"$work/ours.time"
ours=$(cat "$work/ours.out")
ours_size=${ours#zipBytes=}
ours_size=${ours_size%% *}

{ time {
    (cd "$work/logs" && zip -r -6 -q "$work/reference.zip" .)
    curl -sS -f -o /dev/null -T "$work/reference.zip" "$base/k/Corvane/r/bench/reference?resourceName=reference.zip"
}; } 2>"$work/reference.time"
read -r reference_time reference_user reference_sys <"$work/reference.time"
reference_size=$(stat -c %s "$work/reference.zip")

stored_ours=$(find "$work/server/storage" -name ours.zip -printf '%s')
[ "$stored_ours" = "$ours_size" ] || { echo "bench: the server stored $stored_ours bytes, expected $ours_size" >&2; exit 1; }

printf 'machine:         %d cores, load average %s at the start\n' "$(nproc)" "$load"
printf 'log folder:      %d bytes\n' "$folder_bytes"
printf 'ours:            %.3f s wall, %.3f s CPU, zip %d bytes (%s)\n' "$ours_time" \
    "$(awk -v u="$ours_user" -v s="$ours_sys" 'BEGIN { print u + s }')" "$ours_size" "${ours#* }"
printf 'zip -6 + curl:   %.3f s wall, %.3f s CPU, zip %d bytes\n' "$reference_time" \
    "$(awk -v u="$reference_user" -v s="$reference_sys" 'BEGIN { print u + s }')" "$reference_size"
awk -v ot="$ours_time" -v rt="$reference_time" \
    -v ou="$ours_user" -v osy="$ours_sys" -v ru="$reference_user" -v rsy="$reference_sys" \
    -v os="$ours_size" -v rs="$reference_size" \
    'BEGIN { printf "wall-time ratio: %.2f\nCPU-time ratio:  %.2f\nsize ratio:      %.3f\n", ot / rt, (ou + osy) / (ru + rsy), os / rs }'
