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
echo "--- $(grep -c '"seq":' "$file") events spooled in $file"
if command -v jq >/dev/null 2>&1; then
    # Context lines carry the attributes and user id; each event names its context.
    jq -n -r '
      reduce inputs as $line ({contexts: {}, lines: []};
        if ($line | has("seq")) then
          .contexts[$line.context | tostring] as $c
          | .lines += [
              "\n[\($line.seq)] \($line.event)  level \($line.level)  user \($c.userId)",
              "    fields:     " + ([$line.fields | to_entries[] | "\(.key)=\(.value)"] | join(", ")),
              "    attributes: " + ([$c.attributes | to_entries[] | "\(.key)=\(.value)"] | join(", "))]
        else .contexts[$line.context | tostring] = $line end)
      | .lines[]' "$file"
else
    cat "$file"
fi
