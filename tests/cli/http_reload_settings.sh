#!/bin/bash
# The [http] section changed by a reload (SIGHUP) is applied while the lines go on: a new token is the
# one writes need at once, writes turned off are refused, metrics without tag values lose them, a
# new port is served and the old one closed, a port that is taken leaves the server where it is. A
# token file the reload cannot read refuses the whole reload, and the running settings stay.
. "$(dirname "$0")/helpers.bash"

start_sim 1 -v
for name in first second; do
  printf 'a-%s-token-of-the-reload-test-%s\n' "$name" "$RANDOM$RANDOM" >"$WORK/$name.token"
  chmod 600 "$WORK/$name.token"
done
first="X-Quorvane-Token: $(cat "$WORK/first.token")"
second="X-Quorvane-Token: $(cat "$WORK/second.token")"
# configuration WRITES TOKEN-FILE TAG-VALUES [LISTEN]
configuration() {
  printf '[QUORVANE]\nScanRate = 250\n\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n\n' "$SIM_PORT"
  printf '[tag:free]\nchannel = line\nunit = 1\nword = 5\n\n'
  printf '[http]\nwrites = %s\ntoken_file = %s\ntag_values = %s\n' "$1" "$2" "$3"
  [ -z "${4:-}" ] || printf 'listen = %s\n' "$4"
}
configuration yes "$WORK/first.token" yes >"$WORK/run.ini"
"$QV" run --config "$WORK/run.ini" --json >"$WORK/run.out" 2>"$WORK/run.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
target=$(grep -o 'http://[^/]*' "$WORK/run.err" | head -1 | cut -d/ -f3)
wait_for "curl -sf 'http://$target/api/tags' | grep -q '\"name\":\"free\",[^}]*\"quality\":\"good\"'" 15 ||
  fail "free never good"

# write HEADER VALUE: the HTTP status of a write of VALUE to free.
write() {
  curl -s -o "$WORK/answer" -w '%{http_code}' -X POST -H "$1" --data "tag=free&value=$2" "http://$target/api/write"
}
reloads=0
# reload: SIGHUP, then the reload's answer (applied or refused) in the journal.
reload() {
  reloads=$((reloads + 1))
  kill -HUP "$run"
  wait_for "[ \$(grep -Ec 'reload: |reload refused' '$WORK/run.err') -ge $reloads ]" 15 ||
    { cat "$WORK/run.err" >&2; fail "reload $reloads was not answered"; }
}
reads() { curl -sf "http://$target/api/tags" | grep -o '"name":"free",[^}]*"age_ms":[0-9]*'; }

[ "$(write "$first" 101)" = 200 ] || fail "the first token did not write: $(cat "$WORK/answer")"

# A new token: the old one is refused from the reload on, the new one writes.
configuration yes "$WORK/second.token" yes >"$WORK/run.ini"
reload
wait_for "grep -q 'http: writes from the page on, tag values in the metrics on' '$WORK/run.err'" 10 ||
  fail "the new token was not said to be applied"
[ "$(write "$first" 102)" = 403 ] || fail "the old token still writes: $(cat "$WORK/answer")"
[ "$(write "$second" 103)" = 200 ] || fail "the new token does not write: $(cat "$WORK/answer")"

# A token file that cannot be read refuses the reload: the second token still writes.
configuration yes "$WORK/missing.token" no >"$WORK/run.ini"
reload
expect_grep "reload refused, the running configuration stays: http: token_file $WORK/missing.token" "$WORK/run.err"
[ "$(write "$second" 104)" = 200 ] || fail "a refused reload changed the writes: $(cat "$WORK/answer")"
wait_for "curl -sf 'http://$target/metrics' | grep -q '^quorvane_tag_value{channel=\"line\",unit=\"1\",tag=\"free\"} 104\$'" 10 ||
  fail "a refused reload changed the metrics: $(curl -s "http://$target/metrics" | grep tag_value)"

# Writes off, tag values off: the page says read-only, writes are refused, the value series goes.
configuration no "$WORK/second.token" no >"$WORK/run.ini"
reload
wait_for "grep -q 'http: writes from the page off, tag values in the metrics off' '$WORK/run.err'" 10 ||
  fail "writes off was not said to be applied"
[ "$(write "$second" 105)" = 403 ] || fail "writes turned off still write: $(cat "$WORK/answer")"
grep -q 'writes from the page are off' "$WORK/answer" || fail "the refusal does not say writes are off"
wait_for "curl -sf 'http://$target/api/state' | grep -q '\"writes\":false'" 5 || fail "the page still offers writes"
curl -sf "http://$target/metrics" >"$WORK/metrics"
if grep -q '^quorvane_tag_value' "$WORK/metrics"; then fail "the tag values are still in the metrics"; fi
grep -q '^quorvane_tag_quality' "$WORK/metrics" || fail "the metrics lost the tag quality"

# Another port: served there, with the trend of before; the old port is closed.
old=$target
new_port=$(free_port)
configuration no "$WORK/second.token" no "127.0.0.1:$new_port" >"$WORK/run.ini"
reload
wait_for "grep -q 'http: serving http://127.0.0.1:$new_port/, writes from the page off' '$WORK/run.err'" 10 ||
  { cat "$WORK/run.err" >&2; fail "the new port was not said"; }
target=127.0.0.1:$new_port
curl -sf "http://$target/api/trend?tag=free" | grep -q '\[[0-9]*,101\]' ||
  fail "the trend did not move with the server: $(curl -s "http://$target/api/trend?tag=free")"
if curl -s -o /dev/null "http://$old/api/tags"; then fail "the old port still serves"; fi

# A port that is taken (the simulator's): the server stays where it is, the rest of the section is
# applied, and the next reload tries the port again.
configuration yes "$WORK/second.token" yes "127.0.0.1:$SIM_PORT" >"$WORK/run.ini"
for attempt in 1 2; do
  reload
  wait_for "[ \$(grep -c 'warning: http: .*; the web view stays on http://$target/' '$WORK/run.err') -ge $attempt ]" 10 ||
    { cat "$WORK/run.err" >&2; fail "the taken port was not said (attempt $attempt)"; }
done
[ "$(write "$second" 106)" = 200 ] || fail "writes on were not applied beside the taken port: $(cat "$WORK/answer")"

# The line went on through all of it: one connection to the unit, and free still read.
before=$(reads)
wait_for "[ \"\$(reads)\" != '$before' ]" 5 || fail "free is no longer read"
[ "$(grep -c 'connected' "$SIM_OUT")" = 1 ] || fail "the line was opened again: $(grep connected "$SIM_OUT")"
kill -0 "$run" || fail "run ended"
echo "ok: [http] changes applied at a reload"
