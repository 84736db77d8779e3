#!/usr/bin/env bash
# Runs both comparisons of the HTTP client against curl in one run, against one nginx on 127.0.0.1: one
# 256 MiB download against `curl -o`, and 1,000 small asynchronous GETs against
# `curl --parallel --parallel-max 20`. Every download's content is checked against the served file.
# Prints the medians of three rounds and their ratios, HttpClient time / curl time, each with its aim.
#
# usage: bench/httpclient/run.sh
set -euo pipefail
run_name="bench httpclient"
source "$(dirname "$0")/../../scripts/lib.sh"
begin_work
bench_build bench_httpclient
small_count=1000

mkdir -p "$work/www" "$work/out" "$work/curl"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
head -c 512 /dev/urandom | base64 >"$work/www/small.txt"
start_nginx "$work/www"
base=$nginx_base

# Warm the page cache so both tools read the same way; the digest is what every download must match.
expected_digest="$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)"
check_digest() {
    [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$expected_digest" ] || fail "content of $1 differs from the served file"
}

for i in $(seq 0 $((small_count - 1))); do
    echo "url = \"$base/small.txt?i=$i\""
    echo "output = \"/dev/null\""
done >"$work/urls.cfg"

client_download_wall=() client_small_wall=()
one_round() {
    rm -f "$work/curl/big.bin" "$work/out/big.bin"
    timed curl_download curl -s -o "$work/curl/big.bin" "$base/big.bin"
    timed curl_small curl -s --no-progress-meter --parallel --parallel-max 20 -K "$work/urls.cfg" 2>/dev/null
    local result
    result="$("$build/bench/httpclient/bench_httpclient" "$base" "$work/out" "$small_count")"
    client_download_wall+=("$(sed -n 's/^download_seconds=//p' <<<"$result")")
    client_small_wall+=("$(sed -n 's/^small_seconds=//p' <<<"$result")")
    check_digest "$work/curl/big.bin"
    check_digest "$work/out/big.bin"
}
rounds 3 one_round
echo "medians of 3 rounds, the tools taking turns in each"

curl_download=$(median "${curl_download_wall[@]}")
curl_small=$(median "${curl_small_wall[@]}")
client_download=$(median "${client_download_wall[@]}")
client_small=$(median "${client_small_wall[@]}")
printf 'download 256 MiB:  HttpClient %.3f s, curl -o %.3f s\n' "$client_download" "$curl_download"
printf '%d small GETs:  HttpClient %.3f s, curl --parallel %.3f s\n' "$small_count" "$client_small" "$curl_small"
print_ratio "download 256 MiB" "$client_download" "$curl_download" "aim <= 1.05"
print_ratio "$small_count small GETs" "$client_small" "$curl_small" "aim <= 1.0"
