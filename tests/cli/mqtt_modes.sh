#!/bin/bash
# A unit's mode written through the gateway: 4 takes the unit out of service (shown disabled, not
# started again on the retry schedule), 0 brings it back on line.
. "$(dirname "$0")/helpers.bash"
command -v mosquitto >/dev/null || fail "mosquitto is not installed (scripts/deps installs it)"
command -v mosquitto_sub >/dev/null || fail "mosquitto-clients is not installed (scripts/deps installs it)"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1,2
start_broker plain "allow_anonymous true"
{
  printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\nRequestGap = 100\nIdlePollPeriod = 100\nUnitRetryTime = 1000\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = system, 1, 2\n' "$SIM_PORT"
  printf '[tag:u2.mode]\nchannel = line\nunit = 2\ntype = mode\n'
  printf '[tag:u2.w3]\nchannel = line\nunit = 2\nword = 3\n'
  printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = gw\nwrites = yes\n' "$BROKER_PORT"
} >"$WORK/gw.ini"
"$QV" run --config "$WORK/gw.ini" --json --seconds 60 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
wait_topic "$BROKER_PORT" quorvane/gw/line/2/u2.w3 '"value":"2003","quality":"good"' 20 || fail "no good value: '$LAST' $(cat "$WORK/run.err")"

# set_mode VALUE: writes the mode through its set topic and checks the result.
set_mode() {
  mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/line/2/u2.mode/set/result -C 1 -W 15 >"$WORK/result.$1" 2>/dev/null &
  local waiter=$!
  sleep 0.3
  mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/line/2/u2.mode/set -m "$1"
  wait "$waiter"
  expect_grep "\"tag\":\"u2\\.mode\",\"value\":\"$1\",\"result\":\"done\"" "$WORK/result.$1"
}
set_mode 4
wait_topic "$BROKER_PORT" quorvane/gw/line/2/state '^disabled$' 5 || fail "unit 2 is not shown disabled: '$LAST'"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/u2.mode '"value":"4","quality":"good"' 5 || fail "mode 4 not read back: '$LAST'"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/u2.w3 '"quality":"off line",.*"reason":"unit disabled \(a mode write\)"' 5 || fail "u2.w3 not off line: '$LAST'"
# Three retry periods: no start-up of unit 2, and it stays disabled.
starts=$(grep -c '"event":"unit","channel":"line","unit":"2","state":"starting"' "$WORK/run.out")
sleep 3.5
[ "$(grep -c '"event":"unit","channel":"line","unit":"2","state":"starting"' "$WORK/run.out")" -eq "$starts" ] ||
  fail "a disabled unit was started again: $(grep '"unit":"2"' "$WORK/run.out" | grep event)"
[ "$(sub_one "$BROKER_PORT" quorvane/gw/line/2/state 3)" = disabled ] || fail "unit 2 did not stay disabled"
expect_grep '"event":"unit","channel":"line","unit":"2","state":"disabled"\}$' "$WORK/run.out"

set_mode 0
wait_topic "$BROKER_PORT" quorvane/gw/line/2/state '^on line$' 15 || fail "unit 2 did not come back on line: '$LAST' $(cat "$WORK/run.err")"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/u2.w3 '"value":"2003","quality":"good"' 10 || fail "u2.w3 not good again: '$LAST'"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/u2.mode '"value":"0","quality":"good"' 10 || fail "mode not 0 again: '$LAST'"
kill "$RUN_PID"
echo "mqtt_modes: ok"
