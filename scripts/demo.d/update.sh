#!/usr/bin/env bash
# The update road, end to end, on an installed layout: the reference server holds update descriptions
# for two sources, and the host stand-in starts Hoistwell once per case with a parameter file, opens its
# log pipe and then its status pipe, and prints every record: the update decision or the refusal; then
# signed descriptions, the whole download and install with a fail-over, and a download resumed after
# a kill.
#
# usage: scripts/demo.d/update.sh <install prefix>
set -euo pipefail

run_name="update road"
source "$(dirname "$0")/../lib.sh"
demo_begin "${1:-}"
extra_cleanup() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
    rm -f "$prefix/HoistwellTrust.json" "$prefix/description-key.pem"
}

private_user
mkdir -p "$work/server" "$work/cwd"
export TMPDIR="$work"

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

# Signed descriptions: the installation names an Ed25519 public key in its trust file; the server signs
# each description with the private half from its data folder and answers the signature at the
# description's address with ".sig" appended, expiring some time after it is asked for.
openssl genpkey -algorithm ed25519 -out "$work/server/description-key.pem" 2>/dev/null ||
    fail "no Ed25519 key could be made"
openssl pkey -in "$work/server/description-key.pem" -pubout -out "$prefix/description-key.pem"
chmod 0644 "$prefix/description-key.pem"
printf '{"descriptionKey":"description-key.pem"}\n' >"$prefix/HoistwellTrust.json"
chmod 0644 "$prefix/HoistwellTrust.json"
signed_case() { # <title> <signature lifetime in seconds> <line the upgrader must log>
    control "/_dev/update-signing" "{\"expiresInSeconds\":$2}"
    run_case "$1" "{\"parameters\":{\"brand\":\"signed\",\"version\":\"3.1.0\",
      \"downloadinfourl\":\"$base/update/primary\",\"downloadUrl\":\"$base/package/demo\"}}" |
        tee "$work/host-output"
    grep -q "$3" "$work/host-output" || fail "expected \"$3\" in the upgrader's log"
}
signed_case "description key installed, description signed for an hour: signature verified, update offered" \
    3600 "update description signature verified, version 3.2.0"
signed_case "description key installed, the server answers a signature that expired a minute ago: refused" \
    -60 "update description refused: the signature expired at"
echo "--- signature requests the server saw: $(curl -sf "$base/_dev/journal" | jq '[.[] | select(.path == "/update/primary.sig")] | length')"
curl -sf -X DELETE "$base/_dev/update-signing" >/dev/null
rm -f "$prefix/HoistwellTrust.json" "$prefix/description-key.pem"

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

# A download that survives a restart: the package is cut into eight sections and the fourth stalls
# half-way on the server; once the upgrader has recorded three verified sections it is killed with
# SIGKILL, as a crash or a power cut would end it. Started again, it checks the kept sections against
# their hashes, asks only for the five it lacks, then verifies the whole installer and runs it.
echo "--- resumed download: eight sections, Hoistwell killed (SIGKILL) while the fourth arrives, started again"
size=$(stat -c %s "$installer")
fragment=$(((size + 7) / 8))
rm -rf "$work/fragments" && mkdir -p "$work/fragments"
split -b "$fragment" -d -a 4 "$installer" "$work/fragments/part"
fragments=$(for part in "$work"/fragments/part*; do
    printf '{"index":%d,"size":%d,"hash":"%s"}\n' "$((10#${part##*part} + 1))" "$(stat -c %s "$part")" \
        "$(md5sum "$part" | cut -d' ' -f1)"
done | jq -s -c .)
control "/_dev/update?source=resume" "$(jq -c --argjson fragments "$fragments" '.fragments = $fragments' <<<"$full")"
cp "$installer" "$work/server/packages/resume.exe"
control "/_dev/package-fault?name=resume.exe" "{\"corruptAt\":$((3 * fragment)),\"stallMs\":4000,\"times\":1}"
printf '{"update":%s}\n' "{\"parameters\":{\"brand\":\"resume\",\"version\":\"3.2.0.5\",\"path\":\"$work\",
    \"downloadinfourl\":\"$base/update/resume\",\"downloadUrl\":\"$base/package/resume.exe\"}}" \
    >"$work/host-settings.json"
resume_control="$work/\$\$resume\$\$/RESUMEInst.exe.resume"
package_ranges() { # the ranges of resume.exe the server answered, in order
    curl -sf "$base/_dev/journal" |
        jq -r '.[] | select(.path == "/package/resume.exe") | (.headers[] | select(.[0] == "Range") | .[1][6:])'
}
verified_sections() { jq -r '.verified | length' "$resume_control" 2>/dev/null || echo 0; }
three_verified() { [ "$(verified_sections)" = 3 ]; }
four_answered() { [ "$(package_ranges | wc -l)" -ge 4 ]; }

(cd "$work/cwd" && exec "$prefix/KESTREL" update --settings "$work/host-settings.json") >"$work/host-output" 2>&1 &
host=$!
pids+=("$host")
wait_for 30 three_verified || fail "the first run did not record three sections"
sleep 0.5 # the fourth section is asked for right after the third is recorded; it stalls on the server
upgrader=$(pgrep -P "$host" -x Hoistwell) || fail "the upgrader of the first run is not running"
kill -KILL "$upgrader"
wait_process "$host"
sed 's/^/    run 1| /' "$work/host-output"
wait_for 15 four_answered || fail "the server did not finish the stalled section"
run1=$(package_ranges)
step "run 1 sections" "$(tr '\n' ' ' <<<"$run1")(the last one stalled, then the kill)"
step "kept after the kill" "$(verified_sections) of 8 sections verified, $(stat -c %s "$work/\$\$resume\$\$/RESUMEInst.exe.unverified.tmp") bytes in the partial file"

(cd "$work/cwd" && "$prefix/KESTREL" update --settings "$work/host-settings.json") >"$work/host-output" 2>&1 ||
    fail "the second run failed"
sed 's/^/    run 2| /' "$work/host-output"
run2=$(package_ranges | tail -n +$(($(wc -l <<<"$run1") + 1)))
step "run 2 sections" "$(tr '\n' ' ' <<<"$run2")"
# Bytes asked again: what run 2 asked that run 1 had asked too; of those, how many run 1 had verified.
kept_bytes=$((3 * fragment))
read -r again again_verified < <(
    jq -n -r --arg one "$run1" --arg two "$run2" --argjson kept "$kept_bytes" '
        def ranges(t): t | split("\n") | map(select(length > 0) | split("-") | map(tonumber));
        def overlap(a; b): [0, ([a[1], b[1]] | min) - ([a[0], b[0]] | max) + 1] | max;
        [ranges($two)[] as $r | ranges($one)[] | overlap($r; .)] as $all
        | [ranges($two)[] | overlap(.; [0, $kept - 1])] as $verified
        | "\($all | add // 0) \($verified | add // 0)"')
step "fetched again" "$again bytes (the interrupted section), of them verified before the kill: $again_verified"
grep -q "download continues after section 3 of 8" "$work/host-output" || fail "the second run did not continue"
[ -f "$work/\$\$resume\$\$/installer-marker.txt" ] || fail "the resumed installer did not run"
step "installer" "verified whole (size, version, signature, MD5) and run: $(tr '\n' ' ' <"$work/\$\$resume\$\$/installer-marker.txt")"
