#!/bin/bash
# A gateway's store edited by hand between two runs, against a real mosquitto on loopback: a row whose
# topic the broker refuses put at the head of what waits, rows of the wrong types, and the sequence
# deleted. The second run says what it dropped, hands on the row that is fit, and goes on publishing
# live values (before, the refused row was handed on again at every round and held back every change
# after it, the live ones too); a third run finds the store a gateway's own again.
. "$(dirname "$0")/../cli/mqtt_store_helpers.bash"
TOPIC=quorvane/gw/line/1/c1

start_sim 1
start_broker
store_config "$WORK/gw.ini" 1 "store_file = $WORK/store.db"
start_gateway "$WORK/gw.ini" "$WORK/run1.out"
wait_topic "$TOPIC" '"quality":"good"' 20 || fail "no value from the first run: $(cat "$WORK/run1.out.err")"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null

python3 - "$WORK/store.db" <<'PY' || fail "could not edit the store"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = [
    (1, "quorvane/gw/line/#", b'{"value":"1"}', 1, 1),        # a topic the broker refuses, first in line
    (2, "quorvane/gw/\x01x", b'{"value":"2"}', 1, 1),         # a control character
    (3, "quorvane/gw/text", '{"value":"3"}', 1, 1),           # text where a blob belongs
    (4, "quorvane/gw/time", b'{"value":"4"}', "noon", 1),     # a read time that is not a number
    (5, "quorvane/gw/kept", b'{"value":"5"}', 1, 1),          # a row as a gateway writes it
]
db.executemany("INSERT INTO changes (seq, topic, payload, read_ms, stored_ms) VALUES (?, ?, ?, ?, ?)", rows)
db.execute("DELETE FROM sqlite_sequence")
db.commit()
PY

subscribe kept quorvane/gw/kept
start_gateway "$WORK/gw.ini" "$WORK/run2.out"
wait_for "grep -q '\"value\":\"5\"' '$WORK/kept'" 20 ||
  fail "the fit row was not handed on: $(cat "$WORK/kept"); $(cat "$WORK/run2.out.err")"
expect_grep "^quorvane: mqtt: store $WORK/store.db held 4 rows no gateway writes \(edited by hand, or damaged\): dropped$" \
  "$WORK/run2.out.err"
# Live values go on after it, through the store.
wait_topic "$TOPIC" '"value":"[0-9]+"' 15 || fail "no value on $TOPIC in the second run: $(cat "$WORK/run2.out.err")"
FIRST=$(sub_value "$TOPIC")
[ -n "$FIRST" ] || fail "no retained value on $TOPIC"
wait_for "[ \"\$(sub_value $TOPIC)\" -gt $FIRST ]" 15 || fail "live values stopped at $FIRST: $(cat "$WORK/run2.out.err")"
wait_topic quorvane/gw/stats '"dropped":4' 15 || fail "the statistics do not count the dropped rows: '$LAST'"
kill "$GW_PID"
wait "$GW_PID" 2>/dev/null

# The seqs the third run gives follow the ones already used (the sequence was set right).
python3 - "$WORK/store.db" <<'PY' || fail "the sequence was not set right"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(seq,) = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'changes'").fetchone()
assert seq >= 5, seq
PY
start_gateway "$WORK/gw.ini" "$WORK/run3.out"
SECOND=$(sub_value "$TOPIC")
wait_for "[ \"\$(sub_value $TOPIC)\" -gt $SECOND ]" 15 || fail "the third run published nothing: $(cat "$WORK/run3.out.err")"
grep -q 'rows no gateway writes' "$WORK/run3.out.err" && fail "the third run dropped rows again: $(cat "$WORK/run3.out.err")"
echo "store_edited: ok"
