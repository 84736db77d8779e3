#!/usr/bin/env bash
# Runs both comparisons in one run against one nginx on 127.0.0.1 and prints the ratios
# (HttpClient time / curl time; below 1 means HttpClient is faster).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/httpclient-bench}"
small_count=1000

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target httpclient_bench -j2 >/dev/null

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/out" "$work/curl"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
head -c 512 /dev/urandom | base64 >"$work/www/small.txt"

# A port nobody answers on.
port=""
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 2048; }
http {
    access_log off;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    keepalive_requests 100000;
    sendfile on;
    server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/small.txt"; then break; fi
    sleep 0.1
done
base="http://127.0.0.1:$port"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Warm the page cache so both tools read the same way; the digest is what every download must match.
expected_digest="$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)"
check_digest() {
    local got
    got="$(sha256sum <"$1" | cut -d' ' -f1)"
    if [ "$got" != "$expected_digest" ]; then echo "content of $1 differs from the served file" >&2; exit 1; fi
}

for i in $(seq 0 $((small_count - 1))); do
    echo "url = \"$base/small.txt?i=$i\""
    echo "output = \"/dev/null\""
done >"$work/urls.cfg"

# The machine is shared, so each measurement is taken three times, alternating the tools, and the
# median is compared.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
curl_downloads=() curl_smalls=() client_downloads=() client_smalls=()
for round in 1 2 3; do
    rm -f "$work/curl/big.bin" "$work/out/big.bin"
    start=$(now)
    curl -s -o "$work/curl/big.bin" "$base/big.bin"
    curl_downloads+=("$(elapsed "$start")")
    start=$(now)
    curl -s --no-progress-meter --parallel --parallel-max 20 -K "$work/urls.cfg" 2>/dev/null
    curl_smalls+=("$(elapsed "$start")")
    result="$("$build/bench/httpclient/httpclient_bench" "$base" "$work/out" "$small_count")"
    client_downloads+=("$(echo "$result" | sed -n 's/^download_seconds=//p')")
    client_smalls+=("$(echo "$result" | sed -n 's/^small_seconds=//p')")
    check_digest "$work/curl/big.bin"
    check_digest "$work/out/big.bin"
done
curl_download=$(median "${curl_downloads[@]}")
curl_small=$(median "${curl_smalls[@]}")
client_download=$(median "${client_downloads[@]}")
client_small=$(median "${client_smalls[@]}")

printf 'download 256 MiB: HttpClient %.3f s, curl -o %.3f s, ratio %.2f\n' \
    "$client_download" "$curl_download" "$(ratio "$client_download" "$curl_download")"
printf '%d small GETs:   HttpClient %.3f s, curl --parallel %.3f s, ratio %.2f\n' \
    "$small_count" "$client_small" "$curl_small" "$(ratio "$client_small" "$curl_small")"
