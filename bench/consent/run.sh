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
# There is no reference tool: the total's median is printed beside its aim.
#
# usage: bench/consent/run.sh
set -euo pipefail
run_name="bench consent"
source "$(dirname "$0")/../../scripts/lib.sh"
begin_work
bench_build e2e-layout kestrel-devserver bench_consent
runs=10
layout="$build/e2e-layout"
tool=$(realpath "$layout/Skein/Skeinery")

private_user
mkdir -p "$work/logs"
echo "2026-12-13 10:00:00 [info] bench" >"$work/logs/kestrel.log"
start_devserver "$build/devserver/kestrel-devserver"
start_xvfb
export QT_QPA_PLATFORM=xcb KESTREL_DEBUG=1
start_host "$layout/KESTREL"

tool_gone() { ! pgrep -f "^$tool" >/dev/null; }

results=()
for run in $(seq 1 $runs); do
    push="push {\"type\":10,\"selfId\":$((7000 + run)),\"ticketId\":\"$ticket\",\"trackNo\":\"T-1\"}"
    line=$("$build/bench/consent/bench_consent" "$work/host-output" "$work/host-commands" "$push" "$tool")
    echo "run $run: $line"
    results+=("$line")
    # Answer "no" (the right button) and wait until the tool and the helper's view of it are gone.
    id=$(find_dialog 420 300) || fail "run $run: no consent dialog to answer"
    xdotool mousemove --window "$id" 305 250 click 1
    wait_for 30 tool_gone || fail "run $run: the tool did not end"
    sleep 1
done

summary="median of $runs runs (ms):"
for phase in total process qt record show; do
    values=$(printf '%s\n' "${results[@]}" | grep -o "$phase=[0-9.]*" | cut -d= -f2)
    summary+=" $phase=$(printf '%.1f' "$(median $values)")"
done
echo "$summary  (aim: total <= 150)"
