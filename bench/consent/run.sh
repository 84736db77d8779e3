#!/usr/bin/env bash
# Times the first answer a person sees on the collection road: a Start command pushed to the host
# stand-in until the tool's consent dialog is mapped on the display (the X server's map notification),
# ten runs on a private Xvfb with the installed layout of a Release build. Each run is a new request
# (a new selfId), so the dialog is asked every time; it is answered "no" with a click and the next run
# waits until the tool has gone. Prints every run, then the median of each phase:
#   process  push accepted by the host -> tool process exists (helper job, spawn)
#   qt       -> tool has built its dialogs (exec, libraries, QApplication, fonts, texts)
#   record   -> tool has taken the startup record (ToolStarted over the pipe, the helper's answer)
#   show     -> consent dialog mapped (the question reaches the UI thread, layout, first paint)
#
# usage: bench/consent/run.sh [build folder]     (default build/bench, configured as Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
runs=10

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    echo "bench: $build is not a Release build; the figures mean little" >&2
cmake --build "$build" --target e2e-layout kestrel-devserver bench-consent-latency -j2 >/dev/null
layout="$build/e2e-layout"
tool=$(realpath "$layout/Skein/Skeinery")

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench-consent-XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
    local limit=$(($1 * 50)) i
    shift
    for ((i = 0; i < limit; i++)); do
        if "$@"; then return 0; fi
        sleep 0.02
    done
    return 1
}

mkdir -p "$work/runtime" "$work/config-home" "$work/home" "$work/server" "$work/skein-config" "$work/logs"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config-home" HOME="$work/home"
echo "2026-12-13 10:00:00 [info] bench" >"$work/logs/kestrel.log"

"$build/devserver/kestrel-devserver" --port 0 --dir "$work/server" --port-file "$work/port" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/port"

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 grep -q . "$work/display"
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb KESTREL_DEBUG=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
wait_for 10 xdotool getdisplaygeometry >/dev/null 2>&1

cat >"$work/host-settings.json" <<JSON
{"userNo": "10001", "cookie": "KESTREL_LOC=jp1; session=bench", "logDir": "$work/logs",
 "configDir": "$work/skein-config", "serverType": 4, "serverBaseUrl": "http://127.0.0.1:$(cat "$work/port")"}
JSON
: >"$work/commands"
"$layout/KESTREL" --settings "$work/host-settings.json" --commands "$work/commands" >"$work/host-output" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^host: ready ticket=' "$work/host-output"
ticket=$(sed -n 's/^host: ready ticket=\([^ ]*\).*/\1/p' "$work/host-output")

tool_running() { pgrep -f "^$tool" >/dev/null; }
consent_window() { xdotool search --onlyvisible --class . 2>/dev/null | while read -r id; do
    [ "$(xdotool getwindowgeometry --shell "$id" | grep -E '^(WIDTH|HEIGHT)=' | tr '\n' ' ')" = "WIDTH=420 HEIGHT=300 " ] &&
        echo "$id" && break; done; }

results=()
for run in $(seq 1 $runs); do
    push="push {\"type\":10,\"selfId\":$((7000 + run)),\"ticketId\":\"$ticket\",\"trackNo\":\"T-1\"}"
    line=$("$build/bench/consent/bench-consent-latency" "$work/host-output" "$work/commands" "$push" "$tool")
    echo "run $run: $line"
    results+=("$line")
    # Answer "no" (the right button) and wait until the tool and the helper's view of it are gone.
    id=$(consent_window)
    xdotool mousemove --window "$id" 305 250 click 1
    wait_for 30 bash -c "! pgrep -f '^$tool' >/dev/null"
    sleep 1
done

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
summary="median of $runs runs (ms):"
for phase in total process qt record show; do
    summary+=" $phase=$(printf '%s\n' "${results[@]}" | grep -o "$phase=[0-9.]*" | cut -d= -f2 | median)"
done
echo "$summary"
