#!/bin/bash
# `quorvane scan` finds the units a line serves, and no others, through the faults of a real line;
# it will not scan a line another master holds or talks on.
. "$(dirname "$0")/helpers.bash"

# Every address of a TCP line at 115200 baud, three units answering, 5 % of the answers faulty.
start_sim 3,17,200 --baud 115200 --fault-rate 0.05 --seed 5 --seconds 80
started=$(date +%s%N)
expect_exit 0 "$WORK/scan" "$QV" scan "tcp:127.0.0.1:$SIM_PORT" --baud 115200
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
printf 'unit 3: mode 0\nunit 17: mode 0\nunit 200: mode 0\n' >"$WORK/expected"
diff "$WORK/expected" "$WORK/scan" >&2 || fail "scan found other units than 3, 17 and 200"
expect_grep '^quorvane scan: 3 of 254 addresses answered, [0-9]+ requests, [0-9.]+ s$' "$WORK/scan.err"
echo "scan of 254 addresses at 115200 baud: $took_ms ms ($(cat "$WORK/scan.err"))"

# On a terminal the scan shows how far it has come, on one line it clears at the end.
if command -v tmux >/dev/null; then
  export LC_ALL=C.UTF-8
  socket="qvscan.$$"
  tmux -L "$socket" kill-server 2>/dev/null
  for attempt in 1 2 3; do
    tmux -u -L "$socket" new-session -d -x 80 -y 10 \
      "$QV scan tcp:127.0.0.1:$SIM_PORT --baud 115200 --units 1-60; sleep 20" 2>/dev/null && break
    sleep 0.2
  done
  wait_for "tmux -L $socket capture-pane -p 2>/dev/null | grep -Eq '^scanning: address [0-9]+ \([0-9]+ of 60\), [0-9]+ found$'" 10 ||
    { tmux -L "$socket" capture-pane -p >&2; tmux -L "$socket" kill-server; fail "scan showed no progress on a terminal"; }
  wait_for "tmux -L $socket capture-pane -p 2>/dev/null | grep -q '^quorvane scan: 2 of 60 addresses answered'" 15 ||
    { tmux -L "$socket" capture-pane -p >&2; tmux -L "$socket" kill-server; fail "scan on a terminal did not end"; }
  tmux -L "$socket" capture-pane -p >"$WORK/pane"
  tmux -L "$socket" kill-server 2>/dev/null
  ! grep -q '^scanning' "$WORK/pane" || fail "the progress line was left on the terminal: $(cat "$WORK/pane")"
  expect_grep '^unit 17: mode 0$' "$WORK/pane"
else
  fail "tmux is not installed (scripts/deps installs it)"
fi

# A few addresses; none answering is "no answer" (3).
expect_exit 3 "$WORK/none" "$QV" scan "tcp:127.0.0.1:$SIM_PORT" --baud 115200 --units 1-2,250 --tries 1
[ ! -s "$WORK/none" ] || fail "scan of silent addresses listed units: $(cat "$WORK/none")"
expect_grep '^quorvane scan: 0 of 3 addresses answered, 3 requests, ' "$WORK/none.err"

# Another master on the device server: the server closes the scan's connection at once.
cat >"$WORK/line.ini" <<INI
[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = 3
[tag:w1]
channel = line
unit = 3
word = 1
INI
"$QV" run --config "$WORK/line.ini" --json --seconds 20 >"$WORK/run" 2>&1 &
runner=$!
STARTED_PIDS+=("$runner")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/run'" 15 || fail "run did not read its tag: $(cat "$WORK/run")"
expect_exit 1 "$WORK/busy" "$QV" scan "tcp:127.0.0.1:$SIM_PORT" --baud 115200 --units 3
expect_grep "^quorvane scan: tcp:127\\.0\\.0\\.1:$SIM_PORT: the device server closed the connection at once: another master may hold the line" "$WORK/busy.err"
kill "$runner"
wait "$runner" 2>/dev/null

# A serial line: a master that holds the device (its lock) refuses the scan; one that only talks on
# the line is heard, and the scan refuses to mix its requests with that traffic.
"$QV" sim --pty "$WORK/tty" --units 5 --seconds 60 >"$WORK/ptysim" 2>&1 &
STARTED_PIDS+=("$!")
wait_for "grep -q 'serving units' '$WORK/ptysim'" 5 || fail "sim --pty did not start: $(cat "$WORK/ptysim")"
expect_exit 0 "$WORK/pty" "$QV" scan "$WORK/tty" --units 4-6
[ "$(cat "$WORK/pty")" = "unit 5: mode 0" ] || fail "scan of the pseudo-terminal gave '$(cat "$WORK/pty")'"
sed "s|^port = .*|port = $WORK/tty|; s/^units = 3/units = 5/; s/^unit = 3/unit = 5/" "$WORK/line.ini" >"$WORK/pty.ini"
"$QV" run --config "$WORK/pty.ini" --json --seconds 20 >"$WORK/ptyrun" 2>&1 &
runner=$!
STARTED_PIDS+=("$runner")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/ptyrun'" 15 || fail "run on the pty did not read: $(cat "$WORK/ptyrun")"
expect_exit 1 "$WORK/locked" "$QV" scan "$WORK/tty" --units 5
expect_grep "^quorvane scan: .* is in use by another program" "$WORK/locked.err"
kill "$runner"
wait "$runner" 2>/dev/null
# A talker without the lock: status requests to unit 5 every 100 ms; the unit's answers are heard.
exec 5<>"$WORK/tty"
( while :; do printf '\x00\x00\x05\x05\x07\x07\x00' >&5; sleep 0.1; done ) &
talker=$!
STARTED_PIDS+=("$talker")
expect_exit 1 "$WORK/talk" "$QV" scan "$WORK/tty" --units 5
expect_grep '^quorvane scan: .*: the line carries traffic \([0-9]+ bytes in the first second\): another master is on it' "$WORK/talk.err"
kill "$talker"
exec 5>&-
echo "scan: ok"
