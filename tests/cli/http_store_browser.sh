#!/bin/bash
# The store's figures in the web view's page, in a real browser (Debian's chromium, playwright-core
# from npm), through a broker outage: in use and storing, changes held while the broker is away,
# then none held and every one of them counted as forwarded once it is back.
. "$(dirname "$0")/mqtt_store_helpers.bash"
command -v chromium >/dev/null || fail "chromium is not installed (scripts/deps installs it)"
build=$(cd "$(dirname "$QV")/../.." && pwd)
# A folder of its own: the other browser test installs into its own at the same time.
driver="$build/browser-test-store"
"$(dirname "$0")/browser/setup.sh" "$driver" >/dev/null || fail "could not install playwright-core"
cp "$(dirname "$0")/browser/store_figures.mjs" "$driver/"

start_sim 1
start_broker
store_config "$WORK/gw.ini" 1 "store_file = $WORK/store.db"
start_gateway "$WORK/gw.ini" "$WORK/run.out" --http 0
wait_for "grep -q 'http: serving' '$WORK/run.out.err'" 10 || fail "run did not serve: $(cat "$WORK/run.out.err")"
URL=$(grep -o 'http://127.0.0.1:[0-9]*/' "$WORK/run.out.err" | head -1)
page() { QV_URL=$URL timeout 150 node "$driver/store_figures.mjs" "$@"; }
# The counter's values the gateway has shown.
shown() { grep -o '"tag":"c1","value":"[0-9]*"' "$WORK/run.out" | sort -u | wc -l; }

page quorvane_mqtt_store_active=1 'quorvane_mqtt_store_stored_total>=2' >"$WORK/page.before" ||
  fail "before the outage: $(cat "$WORK/page.before")"
stop_broker
AT_STOP=$(shown)
wait_for "[ \$(shown) -ge $((AT_STOP + 3)) ]" 20 || fail "the counter did not move"
page 'quorvane_mqtt_store_queued>=3' quorvane_mqtt_store_dropped_total=0 >"$WORK/page.outage" ||
  fail "in the outage: $(cat "$WORK/page.outage")"
STORED=$(sed -n 's/.*quorvane_mqtt_store_stored_total \([0-9]*\).*/\1/p' "$WORK/page.outage")
[ -n "$STORED" ] || fail "no stored total in the page: $(cat "$WORK/page.outage")"
start_broker
page quorvane_mqtt_store_queued=0 "quorvane_mqtt_store_forwarded_total>=$STORED" quorvane_mqtt_store_active=1 \
  >"$WORK/page.after" || fail "after the outage: $(cat "$WORK/page.after")"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null
echo "http_store_browser: ok (before: $(cat "$WORK/page.before"); in the outage: $(cat "$WORK/page.outage");" \
  "after: $(cat "$WORK/page.after"))"
