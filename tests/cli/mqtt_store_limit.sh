#!/bin/bash
# A store limited to 100 changes through an outage of over 200 (14 counters a second for some 20 s):
# the oldest are dropped, the newest 100 arrive, replayed, each tag's up to the value before its first
# live one; the dropped counter and the log say how many went.
. "$(dirname "$0")/mqtt_store_helpers.bash"
UNITS=$(seq -s, 1 14)
LIMIT=100

start_sim "$UNITS"
start_broker
store_config "$WORK/gw.ini" "$UNITS" "store_file = $WORK/store.db" "store_limit = $LIMIT"
subscribe hist 'quorvane/gw/line/+/+'
start_gateway "$WORK/gw.ini" "$WORK/run.out" --http 0
wait_for "[ \$(grep -c '|0||.*\"value\":\"' '$WORK/hist') -ge 60 ]" 30 || fail "no values before the outage: $(cat "$WORK/run.out.err")"

stop_broker
sleep 16 # the gateway tries again 15 s and 31 s after the loss: it is back at 31 s
start_broker
wait_for "live_after_replay '$WORK/hist' $LIMIT" 40 ||
  fail "no live values after a replay: $(values "$WORK/hist" | tail -3); $(cat "$WORK/run.out.err")"
sleep 1.5 # a live value of every tag

# Per tag: the last value before the outage, the replayed ones, the first live one after them.
grep '|0|' "$WORK/hist" >"$WORK/sent"
# The store held its limit when the broker came back, and the replay's first burst went before the
# changes seen then were stored, so none of the held ones was pushed out: exactly the limit is replayed.
REPLAYED=$(grep -c 'replay:true' "$WORK/sent")
[ "$REPLAYED" -eq "$LIMIT" ] || fail "$REPLAYED changes replayed, the store held $LIMIT"
# The changes the gateway saw and stored, per tag, from its own output (a tag polled among 14 can
# miss a count now and then: what counts is what the gateway saw).
grep -o '"tag":"c[0-9]*","value":"[0-9]*"' "$WORK/run.out" | sed 's/"tag":"c\([0-9]*\)","value":"\([0-9]*\)"/\1 \2/' |
  awk '!seen[$0]++' >"$WORK/changes"
# Per tag: the last value sent before the outage, the replayed ones, the first live one after them.
# The replayed ones must be the newest of the changes between those two, in order; the others are
# the ones dropped. A message's unit is read from its value (the counters start at address x 1000 + 10).
awk -F'|' '
  FNR == NR { split($0, f, " "); n[f[1]]++; change[f[1], n[f[1]]] = f[2]; place[f[1], f[2]] = n[f[1]]; next }
  { match($4, /"value":"[0-9]+"/); if (!RSTART) next
    value = substr($4, RSTART + 9, RLENGTH - 10) + 0; unit = int(value / 1000); replay = ($3 == "replay:true") }
  replay { phase = 1; replayed[unit]++; list[unit] = list[unit] " " value; next }
  phase == 0 { before[unit] = value; next }
  !(unit in after) { after[unit] = value }
  END {
    for (unit in before) {
      if (!(unit in after)) { print "unit " unit ": no live value after the replay"; bad = 1; continue }
      first = place[unit, before[unit]]; last = place[unit, after[unit]]
      if (!first || !last) { print "unit " unit ": sent values the gateway never showed"; bad = 1; continue }
      changes += last - first - 1
      missing += last - first - 1 - replayed[unit]
      newest = ""
      for (i = last - replayed[unit]; i < last; i++) newest = newest " " change[unit, i]
      if (list[unit] != newest) { print "unit " unit ": replayed" list[unit] ", the newest were" newest; bad = 1 }
    }
    print changes, missing
    exit bad
  }' "$WORK/changes" "$WORK/sent" >"$WORK/tally" || fail "the newest were not the ones kept: $(cat "$WORK/tally")"
read -r CHANGES MISSING <"$WORK/tally"
[ "$CHANGES" -ge 200 ] || fail "only $CHANGES changes in the outage"
wait_topic_dropped() {
  STATS=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t quorvane/gw/stats -C 1 -W 2 2>/dev/null)
  grep -q "\"dropped\":$MISSING}" <<<"$STATS"
}
wait_for wait_topic_dropped 15 || fail "statistics '$STATS', expected $MISSING dropped"
expect_grep "mqtt: store $WORK/store.db is full \($LIMIT changes\): dropping the oldest" "$WORK/run.out.err"
# Said when the broker is back: every drop there was.
expect_grep "mqtt: store $WORK/store.db: [0-9]+ changes were dropped while the broker was away" "$WORK/run.out.err"
SAID=$(sed -n 's/.*: \([0-9]*\) changes were dropped while the broker was away/\1/p' "$WORK/run.out.err")
[ "$SAID" -eq "$MISSING" ] || fail "the log says $SAID dropped, $MISSING were"
# The web view's state and /metrics count the same drops; each of their snapshots accounts for every
# change stored: acknowledged, dropped, or still in the store.
HTTP=$(sed -n 's|^quorvane: http: serving http://\([0-9.]*:[0-9]*\)/$|\1|p' "$WORK/run.out.err")
[ -n "$HTTP" ] || fail "the web view did not say where it serves: $(cat "$WORK/run.out.err")"
curl -sf "http://$HTTP/api/state" | python3 -c '
import json, sys
for figure in json.load(sys.stdin)["figures"]:
    if figure["name"].startswith("quorvane_mqtt_store_"):
        print(figure["name"], int(figure["value"]))' >"$WORK/view" || fail "no state from the web view"
curl -sf "http://$HTTP/metrics" | sed -n 's/^\(quorvane_mqtt_store_[a-z_]*\) \([0-9]*\)$/\1 \2/p' >"$WORK/metrics"
for source in view metrics; do
  figure() { awk -v name="quorvane_mqtt_store_$1" '$1 == name { print $2 }' "$WORK/$source"; }
  [ "$(figure active)" = 1 ] || fail "$source: the store is not active: $(tr '\n' ' ' <"$WORK/$source")"
  [ "$(figure dropped_total)" = "$MISSING" ] || fail "$source: $(figure dropped_total) dropped, $MISSING were"
  [ "$(figure stored_total)" -gt 0 ] &&
    [ "$(figure stored_total)" -eq $(($(figure forwarded_total) + $(figure dropped_total) + $(figure queued))) ] ||
    fail "$source: the store's figures do not add up: $(tr '\n' ' ' <"$WORK/$source")"
done
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null
echo "mqtt_store_limit: ok ($CHANGES changes in the outage, the newest $REPLAYED replayed, $MISSING dropped and counted;" \
  "the web view: $(tr '\n' ' ' <"$WORK/view"))"
