#!/usr/bin/env bash
# The statistics road of the demo: the host stand-in initialises the meeting statistics library,
# signs in and sends one event of each kind; then the spooled events are shown with their
# attributes. Usage: scripts/demo.d/statistics.sh <install prefix>
set -euo pipefail
prefix=$(cd "$1" && pwd)
spool=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-statistics-XXXXXX")
trap 'rm -rf "$spool"' EXIT

"$prefix/KESTREL" statistics --spool "$spool"

file="$spool/events.jsonl"
echo "--- $(wc -l <"$file") events spooled in $file"
if command -v jq >/dev/null 2>&1; then
    jq -r '"\n[\(.seq)] \(.event)  level \(.level)  user \(.userId)",
           "    fields:     " + ([.fields | to_entries[] | "\(.key)=\(.value)"] | join(", ")),
           "    attributes: " + ([.attributes | to_entries[] | "\(.key)=\(.value)"] | join(", "))' "$file"
else
    cat "$file"
fi
