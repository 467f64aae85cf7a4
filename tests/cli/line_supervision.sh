#!/bin/bash
# A line that goes is noticed, its tags turn bad, and it is opened again once it is back: the
# simulator killed and started again mid-run, on a pseudo-terminal and on TCP. One master per line.
. "$(dirname "$0")/helpers.bash"

write_config() {  # PORT
  cat >"$WORK/line.ini" <<INI
[QUORVANE]
ScanRate = 300
UnitRetryTime = 1000

[channel:line]
port = $1
units = 1

[tag:w3]
channel = line
unit = 1
word = 3
INI
}

# The qualities of tag w3, in order, with repeats folded: e.g. "pending good bad good".
quality_story() {
  grep -o '"tag":"w3","value":"[^"]*","quality":"[a-z ]*"' "$1" | sed 's/.*"quality":"\([a-z ]*\)"/\1/' |
    uniq | tr '\n' ' '
}

# wait_recovered FILE RUN-PID: until w3 has been good, bad and good again, then ends the run with
# SIGTERM (a serving verb's ordinary end); the run's exit code is in CODE.
wait_recovered() {
  wait_for "[[ \"\$(quality_story '$1')\" == *'good bad'*'good'* ]]" 30
  kill -TERM "$2" 2>/dev/null
  wait "$2"
  CODE=$?
}

check_story() {  # FILE LABEL
  local story
  story=$(quality_story "$1")
  [[ "$story" == *"good bad"*"good"* ]] || { cat "$1.err" >&2; fail "$2: w3 went [$story], expected good, bad, good"; }
  expect_grep "line .* down: " "$1.err"
  expect_grep "line .* up: open again" "$1.err"
}

# On a pseudo-terminal.
"$QV" sim --pty "$WORK/tty" --units 1 >"$WORK/sim1" 2>&1 &
sim=$!
STARTED_PIDS+=("$sim")
wait_for "[ -L '$WORK/tty' ]" 5 || fail "the simulator made no pseudo-terminal"
write_config "$WORK/tty"
"$QV" run --config "$WORK/line.ini" --json --seconds 60 >"$WORK/pty.out" 2>"$WORK/pty.out.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/pty.out'" 10 || fail "w3 never turned good on the pty"

# A second master on the same line is refused (4: the port is not there for it now, but may be later).
expect_exit 4 "$WORK/second" "$QV" run --config "$WORK/line.ini" --json --seconds 2
expect_grep "is in use by another program" "$WORK/second.err"

kill "$sim"
wait "$sim" 2>/dev/null
wait_for "grep -q ' down: ' '$WORK/pty.out.err'" 10 || fail "the run did not notice the pty go: $(cat "$WORK/pty.out.err")"
"$QV" sim --pty "$WORK/tty" --units 1 >"$WORK/sim2" 2>&1 &
STARTED_PIDS+=("$!")
wait_recovered "$WORK/pty.out" "$run"
[ "$CODE" -eq 0 ] || fail "run on the pty ended with $CODE"
check_story "$WORK/pty.out" "pty"

# Over TCP, the simulator as a device server that goes and comes back on the same port.
quiet_port || fail "no port to lock"
port=$QUIET_PORT
SIM_TCP_PORT=$port start_sim 1
write_config "tcp:127.0.0.1:$port"
"$QV" run --config "$WORK/line.ini" --json --seconds 60 >"$WORK/tcp.out" 2>"$WORK/tcp.out.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/tcp.out'" 10 || fail "w3 never turned good over TCP"
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
wait_for "grep -q ' down: ' '$WORK/tcp.out.err'" 10 || fail "the run did not notice the device server go: $(cat "$WORK/tcp.out.err")"
SIM_TCP_PORT=$port start_sim 1
wait_recovered "$WORK/tcp.out" "$run"
[ "$CODE" -eq 0 ] || fail "run over TCP ended with $CODE"
check_story "$WORK/tcp.out" "tcp"

# For scripts: --exit-on-line-loss ends the run with 4 when its line goes.
start_sim 1
write_config "tcp:127.0.0.1:$SIM_PORT"
"$QV" run --config "$WORK/line.ini" --json --exit-on-line-loss --seconds 20 >"$WORK/exit.out" 2>"$WORK/exit.out.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q '\"quality\":\"good\"' '$WORK/exit.out'" 10 || fail "w3 never turned good"
kill "$SIM_PID"
wait_for "! kill -0 $run 2>/dev/null" 3 || fail "run went on after its line went"
wait "$run"
code=$?
[ "$code" -eq 4 ] || fail "run --exit-on-line-loss ended with $code, expected 4"
echo "line supervision: ok"
