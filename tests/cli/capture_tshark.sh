#!/bin/bash
# Captures read back by tshark with the project's dissector: `sim -v --capture` serving `run`, `read`
# and `write` (every request type, with faults injected), a `run` killed while it records, and
# `sniff` on a monitor port writing its capture to standard output. The dissector's Info column must
# be exactly what the tools' own decoder printed for the same packets.
. "$(dirname "$0")/helpers.bash"

LUA="$(cd "$(dirname "$0")/../.." && pwd)/tools/wireshark/zmrp.lua"
command -v tshark >/dev/null || fail "tshark is not installed (scripts/deps installs it)"
[ -f "$LUA" ] || fail "no dissector at $LUA"

# tshark [ARGS...]: the dissector loaded, two passes (answers link back to requests), no Lua error.
ts() {
  local err="$WORK/tshark.err"
  tshark -2 -X lua_script:"$LUA" "$@" 2>"$err"
  local code=$?
  grep -v 'Running as user "root"' "$err" >&2
  [ "$code" -eq 0 ] || fail "tshark failed ($code): $*"
  if grep -qi 'lua' "$err"; then fail "tshark reported a Lua problem: $(cat "$err")"; fi
}

# fields FILE FIELD...: one tab-separated line per frame.
fields() {
  local file=$1
  shift
  local args=()
  for field in "$@"; do args+=(-e "$field"); done
  ts -r "$file" -T fields -E separator=/t -E occurrence=f "${args[@]}"
}

write_config() {
  cat >"$1" <<INI
[QUORVANE]
ScanRate = 400
SetRTCAtNormalise = 1
SetRTCAtInit = 0

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1, 2

[tag:w3]
channel = line
unit = 1
word = 3

[tag:d4]
channel = line
unit = 2
type = digital
word = 4
bit = 2

[tag:r20]
channel = line
unit = 1
type = real
word = 20

[tag:ipar]
channel = line
unit = 1
type = ipar
set1 = 1
set2 = 1
count = 25

[tag:rlist]
channel = line
unit = 2
type = rparlist
set1 = 2
set2 = 1
count = 3

[tag:iplist]
channel = line
unit = 1
type = iparlist
set1 = 1
set2 = 1
count = 3

[tag:prog]
channel = line
unit = system
type = program
INI
}

# --- 1. sim -v serving run, read and write, with faults; both sides record.
start_sim 1,2 --seconds 80 -v --capture "$WORK/sim.pcapng" --seed 11 \
  --fault bad-check-byte=0.15 --fault noise=0.15 --fault split-answer=0.25 --fault answer-later=0.2 --fault refusal=0.08
ini="$WORK/line.ini"
write_config "$ini"
expect_exit 0 "$WORK/run.out" "$QV" run --config "$ini" --seconds 15 --json --capture "$WORK/run.pcapng" \
  --trace "$WORK/run.trace"
# Writes of every kind. A fault may fail one (exit 2 or 3: a refused start-up, an answer lost), so
# each is tried until it is done, at most four times.
n=0
for args in "w3 1234" "ipar 010020" "iplist 1;2;3" "rlist 1.5;2.5;-4" "prog 001002042001002"; do
  n=$((n + 1))
  for attempt in 1 2 3 4; do
    started=$SECONDS
    # shellcheck disable=SC2086
    timeout 30 "$QV" write --config "$ini" --timeout 20 --capture "$WORK/write$n.$attempt.pcapng" $args \
      >"$WORK/write$n.out" 2>&1
    code=$?
    echo "write $args: $code in $((SECONDS - started)) s" >&2
    [ "$code" -eq 0 ] || [ "$code" -eq 2 ] || [ "$code" -eq 3 ] || fail "write $args ended with $code: $(cat "$WORK/write$n.out")"
    [ "$code" -eq 0 ] && break
  done
  [ "$code" -eq 0 ] || fail "write $args was not done in four tries: $(cat "$WORK/write$n.out")"
done
kill -TERM "$SIM_PID"
wait_for "! kill -0 $SIM_PID 2>/dev/null" 10 || fail "the simulator did not stop"
wait "$SIM_PID"

# The tools' decoder printed one line per record: "HH:MM:SS.mmm SUMMARY  | HEX" (beside them, the
# faults injected and the masters that came and went, without bytes).
grep -E '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} .*  \| [0-9A-F ]*$' "$SIM_OUT" | sed -E 's/^[^ ]+ //; s/  \| [0-9A-F ]*$//' >"$WORK/cpp.txt"
fields "$WORK/sim.pcapng" _ws.col.Info >"$WORK/lua.txt"
[ -s "$WORK/cpp.txt" ] || fail "sim -v printed no summaries"
if ! diff "$WORK/cpp.txt" "$WORK/lua.txt" >"$WORK/diff.txt"; then
  head -40 "$WORK/diff.txt" >&2
  fail "the dissector's Info column differs from the tools' summaries"
fi

# Every packet decoded: a command for each packet record, and every request type on the line.
fields "$WORK/sim.pcapng" frame.number zmrp.record zmrp.direction zmrp.cmd zmrp.check_good zmrp.request_in \
  zmrp.response_in zmrp.time _ws.expert.message _ws.malformed >"$WORK/sim.fields"
awk -F'\t' '$2 == 0 && $4 == "" { print; bad = 1 } END { exit bad }' "$WORK/sim.fields" ||
  fail "a packet without a command"
for cmd in status normalise clock poll read write param-read param-write program; do
  awk -F'\t' -v c="$cmd" '$2 == 0 && $3 == 0 && $4 == c { found = 1 } END { exit !found }' "$WORK/sim.fields" ||
    fail "no $cmd request in the capture"
done
# Good packets carry no malformed mark and no error.
awk -F'\t' '$2 == 0 && $5 == 1 && ($10 != "" || $9 ~ /Malformed|too short|Check byte/) { print; bad = 1 } END { exit bad }' \
  "$WORK/sim.fields" || fail "a good packet is marked malformed"
# Every injected bad check byte, and nothing else, flagged.
injected=$(sed -nE 's/^fault bad-check-byte: ([0-9]+)$/\1/p' "$SIM_OUT")
flagged=$(awk -F'\t' '$2 == 0 && $5 == 0 && $9 ~ /Check byte wrong/' "$WORK/sim.fields" | wc -l)
[ -n "$injected" ] && [ "$injected" -gt 0 ] || fail "the simulator injected no bad check byte"
[ "$flagged" -eq "$injected" ] || fail "$flagged packets flagged with a bad check byte, $injected injected"
grep -c '\[bad check byte\]$' "$WORK/lua.txt" | grep -qx "$injected" || fail "Info does not mark every bad check byte"
# Answers link back to their requests and requests forward to their answers, with a response time.
awk -F'\t' '
  { dir[$1] = $3; req[$1] = $6; resp[$1] = $7; rec[$1] = $2; t[$1] = $8 }
  END {
    for (f in dir) {
      if (rec[f] != 0) continue
      if (dir[f] == 1 && (req[f] == "" || dir[req[f]] != 0 || t[f] == "")) { print "answer " f " unlinked"; bad = 1 }
      if (dir[f] == 0 && resp[f] != "" && req[resp[f]] != f) { print "request " f " links to " resp[f]; bad = 1 }
      if (dir[f] == 1 && req[f] != "") answered++
    }
    if (answered == 0) { print "no linked answer"; bad = 1 }
    exit bad
  }' "$WORK/sim.fields" || fail "requests and answers are not linked"
# Refusals and answer-later answers are named.
grep -q ' refused$' "$WORK/lua.txt" || fail "no refusal decoded"
grep -q ' answer later$' "$WORK/lua.txt" || fail "no answer-later decoded"
grep -q '^framing error < ' "$WORK/lua.txt" || fail "the injected noise is not recorded as bytes that frame to nothing"
# A display filter on unit and command.
ts -r "$WORK/sim.pcapng" -Y 'zmrp.unit == 1 && zmrp.cmd == "read"' -T fields -e zmrp.unit -e zmrp.cmd >"$WORK/filtered"
[ -s "$WORK/filtered" ] || fail "the display filter found nothing"
grep -qv $'^1\tread$' "$WORK/filtered" && fail "the display filter let other packets through"

# The host's capture: every packet decoded there too, with the channel; its trace prints summaries.
for capture in "$WORK/run.pcapng" "$WORK"/write*.pcapng; do
  fields "$capture" zmrp.record zmrp.cmd zmrp.channel >"$WORK/host.fields"
  [ -s "$WORK/host.fields" ] || fail "$capture is empty"
  awk -F'\t' '$1 == 0 && ($2 == "" || $3 == "") { print; bad = 1 } END { exit bad }' "$WORK/host.fields" ||
    fail "$capture: a packet without command or channel"
done
grep -qE 'Request from Citect: .* \| unit 1 > (status|read|poll)' "$WORK/run.trace" || fail "the trace does not decode requests"
grep -qE 'from Quorvane: .* \| unit [12] < ' "$WORK/run.trace" || fail "the trace does not decode answers"
fields "$WORK/run.pcapng" zmrp.record | grep -qx 1 || fail "the host's capture records no break"

# --- 2. A capture cut short: run killed with SIGKILL while it records.
start_sim 1 --seconds 20 --fault no-trailing-zero=0.3 --seed 5
write_config "$ini"
"$QV" run --config "$ini" --json --capture "$WORK/killed.pcapng" >/dev/null 2>&1 &
run_pid=$!
STARTED_PIDS+=("$run_pid")
wait_for "[ \$(stat -c %s '$WORK/killed.pcapng' 2>/dev/null || echo 0) -gt 1000 ]" 20 || fail "run recorded too little"
kill -KILL "$run_pid"
wait "$run_pid" 2>/dev/null
tshark -X lua_script:"$LUA" -r "$WORK/killed.pcapng" >"$WORK/killed.txt" 2>"$WORK/killed.err" ||
  fail "tshark cannot read the capture of a killed run: $(cat "$WORK/killed.err")"
grep -qi 'cut short\|lua' "$WORK/killed.err" && fail "the killed capture is cut inside a block: $(cat "$WORK/killed.err")"
[ "$(wc -l <"$WORK/killed.txt")" -gt 5 ] || fail "the killed capture holds too few records"
fields "$WORK/killed.pcapng" zmrp.record | grep -qx 2 || fail "a missing trailing zero is not recorded as a framing error"

# --- 3. sniff on a monitor port, its capture on standard output read by tshark as it comes.
# The monitor port takes a free port of its own and says which.
python3 - >"$WORK/monitor.out" 2>&1 <<'PY' &
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print("listening", server.getsockname()[1], flush=True)
server.settimeout(10)
client, _ = server.accept()
line = [
    "0000059719006410ff00",            # read of words 100-115 from unit 5, in one piece
    "0005",                            # its answer with a wrong check byte, in two pieces
    "0c1e00640112340e00",
    "00000597079500",                  # an event poll, and its resend (no answer came)
    "00000597079500",
    "000500070200",                    # the answer, empty
    "0000ff0d1e02010203ee00",          # a clock broadcast, never answered
]
for part in line:
    client.sendall(bytes.fromhex(part))
    time.sleep(0.05)
time.sleep(0.3)
client.close()
PY
monitor_pid=$!
STARTED_PIDS+=("$monitor_pid")
wait_for "grep -q listening '$WORK/monitor.out'" 5 || fail "the monitor port did not start: $(cat "$WORK/monitor.out")"
sniff_port=$(sed -n 's/^listening //p' "$WORK/monitor.out")
# Live, the way `| wireshark -k -i -` reads it: one pass over standard input.
"$QV" sniff "tcp:127.0.0.1:$sniff_port" --capture - --seconds 8 2>"$WORK/sniff.err" |
  tshark -X lua_script:"$LUA" -r - -T fields -e zmrp.direction -e zmrp.direction_guessed -e _ws.col.Info \
    >"$WORK/sniffed.txt" 2>"$WORK/sniffed.err"
codes=("${PIPESTATUS[@]}")
[ "${codes[0]}" -eq 0 ] || fail "sniff ended with ${codes[0]}: $(cat "$WORK/sniff.err")"
[ "${codes[1]}" -eq 0 ] || fail "tshark could not read sniff's standard output: $(cat "$WORK/sniffed.err")"
grep -qi lua "$WORK/sniffed.err" && fail "tshark reported a Lua problem: $(cat "$WORK/sniffed.err")"
cat >"$WORK/sniffed.expected" <<'TXT'
0	1	unit 5 > read words 100-115
1	1	unit 5 < read word 100 = 4660 [bad check byte]
0	1	unit 5 > poll
0	1	unit 5 > poll
1	1	unit 5 < poll empty
0	1	unit 255 > clock Tue 01:02:03
TXT
diff "$WORK/sniffed.expected" "$WORK/sniffed.txt" >&2 || fail "sniff did not record the line as expected"
echo "captures and dissector: ok"
