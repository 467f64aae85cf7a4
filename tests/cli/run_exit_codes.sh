#!/bin/bash
# run's exit codes as a service manager reads them: a configuration that cannot be used is 1 (not
# started again), a port that would not open at start is 4 (started again: it may be there later).
# With standard error as the journal (JOURNAL_STREAM names it), the reason is said as an error.
. "$(dirname "$0")/helpers.bash"

line_config() {  # line_config FILE PORT
  printf '[channel:line]\nport = %s\nunits = 1\n[tag:t]\nchannel = line\nunit = 1\nword = 1\n' "$2" >"$1"
}
# A closed loopback port: one this script held and let go.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cases=(
  "1|a syntax error|[channel:line"
  "1|no channel|[QUORVANE]\nScanRate = 500"
  "1|an unknown key|[channel:line]\nport = /dev/null\nunits = 1\nspeed = 9600"
  "4|a serial port that is not there|PORT /dev/nonexistent-qv-exit"
  "4|a device server that does not answer|PORT tcp:127.0.0.1:$closed_port"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r expected what text <<<"$entry"
  if [[ $text == PORT\ * ]]; then
    line_config "$WORK/case.ini" "${text#PORT }"
  else
    printf '%b\n' "$text" >"$WORK/case.ini"
  fi
  : >"$WORK/case.err"
  JOURNAL_STREAM=$(stat -c '%d:%i' "$WORK/case.err") timeout 30 "$QV" run --config "$WORK/case.ini" --seconds 2 \
    --json >"$WORK/case.out" 2>"$WORK/case.err"
  code=$?
  [ "$code" -eq "$expected" ] || fail "$what: exit $code, expected $expected: $(cat "$WORK/case.err")"
  grep -q '^<3>quorvane: ' "$WORK/case.err" || fail "$what: no message of priority 3: $(cat "$WORK/case.err")"
  unprefixed=$(grep -v '^<[0-7]>quorvane: ' "$WORK/case.err")
  [ -z "$unprefixed" ] || fail "$what: lines without their priority: $unprefixed"
done
echo "run exit codes: ok"
