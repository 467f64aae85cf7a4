#!/bin/bash
# examples/sim.ini works against `quorvane sim --pty`: every one of its tags is read good.
. "$(dirname "$0")/helpers.bash"
example="$(dirname "$0")/../../examples/sim.ini"
[ -f "$example" ] || fail "no examples/sim.ini"

"$QV" sim --pty "$WORK/tty" --units 1,2 >"$WORK/sim" 2>&1 &
STARTED_PIDS+=("$!")
wait_for "[ -L '$WORK/tty' ]" 5 || fail "the simulator made no pseudo-terminal"
sed "s|^port = /tmp/quorvane-sim$|port = $WORK/tty|" "$example" >"$WORK/sim.ini"
grep -q "^port = $WORK/tty$" "$WORK/sim.ini" || fail "the example names another port"
expect_exit 0 "$WORK/run.out" "$QV" run --config "$WORK/sim.ini" --strict --json --seconds 20

tags=$(grep -c '^\[tag:' "$example")
good=$(grep -o '"tag":"[^"]*","value":"[^"]*","quality":"good"' "$WORK/run.out" | sed 's/","value.*//' | sort -u | wc -l)
[ "$good" -eq "$tags" ] || {
  grep -o '"tag":"[^"]*","value":"[^"]*","quality":"[a-z ]*"' "$WORK/run.out" | sort -u | tail -n 30 >&2
  fail "$good of the example's $tags tags were read good"
}
expect_grep '"tag":"u1\.word3","value":"1003","quality":"good"' "$WORK/run.out"
expect_grep '"tag":"u1\.recipe","value":"3;6;9;12;15;18;21;24","quality":"good"' "$WORK/run.out"
expect_grep '"tag":"u1\.reals","value":"1\.5;3;4\.5","quality":"good"' "$WORK/run.out"
expect_grep '"tag":"u2\.block","value":"003006009012015","quality":"good"' "$WORK/run.out"
expect_grep '"tag":"units\.online","value":"2","quality":"good"' "$WORK/run.out"
echo "example config: ok"
