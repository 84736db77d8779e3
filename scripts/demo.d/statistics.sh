#!/usr/bin/env bash
# The statistics road of the demo, on an installed layout: the host stand-in initialises the meeting
# statistics library, signs in and sends one event of each kind through the report client, whose
# spool is the durable queue to the reference server's event intake. Then the collector goes down
# (its refuse switch), the host sends again, the collector comes back, and the next run of the host
# delivers what the last one left: every event arrives exactly once.
#
# usage: scripts/demo.d/statistics.sh <install prefix>
set -euo pipefail

run_name="statistics road"
source "$(dirname "$0")/../lib.sh"
demo_begin "${1:-}"

# The reference server on a free port; its event intake is the collector.
start_devserver
collector="$base/statistics/v1/events"
spool="$work/spool"
step "reference server" "$base (collector $collector)"

received() { curl -fsS "$base/_dev/events"; }
run_host() {
    local label=$1
    shift
    "$prefix/KESTREL" statistics --spool "$spool" "$@" >"$work/host-$label.log" 2>&1 ||
        { sed 's/^/    host| /' "$work/host-$label.log" >&2; fail "the host's $label run failed"; }
    step "host run: $label" "$(tail -n 1 "$work/host-$label.log")"
}
spooled() { grep -c '"seq":' "$spool/events.jsonl"; }
arrived() { received | jq '.events | length'; }

echo "--- 1. events arrive at the reference server, each with the attributes of its moment"
run_host first --collector "$collector"
step "server has" "$(arrived) events"
received | jq -r '.events[] |
    "    [\(.instance[0:8]) #\(.seq)] \(.event)\n" +
    "        fields:     \([.fields | to_entries[] | "\(.key)=\(.value)"] | join(", "))\n" +
    "        user \(.userId); attributes: \([.attributes | to_entries[] | "\(.key)=\(.value)"] | join(", "))"'

echo "--- 2. the collector goes down; the host sends while it is down"
curl -fsS -X PUT "$base/_dev/fault?endpoint=events" -d '{"refuse":true}' >/dev/null
step "fault switch" "events: refuse connections"
run_host outage --collector "$collector"
step "server has" "$(arrived) events (the outage run's are in the spool: $(spooled) spooled)"
step "spool cursor" "$(cat "$spool/events.cursor") (acknowledged up to, spool base, kept from, the spool file's device and inode)"

echo "--- 3. the collector is back; the next run of the host delivers what the last one left"
curl -fsS -X DELETE "$base/_dev/fault" >/dev/null
step "fault switch" "off"
run_host after --collector "$collector"
wait_for 10 test "$(arrived)" -ge 15 || true
received | jq -r '.events | group_by(.instance) | .[] |
    "    run \(.[0].instance[0:8]): \(length) events, numbers \([.[].seq] | map(tostring) | join(","))"'
received | jq -e '
    (.events | length) == 15 and
    ([.events[] | "\(.instance)/\(.seq)"] | unique | length) == 15 and
    (.events | group_by(.instance) | map(length) | all(. == 5))' >/dev/null ||
    fail "the server does not have every event exactly once: $(received | jq -c '{events: (.events | length), repeats}')"
step "exactly once" "15 events (5 from each of 3 runs), none lost, none doubled (repeats answered: $(received | jq .repeats))"

echo "--- 4. the same events as OpenTelemetry logs (OTLP/HTTP JSON at /v1/logs)"
run_host otlp --collector "$base/v1/logs" --spool "$work/spool-otlp"
received | jq -r '[.events[] | select(.format == "otlp")] |
    "    \(length) log records; resource: \(.[0].attributes | to_entries |
        map(select(.key | test("^(service|host|os|device)\\."))) | map("\(.key)=\(.value)") | join(", "))"'
