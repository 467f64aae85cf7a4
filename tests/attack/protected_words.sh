#!/bin/bash
# writable = no protects the unit word, not only its tag: through the MQTT gateway (a real mosquitto
# on loopback), a digital tag on a bit of the protected word and a real over it are refused, and the
# word keeps its value; a tag on another word is still written.
. "$(dirname "$0")/../cli/helpers.bash"

. "$(dirname "$0")/../cli/mqtt_broker.bash"

start_sim 1,2
start_broker broker "allow_anonymous true"
cat >"$WORK/gw.ini" <<INI
[QUORVANE]
ScanRate = 300
[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = 1, 2
[tag:fixed]
channel = line
unit = 2
word = 4
writable = no
[tag:fixedbit]
channel = line
unit = 2
type = digital
word = 4
bit = 0
[tag:over]
channel = line
unit = 2
type = real
word = 3
[tag:free]
channel = line
unit = 2
word = 6
[mqtt]
url = mqtt://127.0.0.1:$BROKER_PORT
name = gw
writes = yes
INI
"$QV" run --config "$WORK/gw.ini" --json --seconds 40 >"$WORK/run.out" 2>"$WORK/run.err" &
STARTED_PIDS+=("$!")
wait_for "grep -q '\"tag\":\"fixed\",\"value\":\"2004\",\"quality\":\"good\"' '$WORK/run.out'" 20 ||
  fail "the protected word never read 2004: $(tail -5 "$WORK/run.err")"
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'quorvane/gw/line/+/+/set/result' -C 3 -W 20 -F '%t|%p' \
  >"$WORK/results" 2>/dev/null &
results=$!
STARTED_PIDS+=("$results")
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/line/2/fixedbit/set -m 1
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/line/2/over/set -m 1.5
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/line/2/free/set -m 77
wait "$results"
expect_grep '^quorvane/gw/line/2/fixedbit/set/result\|.*"result":"refused","message":"tag fixedbit writes a word of tag fixed, which is not writable \(writable = no\)"' "$WORK/results"
expect_grep '^quorvane/gw/line/2/over/set/result\|.*"result":"refused","message":"tag over writes a word of tag fixed' "$WORK/results"
expect_grep '^quorvane/gw/line/2/free/set/result\|.*"result":"done"' "$WORK/results"
# Read again after the writes: the protected word is as it was, the free one written.
wait_for "grep -q '\"tag\":\"free\",\"value\":\"77\",\"quality\":\"good\"' '$WORK/run.out'" 10 || fail "the free word was not written"
last=$(grep -o '"tag":"fixed","value":"[0-9]*"' "$WORK/run.out" | tail -1)
[ "$last" = '"tag":"fixed","value":"2004"' ] || fail "the protected word changed: $last"
grep -q '"tag":"fixed","value":"2005"' "$WORK/run.out" && fail "the protected word was written"
exit 0
