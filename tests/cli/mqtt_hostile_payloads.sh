#!/bin/bash
# Payloads no write needs, against the gateway on a loopback mosquitto: one over what a write takes is
# refused with a short answer, control bytes are echoed escaped and cut, and payloads of megabytes
# (which the broker, told the gateway's largest packet, never sends) do not stall the polling. The
# longest gap between two scans is printed; QV_STALL_LIMIT_MS (default 1500) is its bound.
. "$(dirname "$0")/helpers.bash"
. "$(dirname "$0")/mqtt_broker.bash"

start_sim 1
start_broker plain "allow_anonymous true"
P=$BROKER_PORT
{
  printf '[QUORVANE]\nScanRate = 200\nSetRTCAtNormalise = 0\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT"
  printf '[tag:w3]\nchannel = line\nunit = 1\nword = 3\n'
  printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = gw\nwrites = yes\n' "$P"
} >"$WORK/gw.ini"
T=quorvane/gw/line/1/w3
"$QV" run --config "$WORK/gw.ini" --json --seconds 60 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
wait_topic "$P" $T '"quality":"good"' 20 || fail "no good value of w3: '$LAST' $(cat "$WORK/run.err")"

mosquitto_sub -h 127.0.0.1 -p "$P" -t $T/set/result -C 2 -W 15 >"$WORK/results" 2>/dev/null &
RESULTS=$!
sleep 0.5
head -c 6000 /dev/zero | tr '\0' '7' >"$WORK/six-k"
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -f "$WORK/six-k"
head -c 4000 /dev/zero | tr '\0' '\001' >"$WORK/controls"
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -f "$WORK/controls"
wait "$RESULTS"
expect_grep '"value":"7{64}…","result":"refused","message":"a value of 6000 bytes is longer than the 4096 a write takes"' "$WORK/results"
expect_grep '^\{"tag":"w3","value":"(\\u0001){64}…","result":"refused",' "$WORK/results"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$WORK/results")
[ "$longest" -lt 2048 ] || fail "an answer of $longest bytes"

# Over the largest packet the gateway told the broker it takes (16 KiB), a message never reaches it:
# the first answer after one is the answer to the small write sent after it.
mosquitto_sub -h 127.0.0.1 -p "$P" -t $T/set/result -C 1 -W 15 >"$WORK/after-big" 2>/dev/null &
RESULTS=$!
sleep 0.5
head -c 20000 /dev/zero | tr '\0' '8' >"$WORK/twenty-k"
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -f "$WORK/twenty-k"
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -m 9x
wait "$RESULTS"
expect_grep '^\{"tag":"w3","value":"9x","result":"refused"' "$WORK/after-big"

# Forty payloads of 4 MiB, one after the other: the polling goes on at its scan rate meanwhile.
head -c $((4 << 20)) /dev/zero | tr '\0' '5' >"$WORK/four-m"
from=$(tail -1 "$WORK/run.out" | sed -n 's/^{"t":\([0-9]*\),.*/\1/p')
for i in $(seq 1 40); do
  mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -f "$WORK/four-m" || fail "publish $i of 4 MiB"
done
sleep 1
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/set -m 2222
wait_topic "$P" $T '"value":"2222","quality":"good"' 10 || fail "a write after the large payloads: '$LAST'"
kill -0 "$RUN_PID" || fail "run ended: $(cat "$WORK/run.err")"
# The loop's longest stall: the largest gap between two scans' times while the payloads came.
gap=$(sed -n 's/^{"t":\([0-9]*\),.*/\1/p' "$WORK/run.out" | uniq |
  awk -v from="${from:-0}" '$1 >= from { if (last) { d = $1 - last; if (d > g) g = d } last = $1 } END { print g + 0 }')
echo "longest gap between scans under 40 payloads of 4 MiB: ${gap} ms (scan 200 ms)"
[ "$gap" -lt "${QV_STALL_LIMIT_MS:-1500}" ] || fail "the loop stalled for $gap ms"
kill "$RUN_PID"
wait "$RUN_PID" 2>/dev/null
echo "mqtt_hostile_payloads: ok"
