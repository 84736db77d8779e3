#!/usr/bin/env bash
# The host-facing libraries export exactly their interfaces, and every helper function the controller
# looks up by name at run time is one the helper exports (a changed signature changes the name, and
# the lookup would quietly find nothing).
# usage: exports_test.sh <libSkeinController.so> <libparlo-statistics.so> <libSkeinHelper.so> <data dir>
#                        <controller source that looks the helper's functions up>
set -euo pipefail
controller=$1 statistics=$2 helper=$3 data=$4 lookup_source=$5
failed=0

# The defined dynamic symbols of a library, demangled, one per line.
exports() { nm -D --defined-only -C "$1" | sed -E 's/^[0-9a-f]* [A-Za-z] //' | LC_ALL=C sort -u; }

expect_exports() {
    local library=$1 expected=$2
    if ! diff -u "$expected" <(exports "$library"); then
        echo "FAIL: $(basename "$library") exports differ from $(basename "$expected") (- expected, + actual)"
        failed=1
    fi
}

expect_exports "$controller" "$data/SkeinController.exports"
expect_exports "$statistics" "$data/parlo-statistics.exports"

# The controller names the helper's functions by their decorated names in its source (an optimised
# build no longer holds them as whole strings); each must be a symbol the helper defines.
mapfile -t lookups < <(perl -0pe 's/"\s*\n\s*"//g' "$lookup_source" | grep -oE '"_ZN5Skein[0-9A-Za-z_]+"' |
    tr -d '"' | LC_ALL=C sort -u)
if [ ${#lookups[@]} -eq 0 ]; then
    echo "FAIL: no helper names found in $lookup_source"
    failed=1
fi
helper_symbols=$(nm -D --defined-only "$helper" | awk '{print $3}')
for name in "${lookups[@]}"; do
    if ! grep -qxF "$name" <<<"$helper_symbols"; then
        echo "FAIL: the controller looks up $name ($(c++filt "$name")), which $(basename "$helper") does not export"
        failed=1
    fi
done
echo "checked ${#lookups[@]} helper names the controller looks up"
exit $failed
