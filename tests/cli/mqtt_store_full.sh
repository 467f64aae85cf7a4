#!/bin/bash
# A store on a disk that fills while the gateway runs (a 48 KiB tmpfs, mounted in a mount namespace
# of the gateway's own, so it goes with it): said once, and the gateway goes on publishing live values
# without the store, which /metrics shows.
. "$(dirname "$0")/mqtt_store_helpers.bash"
command -v unshare >/dev/null || fail "unshare (util-linux) is needed for a small disk of the test's own"
NAMESPACE=(unshare -m)
[ "$(id -u)" -eq 0 ] || NAMESPACE=(unshare -rm)
"${NAMESPACE[@]}" true 2>/dev/null || fail "cannot make a mount namespace here: $("${NAMESPACE[@]}" true 2>&1)"

start_sim 1
start_broker
mkdir "$WORK/small"
store_config "$WORK/gw.ini" 1 "store_file = $WORK/small/store.db"
"${NAMESPACE[@]}" sh -c 'mount -t tmpfs -o size=48k tmpfs "$1" && exec "$2" run --config "$3" --json --http 0' \
  sh "$WORK/small" "$QV" "$WORK/gw.ini" >"$WORK/run.out" 2>"$WORK/run.out.err" &
GW_PID=$!
STARTED_PIDS+=("$GW_PID")
wait_for "grep -q 'disk is full' '$WORK/run.out.err'" 60 || fail "the disk did not fill: $(cat "$WORK/run.out.err")"
expect_grep "^quorvane: mqtt: store $WORK/small/store.db: [a-z ]+: database or disk is full \(the disk is full, or the file reached its size limit\); publishing live values without the store$" "$WORK/run.out.err"
kill -0 "$GW_PID" || fail "the gateway ended: $(cat "$WORK/run.out.err")"

FIRST=$(sub_value quorvane/gw/line/1/c1)
[ -n "$FIRST" ] || fail "no value published"
wait_for "[ \"\$(sub_value quorvane/gw/line/1/c1)\" -gt $FIRST ]" 10 || fail "values stopped at $FIRST"
wait_topic quorvane/gw/stats '^\{"store":\{"active":false,"queued":0,"stored":[1-9][0-9]*,' 15 || fail "statistics: '$LAST'"
[ "$(grep -c 'mqtt: store' "$WORK/run.out.err")" -eq 1 ] || fail "said more than once: $(cat "$WORK/run.out.err")"
# /metrics says the store is out of use, and keeps its counters as they were, as the statistics do.
HTTP=$(sed -n 's|^quorvane: http: serving http://\([0-9.]*:[0-9]*\)/$|\1|p' "$WORK/run.out.err")
[ -n "$HTTP" ] || fail "the web view did not say where it serves: $(cat "$WORK/run.out.err")"
METRICS=$(curl -sf "http://$HTTP/metrics") || fail "no /metrics"
grep -qx 'quorvane_mqtt_store_active 0' <<<"$METRICS" || fail "/metrics: $(grep store <<<"$METRICS")"
STORED=$(sed -n 's/.*"stored":\([0-9]*\),.*/\1/p' <<<"$LAST")
grep -qx "quorvane_mqtt_store_stored_total $STORED" <<<"$METRICS" ||
  fail "/metrics: $(grep stored_total <<<"$METRICS"), the statistics $STORED"
echo "mqtt_store_full: ok"
