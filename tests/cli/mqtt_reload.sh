#!/bin/bash
# The gateway reloaded on SIGHUP against a real mosquitto broker: a tag removed and one added keep
# the broker connection, the removed tag's retained value is taken off the broker, a changed [mqtt]
# section makes the connection again, one whose password cannot be read is refused with the
# connection kept, and a tag name that cannot be a topic level is refused.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1,2
start_broker plain "allow_anonymous true"
config() {  # config FILE TAG-LINES MQTT-LINES...
  local file=$1 tags=$2
  shift 2
  {
    printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n'
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1, 2\n' "$SIM_PORT"
    printf '%b' "$tags"
    printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = gw\n' "$BROKER_PORT"
    printf '%s\n' "$@"
  } >"$file.new"
  mv "$file.new" "$file"
}
w3='[tag:w3]\nchannel = line\nunit = 1\nword = 3\n'
w4='[tag:w4]\nchannel = line\nunit = 2\nword = 4\n'
w5='[tag:w5]\nchannel = line\nunit = 2\nword = 5\n'
connections() { grep -c 'New client connected .* as quorvane-gw' "$WORK/plain.log"; }

config "$WORK/gw.ini" "$w3$w4" "keepalive = 5"
"$QV" run --config "$WORK/gw.ini" --json --seconds 80 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
wait_topic "$BROKER_PORT" quorvane/gw/line/1/w3 '"value":"1003","quality":"good"' 20 || fail "w3: '$LAST' $(cat "$WORK/run.err")"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/w4 '"value":"2004","quality":"good"' 10 || fail "w4: '$LAST'"
[ "$(connections)" -eq 1 ] || fail "$(connections) connections before any reload"

# w4 goes, w5 comes: same connection, w4's retained value cleared.
config "$WORK/gw.ini" "$w3$w5" "keepalive = 5"
kill -HUP "$RUN_PID"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/w5 '"value":"2005","quality":"good"' 10 || fail "w5: '$LAST' $(cat "$WORK/run.err")"
wait_for "[ -z \"\$(sub_one $BROKER_PORT quorvane/gw/line/2/w4 1)\" ]" 5 || fail "w4 is still retained on the broker"
expect_grep 'reload: tags: 1 added \(w5\), 1 removed \(w4\)$' "$WORK/run.err"
[ "$(connections)" -eq 1 ] || fail "a reload of the tags alone made the connection again"
wait_topic "$BROKER_PORT" quorvane/gw/line/1/w3 '"quality":"good"' 5 || fail "w3 after the reload: '$LAST'"

# A changed [mqtt]: the connection is made again.
config "$WORK/gw.ini" "$w3$w5" "keepalive = 6"
kill -HUP "$RUN_PID"
wait_for '[ "$(connections)" -eq 2 ]' 10 || fail "$(connections) connections after [mqtt] changed"
expect_grep 'reload: \[mqtt\] changed$' "$WORK/run.err"
wait_topic "$BROKER_PORT" quorvane/gw/line/2/w5 '"value":"2005","quality":"good"' 10 || fail "w5 after reconnecting: '$LAST'"

# A changed [mqtt] whose password cannot be read (a credential the service was not started with):
# refused before the connection is touched, and the gateway goes on with it.
config "$WORK/gw.ini" "$w3$w5" "keepalive = 6" "user = gw" "password_file = $WORK/no-such-password"
kill -HUP "$RUN_PID"
wait_for "grep -q 'reload refused, the running configuration stays: mqtt: cannot read the password from $WORK/no-such-password' '$WORK/run.err'" 5 ||
  fail "an unreadable password was not refused: $(cat "$WORK/run.err")"
kill -0 "$RUN_PID" 2>/dev/null || fail "the gateway ended at a reload with an unreadable password"
[ "$(connections)" -eq 2 ] || fail "the refused reload touched the connection"

# A name that cannot be a topic level: refused, the gateway goes on as it was.
config "$WORK/gw.ini" "$w3$w5"'[tag:a+b]\nchannel = line\nunit = 1\nword = 6\n' "keepalive = 6"
kill -HUP "$RUN_PID"
wait_for "grep -q 'reload refused, the running configuration stays: mqtt: tag name .a+b.' '$WORK/run.err'" 5 ||
  fail "the tag name a+b was not refused: $(cat "$WORK/run.err")"
kill -0 "$RUN_PID" 2>/dev/null || fail "the gateway ended at the refused reload"
[ "$(connections)" -eq 2 ] || fail "the refused reload touched the connection"
kill -TERM "$RUN_PID"
wait "$RUN_PID"
code=$?
[ "$code" -eq 0 ] || fail "run ended with $code at SIGTERM: $(cat "$WORK/run.err")"
echo "mqtt reload: ok"
