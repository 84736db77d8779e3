# What the demo's road scripts (scripts/demo.d) and the benchmarks (bench/*/run.sh) share: a work folder
# and the clean-up of everything they started, step lines, failures, waits, a private user environment,
# free ports, the reference server, nginx serving a folder, a display, the host stand-in, timed rounds
# with their ratios, and the benchmark build folder.
#
# A script sets `run_name` (its name in messages), sources this file and calls `begin_work` (a road of
# the demo calls `demo_begin "$1"`). Every process it starts goes into `pids`; on exit each one still
# running is stopped and waited for, then `extra_cleanup` runs if the script defines it (for what it
# leaves besides its processes and work folder), and the work folder is removed.

kestrel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pids=()
work=

# begin_work: a fresh `work` folder, removed again on exit.
begin_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-${run_name// /-}-XXXXXX")
    trap cleanup EXIT
}

# demo_begin <install prefix>: sets `prefix`, the installed layout the road runs on, then begin_work.
demo_begin() {
    prefix=$(cd "${1:?usage: ${0##*/} <install prefix>}" && pwd)
    begin_work
}

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
    rm -rf "$work"
}

# forget_process <pid>: takes an ended process off the list, so that the clean-up never signals a
# process that has since taken over its number.
forget_process() {
    local kept=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    pids=("${kept[@]}")
}

# stop_process <pid>: stops one process this script started and waits until it has ended.
stop_process() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    forget_process "$1"
}

# wait_process <pid>: waits until a process this script started ends by itself; its exit status is
# not the caller's concern.
wait_process() {
    wait "$1" 2>/dev/null || true
    forget_process "$1"
}

step() { printf '  %-22s %s\n' "$1" "$2"; }

fail() {
    echo "$run_name: $*" >&2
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

# private_user: this user's runtime, configuration and home folders inside the work folder, so that the
# pipes, locks, registry and settings of the run touch nothing else on the machine.
private_user() {
    mkdir -p "$work/runtime" "$work/config-home" "$work/home"
    chmod 700 "$work/runtime"
    export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config-home" HOME="$work/home"
}

# free_port: prints a port of 127.0.0.1 that nothing answers on now. Another process may still take it
# before the caller listens on it, so a caller retries with the next one when its server fails.
free_port() {
    local candidate attempt
    for ((attempt = 0; attempt < 50; attempt++)); do
        candidate=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# start_devserver [program]: the reference server (by default the installed one) on a port it picks
# itself, with its data in $work/server; sets `base`.
start_devserver() {
    "${1:-$prefix/dev/kestrel-devserver}" --port 0 --dir "$work/server" --port-file "$work/port" \
        >"$work/server.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$work/port" || fail "the reference server did not start"
    base="http://127.0.0.1:$(cat "$work/port")"
}

# start_nginx <folder>: nginx serving the folder on a free port of 127.0.0.1, as one process of this
# script (no daemon, no master), with its files in $work/nginx; sets `nginx_pid` and `nginx_base`.
# stop_nginx ends it.
start_nginx() {
    local attempt port
    mkdir -p "$work/nginx/tmp"
    for ((attempt = 0; attempt < 5; attempt++)); do
        port=$(free_port) || break
        nginx_conf "$1" "$port" >"$work/nginx/nginx.conf"
        /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
        nginx_pid=$!
        pids+=("$nginx_pid")
        nginx_base="http://127.0.0.1:$port"
        if nginx_answers; then return 0; fi
        stop_process "$nginx_pid"
    done
    fail "nginx did not start: $(tail -n 3 "$work/nginx/error.log" 2>/dev/null)"
}

stop_nginx() { stop_process "$nginx_pid"; }

# nginx_conf <folder> <port>: many connections and long keep-alive, so that the client under test, not
# the server, sets the pace.
nginx_conf() {
    cat <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 2048; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    keepalive_requests 100000;
    sendfile on;
    server { listen 127.0.0.1:$2; root $1; }
}
CONF
}

# nginx_answers: whether the nginx just started answers within 5 s; false at once if it ended (its
# port was taken after all).
nginx_answers() {
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$nginx_pid" 2>/dev/null || return 1
        if curl -s -o /dev/null "$nginx_base/"; then kill -0 "$nginx_pid" 2>/dev/null && return 0; fi
        sleep 0.1
    done
    return 1
}

# start_xvfb: a private Xvfb on a display number it picks itself; sets DISPLAY, and a session bus
# address that leads nowhere (a private display has no bus; it keeps Qt programs from starting one).
start_xvfb() {
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
    pids+=($!)
    wait_for 10 grep -q . "$work/display" || fail "Xvfb did not start"
    export DISPLAY=":$(cat "$work/display")"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
    wait_for 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb does not answer"
}

# use_display: the display we have, else a private Xvfb; sets `display_note` for the step line, and
# Qt's platform to X.
use_display() {
    if [ -z "${DISPLAY:-}" ]; then
        start_xvfb
        display_note="Xvfb $DISPLAY"
    else
        display_note=$DISPLAY
    fi
    export QT_QPA_PLATFORM=xcb
}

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

# start_host <KESTREL program>: the host stand-in for user 10001 with the log folder $work/logs, the
# configuration folder $work/skein-config and the reference server at $base, reading commands from
# $work/host-commands and writing $work/host-output; returns once it is ready, with `host_pid` and its
# `ticket` set.
start_host() {
    mkdir -p "$work/skein-config"
    cat >"$work/host-settings.json" <<JSON
{"userNo": "10001", "cookie": "KESTREL_LOC=jp1; session=demo", "logDir": "$work/logs",
 "configDir": "$work/skein-config", "serverType": 4, "serverBaseUrl": "$base"}
JSON
    : >"$work/host-commands"
    "$1" --settings "$work/host-settings.json" --commands "$work/host-commands" >"$work/host-output" 2>&1 &
    host_pid=$!
    pids+=("$host_pid")
    wait_for 30 grep -q '^host: ready ticket=' "$work/host-output" || fail "the host did not become ready"
    ticket=$(sed -n 's/^host: ready ticket=\([^ ]*\).*/\1/p' "$work/host-output")
}

# timed <name> <command...>: runs the command and appends its wall-clock seconds to the array
# <name>_wall and its CPU seconds (user and system, its children included) to <name>_cpu.
timed() {
    local -n timed_wall=${1}_wall timed_cpu=${1}_cpu
    shift
    local TIMEFORMAT='%R %U %S' real user system
    { time "$@" 2>&4; } 4>&2 2>"$work/.time"
    read -r real user system <"$work/.time"
    timed_wall+=("$real")
    timed_cpu+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')")
}

# rounds <count> <command...>: runs the command <count> times with `round` set to 1, 2, ... The
# machine is shared, so a round runs every tool once, in turn, and the medians are compared.
rounds() {
    local count=$1
    shift
    for ((round = 1; round <= count; round++)); do "$@"; done
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# print_ratio <what> <ours> <reference> <aim>: one ratio, always ours / reference, with its aim beside
# it ("aim <= 1.05", or why there is none); the first one says how to read them.
print_ratio() {
    if [ -z "${ratio_legend_shown:-}" ]; then
        echo "ratios are ours / reference: below 1 is faster or smaller"
        ratio_legend_shown=1
    fi
    printf '  %-20s %s  (%s)\n' "$1:" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')" "$4"
}

# use_compiler_cache: ccache for the builds, keyed on paths relative to the checkout, so a fresh clone
# reuses what any build of the same sources on this machine compiled.
use_compiler_cache() {
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-$(command -v ccache || true)}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$kestrel_root")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
}

# bench_build <target...>: the one build folder of the benchmarks, build/bench from the preset `bench`
# (Release, tests and benchmarks on), with the targets built; sets `build`. The build's output is shown
# only when it fails.
bench_build() {
    use_compiler_cache
    build="$kestrel_root/build/bench"
    (cd "$kestrel_root" && cmake --preset bench >/dev/null)
    if ! cmake --build "$build" -j"$(nproc)" --target "$@" >"$build/bench-build.log" 2>&1; then
        cat "$build/bench-build.log" >&2
        fail "the build of $* failed"
    fi
}
