#!/bin/bash
# `quorvane read` and `quorvane write` against simulated units on TCP: one value, one shot, the exit
# code telling the result (0 done, 2 a driver error, 3 no answer, 1 a usage error such as a missing
# file, an unknown tag, a bad key or a value that does not fit the tag).
. "$(dirname "$0")/helpers.bash"

start_sim 1
cat >"$WORK/line.ini" <<INI
[QUORVANE]
SetRTCAtNormalise = 0

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1

[tag:w5]
channel = line
unit = 1
word = 5

[tag:online]
channel = line
unit = system
type = online
INI
ini="$WORK/line.ini"
sed 's/^units = system, 1$/units = system, 1, 7/' "$ini" >"$WORK/absent.ini"
printf '[tag:w7]\nchannel = line\nunit = 7\nword = 5\n' >>"$WORK/absent.ini"

started=$(date +%s%N)
expect_exit 0 "$WORK/read1" "$QV" read --config "$ini" w5
alone_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$(cat "$WORK/read1")" = "1005" ] || fail "read w5 gave '$(cat "$WORK/read1")', expected 1005"

# Only the tag's unit is started: units listed before it that do not answer cost nothing. (Each
# would cost its start-up tries, seconds; the bound is the same read on its own, as long as this
# machine takes now, and one second more.)
sed 's/^units = system, 1$/units = 7, 8, system, 1/' "$ini" >"$WORK/first.ini"
printf '[tag:w8]\nchannel = line\nunit = 8\nword = 5\n' >>"$WORK/first.ini"
started=$(date +%s%N)
expect_exit 0 "$WORK/read0" "$QV" read --config "$WORK/first.ini" w5
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$(cat "$WORK/read0")" = "1005" ] || fail "read w5 behind absent units gave '$(cat "$WORK/read0")'"
[ "$took_ms" -lt $((alone_ms + 1000)) ] || fail "read of one tag behind absent units took $took_ms ms, alone $alone_ms ms"
echo "read of one tag behind absent units: $took_ms ms (alone $alone_ms ms)"
# The count of units on line still starts every unit of the channel.
expect_exit 0 "$WORK/online" "$QV" read --config "$ini" online
[ "$(cat "$WORK/online")" = "1" ] || fail "read online gave '$(cat "$WORK/online")', expected 1 (unit 1)"
# --timeout is one limit for the whole command, and positive.
started=$(date +%s%N)
expect_exit 3 "$WORK/slow" "$QV" read --config "$WORK/first.ini" w8 --timeout 2
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$took_ms" -lt 3500 ] || fail "read --timeout 2 took $took_ms ms"
expect_exit 1 "$WORK/negative" "$QV" read --config "$ini" w5 --timeout -1

expect_exit 0 "$WORK/write1" "$QV" write --config "$ini" w5 -- -1234
[ "$(cat "$WORK/write1")" = "w5 = -1234 written" ] || fail "write said '$(cat "$WORK/write1")'"
expect_exit 0 "$WORK/read2" "$QV" read --config "$ini" w5
[ "$(cat "$WORK/read2")" = "-1234" ] || fail "read after write gave '$(cat "$WORK/read2")', expected -1234"

# What was written is echoed as a read shows it: a leading zero is not part of the value, and a word
# given as its 16 bits in hexadecimal (as Modbus tools take it) is the signed word.
expect_exit 0 "$WORK/write6" "$QV" write --config "$ini" w5 012
[ "$(cat "$WORK/write6")" = "w5 = 12 written" ] || fail "write 012 said '$(cat "$WORK/write6")'"
expect_exit 0 "$WORK/write7" "$QV" write --config "$ini" w5 0xFFFF
[ "$(cat "$WORK/write7")" = "w5 = -1 written" ] || fail "write 0xFFFF said '$(cat "$WORK/write7")'"
expect_exit 0 "$WORK/read7" "$QV" read --config "$ini" w5
[ "$(cat "$WORK/read7")" = "-1" ] || fail "read after write 0xFFFF gave '$(cat "$WORK/read7")', expected -1"
expect_exit 1 "$WORK/write8" "$QV" write --config "$ini" w5 1.5
expect_grep "tag w5 \(integer, an integer -32768..32767 or 0x0000..0xFFFF\): '1.5' is not an integer" "$WORK/write8.err"

# The on-line count is read-only: refused at once, without the line.
expect_exit 1 "$WORK/write2" "$QV" write --config "$ini" online 1
expect_grep '^quorvane: tag online \(online, read-only\): cannot be written$' "$WORK/write2.err"
# A real at the unit's last word, which the driver would refuse (30), is refused with the file
# before anything goes to the line.
printf '[tag:real249]\nchannel = line\nunit = 1\ntype = real\nword = 249\n' | cat "$ini" - >"$WORK/real249.ini"
expect_exit 1 "$WORK/write3" "$QV" write --config "$WORK/real249.ini" real249 1.5
expect_grep "^quorvane: $WORK/real249.ini:[0-9]+: \[tag:real249\]: word = 249: a real tag spans its word and the next, so its word is 0 to 248$" "$WORK/write3.err"

# A parameter block the unit does not have: it refuses the request on the line, and the command says
# so beside the code the driver gives (a refused write ends as 21, a refused read as 30).
printf '[tag:noset]\nchannel = line\nunit = 1\ntype = iparlist\nset1 = 9\nset2 = 9\ncount = 3\n' | cat "$ini" - >"$WORK/noset.ini"
expect_exit 3 "$WORK/refusedw" "$QV" write --config "$WORK/noset.ini" noset "1;2;3"
expect_grep '^quorvane: tag noset: the unit refused the request \([0-9]+ refusals? on the line; the driver.s code: 21 no answer\)$' "$WORK/refusedw.err"
expect_exit 2 "$WORK/refusedr" "$QV" read --config "$WORK/noset.ini" noset
expect_grep '^quorvane: tag noset: the unit refused the request \([0-9]+ refusals? on the line; the driver.s code: 30 address out of range\)$' "$WORK/refusedr.err"

# A unit the line does not serve gives no answer: exit 3, the code with its meaning.
expect_exit 3 "$WORK/read6" "$QV" read --config "$WORK/absent.ini" w7
expect_grep "^quorvane: tag w7: unit 7 did not start: 21 no answer$" "$WORK/read6.err"

# Usage errors, found before the line is opened.
expect_exit 1 "$WORK/read3" "$QV" read --config "$ini" nosuch
expect_grep "no tag 'nosuch'" "$WORK/read3.err"
expect_exit 1 "$WORK/write4" "$QV" write --config "$ini" w5 lots
expect_grep "tag w5 \(integer, an integer -32768..32767 or 0x0000..0xFFFF\): 'lots' is not a number" "$WORK/write4.err"
expect_exit 1 "$WORK/write5" "$QV" write --config "$ini" w5 40000
expect_grep "tag w5 \(integer, an integer -32768..32767 or 0x0000..0xFFFF\): '40000' is out of range" "$WORK/write5.err"
expect_exit 1 "$WORK/read4" "$QV" read --config "$WORK/missing.ini" w5
expect_grep 'missing\.ini' "$WORK/read4.err"
sed 's/^word = 5$/wort = 5/' "$ini" >"$WORK/badkey.ini"
expect_exit 1 "$WORK/read5" "$QV" read --config "$WORK/badkey.ini" w5
expect_grep ":[0-9]+: \[tag:w5\]: unknown key 'wort'" "$WORK/read5.err"

# A mistyped [QUORVANE] key is warned about with its line and what was meant; --strict refuses it.
sed 's/^SetRTCAtNormalise = 0$/SetRTCAtNormalise = 0\nScanRat = 500/' "$ini" >"$WORK/typo.ini"
expect_exit 0 "$WORK/read7" "$QV" read --config "$WORK/typo.ini" w5
expect_grep "^quorvane: warning: $WORK/typo.ini:3: \[QUORVANE\]: unknown key 'ScanRat' \(did you mean 'ScanRate'\?\)$" "$WORK/read7.err"
expect_exit 1 "$WORK/read8" "$QV" read --strict --config "$WORK/typo.ini" w5
expect_grep "^quorvane: $WORK/typo.ini:3: \[QUORVANE\]: unknown key 'ScanRat'" "$WORK/read8.err"

# The simulator saw requests and no bad frame.
kill "$SIM_PID"
wait "$SIM_PID"
expect_grep '^requests [1-9][0-9]*, answers [1-9][0-9]*, bad frames 0$' "$SIM_OUT"
# Over a paced line the answer reaches the driver whole however the device server hands it on: each
# byte on its own, in pieces, or in one.
for paced in "115200 0" "115200 16" "9600 64"; do
  read -r baud packing <<<"$paced"
  start_sim 1 --baud "$baud" --packing "$packing" --answer-delay 0
  sed "s/^port = .*/port = tcp:127.0.0.1:$SIM_PORT/" "$ini" >"$WORK/paced.ini"
  expect_exit 0 "$WORK/paced" "$QV" read --config "$WORK/paced.ini" w5
  [ "$(cat "$WORK/paced")" = "1005" ] || fail "read w5 at $baud baud, packing $packing, gave '$(cat "$WORK/paced")'"
  kill -INT "$SIM_PID"
  wait "$SIM_PID" 2>/dev/null
done

echo "read and write: ok"
