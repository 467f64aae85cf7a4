#!/bin/bash
# `run --mqtt` without an [mqtt] section publishes to mqtt://127.0.0.1:1883 under quorvane/<host
# name>. That port is the same for every run on the machine, so the test runs in a network namespace
# of its own (unshare), whose loopback no other test sees.
if [ -z "${QV_IN_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "FAIL: unshare is not installed (util-linux)" >&2; exit 1; }
  exec unshare --user --map-root-user --net env QV_IN_NETNS=1 bash "$0" "$@"
fi
. "$(dirname "$0")/helpers.bash"
command -v mosquitto >/dev/null || fail "mosquitto is not installed (scripts/deps installs it)"
command -v mosquitto_sub >/dev/null || fail "mosquitto-clients is not installed (scripts/deps installs it)"
ip link set lo up || fail "cannot bring up the namespace's loopback (ip, from iproute2)"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1
REUSE_PORT=1883 start_broker default "allow_anonymous true"
printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/plain.ini"
"$QV" run --config "$WORK/plain.ini" --mqtt --json --seconds 30 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
PREFIX="quorvane/$(hostname)"
wait_topic 1883 "$PREFIX/line/1/w3" '"value":"1003","quality":"good"' 20 ||
  fail "no value of w3 under $PREFIX: '$LAST' $(cat "$WORK/run.err")"
[ "$(sub_one 1883 "$PREFIX/state" 3)" = online ] || fail "the gateway's state is not online"
kill -0 "$RUN_PID" || fail "run ended: $(cat "$WORK/run.err")"
kill "$RUN_PID"
wait "$RUN_PID"
code=$?
[ "$code" -eq 0 ] || fail "run --mqtt ended with $code: $(cat "$WORK/run.err")"
echo "mqtt_default_broker: ok"
