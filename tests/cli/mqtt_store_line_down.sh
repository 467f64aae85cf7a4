#!/bin/bash
# A line that goes down and comes back while the broker is away: its changes of quality and error go
# into the store between the values around them, and once the broker is back every message the
# subscriber gets is a change the gateway saw, in the order it saw them, with its value, quality,
# error, reason and read time; those of the outage marked as replayed, none missing.
. "$(dirname "$0")/mqtt_store_helpers.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/deps installs it)"
TOPIC=quorvane/gw/line/1/c1

start_sim 1
start_broker
store_config "$WORK/gw.ini" 1 "store_file = $WORK/store.db"
subscribe hist "$TOPIC"
start_gateway "$WORK/gw.ini" "$WORK/run.out"
wait_for "[ \$(values '$WORK/hist' | wc -l) -ge 2 ]" 20 || fail "no values before the outage: $(cat "$WORK/run.out.err")"

stop_broker
sleep 2
# The line goes: the simulator is stopped, then started again on its port.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
wait_for "grep -q '\"tag\":\"c1\".*\"quality\":\"bad\"' '$WORK/run.out'" 10 || fail "the tag did not go bad: $(tail -3 "$WORK/run.out")"
sleep 1
SIM_TCP_PORT=$SIM_PORT start_sim 1
wait_for "[ \$(grep -c 'unit 1: on line' '$WORK/run.out.err') -ge 2 ]" 20 || fail "the unit did not come back: $(cat "$WORK/run.out.err")"
sleep 2
start_broker
wait_for "live_after_replay '$WORK/hist' 5" 45 ||
  fail "no live values after a replay: $(tail -3 "$WORK/hist"); $(tail -3 "$WORK/run.out.err")"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null

# The gateway's own lines, one a scan, cut to its changes (what makes a change: value, quality,
# error), against what the subscriber got (a change sent again when the broker went is one change).
python3 - "$WORK/run.out" "$WORK/hist" >"$WORK/compare" <<'PY' || fail "$(cat "$WORK/compare")"
import json, sys

def fields(message):
    pending = message.get("quality") == "pending"  # no value yet: null on the broker, empty in a line
    return (None if pending else message.get("value"), message.get("quality"), message.get("error"), message.get("error_name"),
            message.get("reason"), message.get("time"))

seen = []
for line in open(sys.argv[1]):
    message = json.loads(line)
    if message.get("tag") != "c1":
        continue
    if not seen or fields(message)[:3] != seen[-1][:3]:
        seen.append(fields(message))
got, replayed = [], []
for line in open(sys.argv[2]):
    arrival, retained, properties, payload = line.rstrip("\n").split("|", 3)
    if retained != "0":
        continue  # the broker's retained copy at a subscription, not a message sent
    message = json.loads(payload)
    replay = properties == "replay:true"
    if replay != (message.get("replay") is True):
        sys.exit("the property and the payload disagree on replay: " + line)
    if got and fields(message) == got[-1]:
        continue
    got.append(fields(message))
    if replay:
        replayed.append(fields(message))
start = seen.index(got[0]) if got[0] in seen else -1
if start < 0 or seen[start:start + len(got)] != got:
    sys.exit("the subscriber got\n  %s\nthe gateway saw\n  %s" % ("\n  ".join(map(str, got)), "\n  ".join(map(str, seen))))
bad = [change for change in replayed if change[1] == "bad"]
if not bad or any(change[2] == 0 or change[3] == "NO_ERROR" or not change[4] for change in bad):
    sys.exit("no bad reading with its error and reason among the replayed: %s" % replayed)
after = replayed[replayed.index(bad[-1]) + 1:]
if not any(change[1] == "good" for change in after):
    sys.exit("no good reading replayed after the line was back: %s" % replayed)
print(len(got), len(replayed), bad[0][3])
PY
read -r GOT REPLAYED ERROR <"$WORK/compare"
echo "mqtt_store_line_down: ok ($GOT changes as the gateway saw them, $REPLAYED replayed, among them the line down ($ERROR))"
