#!/usr/bin/env bash
# The update road as far as it is built: the reference server holds update descriptions for two
# sources, and the host stand-in starts Hoistwell once per case with a parameter file, opens its log
# pipe and then its status pipe, and prints every record: the update decision or the refusal.
#
# usage: scripts/demo.d/update.sh <install prefix>
set -euo pipefail

prefix=$(cd "${1:?usage: update.sh <install prefix>}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-update-XXXXXX")
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "update road: $*" >&2
    exit 1
}
wait_for() {
    local limit=$(($1 * 5)) i
    shift
    for ((i = 0; i < limit; i++)); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}

mkdir -p "$work/runtime" "$work/config-home" "$work/home" "$work/server" "$work/cwd"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config-home" HOME="$work/home" TMPDIR="$work"

"$prefix/dev/kestrel-devserver" --port 0 --dir "$work/server" --port-file "$work/port" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/port" || fail "the reference server did not start"
base="http://127.0.0.1:$(cat "$work/port")"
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
