#!/bin/bash
# The command's options, refused with a message that says what is wrong, before anything starts:
# numbers that are not numbers, times that are not above 0, simulator settings that cannot work.
. "$(dirname "$0")/helpers.bash"

printf '[channel:line]\nport = /dev/null\nunits = 1\n[tag:t]\nchannel = line\nunit = 1\nword = 1\n' >"$WORK/line.ini"
ini="$WORK/line.ini"
# Each case: the message expected on standard error (an extended regular expression), then the
# arguments. Every one ends with 1 at once.
cases=(
  "^--timeout: 'abc' is not a number$|read --config $ini t --timeout abc"
  "^--timeout: '0' is not above 0$|write --config $ini t 1 --timeout 0"
  "^--seconds: '-5' is not above 0$|run --config $ini --seconds -5"
  "^--seconds: '0' is not above 0$|run --config $ini --seconds 0"
  "^--seconds: '0' is not above 0$|sim --tcp 1 --seconds 0"
  "^--seconds: '-1' is not above 0$|sniff /dev/null -v --seconds -1"
  "^--seconds: 'x' is not a number$|demo --seconds x"
  "^--seconds: '0.5' is not from 1 to 3600$|demo --seconds 0.5"
  "^--fault-rate: '2' is not from 0 to 1$|sim --tcp 1 --fault-rate 2"
  "^--fault-rate: 'lots' is not a number$|sim --tcp 1 --fault-rate lots"
  "^--tcp: '70000' is not from 0 to 65535$|sim --tcp 70000"
  "^--tcp: '1.5' is not an integer$|sim --tcp 1.5"
  "^--baud: 'fast' is not a number$|sim --tcp 1 --baud fast"
  "^--baud: '9600.5' is not an integer$|sniff /dev/null -v --baud 9600.5"
  "^--channel: '-1' is not from 0 to 65535$|sniff /dev/null -v --channel -1"
  "^quorvane sim: --units: 1 is listed twice$|sim --tcp 1 --units 1,2,1"
  "^quorvane sim: --units takes addresses 1 to 254, comma separated: '0' is not one$|sim --tcp 1 --units 0"
  "^quorvane sim: --packing needs --baud: it packs the answers of a paced line$|sim --tcp 1 --packing 16"
  "^quorvane sim: --fault nope=0.1: no fault 'nope' \\(the faults are no-answer, late-answer, bad-check-byte, noise, split-answer, no-trailing-zero, answer-later, refusal, wrong-mode\\)$|sim --tcp 1 --fault nope=0.1"
  "^quorvane sim: --fault noise=2: the rate '2' is not a number from 0 to 1$|sim --tcp 1 --fault noise=2"
  "^quorvane sim: --fault takes NAME=RATE, not 'noise'$|sim --tcp 1 --fault noise"
)
n=0
for entry in "${cases[@]}"; do
  message=${entry%%|*}
  # shellcheck disable=SC2206
  args=(${entry#*|})
  n=$((n + 1))
  expect_exit 1 "$WORK/case$n" timeout 5 "$QV" "${args[@]}"
  expect_grep "$message" "$WORK/case$n.err"
done
echo "option checks: $n cases ok"
