#!/bin/bash
# `quorvane demo` runs by itself against its simulated units, shows them coming on line and the
# values read, and ends after the time it was given: 0 when every unit came on line, 2 when not.
. "$(dirname "$0")/helpers.bash"

start=$SECONDS
expect_exit 0 "$WORK/demo.out" "$QV" demo --seconds 25
[ $((SECONDS - start)) -ge 24 ] || fail "the demo ended before its 25 seconds"
expect_grep '^demo finished: all units on line$' "$WORK/demo.out"
# The showcase write to unit 3 is done and read back before unit 3's spell of local mode.
expect_grep '^\[ *[0-9]+\.[0-9]s\] write u3\.setpoint done: ok$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] read back u3\.setpoint = 1234$' "$WORK/demo.out"
# Unit 3 is read for its mode (through system, so also while it is off line), goes off line in its
# spell of local mode (mode 2) from 13 s, and is brought back on line after it.
expect_grep '^\[ *[0-9]+\.[0-9]s\] u3\.mode += 0$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] u3\.mode += 2$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] u3\.setpoint += 23 unit off line$' "$WORK/demo.out"
[ "$(grep -E '\] u3\.mode += ' "$WORK/demo.out" | tail -n 1 | sed 's/.*= *//')" = 0 ] ||
  fail "unit 3's mode did not come back: $(grep -E 'u3\.mode' "$WORK/demo.out")"
expect_grep '^Quorvane demo: Quorvane/Brindax ZMRP driver, Version 1\.15' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] unit system on line$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] unit 1 on line$' "$WORK/demo.out"
# A value read from unit 1: its event counter in word 10.
expect_grep '^\[ *[0-9]+\.[0-9]s\] u1\.counter += 10[0-9][0-9]$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] units\.online += [1-3]$' "$WORK/demo.out"
expect_grep '^Statistics of channel 0 \(demo\)$' "$WORK/demo.out"
expect_grep '^  Sent ZMRP packets +[1-9][0-9]*$' "$WORK/demo.out"
expect_grep '^  Invalid packets +0$' "$WORK/demo.out"

# Too short for every unit to come on line: said, and not 0.
expect_exit 2 "$WORK/short.out" "$QV" demo --seconds 2
expect_grep '^demo finished: not every unit came on line$' "$WORK/short.out"
echo "demo: ok"
