# What every road script of the demo shares: its work folder and the clean-up of what it started,
# step lines, failures, waits, and the reference server. A road script sets `road` (its name in
# messages), sources this file and calls `demo_begin "$1"`; it may define `road_cleanup` for what
# it leaves besides its processes and work folder.

pids=()

# demo_begin <install prefix>: sets `prefix` and a fresh `work` folder, removed again on exit.
demo_begin() {
    prefix=$(cd "${1:?usage: $road.sh <install prefix>}" && pwd)
    work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-$road-XXXXXX")
    trap demo_cleanup EXIT
}

demo_cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if declare -F road_cleanup >/dev/null; then road_cleanup; fi
    rm -rf "$work"
}

step() { printf '  %-22s %s\n' "$1" "$2"; }

fail() {
    echo "$road road: $*" >&2
    if [ -f "$work/host-output" ]; then sed 's/^/    host| /' "$work/host-output" >&2; fi
    exit 1
}

# wait_for <seconds> <command...>: retries the command every 0.2 s until it succeeds.
wait_for() {
    local limit=$(($1 * 5)) i
    shift
    for ((i = 0; i < limit; i++)); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}

# start_devserver: the reference server on a free port with its data in $work/server; sets `base`.
start_devserver() {
    "$prefix/dev/kestrel-devserver" --port 0 --dir "$work/server" --port-file "$work/port" >"$work/server.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$work/port" || fail "the reference server did not start"
    base="http://127.0.0.1:$(cat "$work/port")"
}
