#!/bin/bash
# Ctrl-C ends a verb within a second, whatever signal disposition it was started with, and a run
# whose reader has gone ends at once.
. "$(dirname "$0")/helpers.bash"

start_sim 1 --seconds 40
cat >"$WORK/line.ini" <<INI
[QUORVANE]
ScanRate = 200

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = 1, 9

[tag:w3]
channel = line
unit = 1
word = 3

[tag:absent]
channel = line
unit = 9
word = 3
INI

# `run | head -1`: the run ends with its reader.
start=$(date +%s%N)
timeout 20 "$QV" run --config "$WORK/line.ini" --json 2>"$WORK/pipe.err" | head -1 >"$WORK/first"
codes=("${PIPESTATUS[@]}")
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "${codes[0]}" -ne 124 ] || fail "run went on after its reader had gone"
[ "${codes[0]}" -eq 0 ] || fail "run ended with ${codes[0]} when its reader went: $(cat "$WORK/pipe.err")"
[ "$elapsed_ms" -lt 5000 ] || fail "run took $elapsed_ms ms to notice its reader had gone"
expect_grep '^\{"t":' "$WORK/first"

# Ctrl-C while `read` waits for a unit that does not answer. A background job of a script starts
# with SIGINT ignored; the verb must catch it all the same.
"$QV" read --config "$WORK/line.ini" absent --timeout 30 >"$WORK/read" 2>"$WORK/read.err" &
reader=$!
STARTED_PIDS+=("$reader")
sleep 1
kill -INT "$reader"
sent=$(date +%s%N)
wait_for "! kill -0 $reader 2>/dev/null" 5 || fail "read did not end after Ctrl-C"
ended_ms=$(( ($(date +%s%N) - sent) / 1000000 ))
wait "$reader"
code=$?
[ "$ended_ms" -lt 1000 ] || fail "read took $ended_ms ms to end after Ctrl-C"
[ "$code" -eq 130 ] || fail "read ended with $code after Ctrl-C, expected 130"
expect_grep '^quorvane: interrupted$' "$WORK/read.err"
expect_grep '^Statistics of channel 0 \(line\)$' "$WORK/read.err"

# SIGTERM to a run: it ends with its statistics.
"$QV" run --config "$WORK/line.ini" --json >"$WORK/run" 2>"$WORK/run.err" &
runner=$!
STARTED_PIDS+=("$runner")
sleep 1
kill -TERM "$runner"
wait_for "! kill -0 $runner 2>/dev/null" 2 || fail "run did not end after SIGTERM"
wait "$runner"
code=$?
[ "$code" -eq 0 ] || fail "run ended with $code after SIGTERM, expected 0 (asked to stop, as a service manager does)"
expect_grep '^Statistics of channel 0 \(line\)$' "$WORK/run.err"

# Ctrl-C ends every verb with 130, the shell's code for an interrupted command; SIGTERM ends a serving
# verb (run, sim, sniff) with 0, as a service manager's stop, and a one-shot verb with 130.
# signal_ends SIGNAL CODE READY-PATTERN COMMAND...: starts the command, waits for the pattern in its
# output, sends the signal and checks that it ends within a second with CODE.
signal_ends() {
  local signal=$1 expected=$2 ready=$3 pid sent ended_ms code
  shift 3
  # Emptied here, before the command starts: the last command's output must not pass for its start.
  : >"$WORK/verb.out"
  "$@" >"$WORK/verb.out" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  wait_for "grep -Eq '$ready' '$WORK/verb.out'" 10 || fail "$* did not start: $(cat "$WORK/verb.out")"
  kill "-$signal" "$pid"
  sent=$(date +%s%N)
  wait_for "! kill -0 $pid 2>/dev/null" 5 || fail "$* did not end after SIG$signal"
  ended_ms=$(( ($(date +%s%N) - sent) / 1000000 ))
  wait "$pid"
  code=$?
  [ "$code" -eq "$expected" ] || fail "$* ended with $code after SIG$signal, expected $expected: $(cat "$WORK/verb.out")"
  [ "$ended_ms" -lt 1500 ] || fail "$* took $ended_ms ms to end after SIG$signal"
}
signal_ends INT 130 '^\{"t":' "$QV" run --config "$WORK/line.ini" --json
signal_ends INT 130 'serving units' "$QV" sim --tcp 0 --units 1
signal_ends TERM 0 'serving units' "$QV" sim --tcp 0 --units 1
signal_ends INT 130 'listening on' "$QV" sniff "tcp:127.0.0.1:$SIM_PORT" -v
signal_ends INT 130 'unit 1 on line' "$QV" demo --seconds 60
echo "signals and pipes: ok"
