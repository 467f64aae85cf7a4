#!/bin/bash
# The gateway says what its connection to the broker is doing: a broker absent at start (said at
# once), coming, going and coming back (messages and JSON events), the state in the live table, a
# TLS broker whose certificate the gateway's CA does not sign, and --mqtt-required ending the run.
. "$(dirname "$0")/helpers.bash"
command -v mosquitto >/dev/null || fail "mosquitto is not installed (scripts/deps installs it)"
command -v mosquitto_sub >/dev/null || fail "mosquitto-clients is not installed (scripts/deps installs it)"
command -v script >/dev/null || fail "script (util-linux) is not installed"
. "$(dirname "$0")/mqtt_broker.bash"

config() {  # config FILE MQTT-LINES...
  local file=$1
  shift
  {
    printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n'
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT"
    printf '[tag:w3]\nchannel = line\nunit = 1\nword = 3\n[mqtt]\n'
    printf '%s\n' "$@"
  } >"$file"
}

start_sim 1
quiet_port || fail "no port to lock"
PORT=$QUIET_PORT
config "$WORK/gw.ini" "url = mqtt://127.0.0.1:$PORT" "name = gw"
"$QV" run --config "$WORK/gw.ini" --json --seconds 60 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
# No broker: said at once, on standard error and as an event.
wait_for "grep -q 'cannot connect' '$WORK/run.err'" 3 || fail "nothing said of the missing broker: $(cat "$WORK/run.err")"
expect_grep "^quorvane: mqtt: cannot connect to the broker at 127\.0\.0\.1:$PORT: Connection refused; trying again in 1 s" "$WORK/run.err"
expect_grep "^\{\"t\":[0-9]+,\"time\":\"20[0-9-]+T[0-9:.]+Z\",\"event\":\"mqtt\",\"broker\":\"127\.0\.0\.1:$PORT\",\"state\":\"connecting\",\"reason\":\"Connection refused\"\}$" "$WORK/run.out"
sleep 3
[ "$(grep -c 'cannot connect' "$WORK/run.err")" -eq 1 ] || fail "the same reason was said more than once: $(cat "$WORK/run.err")"
# The broker comes: connected, and the values published.
REUSE_PORT=$PORT start_broker first "allow_anonymous true"
wait_topic "$PORT" quorvane/gw/line/1/w3 '"quality":"good"' 40 || fail "no value after the broker came: '$LAST' $(cat "$WORK/run.err")"
expect_grep "^quorvane: mqtt: connected to the broker at 127\.0\.0\.1:$PORT after [0-9]+ failed attempts$" "$WORK/run.err"
expect_grep '"event":"mqtt","broker":"[0-9.:]+","state":"connected"\}$' "$WORK/run.out"
# It goes: said, and connected again when it is back.
kill "$BROKER_PID"
wait "$BROKER_PID" 2>/dev/null
wait_for "grep -q 'lost the connection to the broker' '$WORK/run.err'" 5 || fail "the broker's loss was not said: $(cat "$WORK/run.err")"
expect_grep "^quorvane: mqtt: lost the connection to the broker at 127\.0\.0\.1:$PORT: .+; connecting again in 1 s$" "$WORK/run.err"
expect_grep '"event":"mqtt","broker":"[0-9.:]+","state":"connecting","reason":"lost: ' "$WORK/run.out"
REUSE_PORT=$PORT start_broker second "allow_anonymous true"
wait_for "[ \$(grep -c 'connected to the broker' '$WORK/run.err') -ge 2 ]" 40 || fail "not connected again: $(cat "$WORK/run.err")"
wait_topic "$PORT" quorvane/gw/line/1/w3 '"quality":"good"' 10 || fail "no value after the broker came back: '$LAST'"
kill -0 "$RUN_PID" || fail "run ended: $(cat "$WORK/run.err")"
kill "$RUN_PID"
wait "$RUN_PID"
[ $? -eq 0 ] || fail "run did not end cleanly"

# On a terminal, the table's first line is the gateway's connection.
quiet_port || fail "no port to lock"
PORT2=$QUIET_PORT
config "$WORK/table.ini" "url = mqtt://127.0.0.1:$PORT2" "name = table"
timeout 30 script -qec "$QV run --config $WORK/table.ini --seconds 3" "$WORK/table.typescript" >/dev/null 2>&1
expect_grep "mqtt +connecting to 127\.0\.0\.1:$PORT2 \(Connection refused\)" "$WORK/table.typescript"
# The message under the table is cut to the terminal's width; its start says what happened.
expect_grep "mqtt: cannot connect to the broker at 127\.0\.0\.1:$PORT2" "$WORK/table.typescript"

# --mqtt-required, or required = yes: a broker that cannot be reached ends the run at once with 5.
start=$SECONDS
expect_exit 5 "$WORK/required.out" "$QV" run --config "$WORK/table.ini" --json --seconds 30 --mqtt-required
[ $((SECONDS - start)) -le 5 ] || fail "--mqtt-required took $((SECONDS - start)) s to give up"
expect_grep "^quorvane: mqtt: the broker at 127\.0\.0\.1:$PORT2 is required and cannot be reached: Connection refused$" "$WORK/required.out.err"
config "$WORK/required.ini" "url = mqtt://127.0.0.1:$PORT2" "name = req" "required = yes"
expect_exit 5 "$WORK/required2.out" "$QV" run --config "$WORK/required.ini" --json --seconds 30

# A TLS broker whose certificate another CA signed: the reason names the certificate.
command -v openssl >/dev/null || fail "openssl is not installed (scripts/deps installs it)"
(
  cd "$WORK" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=quorvane test CA" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj "/CN=another CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" &&
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san.ext
) >"$WORK/openssl.log" 2>&1 || fail "test certificates: $(cat "$WORK/openssl.log")"
chmod 644 "$WORK"/*.key
start_broker tls "allow_anonymous true" "cafile $WORK/ca.crt" "certfile $WORK/server.crt" "keyfile $WORK/server.key"
config "$WORK/tls.ini" "url = mqtts://127.0.0.1:$BROKER_PORT" "name = tls" "ca_file = $WORK/other.crt"
"$QV" run --config "$WORK/tls.ini" --json --seconds 6 >"$WORK/tls.out" 2>"$WORK/tls.err"
code=$?
[ "$code" -eq 0 ] || fail "run with the wrong CA ended with $code: $(cat "$WORK/tls.err")"
expect_grep "^quorvane: mqtt: cannot connect to the broker at 127\.0\.0\.1:$BROKER_PORT: TLS: .*certificate verify failed" "$WORK/tls.err"
expect_grep '"event":"mqtt","broker":"[0-9.:]+","state":"connecting","reason":"TLS: .*certificate verify failed' "$WORK/tls.out"
expect_exit 5 "$WORK/tlsreq.out" "$QV" run --config "$WORK/tls.ini" --json --seconds 20 --mqtt-required
expect_grep "is required and cannot be reached: TLS: .*certificate verify failed" "$WORK/tlsreq.out.err"
echo "mqtt_gateway_state: ok"
