#!/usr/bin/env bash
# The collection road, end to end, on an installed layout: the reference server and the host
# stand-in are started, the server's log collection request (a Start command for the host's ticket)
# is pushed to the host, the consent dialog is answered as a person would (a click on its left
# button, under Xvfb when there is no display), and each step is printed as it happens.
#
# usage: scripts/demo.d/collection.sh <install prefix>
set -euo pipefail

road=collection
source "$(dirname "$0")/../lib.sh"
demo_begin "${1:-}"
shots="$prefix/screenshots"
mkdir -p "$shots"

# Everything the run creates per user stays in the work folder.
mkdir -p "$work/runtime" "$work/config-home" "$work/home" "$work/server" "$work/skein-config" "$work/logs/net"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config-home" HOME="$work/home"

# 1. The reference server on a free port.
start_devserver
step "reference server" "$base"

# 2. A display: the one we have, else a private Xvfb.
if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
    pids+=($!)
    wait_for 10 grep -q . "$work/display" || fail "Xvfb did not start"
    export DISPLAY=":$(cat "$work/display")"
    # No session bus on a private display: an address that leads nowhere keeps the tool from trying to
    # start one.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
    wait_for 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb does not answer"
    step "display" "Xvfb $DISPLAY"
else
    step "display" "$DISPLAY"
fi
export QT_QPA_PLATFORM=xcb

# 3. A host log folder and the host's settings.
for i in 1 2 3; do
    for ((n = 0; n < 3000; n++)); do echo "2026-12-13 10:00:$((n % 60)) [info] kestrel session $i event $n"; done \
        >"$work/logs/kestrel-$i.log"
done
echo "connected to 127.0.0.1" >"$work/logs/net/net.log"
cat >"$work/host-settings.json" <<JSON
{
  "userNo": "10001",
  "cookie": "KESTREL_LOC=jp1; session=demo",
  "logDir": "$work/logs",
  "configDir": "$work/skein-config",
  "serverType": 4,
  "serverBaseUrl": "$base"
}
JSON
step "log folder" "$work/logs ($(find "$work/logs" -type f | wc -l) files, $(du -sh "$work/logs" | cut -f1))"

# 4. The host stand-in.
: >"$work/host-commands"
"$prefix/KESTREL" --settings "$work/host-settings.json" --commands "$work/host-commands" >"$work/host-output" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for 30 grep -q '^host: ready ticket=' "$work/host-output" || fail "the host did not become ready"
ticket=$(sed -n 's/^host: ready ticket=\([^ ]*\).*/\1/p' "$work/host-output")
step "host ready" "ticket $ticket"

# 5. The server's request reaches the host as a pushed Start command.
echo "push {\"type\":10,\"selfId\":1001,\"ticketId\":\"$ticket\",\"trackNo\":\"T-1\"}" >>"$work/host-commands"
step "start pushed" "selfId 1001, trackNo T-1"

# find_dialog <width> <height>: prints the id of a visible window of that size.
find_dialog() {
    local id geometry
    for id in $(xdotool search --onlyvisible --class . 2>/dev/null); do
        geometry=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=' | tr '\n' ' ')
        if [ "$geometry" = "WIDTH=$1 HEIGHT=$2 " ]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
click() { xdotool mousemove --window "$1" "$2" "$3" sleep 0.3 click 1; }
report_count() { find "$work/server/feedback" -name '*.json' | wc -l; }
client_action() { grep -o '"clientAction":[0-9]*' "$work/server/feedback/$1.json" | cut -d: -f2; }

# 6. The consent dialog: a screenshot, then a click on its left button.
wait_for 60 find_dialog 420 300 >/dev/null || fail "no consent dialog appeared"
consent=$(find_dialog 420 300)
import -window "$consent" "$shots/collection-consent.png"
step "consent dialog" "shown; screenshot $shots/collection-consent.png"
click "$consent" 113 250
step "consent" "left button clicked"

wait_for 30 test "$(report_count)" -ge 1 || fail "no consent report arrived"
step "consent report" "clientAction $(client_action 0001)"

# 7. The upload.
wait_for 60 test -n "$(find "$work/server/storage" -name '*.zip' -print -quit)" || fail "no upload arrived"
zip_file=$(find "$work/server/storage" -name '*.zip' -print -quit)
step "upload received" "${zip_file#"$work/server/storage/"} ($(stat -c %s "$zip_file") bytes)"
if unzip -tq "$zip_file" >/dev/null; then
    step "zip" "valid: $(unzip -Z1 "$zip_file" | grep -v '/$' | tr '\n' ' ')"
else
    fail "the uploaded zip is not valid"
fi

wait_for 30 test "$(report_count)" -ge 2 || fail "no upload report arrived"
step "upload report" "clientAction $(client_action 0002)"

# 8. What the host received, and the completion dialog.
wait_for 30 grep -q '^HandleSetting setting: sendLog:' "$work/host-output" || fail "the host got no log address"
step "host received" "$(sed -n 's/^HandleSetting //p' "$work/host-output")"
wait_for 30 find_dialog 320 210 >/dev/null || fail "no completion dialog appeared"
complete=$(find_dialog 320 210)
import -window "$complete" "$shots/collection-complete.png"
step "completion dialog" "shown; screenshot $shots/collection-complete.png"
click "$complete" 160 165
wait_for 20 sh -c '! xdotool search --onlyvisible --class . >/dev/null 2>&1' || fail "the tool did not end"
step "tool" "ended"

# 9. The tool's state file for this user.
step "state file" "$work/skein-config/10001.json:"
sed 's/^/      /' "$work/skein-config/10001.json"

echo quit >>"$work/host-commands"
wait "$host_pid" 2>/dev/null || true
echo "collection road: done"
