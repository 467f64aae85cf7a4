#!/bin/bash
# `quorvane demo` runs by itself against its simulated units, shows them coming on line and the
# values read, and ends with exit code 0 after the time it was given.
. "$(dirname "$0")/helpers.bash"

start=$SECONDS
expect_exit 0 "$WORK/demo.out" "$QV" demo --seconds 8
[ $((SECONDS - start)) -ge 7 ] || fail "the demo ended before its 8 seconds"
expect_grep '^Quorvane demo: Quorvane/Brindax ZMRP driver, Version 1\.15' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] unit system on line$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] unit 1 on line$' "$WORK/demo.out"
# A value read from unit 1: its event counter in word 10.
expect_grep '^\[ *[0-9]+\.[0-9]s\] u1\.counter += 10[0-9][0-9]$' "$WORK/demo.out"
expect_grep '^\[ *[0-9]+\.[0-9]s\] units\.online += [1-3]$' "$WORK/demo.out"
expect_grep '^Statistics of channel 0 \(demo\)$' "$WORK/demo.out"
expect_grep '^  Sent ZMRP packets +[1-9][0-9]*$' "$WORK/demo.out"
expect_grep '^  Invalid packets +0$' "$WORK/demo.out"
echo "demo: ok"
