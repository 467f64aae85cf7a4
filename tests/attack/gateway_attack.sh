#!/bin/bash
# Hostile clients of the gateway's broker and a reader that stops, against `run` (plain or ASan
# build) and a mosquitto on loopback, every attack bounded in bytes, messages and time:
#   - ten session takeovers in about 20 s by a client with the gateway's client id, with a retained
#     write waiting on the broker: never written, every loss said;
#   - one payload of 100 MiB and forty of 4 MiB on a set topic: the polling goes on;
#   - 20,000 writes in one burst, every one answered;
#   - refused writes whose response topics point into the gateway's tree: nothing published there;
#   - a --json reader that stops for 20 s: the line's request rate holds.
# Prints the figures it measured (the loop's longest gap between scans, the gateway's peak memory).
. "$(dirname "$0")/../cli/helpers.bash"
. "$(dirname "$0")/../cli/mqtt_broker.bash"
STALL_LIMIT_MS=${QV_STALL_LIMIT_MS:-1500}

start_sim 1,2
start_broker plain "allow_anonymous true"
P=$BROKER_PORT
config() {  # config FILE SCAN-MS
  {
    printf '[QUORVANE]\nScanRate = %s\nSetRTCAtNormalise = 0\n' "$2"
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = system, 1, 2\n' "$SIM_PORT"
    printf '[tag:w3]\nchannel = line\nunit = 1\nword = 3\n'
    printf '[tag:fixed]\nchannel = line\nunit = 2\nword = 4\nwritable = no\n'
    printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = gw\nwrites = yes\nkeepalive = 5\n' "$P"
  } >"$1"
}
config "$WORK/gw.ini" 200
T=quorvane/gw/line
# The longest gap between two scans in a --json output, from the scan time T0 on.
longest_gap() {
  sed -n 's/^{"t":\([0-9]*\),.*/\1/p' "$1" | uniq |
    awk -v from="${2:-0}" '$1 >= from { if (last) { d = $1 - last; if (d > g) g = d } last = $1 } END { print g + 0 }'
}
last_t() { tail -1 "$1" | sed -n 's/^{"t":\([0-9]*\),.*/\1/p'; }

mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -m 4321 -r
"$QV" run --config "$WORK/gw.ini" --json --seconds 150 >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
mosquitto_sub -h 127.0.0.1 -p "$P" -t '#' -v >"$WORK/all" 2>/dev/null &
STARTED_PIDS+=("$!")
wait_topic "$P" $T/1/w3 '"quality":"good"' 30 || fail "no good value of w3: '$LAST' $(cat "$WORK/run.err")"
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -m 1111
wait_topic "$P" $T/1/w3 '"value":"1111"' 10 || fail "w3 did not read back 1111: '$LAST'"

# Ten takeovers.
for takeover in $(seq 1 10); do
  mosquitto_sub -h 127.0.0.1 -p "$P" -i quorvane-gw -t nothing -W 1 >/dev/null 2>&1
  wait_for "[ \$(grep -c 'connected to the broker at 127.0.0.1:$P again' '$WORK/run.err') -ge $takeover ]" 15 ||
    fail "no reconnection after takeover $takeover: $(tail -5 "$WORK/run.err")"
done
sleep 1
wait_topic "$P" $T/1/w3 '"value":"1111"' 3 || fail "after ten takeovers w3 is '$LAST'"
lost=$(grep -c "lost the connection to the broker at 127.0.0.1:$P" "$WORK/run.err")
[ "$lost" -ge 10 ] || fail "$lost of 10 takeovers said"
echo "ten takeovers: $lost lost connections said, w3 kept 1111"

# Large payloads.
head -c $((100 << 20)) /dev/zero | tr '\0' '5' >"$WORK/huge"
head -c $((4 << 20)) /dev/zero | tr '\0' '\001' >"$WORK/four-m"
from=$(last_t "$WORK/run.out")
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -f "$WORK/huge" || fail "100 MiB publish"
for i in $(seq 1 40); do mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -f "$WORK/four-m" || fail "4 MiB publish $i"; done
rm -f "$WORK/huge" "$WORK/four-m"
sleep 1
mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -m 2222
wait_topic "$P" $T/1/w3 '"value":"2222"' 10 || fail "a write after the payloads: '$LAST'"
gap=$(longest_gap "$WORK/run.out" "$from")
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$RUN_PID/status")
echo "100 MiB and 40 x 4 MiB payloads: longest gap between scans ${gap} ms (scan 200 ms), peak memory ${peak} kB"
[ "$gap" -lt "$STALL_LIMIT_MS" ] || fail "the loop stalled for $gap ms under the payloads"

# 20,000 writes at once, and refusals aimed into the gateway's tree.
mosquitto_sub -h 127.0.0.1 -p "$P" -t $T/1/w3/set/result -C 20000 -W 90 >"$WORK/flood" 2>/dev/null &
FLOOD=$!
sleep 0.5
from=$(last_t "$WORK/run.out")
seq 1 20000 | mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/1/w3/set -l
for target in $T/1/w3 quorvane/gw/state $T/1/state quorvane/gw/line/state; do
  mosquitto_pub -h 127.0.0.1 -p "$P" -t $T/2/fixed/set -m 5 -V mqttv5 -D publish response-topic "$target"
done
wait "$FLOOD"
answered=$(grep -c '"result":' "$WORK/flood")
gap=$(longest_gap "$WORK/run.out" "$from")
echo "20,000 writes: $answered answered; longest gap between scans ${gap} ms"
[ "$answered" -eq 20000 ] || fail "of 20000 writes $answered were answered"
[ "$gap" -lt "$STALL_LIMIT_MS" ] || fail "the loop stalled for $gap ms under the burst"
sleep 1
grep -E "^($T/1/w3|quorvane/gw/state|$T/1/state|quorvane/gw/line/state) .*refused" "$WORK/all" &&
  fail "a refusal was published inside the gateway's tree"
kill -0 "$RUN_PID" || fail "run ended: $(tail -5 "$WORK/run.err")"
kill "$RUN_PID"
wait "$RUN_PID" 2>/dev/null

# A --json reader that stops for 20 s, against one that keeps up at the same time (each on a
# simulator of its own: a line has one master).
json_config() {  # FILE
  config "$1" 50
  sed -i '/^\[mqtt\]/,$d' "$1"
  for word in $(seq 10 89); do
    printf '[tag:long_tag_name_for_long_json_lines_%02d]\nchannel = line\nunit = 1\nword = %d\n' "$word" "$word" >>"$1"
  done
}
json_config "$WORK/json.ini"
start_sim 1,2
json_config "$WORK/stalled.ini"
requests() { sed -n 's/^ *DCB Requests *\([0-9]*\)$/\1/p' "$1" | head -1; }
timeout 60 "$QV" run --config "$WORK/json.ini" --json --seconds 20 >/dev/null 2>"$WORK/base.err" &
BASE_PID=$!
STARTED_PIDS+=("$BASE_PID")
mkfifo "$WORK/stalled"
sleep 200 <>"$WORK/stalled" &
STARTED_PIDS+=("$!")
timeout 60 "$QV" run --config "$WORK/stalled.ini" --json --seconds 20 >"$WORK/stalled" 2>"$WORK/stalled.err" ||
  fail "run with a stalled reader: $(tail -3 "$WORK/stalled.err")"
wait "$BASE_PID" || fail "baseline run: $(tail -3 "$WORK/base.err")"
base=$(requests "$WORK/base.err")
stalled=$(requests "$WORK/stalled.err")
dropped=$(sed -n 's/^quorvane: standard output was not read fast enough: \([0-9]*\) lines.*/\1/p' "$WORK/stalled.err")
echo "20 s with a stalled --json reader: $stalled requests (with a reader $base), ${dropped:-0} lines dropped and said"
[ $((stalled * 10)) -ge $((base * 8)) ] || fail "stalled reader: $stalled requests against $base"
[ -n "$dropped" ] || fail "the dropped lines were not said: $(tail -3 "$WORK/stalled.err")"
echo "gateway attack: ok"
