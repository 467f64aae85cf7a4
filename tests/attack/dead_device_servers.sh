#!/bin/bash
# Ten TCP device servers that go dead (they stop answering connections) beside one healthy line:
# no connection is waited for on the event loop, so the healthy line is scanned on time throughout
# and Ctrl-C ends the run at once.
. "$(dirname "$0")/../cli/helpers.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

start_sim 1
python3 "$HERE/dead_servers.py" 10 1 >"$WORK/dead.ports" 2>"$WORK/dead.err" &
STARTED_PIDS+=("$!")
wait_for "[ \$(wc -l <'$WORK/dead.ports') -eq 10 ]" 5 || fail "the dead servers did not start: $(cat "$WORK/dead.err")"
{
  printf '[QUORVANE]\nScanRate = 100\nUnitRetryTime = 1000\n'
  printf '[channel:good]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT"
  printf '[tag:w3]\nchannel = good\nunit = 1\nword = 3\n'
  i=0
  while read -r port; do
    printf '[channel:dead%d]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$i" "$port"
    i=$((i + 1))
  done <"$WORK/dead.ports"
} >"$WORK/dead.ini"

"$QV" run --config "$WORK/dead.ini" --json >"$WORK/run.out" 2>"$WORK/run.err" &
RUN=$!
STARTED_PIDS+=("$RUN")
# The dead servers drop their lines after 1 s; the first reconnects go out a second later and are
# given up 2 s after that; the next ones come at 2 s and 4 s of back-off.
sleep 10
before=$(date +%s%N)
kill -INT "$RUN"
wait "$RUN"
code=$?
after=$(date +%s%N)
[ "$code" -eq 130 ] || fail "run ended with $code after Ctrl-C, expected 130: $(tail -5 "$WORK/run.err")"
stop_ms=$(( (after - before) / 1000000 ))
[ "$stop_ms" -lt 1500 ] || fail "Ctrl-C took $stop_ms ms"

# The dead servers really held their connections: every one was given up.
given_up=$(grep -c 'no answer within 2 s' "$WORK/run.err")
for port in $(cat "$WORK/dead.ports"); do
  grep -q "127.0.0.1:$port: no answer within 2 s" "$WORK/run.err" ||
    fail "the connection to dead server $port was not given up: $(tail -20 "$WORK/run.err")"
done

# The healthy line's scans, by loop time: no gap near a connection's 2 s.
gaps=$(grep -o '"t":[0-9]*,"tag":"w3"' "$WORK/run.out" | sed 's/"t":\([0-9]*\),.*/\1/' |
  awk 'NR > 1 { gap = $1 - last; if (gap > worst) worst = gap } { last = $1; n++ } END { print n, worst + 0 }')
read -r scans worst <<<"$gaps"
echo "healthy line: $scans scans in 10 s, longest gap between scans $worst ms, Ctrl-C in $stop_ms ms ($given_up lines given up)"
[ "$scans" -ge 80 ] || fail "the healthy line was scanned $scans times in 10 s at a 100 ms scan rate"
[ "$worst" -lt 500 ] || fail "the loop stalled: $worst ms between two scans of the healthy line"
grep -q '"tag":"w3","value":"1003","quality":"good"' "$WORK/run.out" || fail "w3 never read good on the healthy line"

# sniff, which has only its one line, waits for the connection and gives a dead server up.
expect_exit 1 "$WORK/sniff" "$QV" sniff "tcp:127.0.0.1:$(head -1 "$WORK/dead.ports")" -v --seconds 5
expect_grep "no answer within 2 s" "$WORK/sniff.err"
exit 0
