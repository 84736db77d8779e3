#!/usr/bin/env bash
# The update road as far as it is built: the reference server holds update descriptions for two
# sources, and the host stand-in starts Hoistwell once per case with a parameter file, opens its log
# pipe and then its status pipe, and prints every record: the update decision or the refusal.
#
# usage: scripts/demo.d/update.sh <install prefix>
set -euo pipefail

road=update
source "$(dirname "$0")/lib.sh"
demo_begin "${1:-}"
road_cleanup() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
    rm -f "$prefix/HoistwellTrust.json"
}

mkdir -p "$work/runtime" "$work/config-home" "$work/home" "$work/server" "$work/cwd"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config-home" HOME="$work/home" TMPDIR="$work"

start_devserver
echo "  reference server       $base"

control() { curl -sf -X PUT --data-binary "$2" "$base$1" >/dev/null || fail "control call $1 refused"; }
description='{"version":"3.2.0","totalSize":10485760,"filter":[{"from":"3.0.0.0","to":"3.1.0.5","type":"recommend"}],"fragments":[{"index":1,"hash":"0123456789abcdef0123456789abcdef","size":4194304}]}'
control "/_dev/update?source=primary" "$description"
control "/_dev/update?source=spare" "$description"

# run_case <title> <update settings object>: one start of the upgrader through the host stand-in.
run_case() {
    echo "--- $1"
    printf '{"update":%s}\n' "$2" >"$work/host-settings.json"
    (cd "$work/cwd" && "$prefix/KESTREL" update --settings "$work/host-settings.json") | sed 's/^/    /'
}

run_case "installed 3.1.0, description 3.2.0 inside a recommend filter: update offered, the run starts" \
    "{\"parameters\":{\"brand\":\"demo\",\"version\":\"3.1.0\",\"downloadinfourl\":\"$base/update/primary\",
      \"downloadUrl\":\"$base/package/demo\"}}"

run_case "only a backup source, installed version equal to the offered one: no update, refused" \
    "{\"parameters\":{\"brand\":\"demo\",\"version\":\"3.2.0\",
      \"downloadinfobackupurl\":[{\"metaUrl\":\"$base/update/spare\",\"appUrl\":\"$base/package/demo\",\"seq\":5}]}}"

control "/_dev/update-fault?source=spare" '{"wrongKinds":true}'
run_case "backup description with members of the wrong kinds: parse failure, refused" \
    "{\"parameters\":{\"brand\":\"demo\",\"version\":\"3.1.0\",
      \"downloadinfobackupurl\":[{\"metaUrl\":\"$base/update/spare\",\"appUrl\":\"$base/package/demo\",\"seq\":5}]}}"
curl -sf -X DELETE "$base/_dev/fault" >/dev/null

run_case "installed 3.2.1 against 3.2.0: the version gate refuses the description (the primary still starts the run)" \
    "{\"parameters\":{\"brand\":\"demo\",\"version\":\"3.2.1\",\"downloadinfourl\":\"$base/update/primary\",
      \"downloadUrl\":\"$base/package/demo\"}}"

run_case "parameter file whose root is an array: defaults, brand \"unknown\", refused" \
    '{"rawParameters":"[1,2,3]"}'

run_case "updater mode without the package address: refused" \
    "{\"parameters\":{\"brand\":\"demo\",\"isUpdater\":true,\"downloadinfourl\":\"$base/update/primary\"}}"

echo "--- description requests the server saw: $(curl -sf "$base/_dev/journal" | jq '[.[] | select(.endpoint == "update")] | length')"

# The whole road: two sources, the first one's package arrives corrupt in its first section until the
# retry budget is spent; the upgrader fails over to the second, verifies the signed installer (size,
# version against the registry, publisher and chain, MD5) and runs it through Wine with "/m".
echo "--- full update: the first source's package is corrupt, the second one's installer is installed"
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/upgrader/tests/fixtures/make_installers.sh" "$repo/upgrader/tests/fixtures" "$work/installers" ||
    fail "the signed demo installer could not be built"
export WINEPREFIX="$work/wine" WINEDEBUG=-all
# What this installation trusts, installed beside the program: the demo's own CA and publisher.
printf '{"acceptedPublishers":"Kestrel Test Publisher","caFile":"%s"}\n' "$work/installers/ca.pem" \
    >"$prefix/HoistwellTrust.json"
# The upgrader honours the file only while no one but its owner can change it.
chmod 0644 "$prefix/HoistwellTrust.json"
installer="$work/installers/signed.exe"
cp "$installer" "$work/server/packages/primary.exe"
cp "$installer" "$work/server/packages/spare.exe"
fragment=16384
mkdir -p "$work/fragments"
split -b "$fragment" -d -a 4 "$installer" "$work/fragments/part"
# Every fragment and the whole package carry their SHA-256 beside the MD5; the upgrader checks both.
fragments=$(for part in "$work"/fragments/part*; do
    printf '{"index":%d,"size":%d,"hash":"%s","sha256":"%s"}\n' "$((10#${part##*part} + 1))" \
        "$(stat -c %s "$part")" "$(md5sum "$part" | cut -d' ' -f1)" "$(sha256sum "$part" | cut -d' ' -f1)"
done | jq -s -c .)
full=$(jq -n -c --argjson fragments "$fragments" --arg hash "$(md5sum "$installer" | cut -d' ' -f1)" \
    --arg sha256 "$(sha256sum "$installer" | cut -d' ' -f1)" --argjson size "$(stat -c %s "$installer")" \
    '{version:"3.2.0.6", totalSize:$size, hash:$hash, sha256:$sha256, verification:"Kestrel Test Publisher",
      fragments:$fragments}')
control "/_dev/update?source=primary-full" "$full"
control "/_dev/update?source=spare-full" "$full"
control "/_dev/package-fault?name=primary.exe" '{"corruptAt":0,"times":4}'
run_case "installed 3.2.0.5, package 3.2.0.6 signed by the trusted test publisher" \
    "{\"parameters\":{\"brand\":\"demo\",\"version\":\"3.2.0.5\",\"path\":\"$work\",
      \"downloadinfourl\":\"$base/update/primary-full\",\"downloadUrl\":\"$base/package/primary.exe\",
      \"downloadinfobackupurl\":[{\"metaUrl\":\"$base/update/spare-full\",\"appUrl\":\"$base/package/spare.exe\",\"seq\":5}]}}"
echo "--- package sections the server sent:"
curl -sf "$base/_dev/journal" | jq -r '.[] | select(.endpoint == "package")
    | "    \(.path) \((.headers[] | select(.[0] == "Range") | .[1]) // "whole") -> \(.status)"'
marker="$work/\$\$demo\$\$/installer-marker.txt"
[ -f "$marker" ] || fail "the installer did not run"
echo "--- the signed installer ran through Wine with the arguments: $(tr '\n' ' ' <"$marker")"
