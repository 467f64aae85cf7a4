#!/bin/bash
# What the MQTT gateway publishes of scaled tags, on a real mosquitto in real time: the engineering
# value with its unit and raw value, a deadband of 5 on the counting word (unit 1, word 10, one up a
# second) publishing at least 5 s apart, a publish interval of 2 s republishing an unchanged word, a
# quality change published at once whatever the deadband, an error change published at once while
# the quality stays bad, a write of an engineering value and one refused outside the raw range, and
# what a tag's value means on its meta topic.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1
start_broker broker "allow_anonymous true"
cat >"$WORK/gw.ini" <<INI
[QUORVANE]
SetRTCAtNormalise = 0
; the counting word's events come in, and are published, within a tenth of a second of its change
ScanRate = 100
IdlePollPeriod = 50
RequestGap = 0

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1

[tag:level]
channel = line
unit = 1
word = 3
scale = 0.1
eng_unit = %
description = Tank 3 level

[tag:count]
channel = line
unit = 1
word = 10
deadband = 5

[tag:steady]
channel = line
unit = 1
word = 4
publish_interval = 2000

[tag:guarded]
channel = line
unit = 1
word = 10
deadband = 1000

[tag:setpoint]
channel = line
unit = 1
word = 5
scale = 0.1

; a read the driver refuses: bad from the start, with its error
[tag:broken]
channel = line
unit = system
type = rsd
word = 5
deadband = 1000

[mqtt]
url = mqtt://127.0.0.1:$BROKER_PORT
name = eng
writes = yes
INI

# Every message of the tags, with the time it arrived, from before the gateway starts.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'quorvane/eng/line/1/+' -t 'quorvane/eng/line/system/+' -F '%U %t %p' -W 40 >"$WORK/messages" 2>/dev/null &
SUB_PID=$!
STARTED_PIDS+=("$SUB_PID")
sleep 0.5
"$QV" run --config "$WORK/gw.ini" --json --seconds 40 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")

# good TAG: "TIME PAYLOAD" of the tag's good messages so far.
good() { grep " quorvane/eng/line/1/$1 " "$WORK/messages" | grep '"quality":"good"' | cut -d' ' -f1,3-; }
wait_for '[ "$(good count | wc -l)" -ge 3 ]' 25 || fail "count was published fewer than 3 times good: $(cat "$WORK/messages")"

# The engineering value, exactly, with its unit and the raw value.
good level | head -1 | grep -Eq '\{"value":"100\.3","quality":"good","error":0,"error_name":"NO_ERROR","time":"[^"]+","raw":"1003","eng_unit":"%"\}$' ||
  fail "level: $(good level)"

# What the value means, retained beside it.
meta=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/level/meta -C 1 -W 5 2>/dev/null)
[ "$meta" = '{"description":"Tank 3 level","eng_unit":"%","decimals":null,"scale":0.1,"offset":0,"deadband":0,"publish_interval":0}' ] ||
  fail "level/meta: '$meta'"
meta=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/count/meta -C 1 -W 5 2>/dev/null)
[ "$meta" = '{"description":"","eng_unit":"","decimals":null,"deadband":5,"publish_interval":0}' ] || fail "count/meta: '$meta'"

# The deadband: each publication of the counting word at least 5 s after the one before, and moved
# by more than 5.
good count | sed -E 's/^([0-9.]+) .*"value":"([0-9]+)".*/\1 \2/' >"$WORK/count"
echo "count published at: $(tr '\n' ' ' <"$WORK/count")"
awk 'NR > 1 { gap = $1 - at; moved = $2 - value
              if (gap < 5 || moved <= 5) { print "after " gap " s, moved by " moved; bad = 1 } }
     { at = $1; value = $2 } END { exit bad }' "$WORK/count" || fail "count: $(cat "$WORK/count")"

# The publish interval: the unchanged word every 2 s.
good steady | cut -d' ' -f1 >"$WORK/steady"
echo "steady published at: $(tr '\n' ' ' <"$WORK/steady")"
[ "$(wc -l <"$WORK/steady")" -ge 4 ] || fail "steady was published fewer than 4 times: $(cat "$WORK/steady")"
awk 'NR > 1 { gap = $1 - at; if (gap < 1.9 || gap > 2.6) { print "gap " gap " s"; bad = 1 } } { at = $1 } END { exit bad }' \
  "$WORK/steady" || fail "steady was not republished every 2 s: $(tr '\n' ' ' <"$WORK/steady")"
good steady | grep -q '"value":"1004"' || fail "steady: $(good steady)"

# A deadband of 1000 keeps the counting word from being published again while it is good.
[ "$(good guarded | wc -l)" -eq 1 ] || fail "guarded was published while within its deadband: $(good guarded)"

# A write of an engineering value through .../set reaches the unit as its raw value.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/setpoint/set/result -C 1 -W 15 >"$WORK/result" 2>/dev/null &
RESULT_PID=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/setpoint/set -m 12.3
wait "$RESULT_PID"
expect_grep '^\{"tag":"setpoint","value":"12\.3","raw":"123","result":"done","error":0,"error_name":"NO_ERROR"\}$' "$WORK/result"
wait_for 'good setpoint | grep -q "\"value\":\"12.3\".*\"raw\":\"123\""' 10 || fail "setpoint did not read back 12.3: $(good setpoint)"

# One that maps outside the raw range is refused with both ranges, and the unit's word stays 123.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/setpoint/set/result -C 1 -W 15 >"$WORK/refused" 2>/dev/null &
RESULT_PID=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/eng/line/1/setpoint/set -m 4000
wait "$RESULT_PID"
expect_grep "^\{\"tag\":\"setpoint\",\"value\":\"4000\",\"result\":\"refused\",\"message\":\"tag setpoint \(integer, -3276\.8\.\.3276\.7 from raw -32768\.\.32767\): '4000' maps to raw 40000, outside -32768\.\.32767\"\}$" "$WORK/refused"
reads_before=$(grep -c '"tag":"setpoint".*"quality":"good"' "$WORK/run.out")
wait_for '[ "$(grep -c "\"tag\":\"setpoint\".*\"quality\":\"good\"" "$WORK/run.out")" -ge $((reads_before + 5)) ]' 10 ||
  fail "setpoint was not read again after the refused write"
grep '"tag":"setpoint".*"quality":"good"' "$WORK/run.out" | tail -1 | grep -q '"value":"12.3",.*"raw":"123"' ||
  fail "the unit's word 5 changed after the refused write: $(grep '"tag":"setpoint"' "$WORK/run.out" | tail -1)"

# The bad tag was published bad once while the line was up: its error has not changed.
[ "$(grep " quorvane/eng/line/system/broken " "$WORK/messages" | grep -vc '"quality":"pending"')" -eq 1 ] ||
  fail "broken was published again while nothing changed: $(grep " quorvane/eng/line/system/broken " "$WORK/messages")"
grep " quorvane/eng/line/system/broken " "$WORK/messages" | grep -q '"quality":"bad","error":30,' ||
  fail "broken: $(grep " quorvane/eng/line/system/broken " "$WORK/messages")"

# The line goes: the quality change is published at once, deadband or not.
killed_at=$(date +%s.%N)
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
wait_for 'grep " quorvane/eng/line/1/guarded " "$WORK/messages" | grep -vq "\"quality\":\"\(good\|pending\)\""' 5 ||
  fail "guarded: no quality change after the line went: $(grep guarded "$WORK/messages")"
changed_at=$(grep " quorvane/eng/line/1/guarded " "$WORK/messages" | grep -v '"quality":"\(good\|pending\)"' | head -1 | cut -d' ' -f1)
awk -v a="$killed_at" -v b="$changed_at" 'BEGIN { printf "quality change published %.2f s after the line went\n", b - a; exit !(b - a < 1.5) }' ||
  fail "the quality change took too long"
# Bad before and bad now, but its error is the line's: published at once, whatever the deadband.
wait_for 'grep " quorvane/eng/line/system/broken " "$WORK/messages" | grep -q "\"quality\":\"bad\",\"error\":10,"' 5 ||
  fail "broken: no error change after the line went: $(grep " quorvane/eng/line/system/broken " "$WORK/messages")"
changed_at=$(grep " quorvane/eng/line/system/broken " "$WORK/messages" | grep '"error":10,' | head -1 | cut -d' ' -f1)
awk -v a="$killed_at" -v b="$changed_at" 'BEGIN { printf "error change published %.2f s after the line went\n", b - a; exit !(b - a < 1.5) }' ||
  fail "the error change took too long"
kill "$RUN_PID"
wait "$RUN_PID" 2>/dev/null
echo "mqtt engineering values: ok"
