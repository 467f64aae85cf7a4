#!/bin/bash
# Hostile peers and files against the command's own doors, loopback only and bounded in bytes and
# time: a capture FIFO nobody reads (sim and sniff refuse it at once rather than wait), a master
# that floods a slow paced line (the simulator must hold it back, not buffer it), and a master that
# connects and says nothing (it must not keep the simulator's one master's place for good).
. "$(dirname "$0")/../cli/helpers.bash"

# --- A capture FIFO without a reader: a capture goes only to a regular file or a new one, so the
# FIFO is refused at once (nothing waits for a reader that never comes) and left as it was.
mkfifo "$WORK/capture.fifo"
# refused_fifo COMMAND...: the command ends within a second with 1, names the FIFO, and the FIFO stays.
refused_fifo() {
  local sent ended_ms code
  sent=$(date +%s%N)
  timeout 5 "$@" >"$WORK/fifo.out" 2>&1
  code=$?
  ended_ms=$(( ($(date +%s%N) - sent) / 1000000 ))
  [ "$code" -eq 1 ] || fail "$* ended with $code with a capture FIFO, expected 1: $(cat "$WORK/fifo.out")"
  [ "$ended_ms" -lt 1000 ] || fail "$* took $ended_ms ms to refuse its capture FIFO"
  expect_grep "capture\.fifo" "$WORK/fifo.out"
  [ -p "$WORK/capture.fifo" ] || fail "$* replaced the FIFO"
}
refused_fifo "$QV" sim --tcp 0 --units 1 --capture "$WORK/capture.fifo"
refused_fifo "$QV" sniff /dev/null --capture "$WORK/capture.fifo"

# --- A master that floods a line paced at 1200 baud: 40 MB offered at once.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
start_sim 1 --baud 1200 --seconds 60
before=$(rss_kb "$SIM_PID")
exec 3<>"/dev/tcp/127.0.0.1/$SIM_PORT"
head -c 40000000 /dev/zero | tr '\0' 'U' >&3 &
flooder=$!
STARTED_PIDS+=("$flooder")
sleep 3
kill -0 "$SIM_PID" || fail "the simulator died under the flood"
after=$(rss_kb "$SIM_PID")
kill "$flooder" 2>/dev/null
wait "$flooder" 2>/dev/null
exec 3>&-
# Held back, the flood waits in the sockets; what the simulator holds of it is a device server's buffer.
[ $(( after - before )) -lt 20000 ] || fail "the simulator grew from $before kB to $after kB under a flood at 1200 baud"
echo "flood at 1200 baud: $before kB before, $after kB after 3 s"
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null

# --- A silent master: connects, sends nothing. With --idle-limit 1 it is closed after a second, and
# an honest master gets the line; -v names both.
start_sim 1 --idle-limit 1 -v --seconds 60
exec 4<>"/dev/tcp/127.0.0.1/$SIM_PORT"
wait_for "grep -q 'master 127.0.0.1:[0-9]* connected' '$SIM_OUT'" 5 || fail "sim -v did not name the master: $(cat "$SIM_OUT")"
# Its connection is closed by the simulator: the read sees the end of the stream.
if IFS= read -r -t 5 -u 4 _; then fail "the silent master got bytes"; fi
[ $? -le 128 ] || fail "the silent master was not closed within 5 s"
exec 4>&-
# The simulator says so once it has closed the connection: a moment after the end of the stream.
wait_for "grep -Eq 'master 127\\.0\\.0\\.1:[0-9]+ sent nothing for 1 s: closed' '$SIM_OUT'" 5 ||
  expect_grep 'master 127\.0\.0\.1:[0-9]+ sent nothing for 1 s: closed' "$SIM_OUT"
printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/line.ini"
expect_exit 0 "$WORK/read" "$QV" read --config "$WORK/line.ini" w3
[ "$(cat "$WORK/read")" = "1003" ] || fail "read after the silent master gave '$(cat "$WORK/read")'"
# --- Loose values. An indented line in the file would continue the value above it (units = 1, then
# an indented 2, gave unit 2 alone): refused with its line.
printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n  2\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/indented.ini"
expect_exit 1 "$WORK/indented" "$QV" run --config "$WORK/indented.ini" --json --seconds 5
expect_grep "^quorvane: $WORK/indented.ini:4: an indented line here would continue the value of 'units' \(line 3\)" "$WORK/indented.err"
# Through the MQTT gateway, whose payloads may carry any byte: a real with a NUL and more after it,
# and one that single precision would turn into 0, are refused, and the unit's word keeps its value.
if command -v mosquitto >/dev/null && command -v mosquitto_pub >/dev/null; then
  . "$(dirname "$0")/../cli/mqtt_broker.bash"
  start_broker broker "allow_anonymous true"
  broker_port=$BROKER_PORT
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:r20]\nchannel = line\nunit = 1\ntype = real\nword = 20\n' \
    "$SIM_PORT" >"$WORK/gw.ini"
  printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = loose\nwrites = yes\n' "$broker_port" >>"$WORK/gw.ini"
  "$QV" run --config "$WORK/gw.ini" --json --seconds 40 >"$WORK/gw.out" 2>"$WORK/gw.err" &
  gateway=$!
  STARTED_PIDS+=("$gateway")
  wait_for "grep -q '\"tag\":\"r20\",\"value\":\"[^\"]*\",\"quality\":\"good\"' '$WORK/gw.out'" 20 || fail "the gateway read nothing"
  before=$(grep -o '"tag":"r20","value":"[^"]*"' "$WORK/gw.out" | tail -1)
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'quorvane/loose/line/1/r20/set/result' -C 2 -W 20 >"$WORK/results" &
  results=$!
  sleep 0.5
  printf '2.25\0garbage' >"$WORK/payload"
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t quorvane/loose/line/1/r20/set -f "$WORK/payload"
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t quorvane/loose/line/1/r20/set -m 1e-50
  wait "$results"
  expect_grep '"result":"refused".*2\.25\\\\x00garbage.* is not a number' "$WORK/results"
  expect_grep '"result":"refused".*1e-50.* is too small for single precision' "$WORK/results"
  sleep 1
  after=$(grep -o '"tag":"r20","value":"[^"]*"' "$WORK/gw.out" | tail -1)
  [ "$before" = "$after" ] || fail "the word changed from $before to $after"
  kill "$gateway"
  wait "$gateway" 2>/dev/null
else
  fail "mosquitto is not installed (scripts/deps installs it)"
fi
echo "command attack: ok"
