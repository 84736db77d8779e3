#!/usr/bin/env bash
# The collection road, end to end, on an installed layout: the reference server and the host
# stand-in are started, the server's log collection request (a Start command for the host's ticket)
# is pushed to the host, the consent dialog is answered as a person would (a click on its left
# button, under Xvfb when there is no display), and each step is printed as it happens.
#
# usage: scripts/demo.d/collection.sh <install prefix>
set -euo pipefail

run_name="collection road"
source "$(dirname "$0")/../lib.sh"
demo_begin "${1:-}"
shots="$prefix/screenshots"
mkdir -p "$shots"

# Everything the run creates per user stays in the work folder.
private_user
mkdir -p "$work/logs/net"

# 1. The reference server on a free port.
start_devserver
step "reference server" "$base"

# 2. A display: the one we have, else a private Xvfb.
use_display
step "display" "$display_note"

# 3. A host log folder.
for i in 1 2 3; do
    for ((n = 0; n < 3000; n++)); do echo "2026-12-13 10:00:$((n % 60)) [info] kestrel session $i event $n"; done \
        >"$work/logs/kestrel-$i.log"
done
echo "connected to 127.0.0.1" >"$work/logs/net/net.log"
step "log folder" "$work/logs ($(find "$work/logs" -type f | wc -l) files, $(du -sh "$work/logs" | cut -f1))"

# 4. The host stand-in.
start_host "$prefix/KESTREL"
step "host ready" "ticket $ticket"

# 5. The server's request reaches the host as a pushed Start command.
echo "push {\"type\":10,\"selfId\":1001,\"ticketId\":\"$ticket\",\"trackNo\":\"T-1\"}" >>"$work/host-commands"
step "start pushed" "selfId 1001, trackNo T-1"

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
wait_process "$host_pid"
echo "collection road: done"
