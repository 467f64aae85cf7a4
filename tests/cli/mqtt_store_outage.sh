#!/bin/bash
# The broker stopped by its PID while word 10 counts, for QV_STORE_OUTAGE_SECONDS (8 here; 60 in
# cli.mqtt_store_outage_60s and scripts/mqtt-store-outage): once it is back, every change made
# meanwhile reaches a subscriber, in order, with the time it was read and marked as replayed, then
# live values go on; the retained message ends at the latest value; the statistics topic counts
# what went through the store.
. "$(dirname "$0")/mqtt_store_helpers.bash"
OUTAGE=${QV_STORE_OUTAGE_SECONDS:-8}
TOPIC=quorvane/gw/line/1/c1

start_sim 1
start_broker
store_config "$WORK/gw.ini" 1 "store_file = $WORK/store.db"
subscribe hist "$TOPIC"
start_gateway "$WORK/gw.ini" "$WORK/run.out"
wait_for "[ \$(values '$WORK/hist' | wc -l) -ge 3 ]" 20 || fail "no values before the outage: $(cat "$WORK/run.out.err")"

stop_broker
DOWN_AT=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)
BEFORE=$(last_value "$WORK/hist")
sleep "$OUTAGE"
start_broker
# The gateway comes back on its own back-off (1 s doubling to 30 s), then sends the backlog.
wait_for "live_after_replay '$WORK/hist' $((OUTAGE - 1))" $((OUTAGE + 45)) ||
  fail "no live values after a replay: $(values "$WORK/hist" | tail -3); $(tail -3 "$WORK/run.out.err")"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null

values "$WORK/hist" >"$WORK/seen"
# Every change, in order: each value one more than the one before, none missing, none twice.
awk 'NR > 1 && $1 != previous + 1 { print "after " previous " came " $1; bad = 1 } { previous = $1 } END { exit bad }' \
  "$WORK/seen" >"$WORK/gaps" || fail "changes missing or out of order: $(cat "$WORK/gaps")"
# Those read while the broker was away arrive marked as replayed, with their own read times, a second apart.
grep 'replay:true' "$WORK/seen" >"$WORK/replayed"
REPLAYED=$(wc -l <"$WORK/replayed")
[ "$REPLAYED" -ge $((OUTAGE - 1)) ] || fail "only $REPLAYED replayed changes for a ${OUTAGE}-s outage: $(cat "$WORK/seen")"
# Read after the broker went and before the gateway was connected again (the broker's back-off).
FIRST_SENT=$(grep -m 1 '|0|replay:true|' "$WORK/hist" | cut -d'|' -f1)
PREVIOUS_READ=""
while read -r value time replay; do
  read_at=$(date -u -d "$time" +%s.%N)
  [[ "$time" > "$DOWN_AT" ]] || [ "$value" -le $((BEFORE + 1)) ] ||
    fail "replayed value $value read at $time, before the broker went at $DOWN_AT"
  awk -v read="$read_at" -v sent="$FIRST_SENT" 'BEGIN { exit !(read < sent) }' ||
    fail "replayed value $value read at $time, after the replay began"
  # The counter's second apart, as they were read.
  [ -z "$PREVIOUS_READ" ] || awk -v read="$read_at" -v before="$PREVIOUS_READ" \
    'BEGIN { exit !(read - before >= 0.5 && read - before <= 1.5) }' ||
    fail "replayed value $value read at $time, $(awk -v a="$read_at" -v b="$PREVIOUS_READ" 'BEGIN { print a - b }') s after the one before"
  PREVIOUS_READ=$read_at
done <"$WORK/replayed"
# Each as it was read: good, no error.
grep '|0|replay:true|' "$WORK/hist" | grep -v '"quality":"good","error":0,' &&
  fail "a replayed change that is not a good reading"
# Live values resume after the replayed ones, and none comes between them.
LAST_REPLAY=$(grep -n 'replay:true' "$WORK/seen" | tail -1 | cut -d: -f1)
FIRST_REPLAY=$(grep -n 'replay:true' "$WORK/seen" | head -1 | cut -d: -f1)
[ $((LAST_REPLAY - FIRST_REPLAY + 1)) -eq "$REPLAYED" ] || fail "live values among the replayed ones: $(cat "$WORK/seen")"
LIVE_AFTER=$(tail -n +$((LAST_REPLAY + 1)) "$WORK/seen" | grep -vc 'replay:true')
[ "$LIVE_AFTER" -ge 2 ] || fail "no live values after the replay: $(cat "$WORK/seen")"
# The payload itself says so too.
grep 'replay:true' "$WORK/hist" | grep -q '"replay":true}$' || fail "replayed payloads lack \"replay\":true"
grep -v 'replay:true' "$WORK/hist" | grep -q '"replay"' && fail "a live payload is marked as replayed"

# The retained message is the latest value, as the subscriber last saw it.
RETAINED=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t "$TOPIC" -C 1 -W 5 | sed -n 's/.*"value":"\([0-9-]*\)".*/\1/p')
[ -n "$RETAINED" ] && [ "$RETAINED" = "$(last_value "$WORK/hist")" ] || fail "retained $RETAINED, latest $(last_value "$WORK/hist")"
STATS=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/stats -C 1 -W 5)
grep -Eq '^\{"store":\{"active":true,"queued":[0-9]+,"stored":[0-9]+,"forwarded":[0-9]+,"dropped":0\}\}$' <<<"$STATS" ||
  fail "statistics: '$STATS'"
grep -q "mqtt: store .* changes were dropped" "$WORK/run.out.err" && fail "dropped changes: $(cat "$WORK/run.out.err")"
echo "mqtt_store_outage: ok ($REPLAYED changes replayed after a ${OUTAGE}-s outage, $LIVE_AFTER live after them)"
