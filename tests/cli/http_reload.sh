#!/bin/bash
# The web view across a reload (SIGHUP) that puts the channels in another order, adds a channel with
# a tag and takes one away: every channel's exchanges a second stay those of its own line, the new
# tag gets a trend and the new line its history, the ones gone are no longer served. An [http]
# section the reload brings is applied.
. "$(dirname "$0")/helpers.bash"

# "busy"'s unit answers at once, "slow"'s after 400 ms: busy's exchange counter runs far ahead.
start_sim 1 --answer-delay 400
port_slow=$SIM_PORT
start_sim 1 --answer-delay 0
port_busy=$SIM_PORT
start_sim 1
port_gone=$SIM_PORT
start_sim 1
port_added=$SIM_PORT
channel() { printf '[channel:%s]\nport = tcp:127.0.0.1:%s\nunits = 1\n\n' "$1" "$2"; }
word_tag() { printf '[tag:%s]\nchannel = %s\nunit = 1\nword = %s\n\n' "$1" "$2" "$3"; }
# Words far apart, each read on its own.
busy_tags() { for word in 10 70 130 190; do word_tag "busy.w$word" busy "$word"; done; }
{
  printf '[QUORVANE]\nScanRate = 50\nCacheLiveTime = 1\nRequestGap = 0\n\n'
  channel busy "$port_busy"
  channel slow "$port_slow"
  channel gone "$port_gone"
  busy_tags
  word_tag slow.w3 slow 3
  word_tag gone.w4 gone 4
} >"$WORK/before.ini"
cp "$WORK/before.ini" "$WORK/run.ini"
"$QV" run --config "$WORK/run.ini" --json --http 0 >"$WORK/run.out" 2>"$WORK/run.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
target=$(grep -o '127.0.0.1:[0-9]*' "$WORK/run.err" | head -1)
api() { curl -sf "http://$target$1"; }
wait_for "api /api/tags | grep -q '\"name\":\"gone.w4\",[^}]*\"quality\":\"good\"'" 15 || fail "gone.w4 never good"
sleep 2

# rates: "name rate" for each channel of the state now.
rates() {
  api /api/channels | python3 -c '
import json, sys
for c in json.load(sys.stdin):
    print(c["name"], c["exchanges_per_second"])'
}
rates >"$WORK/rates.before"
echo "before the reload: $(tr '\n' ' ' <"$WORK/rates.before")"

# The reload: slow first, then a new channel, busy last; "gone" and its tag taken away.
{
  printf '[QUORVANE]\nScanRate = 50\nCacheLiveTime = 1\nRequestGap = 0\n\n'
  channel slow "$port_slow"
  channel added "$port_added"
  channel busy "$port_busy"
  busy_tags
  word_tag slow.w3 slow 3
  word_tag added.w6 added 6
  printf '[http]\ntag_values = no\n'
} >"$WORK/run.ini"
reload_ms=$(date +%s%3N)
kill -HUP "$run"
wait_for "grep -q 'reload: channels: .*added (added)' '$WORK/run.err'" 15 || { cat "$WORK/run.err" >&2; fail "no reload"; }
wait_for "api /api/tags | grep -q '\"name\":\"added.w6\",[^}]*\"quality\":\"good\"'" 15 || fail "added.w6 never good"

# For the next seconds, every state: slow's rate stays slow's (never the rise of busy's counter, or
# the whole of its own, taken for it), busy's stays busy's.
for _ in 1 2 3 4 5; do
  rates >>"$WORK/rates.after"
  sleep 1
done
echo "after the reload: $(tr '\n' ' ' <"$WORK/rates.after")"
python3 - "$WORK/rates.before" "$WORK/rates.after" <<'PY' || fail "a channel's rate is not its own line's after the reload"
import sys
def read(path):
    rates = {}
    for line in open(path):
        name, rate = line.split()
        rates.setdefault(name, []).append(float(rate))
    return rates
before, after = read(sys.argv[1]), read(sys.argv[2])
busy, slow = before["busy"][0], before["slow"][0]
assert busy > 8 * max(slow, 1), f"the lines are not far enough apart to tell: busy {busy}, slow {slow}"
assert set(after) == {"slow", "added", "busy"}, after
# No rate above what its line does (the added line's unit answers as the one gone did).
for name, own in (("slow", slow), ("busy", busy), ("added", before["gone"][0])):
    assert max(after[name]) <= 1.5 * own + 2, f"{name}'s rate is not its own line's: {after[name]}, {own} before"
assert max(after["busy"]) > busy / 2, f"busy's rate fell: {after['busy']}"
PY

# The new tag has its trend, the new line its history; what went is not served.
wait_for "api '/api/trend?tag=added.w6' | grep -q '\"points\":\\[\\[[0-9]*,1006\\],\\[[0-9]*,1006\\]'" 15 ||
  fail "the added tag has no trend: $(api '/api/trend?tag=added.w6')"
api '/api/history?channel=added' | grep -q '"exchanges_per_second":\[\[' || fail "the added line has no history"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$target/api/trend?tag=gone.w4")" = 404 ] ||
  fail "the tag taken away still has a trend"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$target/api/history?channel=gone")" = 404 ] ||
  fail "the channel taken away still has a history"
# The trend of a tag kept goes on from before the reload.
api '/api/trend?tag=busy.w10' | tee "$WORK/kept.json" | python3 -c '
import json, sys
points = json.load(sys.stdin)["points"]
sys.exit(0 if points and points[0][0] < int(sys.argv[1]) < points[-1][0] else 1)' "$reload_ms" ||
  fail "busy.w10 lost its trend at the reload (at $reload_ms): $(cat "$WORK/kept.json")"
# The [http] section the reload brings is applied on the server --http started: no tag values.
expect_grep "http: writes from the page off, tag values in the metrics off" "$WORK/run.err"
api /metrics >"$WORK/metrics"
grep -q '^quorvane_tag_quality{channel="added",unit="1",tag="added.w6"' "$WORK/metrics" ||
  fail "the added tag is not in the metrics: $(grep added.w6 "$WORK/metrics")"
if grep -q '^quorvane_tag_value' "$WORK/metrics"; then fail "tag_values = no left the values in the metrics"; fi
kill -0 "$run" || fail "run ended"
echo "ok: the web view follows the reload"
