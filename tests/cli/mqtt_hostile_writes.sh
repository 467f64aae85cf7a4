#!/bin/bash
# The gateway against hostile clients of its broker (mosquitto on loopback): a retained set message
# is never written (not at start, not after session takeovers), response topics are answered on only
# where the site allows, a burst of writes far beyond the inbox gets a result for every one, and a
# takeover and a lost broker are said on standard error with the broker's reason.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1,2
start_broker plain "allow_anonymous true"
P=$BROKER_PORT
{
  printf '[QUORVANE]\nScanRate = 300\nSetRTCAtNormalise = 0\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = system, 1, 2\n' "$SIM_PORT"
  printf '[tag:w3]\nchannel = line\nunit = 1\nword = 3\n'
  printf '[tag:fixed]\nchannel = line\nunit = 2\nword = 4\nwritable = no\n'
  printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = gw\nwrites = yes\nkeepalive = 5\nresponse_prefix = replies/gw\n' "$P"
} >"$WORK/gw.ini"
T=quorvane/gw/line

# A retained write is waiting on the broker before the gateway starts.
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -m 4321 -r || fail "retained publish"
"$QV" run --config "$WORK/gw.ini" --json --seconds 80 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
# Everything on the broker from here on, for the checks below.
mosquitto_sub -h 127.0.0.1 -p "$P" -t '#' -v -V mqttv5 >"$WORK/all" 2>/dev/null &
STARTED_PIDS+=("$!")
wait_topic "$P" $T/1/w3 '"quality":"good"' 20 || fail "no good value of w3: '$LAST' $(cat "$WORK/run.err")"
sleep 1.5  # five scans: a retained write taken at the subscription would have been read back
wait_topic "$P" $T/1/w3 '"value":"1003"' 3 || fail "the retained set message was written: w3 is '$LAST'"

# A plain write is taken; then two session takeovers by a client with the gateway's client id.
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -m 1111
wait_topic "$P" $T/1/w3 '"value":"1111","quality":"good"' 10 || fail "w3 did not read back 1111: '$LAST'"
for takeover in 1 2; do
  mosquitto_sub -h 127.0.0.1 -p "$P" -i quorvane-gw -t nothing/at/all -W 1 >/dev/null 2>&1
  wait_for "[ \$(grep -c 'connected to the broker at 127.0.0.1:$P again' '$WORK/run.err') -ge $takeover ]" 15 ||
    fail "the gateway did not come back after takeover $takeover: $(cat "$WORK/run.err")"
done
sleep 1.5
wait_topic "$P" $T/1/w3 '"value":"1111","quality":"good"' 3 || fail "after the takeovers w3 is '$LAST', not 1111"
grep -q '"value":"4321","result":"done"' "$WORK/all" && fail "a retained 4321 was written: $(grep 4321 "$WORK/all")"
# mosquitto 2.0 closes a taken-over session without a reason: the gateway says what it may be.
[ "$(grep -c "lost the connection to the broker at 127.0.0.1:$P: The connection was lost (or another client connected with this gateway's client id 'quorvane-gw'); connecting again" "$WORK/run.err")" -eq 2 ] ||
  fail "the takeovers were not said twice: $(cat "$WORK/run.err")"

# Response topics: the gateway's own topics and places the site did not allow are not answered on.
for target in $T/1/w3 quorvane/gw/state $T/1/w3/set/result elsewhere/x replies/gw/r1; do
  mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/2/fixed/set -m 5 -V mqttv5 -D publish response-topic "$target" \
    -D publish correlation-data "to $target"
done
wait_for "grep -q '^replies/gw/r1 ' '$WORK/all'" 10 || fail "no answer on the allowed response topic: $(cat "$WORK/all")"
sleep 0.5
expect_grep '^replies/gw/r1 \{"tag":"fixed","value":"5","result":"refused","message":"tag fixed is not writable' "$WORK/all"
[ "$(grep -c "^$T/2/fixed/set/result .*not writable" "$WORK/all")" -eq 5 ] || fail "not five results: $(cat "$WORK/all")"
grep -E "^($T/1/w3|quorvane/gw/state|$T/1/w3/set/result|elsewhere/x) .*refused" "$WORK/all" &&
  fail "a refusal went to a topic the site did not allow"

# 5,000 writes at once, five times the inbox: every one gets a result.
mosquitto_sub -h 127.0.0.1 -p "$P" -t $T/1/w3/set/result -C 5000 -W 45 >"$WORK/flood" 2>/dev/null &
FLOOD=$!
sleep 0.5
seq 1 5000 | mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -l
wait "$FLOOD"
answered=$(grep -c '"result":' "$WORK/flood")
[ "$answered" -eq 5000 ] || fail "of 5000 writes $answered were answered"
expect_grep '"result":"refused","message":"too many writes in flight \(32\)"' "$WORK/flood"
kill -0 "$RUN_PID" || fail "run ended: $(cat "$WORK/run.err")"

# A broker that goes is said with the library's reason.
kill "$BROKER_PID"
wait_for "grep -q 'lost the connection to the broker at 127.0.0.1:$P: ' '$WORK/run.err'" 10 ||
  fail "the lost broker was not said: $(cat "$WORK/run.err")"
kill "$RUN_PID"
wait "$RUN_PID" 2>/dev/null
echo "mqtt_hostile_writes: ok"
