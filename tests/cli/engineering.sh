#!/bin/bash
# Scaled tags against simulated units (unit 1 holds 1000 + n in word n, and counts word 10 up every
# second): what `read`, `read --raw` and `run --json` show, a write of an engineering value reaching
# the unit as its raw value (in the simulator's word and in a capture the dissector decodes), a write
# that maps outside the raw range refused before the line, and `run --json-changes`.
. "$(dirname "$0")/helpers.bash"

LUA="$(cd "$(dirname "$0")/../.." && pwd)/tools/wireshark/zmrp.lua"
command -v tshark >/dev/null || fail "tshark is not installed (scripts/deps installs it)"

start_sim 1 -v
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
INI

# read shows the engineering value, exactly; --raw the unit's word.
expect_exit 0 "$WORK/level" "$QV" read --config "$ini" level
[ "$(cat "$WORK/level")" = "100.3" ] || fail "read level gave '$(cat "$WORK/level")', expected 100.3"
expect_exit 0 "$WORK/level.raw" "$QV" read --config "$ini" level --raw
[ "$(cat "$WORK/level.raw")" = "1003" ] || fail "read --raw level gave '$(cat "$WORK/level.raw")', expected 1003"
for expected in "bottom -50" "middle 0.00" "top 50"; do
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

# On a terminal, the live table shows the value with its unit.
command -v script >/dev/null || fail "script is not installed (scripts/deps installs bsdutils)"
script -qefc "'$QV' run --config '$ini' --seconds 4" /dev/null >"$WORK/table" 2>&1 </dev/null ||
  fail "run on a terminal failed: $(cat "$WORK/table")"
expect_grep '^level +100\.3 % +good ' "$WORK/table"
expect_grep '^top +50 degC +good ' "$WORK/table"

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

# A value that maps outside the raw range is refused with both ranges, and nothing goes on the line.
sleep 0.5
sim_lines=$(wc -l <"$SIM_OUT")
expect_exit 1 "$WORK/outside" "$QV" write --config "$ini" setpoint 4000 --capture "$WORK/outside.pcapng"
expect_grep "^quorvane: tag setpoint \(integer, -3276\.8\.\.3276\.7 from raw -32768\.\.32767\): '4000' maps to raw 40000, outside -32768\.\.32767$" "$WORK/outside.err"
expect_exit 1 "$WORK/notnumber" "$QV" write --config "$ini" level 0x10
expect_grep "^quorvane: tag level \(integer, -3276\.8\.\.3276\.7 % from raw -32768\.\.32767\): '0x10' is not a number$" "$WORK/notnumber.err"
sleep 1
[ "$(wc -l <"$SIM_OUT")" -eq "$sim_lines" ] || fail "the refused writes reached the line: $(tail -n +"$((sim_lines + 1))" "$SIM_OUT")"
[ ! -s "$WORK/outside.pcapng" ] || [ "$(tshark -X lua_script:"$LUA" -r "$WORK/outside.pcapng" 2>/dev/null | wc -l)" -eq 0 ] ||
  fail "the refused write's capture holds packets"

# --json-changes writes a tag's line only when its change is due: the counting word once it has moved
# by more than its deadband of 2, the steady words once pending and once good.
expect_exit 0 "$WORK/changes" "$QV" run --config "$ini" --json-changes --seconds 12
[ "$(grep -c '"tag":"level"' "$WORK/changes")" -eq 2 ] || fail "level: $(grep '"tag":"level"' "$WORK/changes")"
grep '"tag":"count","value":"[0-9]' "$WORK/changes" | sed -E 's/.*"value":"([0-9]+)".*/\1/' >"$WORK/counts"
[ "$(wc -l <"$WORK/counts")" -ge 2 ] || fail "the counting word was written fewer than twice: $(cat "$WORK/changes")"
awk 'NR > 1 && $1 - last <= 2 { print "moved by " $1 - last " only: " last " to " $1; bad = 1 } { last = $1 } END { exit bad }' \
  "$WORK/counts" || fail "a change within the deadband was written: $(tr '\n' ' ' <"$WORK/counts")"
echo "engineering values: ok"
