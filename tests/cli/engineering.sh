#!/bin/bash
# Scaled tags against simulated units (unit 1 holds 1000 + n in word n, and counts word 10 up every
# second): what `read`, `read --raw`, `run --json` and the live table show (a clamped tag held within
# its engineering range among them), a write of an engineering value reaching the unit as its raw
# value (in the simulator's word and in captures the dissector decodes, the write's and the
# simulator's own), writes that map outside the raw range or the clamped one refused with nothing on
# the line, an engineering key on a tag type where it means nothing refused with its file and line,
# and `run --json-changes` (deadband, publish interval, and a quality change whatever the deadband).
. "$(dirname "$0")/helpers.bash"

LUA="$(cd "$(dirname "$0")/../.." && pwd)/tools/wireshark/zmrp.lua"
command -v tshark >/dev/null || fail "tshark is not installed (scripts/deps installs it)"

# The simulator records its side of the line: every packet that reaches the unit.
start_sim 1 -v --capture "$WORK/sim.pcapng"
# sim_packets [FILTER]: the packets of the simulator's capture so far (matching FILTER), as the
# dissector decodes them.
sim_packets() {
  tshark -X lua_script:"$LUA" -r "$WORK/sim.pcapng" ${1:+-Y "$1"} -T fields -E separator=/t \
    -e zmrp.direction -e zmrp.unit -e zmrp.cmd -e zmrp.first_word -e zmrp.word 2>"$WORK/sim_packets.err" ||
    fail "tshark could not read the simulator's capture: $(cat "$WORK/sim_packets.err")"
}
ini="$WORK/scaled.ini"
cat >"$ini" <<INI
[QUORVANE]
SetRTCAtNormalise = 0
ScanRate = 300

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1

[tag:level]
channel = line
unit = 1
word = 3
scale = 0.1
eng_unit = %

[tag:bottom]
channel = line
unit = 1
word = 0
raw_low = 1000
raw_high = 1004
eng_low = -50
eng_high = 50

[tag:middle]
channel = line
unit = 1
word = 2
raw_low = 1000
raw_high = 1004
eng_low = -50
eng_high = 50
decimals = 2

[tag:top]
channel = line
unit = 1
word = 4
raw_low = 1000
raw_high = 1004
eng_low = -50
eng_high = 50
eng_unit = degC

; 1004 on 0..1000 would be 100.4: clamped to 100
[tag:clamped]
channel = line
unit = 1
word = 4
raw_low = 0
raw_high = 1000
eng_low = 0
eng_high = 100
clamp = yes

[tag:setpoint]
channel = line
unit = 1
word = 5
scale = 0.1

[tag:count]
channel = line
unit = 1
word = 10
deadband = 2

; the counting word again: nothing but a quality change gets past this deadband
[tag:guarded]
channel = line
unit = 1
word = 10
deadband = 1000

[tag:steady]
channel = line
unit = 1
word = 1
publish_interval = 2000

; a read the driver refuses at once (never under way when the line goes): bad from the start
[tag:broken]
channel = line
unit = system
type = rsd
word = 5
INI

# read shows the engineering value, exactly; --raw the unit's word.
expect_exit 0 "$WORK/level" "$QV" read --config "$ini" level
[ "$(cat "$WORK/level")" = "100.3" ] || fail "read level gave '$(cat "$WORK/level")', expected 100.3"
expect_exit 0 "$WORK/level.raw" "$QV" read --config "$ini" level --raw
[ "$(cat "$WORK/level.raw")" = "1003" ] || fail "read --raw level gave '$(cat "$WORK/level.raw")', expected 1003"
for expected in "bottom -50" "middle 0.00" "top 50" "clamped 100"; do
  read -r tag value <<<"$expected"
  expect_exit 0 "$WORK/$tag" "$QV" read --config "$ini" "$tag"
  [ "$(cat "$WORK/$tag")" = "$value" ] || fail "read $tag gave '$(cat "$WORK/$tag")', expected $value"
done

# JSON lines carry the engineering value, its unit and the raw value beside it.
expect_exit 0 "$WORK/run" "$QV" run --config "$ini" --json --seconds 4
expect_grep '"tag":"level","value":"100.3","quality":"good",.*"reads":[0-9]+,"raw":"1003","eng_unit":"%"\}$' "$WORK/run"
expect_grep '"tag":"bottom","value":"-50","quality":"good",.*,"raw":"1000","eng_unit":""\}$' "$WORK/run"
expect_grep '"tag":"middle","value":"0.00","quality":"good",.*,"raw":"1002","eng_unit":""\}$' "$WORK/run"
expect_grep '"tag":"top","value":"50","quality":"good",.*,"raw":"1004","eng_unit":"degC"\}$' "$WORK/run"
# A tag without scaling, decimals or a unit has the line it always had.
expect_grep '"tag":"count","value":"[0-9]+","quality":"good",.*"reads":[0-9]+\}$' "$WORK/run"
# --json still writes every tag at every scan (some 13 scans of 300 ms in 4 s), deadband or not.
for tag in level guarded steady; do
  [ "$(grep -c "\"tag\":\"$tag\"" "$WORK/run")" -ge 10 ] || fail "run --json wrote $tag at fewer than 10 scans: $(grep -c "\"tag\":\"$tag\"" "$WORK/run")"
done

command -v script >/dev/null || fail "script is not installed (scripts/deps installs bsdutils)"
script -qefc "'$QV' run --config '$ini' --seconds 4" /dev/null >"$WORK/table" 2>&1 </dev/null ||
  fail "run on a terminal failed: $(cat "$WORK/table")"
# On a terminal, the live table shows the value with its unit, and the raw value beside it.
expect_grep '^TAG +VALUE +RAW +QUALITY +AGE +ERROR +READS' "$WORK/table"
expect_grep '^level +100\.3 % +1003 +good ' "$WORK/table"
expect_grep '^top +50 degC +1004 +good ' "$WORK/table"
expect_grep '^middle +0\.00 +1002 +good ' "$WORK/table"
# A tag without scaling has its raw value as its value, and nothing in the raw column.
expect_grep '^count +[0-9]+ {9,}good ' "$WORK/table"

# A write of 12.3 with scale 0.1 reaches the unit as 123.
expect_exit 0 "$WORK/write" "$QV" write --config "$ini" setpoint 12.3 --capture "$WORK/write.pcapng"
[ "$(cat "$WORK/write")" = "setpoint = 12.3 written (raw 123)" ] || fail "write said '$(cat "$WORK/write")'"
expect_grep '^[0-9:.]+ unit 1 > write word 5 = 123  \|' "$SIM_OUT"
expect_exit 0 "$WORK/setpoint.raw" "$QV" read --config "$ini" setpoint --raw
[ "$(cat "$WORK/setpoint.raw")" = "123" ] || fail "the unit's word 5 reads '$(cat "$WORK/setpoint.raw")', expected 123"
expect_exit 0 "$WORK/setpoint" "$QV" read --config "$ini" setpoint
[ "$(cat "$WORK/setpoint")" = "12.3" ] || fail "read setpoint gave '$(cat "$WORK/setpoint")', expected 12.3"
tshark -X lua_script:"$LUA" -r "$WORK/write.pcapng" -Y 'zmrp.cmd == "write" && zmrp.direction == 0' \
  -T fields -E separator=/t -e zmrp.unit -e zmrp.first_word -e zmrp.word >"$WORK/decoded" 2>"$WORK/decoded.err" ||
  fail "tshark could not read the write's capture: $(cat "$WORK/decoded.err")"
[ "$(cat "$WORK/decoded")" = "$(printf '1\t5\t123')" ] || fail "the dissector decoded the write as '$(cat "$WORK/decoded")'"
# The unit's side of the line: one write, of word 5 to 123.
sim_packets 'zmrp.cmd == "write" && zmrp.direction == 0' >"$WORK/sim.writes"
[ "$(cat "$WORK/sim.writes")" = "$(printf '0\t1\twrite\t5\t123')" ] ||
  fail "the simulator's capture holds these writes: $(cat "$WORK/sim.writes")"

# A value that maps outside the raw range is refused with both ranges, and nothing goes on the line:
# no packet reaches the simulator (its log, which says every master that connects, and its capture),
# and the write's own capture, if it was made at all, holds none.
sleep 0.5
sim_lines=$(wc -l <"$SIM_OUT")
sim_packets >"$WORK/sim.before"
[ -s "$WORK/sim.before" ] || fail "the simulator's capture is empty"
expect_exit 1 "$WORK/outside" "$QV" write --config "$ini" setpoint 4000 --capture "$WORK/outside.pcapng"
expect_grep "^quorvane: tag setpoint \(integer, -3276\.8\.\.3276\.7 from raw -32768\.\.32767\): '4000' maps to raw 40000, outside -32768\.\.32767$" "$WORK/outside.err"
expect_exit 1 "$WORK/notnumber" "$QV" write --config "$ini" level 0x10
expect_grep "^quorvane: tag level \(integer, -3276\.8\.\.3276\.7 % from raw -32768\.\.32767\): '0x10' is not a number$" "$WORK/notnumber.err"
expect_exit 1 "$WORK/clamped" "$QV" write --config "$ini" clamped 100.5
expect_grep "^quorvane: tag clamped \(integer, 0\.\.100 from raw -32768\.\.32767\): '100\.5' is outside the clamped range 0\.\.100$" "$WORK/clamped.err"
sleep 1
[ "$(wc -l <"$SIM_OUT")" -eq "$sim_lines" ] || fail "the refused writes reached the line: $(tail -n +"$((sim_lines + 1))" "$SIM_OUT")"
sim_packets >"$WORK/sim.after"
cmp -s "$WORK/sim.before" "$WORK/sim.after" ||
  fail "the simulator's capture grew by: $(diff "$WORK/sim.before" "$WORK/sim.after" | grep '^>')"
if [ -e "$WORK/outside.pcapng" ]; then
  tshark -X lua_script:"$LUA" -r "$WORK/outside.pcapng" >"$WORK/outside.decoded" 2>&1 ||
    fail "tshark could not read the refused write's capture: $(cat "$WORK/outside.decoded")"
  [ ! -s "$WORK/outside.decoded" ] || fail "the refused write's capture holds: $(cat "$WORK/outside.decoded")"
fi

# An engineering key on a tag type where it means nothing is refused with its file and line.
cat >"$WORK/meaningless.ini" <<INI
[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1

[tag:recipe]
channel = line
unit = 1
type = iparlist
set1 = 1
set2 = 1
count = 3
eng_unit = kg
INI
# refused_file COMMAND...: the command ends with 1, the key's file and line, and writes nothing.
refused_file() {
  expect_exit 1 "$WORK/meaningless" "$QV" "$@"
  expect_grep "^quorvane: $WORK/meaningless\.ini:12: \[tag:recipe\]: eng_unit means nothing on an iparlist tag: " "$WORK/meaningless.err"
  [ ! -s "$WORK/meaningless" ] || fail "$1 wrote: $(cat "$WORK/meaningless")"
}
refused_file read --config "$WORK/meaningless.ini" recipe
refused_file run --config "$WORK/meaningless.ini" --seconds 1 --json
[ "$(wc -l <"$SIM_OUT")" -eq "$sim_lines" ] || fail "a refused file opened the line: $(tail -n +"$((sim_lines + 1))" "$SIM_OUT")"

# --json-changes writes a tag's line only when its change is due: the counting word once it has moved
# by more than its deadband of 2, the steady words once pending and once good, the word with a
# publish interval of 2 s every 2 s (to within a scan of 300 ms). After 12 s the line goes: the
# quality change is written at once, at the same scan for the tag with no deadband as for the one
# whose deadband of 1000 keeps every change of its value out, and so is the change of the bad tag's
# error to the line's, its quality bad before and after.
"$QV" run --config "$ini" --json-changes --seconds 15 >"$WORK/changes" 2>"$WORK/changes.err" &
RUN_PID=$!
STARTED_PIDS+=("$RUN_PID")
sleep 12
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
wait "$RUN_PID" || fail "run --json-changes ended with $?: $(cat "$WORK/changes.err")"
good() { grep "\"tag\":\"$1\"" "$WORK/changes" | grep '"quality":"good"'; }
[ "$(good level | wc -l)" -eq 1 ] || fail "level: $(grep '"tag":"level"' "$WORK/changes")"
good count | sed -E 's/.*"value":"([0-9]+)".*/\1/' >"$WORK/counts"
[ "$(wc -l <"$WORK/counts")" -ge 2 ] || fail "the counting word was written fewer than twice: $(cat "$WORK/changes")"
awk 'NR > 1 && $1 - last <= 2 { print "moved by " $1 - last " only: " last " to " $1; bad = 1 } { last = $1 } END { exit bad }' \
  "$WORK/counts" || fail "a change within the deadband was written: $(tr '\n' ' ' <"$WORK/counts")"
[ "$(good guarded | wc -l)" -eq 1 ] || fail "guarded was written while within its deadband: $(good guarded)"
good steady | sed -E 's/^\{"t":([0-9]+),.*/\1/' >"$WORK/steady"
echo "steady written at (ms): $(tr '\n' ' ' <"$WORK/steady")"
[ "$(wc -l <"$WORK/steady")" -ge 4 ] || fail "steady was written fewer than 4 times: $(good steady)"
awk 'NR > 1 { gap = $1 - at; if (gap < 2000 || gap > 2400) { print "gap " gap " ms"; bad = 1 } } { at = $1 } END { exit bad }' \
  "$WORK/steady" || fail "steady was not written every 2 s: $(tr '\n' ' ' <"$WORK/steady")"
# The first line of each tag that is not good after one that was: at one scan.
first_bad() {
  grep "\"tag\":\"$1\"" "$WORK/changes" | awk '/"quality":"good"/ { good = 1; next } good { print; exit }'
}
[ -n "$(first_bad guarded)" ] || fail "guarded: no quality change after the line went: $(grep '"tag":"guarded"' "$WORK/changes")"
level_at=$(first_bad level | sed -E 's/^\{"t":([0-9]+),.*/\1/')
guarded_at=$(first_bad guarded | sed -E 's/^\{"t":([0-9]+),.*/\1/')
echo "quality change written at $level_at ms (level, no deadband) and $guarded_at ms (guarded, deadband 1000)"
[ "$level_at" = "$guarded_at" ] || fail "the quality change of guarded came at $guarded_at ms, of level at $level_at ms"
grep '"tag":"broken"' "$WORK/changes" | grep -v '"quality":"pending"' | sed -E 's/^\{"t":([0-9]+),.*"quality":"([a-z]+)",.*"error":([0-9]+),.*/\1 \2 \3/' >"$WORK/broken"
[ "$(cut -d' ' -f2- "$WORK/broken" | tr '\n' ' ')" = "bad 30 bad 10 " ] || fail "broken: $(cat "$WORK/broken")"
[ "$(sed -n 2p "$WORK/broken" | cut -d' ' -f1)" = "$level_at" ] ||
  fail "the error change of broken came at $(sed -n 2p "$WORK/broken" | cut -d' ' -f1) ms, the quality change of level at $level_at ms"
echo "engineering values: ok"
