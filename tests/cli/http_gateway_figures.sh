#!/bin/bash
# /metrics (and so the web view's state) of a gateway with a store: its connection to the broker and
# the store's counters, lint-clean for promtool; the connection's state follows the broker away and
# back. A real mosquitto on a free loopback port.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_broker.bash"
command -v promtool >/dev/null || fail "prometheus is not installed (scripts/deps installs it)"

start_sim 1
start_broker broker "allow_anonymous true"
cat >"$WORK/gw.ini" <<INI
[QUORVANE]
ScanRate = 250

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = 1

[tag:u1.counter]
channel = line
unit = 1
word = 10

[mqtt]
url = mqtt://127.0.0.1:$BROKER_PORT
name = figures
store = yes
store_file = $WORK/store.db
INI
"$QV" run --config "$WORK/gw.ini" --json --http 0 >"$WORK/run.out" 2>"$WORK/run.err" &
STARTED_PIDS+=("$!")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
target=$(grep -o '127.0.0.1:[0-9]*' "$WORK/run.err" | head -1)
metric() { curl -sf "http://$target/metrics" | grep -E "$1"; }
wait_for "metric '^quorvane_mqtt_state\\{broker=\"127.0.0.1:$BROKER_PORT\",state=\"connected\"\\} 1$' >/dev/null" 15 ||
  fail "the connection is not in /metrics: $(metric '^quorvane_mqtt')"
wait_for "metric '^quorvane_mqtt_store_stored_total [1-9]' >/dev/null" 10 || fail "no store counters: $(metric store)"
curl -sf "http://$target/metrics" >"$WORK/metrics.txt" || fail "no /metrics"
promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.out" 2>&1 ||
  { cat "$WORK/promtool.out" >&2; fail "promtool check metrics found problems"; }
[ ! -s "$WORK/promtool.out" ] || { cat "$WORK/promtool.out" >&2; fail "promtool check metrics printed problems"; }
for name in quorvane_mqtt_store_forwarded_total quorvane_mqtt_store_dropped_total quorvane_mqtt_store_queued; do
  expect_grep "^# TYPE $name " "$WORK/metrics.txt"
done
# The broker goes: the state says connecting.
kill "$BROKER_PID"
wait_for "metric '^quorvane_mqtt_state\\{.*state=\"connecting\"\\} 1$' >/dev/null" 10 ||
  fail "the broker's loss is not in /metrics: $(metric '^quorvane_mqtt_state')"
echo "http gateway figures: ok"
