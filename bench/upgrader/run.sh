#!/usr/bin/env bash
# One run of every comparison against one nginx on 127.0.0.1, with a 256 MiB signed installer cut into
# 4 MiB fragments:
#   - the upgrader's verified download (sectioned download with fragment MD5s, then size, version,
#     signature and whole MD5) against the floor of this machine, aria2c -x1 with a Metalink of the same
#     4 MiB MD5 piece hashes, and curl -o;
#   - the same with a description that carries "sha256" for every fragment and the whole file;
#   - the upgrader's peak memory;
#   - FileMd5 against md5sum.
# The floor is what the checks cost at best on two cores, or the transfer when that is slower: per byte
# the fragment MD5, the whole-file MD5 and the image digest (SHA-256), plus two more SHA-256 passes when
# the description carries "sha256", each timed with the project's digests on an in-memory buffer:
#   floor        = max(curl -o time, (2 x MD5 time + SHA-256 time) / 2)
#   sha256 floor = max(curl -o time, (2 x MD5 time + 3 x SHA-256 time) / 2)
# Every ratio is printed as ours / reference (time over time: below 1 means ours is faster) with its aim.
# The tools run in rounds (BENCH_ROUNDS, default 5), each tool once per round, and the medians are
# compared: on this virtual machine one run of the same tool can take half again as long as the next.
# BENCH_WRAP (e.g. "perf record -g -o perf.data --") runs the upgrader's downloads under a profiler.
set -euo pipefail
run_name="bench upgrader"
source "$(dirname "$0")/../../scripts/lib.sh"
size=$((256 * 1024 * 1024))
fragment=$((4 * 1024 * 1024))

bench_build bench_upgrader
bench="$build/bench/upgrader/bench_upgrader"
begin_work
mkdir -p "$work/www" "$work/runtime" "$work/aria2" "$work/curl" "$work/fragments"
chmod 700 "$work/runtime"

echo "building the 256 MiB signed package..."
PAD_TO=$size "$kestrel_root/upgrader/tests/fixtures/make_installers.sh" "$kestrel_root/upgrader/tests/fixtures" "$work/installers"
package="$work/www/package.exe"
mv "$work/installers/signed.exe" "$package"
total=$(stat -c %s "$package")
split -b "$fragment" -d -a 4 "$package" "$work/fragments/part"
fragments=$(for part in "$work"/fragments/part*; do
    printf '{"index":%d,"size":%d,"hash":"%s","sha256":"%s"}\n' "$((10#${part##*part} + 1))" \
        "$(stat -c %s "$part")" "$(md5sum "$part" | cut -d' ' -f1)" "$(sha256sum "$part" | cut -d' ' -f1)"
done | jq -s -c .)
rm -rf "$work/fragments"
whole=$(md5sum "$package" | cut -d' ' -f1)
whole_sha256=$(sha256sum "$package" | cut -d' ' -f1)
jq -n -c --argjson fragments "$fragments" --arg hash "$whole" --arg sha256 "$whole_sha256" --argjson size "$total" \
    '{version:"3.2.0.6", totalSize:$size, hash:$hash, sha256:$sha256, verification:"Kestrel Test Publisher",
      fragments:$fragments}' >"$work/www/description-sha256.json"
# The same description without any "sha256" member: the upgrader as it runs without them.
jq -c 'del(.sha256) | .fragments |= map(del(.sha256))' "$work/www/description-sha256.json" \
    >"$work/www/description.json"

start_nginx "$work/www"
base=$nginx_base
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="package.exe">'
    echo "<size>$total</size><hash type=\"md5\">$whole</hash><pieces length=\"$fragment\" type=\"md5\">"
    jq -r '.fragments[].hash | "<hash>\(.)</hash>"' "$work/www/description.json"
    echo "</pieces><url>$base/package.exe</url></file></metalink>"
} >"$work/package.meta4"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

cat "$package" >/dev/null  # the same warm page cache for every tool
# The setup wrote the package and its pieces: flushed now, their writeback never lands on a tool's run.
sync

# upgrader_run <description> <prefix>: one verified download; appends its time (download + verification)
# to <prefix>_s, its CPU time to <prefix>_cpu and its peak memory to <prefix>_kib.
upgrader_run() {
    local result
    result=$(${BENCH_WRAP:-} "$bench" download "$base/$1" "$base/package.exe" "$work/installers/ca.pem" "$work")
    rm -rf "$work/\$\$bench\$\$"
    [ "$(field ok "$result")" = 1 ] || fail "the upgrader's run with $1 failed: $result"
    local -n run_s=${2}_s run_cpu=${2}_cpu run_kib=${2}_kib
    run_s+=("$(awk -v a="$(field download_s "$result")" -v b="$(field verify_s "$result")" \
        'BEGIN { printf "%.3f", a + b }')")
    run_cpu+=("$(field cpu_s "$result")")
    run_kib+=("$(field peak_rss_kib "$result")")
}

# One round runs every tool once, in turn; the machine's page cache and its virtual memory behave
# differently from one run to the next, so the medians of the rounds are compared.
one_round() {
    echo "round $round: upgrader and upgrader with SHA-256 beside every MD5, aria2c -x1, curl -o..."
    # Whichever download runs first in a round is the slower (its file's pages come colder), so the two
    # take turns at going first.
    if ((round % 2)); then
        upgrader_run description.json upgrader
        upgrader_run description-sha256.json sha
    else
        upgrader_run description-sha256.json sha
        upgrader_run description.json upgrader
    fi
    timed aria2 aria2c -q -x1 -s1 --file-allocation=none --check-integrity=true -d "$work/aria2" \
        -M "$work/package.meta4"
    cmp -s "$package" "$work/aria2/package.exe" || fail "aria2c's copy differs"
    rm -f "$work/aria2/package.exe"
    timed curl curl -s -o "$work/curl/package.exe" "$base/package.exe"
    rm -f "$work/curl/package.exe"
}
upgrader_s=() upgrader_cpu=() upgrader_kib=() sha_s=() sha_cpu=() sha_kib=() aria2_wall=() aria2_cpu=() curl_wall=() curl_cpu=()
rounds "${BENCH_ROUNDS:-5}" one_round
upgrader_median=$(median "${upgrader_s[@]}")
sha_median=$(median "${sha_s[@]}")
aria2_s=$(median "${aria2_wall[@]}")
curl_s=$(median "${curl_wall[@]}")
cpu_s=$(median "${upgrader_cpu[@]}")
peak_kib=$(printf '%s\n' "${upgrader_kib[@]}" "${sha_kib[@]}" | sort -g | tail -1)

echo "FileMd5 and md5sum..."
md5=$("$bench" md5 "$package")
md5sum_wall=() md5sum_cpu=()
timed md5sum md5sum "$package" >/dev/null
md5sum_s=${md5sum_wall[0]}
filemd5_s=$(field md5_s "$md5")

echo "digests on an in-memory buffer..."
digests=$("$bench" digests "$package")
[ "$(field sha256 "$digests")" = "$whole_sha256" ] || fail "FileDigests' SHA-256 differs"
mib=$(awk -v s="$size" 'BEGIN { print s / 1048576 }')
md5_buffer_s=$(awk -v m="$mib" -v r="$(field md5_mibs "$digests")" 'BEGIN { printf "%.3f", m / r }')
sha256_buffer_s=$(awk -v m="$mib" -v r="$(field sha256_mibs "$digests")" 'BEGIN { printf "%.3f", m / r }')
floor_s=$(awk -v c="$curl_s" -v m="$md5_buffer_s" -v h="$sha256_buffer_s" \
    'BEGIN { f = (2 * m + h) / 2; printf "%.3f", (c > f ? c : f) }')
sha_floor_s=$(awk -v c="$curl_s" -v m="$md5_buffer_s" -v h="$sha256_buffer_s" \
    'BEGIN { f = (2 * m + 3 * h) / 2; printf "%.3f", (c > f ? c : f) }')
held_sections=${HELD_SECTIONS:-2}
memory_aim=$(((held_sections + 1) * fragment / 1048576 + 24))

echo
echo "verified download / floor: $(ratio "$upgrader_median" "$floor_s") (aim <= 1.3)"
echo "verified download with sha256 / its floor: $(ratio "$sha_median" "$sha_floor_s") (aim <= 1.3)"
echo "verified download / aria2c -x1: $(ratio "$upgrader_median" "$aria2_s") (aim <= 0.5)"
echo "verified download / curl -o: $(ratio "$upgrader_median" "$curl_s") (aim <= 1.43)"
echo "peak memory / its aim: $(ratio "$((peak_kib / 1024))" "$memory_aim") (aim <= 1; $((peak_kib / 1024)) MiB, aim <= $memory_aim MiB)"
echo "FileMd5 / md5sum: $(ratio "$filemd5_s" "$md5sum_s") (aim <= 1.05)"
echo
echo "medians of ${#curl_wall[@]} rounds: verified download ${upgrader_median}s (download + verification), with sha256" \
    "${sha_median}s; curl -o ${curl_s}s; aria2c -x1 ${aria2_s}s"
echo "       floor ${floor_s}s, sha256 floor ${sha_floor_s}s"
echo "       each round: verified download ${upgrader_s[*]}; with sha256 ${sha_s[*]}; curl -o ${curl_wall[*]};" \
    "aria2c -x1 ${aria2_wall[*]}"
echo "       on one in-memory buffer: MD5 ${md5_buffer_s}s, SHA-256 ${sha256_buffer_s}s," \
    "both in one pass $(awk -v m="$mib" -v r="$(field both_mibs "$digests")" 'BEGIN { printf "%.3f", m / r }')s"
echo "       FileMd5 ${filemd5_s}s, md5sum ${md5sum_s}s"
# What the two cores can give: the upgrader's own CPU time (digests, copies, writes; its start and the
# description included) spread over both, beside its wall-clock time.
echo "       upgrader CPU (median) ${cpu_s}s (user + system): $(awk -v c="$cpu_s" 'BEGIN { printf "%.3f", c / 2 }')s" \
    "on two cores, against ${upgrader_median}s taken"
