#!/bin/bash
# `quorvane sim` serving units on a TCP port of 127.0.0.1 and `quorvane run` polling them through
# "tcp:127.0.0.1:PORT", the way a serial device server carries a line. Both end by themselves.
. "$(dirname "$0")/helpers.bash"

start_sim 1,2 --seconds 14
cat >"$WORK/line.ini" <<INI
[QUORVANE]
ScanRate = 500
SetRTCAtNormalise = 0

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1, 2

[tag:u1.word3]
channel = line
unit = 1
word = 3

[tag:u2.word4]
channel = line
unit = 2
type = integer
word = 4

[tag:online]
channel = line
unit = system
type = online
INI

expect_exit 0 "$WORK/run.out" "$QV" run --config "$WORK/line.ini" --seconds 7 --json
out="$WORK/run.out"
lines=$(wc -l <"$out")
[ "$lines" -gt 0 ] || fail "run printed nothing"
time='("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"|null)'
json='^\{"t":[0-9]+,"tag":"[a-z0-9.]+","value":"[^"]*","quality":"(pending|good|stale|bad|off line)","age_ms":[0-9]+,'
json+='"time":'"$time"',"error":[0-9]+,"error_name":"[A-Z_]+","reads":[0-9]+(,"reason":"[^"]+")?\}$'
# Besides the values, the events of the line and the units, with their time.
json+='|^\{"t":[0-9]+,"time":"[0-9T:.-]+Z","event":"(line|unit)"(,"[a-z_]+":("[^"]*"|[0-9]+))+\}$'
[ "$(grep -Ec "$json" "$out")" -eq "$lines" ] || { cat "$out" >&2; fail "a line is not a JSON value or event line"; }
expect_grep '^\{"t":[0-9]+,"time":"[0-9T:.-]+Z","event":"unit","channel":"line","unit":"2","state":"on line"\}$' "$out"
# The simulated units hold address * 1000 + word in their words.
expect_grep '"tag":"u1\.word3","value":"1003","quality":"good",.*"error":0,"error_name":"NO_ERROR",' "$out"
expect_grep '"tag":"u2\.word4","value":"2004","quality":"good",.*"error":0,' "$out"
expect_grep '"tag":"online","value":"2","quality":"good",' "$out"
# Before its first answer a tag is pending, with no value.
expect_grep '"tag":"u2\.word4","value":"","quality":"pending",.*"time":null,' "$out"
# The statistics come at the end, on standard error beside JSON.
expect_grep '^Statistics of channel 0 \(line\)$' "$out.err"

# Traces go to standard error with the time of day and the decoded packet; standard output stays JSON.
expect_exit 0 "$WORK/traced.out" "$QV" run --config "$WORK/line.ini" --seconds 4 --json --trace -
[ "$(grep -Ec "$json" "$WORK/traced.out")" -eq "$(wc -l <"$WORK/traced.out")" ] || fail "a trace line reached the JSON"
expect_grep '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +[0-9]+ Request from Citect: .* \| unit [12] > ' "$WORK/traced.out.err"

# The simulator ends by itself after its 14 seconds, with its counters and exit code 0.
wait_for "! kill -0 $SIM_PID 2>/dev/null" 18 || fail "the simulator did not end by itself"
wait "$SIM_PID"
code=$?
[ "$code" -eq 0 ] || fail "the simulator ended with $code"
expect_grep '^requests [1-9][0-9]*, answers [1-9][0-9]*, bad frames 0$' "$SIM_OUT"
# A second master on the device server: the simulator (as many device servers) closes its
# connection at once, and the second run says what that likely means.
start_sim 1 --seconds 30
sed "s/^port = tcp:127.0.0.1:[0-9]*$/port = tcp:127.0.0.1:$SIM_PORT/" "$WORK/line.ini" |
  sed 's/^units = system, 1, 2$/units = 1/' | sed '/^\[tag:u2.word4\]/,/^$/d; /^\[tag:online\]/,$d' >"$WORK/one.ini"
"$QV" run --config "$WORK/one.ini" --json --seconds 12 >"$WORK/first.out" 2>&1 &
STARTED_PIDS+=("$!")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/first.out'" 10 || fail "the first master read nothing: $(cat "$WORK/first.out")"
expect_exit 0 "$WORK/second" "$QV" run --config "$WORK/one.ini" --json --seconds 3
expect_grep '^quorvane: line tcp:127\.0\.0\.1:[0-9]+ down: the device server closed the connection at once: does it allow one master\?; opening it again in 1 s$' "$WORK/second.err"

# sim -v names every fault it injects and the masters that come and go. Split answers still make
# whole packets for the driver.
start_sim 1 --fault split-answer=1 -v --seconds 30
printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/split.ini"
expect_exit 0 "$WORK/split" "$QV" read --config "$WORK/split.ini" w3
[ "$(cat "$WORK/split")" = "1003" ] || fail "read through split answers gave '$(cat "$WORK/split")'"
wait_for "grep -q 'closed the connection' '$SIM_OUT'" 5 || fail "sim -v did not say the master went: $(cat "$SIM_OUT")"
time_of_day='^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} '
expect_grep "${time_of_day}master 127\.0\.0\.1:[0-9]+ connected$" "$SIM_OUT"
expect_grep "${time_of_day}fault split-answer injected on unit 1$" "$SIM_OUT"
expect_grep "${time_of_day}master 127\.0\.0\.1:[0-9]+ closed the connection$" "$SIM_OUT"
echo "sim and run: ok"
