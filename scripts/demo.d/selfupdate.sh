#!/usr/bin/env bash
# The tool's self-update, end to end, on a copy of an installed layout: the maker publishes a newer
# tool (the build stamped with the next version, from <prefix>/dev/next) as a signed package on the
# reference server, and its public key is installed beside the tool. A collection request that names
# the package reaches the tool through the host stand-in and the helper; the person declines the
# collection and the tool keeps the request. The host then starts the tool in self-update mode: the
# loading dialog shows while the package is fetched and its signature checked, the tool replaces its
# own files, and the helper starts the updated tool. A package with a bad signature is refused first.
#
# usage: scripts/demo.d/selfupdate.sh <install prefix>
set -euo pipefail

run_name="self-update road"
source "$(dirname "$0")/../lib.sh"
demo_begin "${1:-}"
shots="$prefix/screenshots"
mkdir -p "$shots"
version_of() { sed -n 's/^\[ToolUpdater\] - installed tool version //p' "$work/host-output" | tail -n 1; }

[ -x "$prefix/dev/next/Skeinery" ] || fail "no newer tool build in $prefix/dev/next"

# The update replaces files: it runs on a copy of the installed layout.
install="$work/install"
mkdir -p "$install"
cp -a "$prefix/KESTREL" "$prefix"/*.so* "$prefix/Skein" "$install/"
mkdir -p "$install/Skein/html"
[ -f "$install/Skein/html/version.txt" ] || echo "1.0.0.1" >"$install/Skein/html/version.txt"
step "installed layout" "$install (copy of $prefix)"

private_user
mkdir -p "$work/server/packages" "$work/logs" "$work/package/html"
export KESTREL_DEBUG=1
echo "2026-12-13 10:00:00 [info] kestrel session" >"$work/logs/kestrel.log"

# 1. The maker's signing key; its public half is installed beside the tool.
openssl genpkey -algorithm ed25519 -out "$work/signing-key.pem" 2>/dev/null
openssl pkey -in "$work/signing-key.pem" -pubout -out "$install/Skein/package-key.pem"
step "package key" "Ed25519, public key installed as Skein/package-key.pem"

# 2. The newer tool as a signed package with its manifest.
cp "$prefix/dev/next/Skeinery" "$work/package/Skeinery"
echo "1.0.0.2" >"$work/package/html/version.txt"
echo "<p>Kestrel log collection help</p>" >"$work/package/html/index.html"
(cd "$work/package" && zip -qr "$work/server/packages/skein-1.0.0.2.zip" .)
cat >"$work/server/packages/manifest.json" <<JSON
{"version": "1.0.0.2",
 "components": [{"name": "libSkeinUtilities.so", "version": "1.0.0.1"},
                {"name": "html", "version": "1.0.0.2"}]}
JSON
# The maker signs a statement that ties the package bytes to its name and its manifest, so that neither
# an older signed package nor one of another name can be passed off as this one.
sha256_of() { sha256sum "$1" | cut -d ' ' -f 1; }
printf 'Skein tool package\nname: %s\nversion: %s\nmanifest-sha256: %s\npackage-sha256: %s\n' \
    skein-1.0.0.2.zip 1.0.0.2 "$(sha256_of "$work/server/packages/manifest.json")" \
    "$(sha256_of "$work/server/packages/skein-1.0.0.2.zip")" >"$work/package-statement"
openssl pkeyutl -sign -rawin -inkey "$work/signing-key.pem" -in "$work/package-statement" \
    -out "$work/server/packages/skein-1.0.0.2.zip.sig"
# A tampered copy: the same signature over other bytes.
cp "$work/server/packages/skein-1.0.0.2.zip" "$work/server/packages/tampered.zip"
echo "appended" >>"$work/server/packages/tampered.zip"
cp "$work/server/packages/skein-1.0.0.2.zip.sig" "$work/server/packages/tampered.zip.sig"
step "package" "skein-1.0.0.2.zip ($(stat -c %s "$work/server/packages/skein-1.0.0.2.zip") bytes) + .sig + manifest.json"

# 3. The reference server, a display, the host.
start_devserver
step "reference server" "$base"

use_display
start_host "$install/KESTREL"
step "host ready" "ticket $ticket"

tool_gone() { ! pgrep -f "$install/Skein/Skeinery" >/dev/null; }
state_file="$work/skein-config/10001.json"

# request <selfId> <package>: pushes a request naming the package; the person declines the collection.
request() {
    local consent
    echo "push {\"type\":10,\"selfId\":$1,\"ticketId\":\"$ticket\",\"trackNo\":\"T-1\",\"skeinVersion\":{\"packageUrl\":\"$base/skein/packages/$2\",\"manifestUrl\":\"$base/skein/packages/manifest.json\"}}" \
        >>"$work/host-commands"
    wait_for 60 find_dialog 420 300 >/dev/null || fail "no consent dialog appeared"
    consent=$(find_dialog 420 300)
    xdotool mousemove --window "$consent" 305 250 sleep 0.3 click 1
    wait_for 20 tool_gone || fail "the tool did not end"
    grep -q "\"packageUrl\" : \"$base/skein/packages/$2\"" "$state_file" || fail "the request was not kept"
    step "request $1" "names $2; collection declined; kept in the state file"
}

# 4. A tampered package is refused: nothing is installed, nothing restarted.
request 9001 tampered.zip
echo "update-tool" >>"$work/host-commands"
wait_for 60 grep -q '^\[ToolManager\] - self-update failed' "$work/host-output" || fail "the tampered package was not refused"
step "tampered package" "$(grep -o 'refused: its signature does not verify' "$work/host-output" | head -n 1)"
wait_for 20 tool_gone || fail "the tool did not end"
cmp -s "$install/Skein/Skeinery" "$prefix/Skein/Skeinery" || fail "the tool changed"
step "installed tool" "unchanged"

# 5. The signed package: loading dialog, signature checked, files replaced, the helper starts the new tool.
request 9002 skein-1.0.0.2.zip
curl -s -X PUT --data '{"delayMs": 2000}' "$base/_dev/fault?endpoint=tool-package" >/dev/null
echo "update-tool" >>"$work/host-commands"
wait_for 30 find_dialog 390 300 >/dev/null || fail "no loading dialog appeared"
import -window "$(find_dialog 390 300)" "$shots/selfupdate-loading.png"
step "loading dialog" "shown; screenshot $shots/selfupdate-loading.png"
wait_for 60 grep -q '^\[ToolManager\] - self-update done' "$work/host-output" || fail "the update did not finish"
sed -n 's/^\[ToolUpdater\] - \(installed [^t].*\)/\1/p' "$work/host-output" | while read -r line; do step "update" "$line"; done
wait_for 60 grep -q 'installed tool version 1.0.0.2' "$work/host-output" || fail "the updated tool was not started"
step "helper restarted tool" "version $(version_of)"
cmp -s "$install/Skein/Skeinery" "$prefix/dev/next/Skeinery" || fail "Skein/Skeinery is not the newer build"
step "Skein/Skeinery" "now the newer build; html/version.txt $(cat "$install/Skein/html/version.txt")"
wait_for 30 tool_gone || fail "the updated tool did not end"
[ ! -e "$work/skein-config/upgrade" ] || fail "the upgrade folder was left"
step "updated tool" "took the declined request, ended; the upgrade folder is gone"

echo quit >>"$work/host-commands"
wait_process "$host_pid"
echo "self-update road: done"
