#!/bin/bash
# `run` whose reader stops reading: with --json into a pipe nobody reads, and with --capture - the same,
# the line is polled as often as with a reader that keeps up; what could not be held is dropped,
# counted and said, and run still ends on time. Prints the loop's longest gap between scans.
. "$(dirname "$0")/helpers.bash"

start_sim 1
{
  printf '[QUORVANE]\nScanRate = 50\nSetRTCAtNormalise = 0\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT"
  # Long names make long lines, so that a stalled reader fills the held megabyte within the run.
  for word in $(seq 0 79); do
    printf '[tag:long_tag_name_for_long_json_lines_%02d]\nchannel = line\nunit = 1\nword = %d\n' "$word" "$word"
  done
} >"$WORK/many.ini"
sent() { sed -n 's/^ *DCB Requests *\([0-9]*\)$/\1/p' "$1" | head -1; }

# A reader that keeps up.
timeout 30 "$QV" run --config "$WORK/many.ini" --json --seconds 8 >/dev/null 2>"$WORK/base.err" || fail "baseline run: $(cat "$WORK/base.err")"
base=$(sent "$WORK/base.err")
[ -n "$base" ] && [ "$base" -gt 20 ] || fail "baseline sent '$base': $(cat "$WORK/base.err")"

# A pipe held open by a process that never reads it.
mkfifo "$WORK/stalled"
sleep 120 <>"$WORK/stalled" &
STARTED_PIDS+=("$!")
started=$SECONDS
timeout 30 "$QV" run --config "$WORK/many.ini" --json --seconds 8 >"$WORK/stalled" 2>"$WORK/json.err"
code=$?
[ "$code" -eq 0 ] || fail "run with a stalled reader: exit $code: $(cat "$WORK/json.err")"
[ $((SECONDS - started)) -le 14 ] || fail "run with a stalled reader took $((SECONDS - started)) s"
json=$(sent "$WORK/json.err")
echo "requests in 8 s: $base with a reader, $json with a stalled --json reader"
[ -n "$json" ] && [ $((json * 10)) -ge $((base * 7)) ] || fail "stalled --json: $json requests against $base"
expect_grep '^quorvane: standard output is not being read fast enough: [0-9]+ lines dropped so far$' "$WORK/json.err"
expect_grep '^quorvane: standard output was not read fast enough: [0-9]+ lines \([0-9]+ bytes\) dropped$' "$WORK/json.err"

# The capture on standard output, stalled: the values go on to standard error.
timeout 30 "$QV" run --config "$WORK/many.ini" --json --capture - --seconds 8 >"$WORK/stalled" 2>"$WORK/capture.err"
code=$?
[ "$code" -eq 0 ] || fail "capture with a stalled reader: exit $code: $(tail -5 "$WORK/capture.err")"
capture=$(sent "$WORK/capture.err")
echo "requests in 8 s: $capture with a stalled --capture - reader"
[ -n "$capture" ] && [ $((capture * 10)) -ge $((base * 7)) ] || fail "stalled capture: $capture requests against $base"
gap=$(sed -n 's/^{"t":\([0-9]*\),.*/\1/p' "$WORK/capture.err" | uniq |
  awk '{ if (last) { d = $1 - last; if (d > g) g = d } last = $1 } END { print g + 0 }')
echo "longest gap between scans with a stalled capture reader: ${gap} ms (scan 50 ms)"
[ "$gap" -lt "${QV_STALL_LIMIT_MS:-1500}" ] || fail "the loop stalled for $gap ms"
echo "run_output_stall: ok"
