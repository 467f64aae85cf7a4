#!/bin/bash
# The gateway killed (SIGKILL) 20 s into a broker outage and started again, then killed again in the
# middle of its replay and started once more: every change it had stored before the kills reaches the
# subscriber, in order, and a change arrives twice only within the bound the README gives (the changes
# in flight at the kill); stopped with SIGTERM, it waits for the acknowledgements and leaves nothing.
. "$(dirname "$0")/mqtt_store_helpers.bash"
INTO_OUTAGE=${QV_STORE_KILL_AFTER_SECONDS:-20}
IN_FLIGHT_WINDOW=64 # MqttForwarder::kInFlightWindow
TOPIC=quorvane/gw/line/1/c1

start_sim 1
start_broker
store_config "$WORK/gw.ini" 1 "store_file = $WORK/store.db"
# The second start replays slowly, so that the kill falls in the middle of its replay.
store_config "$WORK/slow.ini" 1 "store_file = $WORK/store.db" "store_replay_rate = 4"
subscribe hist "$TOPIC"
start_gateway "$WORK/gw.ini" "$WORK/run1.out"
wait_for "[ \$(values '$WORK/hist' | wc -l) -ge 3 ]" 20 || fail "no values before the outage: $(cat "$WORK/run1.out.err")"
FIRST=$(values "$WORK/hist" | head -n 1 | cut -d' ' -f1)

stop_broker
# What the subscriber had when the broker went: a change seen twice after the first kill must be one of these.
BEFORE_OUTAGE=$(wc -l <"$WORK/hist")
LAST_BEFORE=$(last_value "$WORK/hist")
sleep "$INTO_OUTAGE"
kill -9 "$GW_PID"
wait "$GW_PID" 2>/dev/null
# The last value the killed gateway printed had been stored before it printed it.
KILLED_LAST=$(grep -o '"tag":"c1","value":"[0-9]*"' "$WORK/run1.out" | tail -n 1 | grep -o '[0-9]*"$' | tr -d '"')
[ -n "$KILLED_LAST" ] || fail "the gateway printed no value"
# The counter moves once a second: the outage held about as many changes as it lasted.
OUTAGE_CHANGES=$((KILLED_LAST - LAST_BEFORE))
[ "$OUTAGE_CHANGES" -ge $((INTO_OUTAGE - 3)) ] ||
  fail "only $OUTAGE_CHANGES changes ($LAST_BEFORE to $KILLED_LAST) in a ${INTO_OUTAGE}-s outage"

start_broker
start_gateway "$WORK/slow.ini" "$WORK/run2.out"
wait_for "[ \$(values '$WORK/hist' | grep -c 'replay:true') -ge 5 ]" 30 ||
  fail "no replay after the restart: $(cat "$WORK/run2.out.err")"
kill -9 "$GW_PID"
wait "$GW_PID" 2>/dev/null
AT_SECOND_KILL=$(wc -l <"$WORK/hist")
MID_REPLAY=$(values "$WORK/hist" | grep -c 'replay:true')
[ "$MID_REPLAY" -lt "$OUTAGE_CHANGES" ] || fail "the second kill came after the replay ($MID_REPLAY of $OUTAGE_CHANGES)"
grep -q 'changes not acknowledged by the broker: they go first' "$WORK/run2.out.err" ||
  fail "the restarted gateway did not say what it held: $(cat "$WORK/run2.out.err")"

start_gateway "$WORK/gw.ini" "$WORK/run3.out"
wait_for "live_after_replay '$WORK/hist' $((MID_REPLAY + 1))" 40 ||
  fail "the replay did not end in live values: $(values "$WORK/hist" | tail -3); $(cat "$WORK/run3.out.err")"
# Stopped (SIGTERM) just after a change reached the subscriber, the gateway waits for what awaits
# its acknowledgement: the next start finds nothing left to send.
SENT=$(wc -l <"$WORK/hist")
wait_for "[ \$(wc -l <'$WORK/hist') -gt $SENT ]" 5 || fail "no live change to stop after"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null
start_gateway "$WORK/gw.ini" "$WORK/run4.out"
wait_for "grep -q 'NO_ERROR' '$WORK/run4.out'" 20 || fail "the fourth start read nothing: $(cat "$WORK/run4.out.err")"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null
grep -q 'changes not acknowledged' "$WORK/run4.out.err" && fail "a stopped gateway left changes: $(cat "$WORK/run4.out.err")"

values "$WORK/hist" | cut -d' ' -f1 >"$WORK/seen"
# Every change from the first one seen to the last one stored before the kill arrives.
for value in $(seq "$FIRST" "$KILLED_LAST"); do
  grep -qx "$value" "$WORK/seen" || fail "change $value, stored before the kill, never arrived: $(tr '\n' ' ' <"$WORK/seen")"
done
# Those made in the outage first arrive as replayed (the first after it may have reached the broker
# as it went).
for value in $(seq $((LAST_BEFORE + 2)) "$KILLED_LAST"); do
  [ "$(values "$WORK/hist" | awk -v v="$value" '$1 == v { print $3; exit }')" = replay:true ] ||
    fail "change $value, made in the outage, did not first arrive marked as replayed"
done
# In order: the first arrival of each value comes after the first arrival of the one before it.
awk '!seen[$1]++' "$WORK/seen" | awk 'NR > 1 && $1 <= previous { print "after " previous " came " $1; bad = 1 }
  { previous = $1 } END { exit bad }' >"$WORK/order" || fail "out of order: $(cat "$WORK/order")"
# A duplicate is the same change sent again: the same value read at the same time. (A gateway that
# starts again reads the value afresh, which can be the one it had stored: that is a new reading.)
# Killed in the outage, the gateway sends nothing twice but what the broker had when it went, at most
# the window in flight; killed mid-replay, at most the window in flight again. Nothing comes twice
# before a kill.
sed -n 's/^[^|]*|0|[^|]*|.*"value":"\([0-9-]*\)".*"time":"\([^"]*\)".*/\1 \2/p;t;s/.*/-/p' "$WORK/hist" |
  awk -v outage="$BEFORE_OUTAGE" -v second="$AT_SECOND_KILL" '
    $0 == "-" { next }
    !($0 in first) { first[$0] = NR; next }
    NR <= outage { print "change " $0 " came twice before any kill"; bad = 1; next }
    NR <= second && first[$0] > outage { print "change " $0 ", stored in the outage, came twice after the first kill"; bad = 1 }
    NR <= second { restart++; next }
    { replay++ }
    END { print restart + 0, replay + 0 > "/dev/stderr"; exit bad }' 2>"$WORK/duplicates" >"$WORK/twice" ||
  fail "$(cat "$WORK/twice")"
read -r AFTER_FIRST AFTER_SECOND <"$WORK/duplicates"
[ "$AFTER_FIRST" -le "$IN_FLIGHT_WINDOW" ] && [ "$AFTER_SECOND" -le "$IN_FLIGHT_WINDOW" ] ||
  fail "$AFTER_FIRST and $AFTER_SECOND changes arrived twice after the kills, more than the $IN_FLIGHT_WINDOW in flight"
echo "mqtt_store_kill: ok (changes $FIRST to $KILLED_LAST all arrived, $OUTAGE_CHANGES of them made in the outage;" \
  "killed again after $MID_REPLAY replayed; arrived twice: $AFTER_FIRST after the kill in the outage, $AFTER_SECOND" \
  "after the kill mid-replay, at most $IN_FLIGHT_WINDOW each)"
