#!/bin/bash
# run --json tells the line's and the units' events as JSON lines with their time, among the tag
# lines, and a tag of a line that is down carries the line's reason.
. "$(dirname "$0")/helpers.bash"

start_sim 1
printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n[channel:north]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = north\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/run.ini"
"$QV" run --config "$WORK/run.ini" --json --seconds 40 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
TIME='"t":[0-9]+,"time":"20[0-9-]+T[0-9:.]+Z"'
wait_for "grep -q '\"event\":\"unit\".*\"state\":\"on line\"' '$WORK/run.out'" 15 || fail "no unit event: $(cat "$WORK/run.out" "$WORK/run.err")"
expect_grep "^\{$TIME,\"event\":\"unit\",\"channel\":\"north\",\"unit\":\"1\",\"state\":\"on line\"\}$" "$WORK/run.out"
wait_for "grep -q '\"tag\":\"w3\",\"value\":\"1003\",\"quality\":\"good\"' '$WORK/run.out'" 10 || fail "w3 not good"

# The line goes: an event with its reason, and the tag's lines say why they are bad.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
wait_for "grep -q '\"event\":\"line\".*\"state\":\"down\"' '$WORK/run.out'" 10 || fail "no line event: $(cat "$WORK/run.out")"
expect_grep "^\{$TIME,\"event\":\"line\",\"channel\":\"north\",\"port\":\"tcp:127\.0\.0\.1:$SIM_PORT\",\"state\":\"down\",\"reason\":\"the other end has closed it; opening it again in 1 s\"\}$" "$WORK/run.out"
wait_for "grep -q '\"tag\":\"w3\".*\"quality\":\"bad\"' '$WORK/run.out'" 5 || fail "w3 not bad"
expect_grep '"tag":"w3","value":"1003","quality":"bad",.*"error":10,"error_name":"DRIVER_BAD_TRANSMIT",.*"reason":"line down: ' "$WORK/run.out"
grep '"tag":"w3".*"quality":"bad"' "$WORK/run.out" | grep -q '"error":0' && fail "a tag of a down line shows error 0"

# It comes back: the line's event, the unit started again and on line.
"$QV" sim --tcp "$SIM_PORT" --units 1 >"$WORK/sim2.out" 2>&1 &
STARTED_PIDS+=("$!")
wait_for "grep -q '\"event\":\"line\".*\"state\":\"up\"' '$WORK/run.out'" 20 || fail "no line up event: $(tail -5 "$WORK/run.out")"
expect_grep "^\{$TIME,\"event\":\"line\",\"channel\":\"north\",\"port\":\"tcp:127\.0\.0\.1:$SIM_PORT\",\"state\":\"up\",\"reason\":\"open again\"\}$" "$WORK/run.out"
expect_grep "^\{$TIME,\"event\":\"unit\",\"channel\":\"north\",\"unit\":\"1\",\"state\":\"starting\"\}$" "$WORK/run.out"
wait_for "[ \$(grep -c '\"event\":\"unit\".*\"state\":\"on line\"' '$WORK/run.out') -ge 2 ]" 15 || fail "unit not on line again"
# Every line of the output is JSON of one of the two kinds.
grep -Ev '^\{"t":[0-9]+,("tag"|"time":"[^"]+","event")' "$WORK/run.out" && fail "a line that is neither a tag nor an event"
kill "$RUN_PID"
echo "json_events: ok"
