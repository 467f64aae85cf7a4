#!/bin/bash
# The web view of `run --http` in a real browser (Debian's chromium, driven by playwright-core from
# npm): live values and qualities, a trend, the packet stream, a write refused without the token and
# done with it, the simulator killed and back; the page of a gateway without writes says it is
# read-only; the screenshot lands in the build directory.
. "$(dirname "$0")/helpers.bash"
command -v chromium >/dev/null || fail "chromium is not installed (scripts/deps installs it)"
build=$(cd "$(dirname "$QV")/../.." && pwd)
"$(dirname "$0")/browser/setup.sh" "$build/browser-test" >/dev/null || fail "could not install playwright-core"
# Beside its node_modules, where the import finds the package.
cp "$(dirname "$0")/browser/page_test.mjs" "$build/browser-test/"

# Unit 3 is configured and not served: off line on the page.
start_sim 1,2 -v
printf 'a-token-for-the-browser-test-%s\n' "$RANDOM$RANDOM" >"$WORK/token"
chmod 600 "$WORK/token"
cat >"$WORK/web.ini" <<INI
[QUORVANE]
ScanRate = 500
UnitRetryTime = 1000

[channel:sim]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1, 2, 3

[tag:u1.word3]
channel = sim
unit = 1
word = 3

[tag:u1.counter]
channel = sim
unit = 1
type = integerevent
word = 10

[tag:u2.word5]
channel = sim
unit = 2
word = 5

[tag:u1.recipe]
channel = sim
unit = 1
type = iparlist
set1 = 1
set2 = 1
count = 8

[tag:u2.mode]
channel = sim
unit = 2
type = mode

[tag:units.online]
channel = sim
unit = system
type = online

[http]
listen = 127.0.0.1:0
writes = yes
token_file = $WORK/token
INI
"$QV" run --config "$WORK/web.ini" --json >"$WORK/run.out" 2>"$WORK/run.err" &
STARTED_PIDS+=("$!")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$WORK/run.err" | head -1)

# A second gateway, without writes = yes, on a simulator of its own: its page says it is read-only.
sim_port=$SIM_PORT sim_pid=$SIM_PID sim_out=$SIM_OUT
start_sim 1
printf '[channel:ro]\nport = tcp:127.0.0.1:%s\nunits = 1\n\n[tag:ro.word3]\nchannel = ro\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/readonly.ini"
"$QV" run --config "$WORK/readonly.ini" --json --http 0 >"$WORK/readonly.out" 2>"$WORK/readonly.err" &
STARTED_PIDS+=("$!")
wait_for "grep -q 'http: serving' '$WORK/readonly.err'" 10 || { cat "$WORK/readonly.err" >&2; fail "run did not serve"; }
readonly_url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$WORK/readonly.err" | head -1)
SIM_PORT=$sim_port SIM_PID=$sim_pid SIM_OUT=$sim_out

# The simulator the page test starts again serves the same port; its pid is kept for the clean-up.
cat >"$WORK/restart" <<SH
"$QV" sim --tcp $SIM_PORT --units 1,2 -v >"$WORK/sim2.out" 2>&1 &
echo \$! >"$WORK/sim2.pid"
for i in \$(seq 100); do grep -q 'serving units' "$WORK/sim2.out" 2>/dev/null && break; sleep 0.05; done
SH
cleanup_sim2() { [ -f "$WORK/sim2.pid" ] && kill "$(cat "$WORK/sim2.pid")" 2>/dev/null; cleanup; }
trap cleanup_sim2 EXIT

QV_URL=$url QV_READONLY_URL=$readonly_url QV_PORT="tcp:127.0.0.1:$SIM_PORT" QV_TOKEN=$(cat "$WORK/token") QV_SIM_PID=$SIM_PID QV_SIM_RESTART="bash $WORK/restart" \
  QV_SCREENSHOT="$build/web-view.png" timeout 150 node "$build/browser-test/page_test.mjs" || fail "the page test failed (run: $(tail -5 "$WORK/run.err"))"

# The write with the token reached the unit; the refused ones did not.
expect_grep "write.*4321" "$SIM_OUT"
if grep -Eq "write.*777" "$SIM_OUT"; then fail "a refused write reached the unit"; fi
[ -s "$build/web-view.png" ] || fail "no screenshot"
echo "ok: screenshot $build/web-view.png"
