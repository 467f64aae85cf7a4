#!/bin/bash
# `run` as an MQTT gateway against real mosquitto brokers on loopback: retained values with their
# quality, writes through .../set and their results, refusals, a broker restarted mid-run, the last
# will, TLS with a CA made here, and credentials the broker refuses.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_helpers.bash"

start_sim 1,2
start_broker plain "allow_anonymous true"
PLAIN_PORT=$BROKER_PORT
config() {  # config FILE MQTT-LINES...
  local file=$1
  shift
  {
    printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n'
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = system, 1, 2\n' "$SIM_PORT"
    printf '[tag:w3]\nchannel = line\nunit = 1\nword = 3\n'
    printf '[tag:fixed]\nchannel = line\nunit = 2\nword = 4\nwritable = no\n'
    printf '[tag:online]\nchannel = line\nunit = system\ntype = online\n'
    printf '[mqtt]\n'
    printf '%s\n' "$@"
  } >"$file"
}
config "$WORK/gw.ini" "url = mqtt://127.0.0.1:$PLAIN_PORT" "name = gw" "writes = yes" "keepalive = 5"
"$QV" run --config "$WORK/gw.ini" --json --seconds 80 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")

# Values arrive retained, with their quality; unit and line states and the statistics on their topics.
wait_topic "$PLAIN_PORT" quorvane/gw/line/1/w3 '"value":"1003","quality":"good","error":0,"error_name":"NO_ERROR","time":"20' 20 ||
  fail "no good value of w3: '$LAST' $(cat "$WORK/run.err")"
wait_topic "$PLAIN_PORT" quorvane/gw/line/system/online '"value":"2","quality":"good"' 10 || fail "online: '$LAST'"
[ "$(sub_one "$PLAIN_PORT" quorvane/gw/state 3)" = online ] || fail "gateway state is not online"
[ "$(sub_one "$PLAIN_PORT" quorvane/gw/line/state 3)" = up ] || fail "line state is not up"
[ "$(sub_one "$PLAIN_PORT" quorvane/gw/line/1/state 3)" = "on line" ] || fail "unit 1 state is not on line"
sub_one "$PLAIN_PORT" quorvane/gw/line/stats 3 | grep -Eq '^\{"DCB Requests":[0-9]+,' || fail "no statistics"

# A write through .../set reaches the simulated unit; its result comes back with the request's
# correlation data.
mosquitto_sub -h 127.0.0.1 -p "$PLAIN_PORT" -t 'quorvane/gw/line/+/+/set/result' -C 3 -W 20 -V mqttv5 -F '%t|%p|%D' \
  >"$WORK/results" 2>/dev/null &
RESULTS_PID=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$PLAIN_PORT" -t quorvane/gw/line/1/w3/set -m 4321 -V mqttv5 -D publish correlation-data req-1
mosquitto_pub -h 127.0.0.1 -p "$PLAIN_PORT" -t quorvane/gw/line/2/fixed/set -m 5
mosquitto_pub -h 127.0.0.1 -p "$PLAIN_PORT" -t quorvane/gw/line/system/online/set -m 3
wait "$RESULTS_PID"
expect_grep '^quorvane/gw/line/1/w3/set/result\|\{"tag":"w3","value":"4321","result":"done","error":0,"error_name":"NO_ERROR"\}\|req-1$' "$WORK/results"
expect_grep '^quorvane/gw/line/2/fixed/set/result\|.*"result":"refused","message":"tag fixed is not writable \(writable = no\)"' "$WORK/results"
expect_grep '^quorvane/gw/line/system/online/set/result\|.*"result":"refused","message":"tag online \(online, read-only\): cannot be written"' "$WORK/results"
wait_topic "$PLAIN_PORT" quorvane/gw/line/1/w3 '"value":"4321","quality":"good"' 10 || fail "w3 did not read back 4321: '$LAST'"

# The broker goes and comes back (without persistence: its retained messages are gone): the gateway
# reconnects and publishes the latest value of every tag again.
kill "$BROKER_PID"
wait "$BROKER_PID" 2>/dev/null
sleep 2
REUSE_PORT=$PLAIN_PORT start_broker plain2 "allow_anonymous true"
wait_topic "$PLAIN_PORT" quorvane/gw/line/1/w3 '"value":"4321","quality":"good"' 40 ||
  fail "w3 was not published again after the broker came back: '$LAST'"
wait_topic "$PLAIN_PORT" quorvane/gw/line/system/online '"value":"2"' 5 || fail "online not published again: '$LAST'"
kill -0 "$RUN_PID" || fail "run ended while the broker was away: $(cat "$WORK/run.err")"

# A flood of writes is not queued without bound: those beyond the ones in flight are refused.
mosquitto_sub -h 127.0.0.1 -p "$PLAIN_PORT" -t quorvane/gw/line/1/w3/set/result -C 60 -W 8 >"$WORK/flood" 2>/dev/null &
FLOOD_PID=$!
sleep 0.5
seq 1 60 | mosquitto_pub -h 127.0.0.1 -p "$PLAIN_PORT" -t quorvane/gw/line/1/w3/set -l
wait "$FLOOD_PID"
expect_grep '"result":"refused","message":"too many writes in flight \(32\)"' "$WORK/flood"
[ "$(grep -c 'too many writes in flight' "$WORK/flood")" -ge 20 ] || fail "flood: $(cat "$WORK/flood")"

# Killed without a word, the gateway is marked off line by its last will.
kill -9 "$RUN_PID"
wait "$RUN_PID" 2>/dev/null
wait_topic "$PLAIN_PORT" quorvane/gw/state '^offline$' 15 || fail "the last will did not mark the gateway off line: '$LAST'"

# TLS, with a CA made here, and a broker that wants a user and password.
command -v openssl >/dev/null || fail "openssl is not installed (scripts/deps installs it)"
(
  cd "$WORK" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=quorvane test CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" &&
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san.ext
) >"$WORK/openssl.log" 2>&1 || fail "test certificates: $(cat "$WORK/openssl.log")"
chmod 644 "$WORK"/*.key
: >"$WORK/passwords"
mosquitto_passwd -b "$WORK/passwords" gateway 's3cret pass' 2>/dev/null || fail "mosquitto_passwd failed"
chmod 644 "$WORK/passwords"
start_broker tls "allow_anonymous false" "password_file $WORK/passwords" "cafile $WORK/ca.crt" \
  "certfile $WORK/server.crt" "keyfile $WORK/server.key"
TLS_PORT=$BROKER_PORT
TLS_ARGS=(--cafile "$WORK/ca.crt" -u gateway -P 's3cret pass')
config "$WORK/tls.ini" "url = mqtts://127.0.0.1:$TLS_PORT" "name = tlsgw" "ca_file = $WORK/ca.crt" "user = gateway" \
  "password_env = QV_TEST_MQTT_PASSWORD"
QV_TEST_MQTT_PASSWORD='s3cret pass' "$QV" run --config "$WORK/tls.ini" --json --seconds 40 >"$WORK/tls.out" 2>"$WORK/tls.err" &
TLS_RUN=$!
STARTED_PIDS+=("$TLS_RUN")
wait_topic "$TLS_PORT" quorvane/tlsgw/line/1/w3 '"quality":"good"' 20 "${TLS_ARGS[@]}" ||
  fail "no value over TLS: '$LAST' $(cat "$WORK/tls.err")"
# Writes are off unless the configuration turns them on.
mosquitto_sub -h 127.0.0.1 -p "$TLS_PORT" "${TLS_ARGS[@]}" -t quorvane/tlsgw/line/1/w3/set/result -C 1 -W 10 \
  >"$WORK/tls.result" 2>/dev/null &
RESULT_PID=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$TLS_PORT" "${TLS_ARGS[@]}" -t quorvane/tlsgw/line/1/w3/set -m 1
wait "$RESULT_PID"
expect_grep '"result":"refused","message":"writes are off on this gateway' "$WORK/tls.result"
kill "$TLS_RUN"
wait "$TLS_RUN" 2>/dev/null

# Credentials the broker refuses: a clear message and a non-zero exit, not a retry loop.
QV_TEST_MQTT_PASSWORD='wrong' timeout 30 "$QV" run --config "$WORK/tls.ini" --json --seconds 25 >"$WORK/bad.out" 2>"$WORK/bad.err"
code=$?
[ "$code" -eq 1 ] || fail "wrong credentials: exit $code, expected 1: $(cat "$WORK/bad.err")"
expect_grep "^quorvane: mqtt: the broker at 127.0.0.1:$TLS_PORT refused the gateway: " "$WORK/bad.err"
# A password that is not there at all is said before anything starts.
expect_exit 1 "$WORK/nopw" env -u QV_TEST_MQTT_PASSWORD "$QV" run --config "$WORK/tls.ini" --seconds 5
expect_grep 'password_env\) is not set' "$WORK/nopw.err"
echo "mqtt: ok"
