#!/bin/bash
# `--help` on the command and on every verb exits 0; wrong arguments and ports that lead nowhere
# give a clear message and a non-zero exit code.
. "$(dirname "$0")/helpers.bash"

for verb in "" demo run read write sim sniff scan; do
  expect_exit 0 "$WORK/help" "$QV" $verb --help
  expect_grep '^Usage: ' "$WORK/help"
done
expect_exit 0 "$WORK/help" "$QV" --help
for verb in demo run read write sim; do expect_grep "^  $verb " "$WORK/help"; done

# Every verb's help ends with an example of its use, and shows the defaults of its options.
for verb in demo run read write sim sniff scan; do
  expect_exit 0 "$WORK/help" "$QV" $verb --help
  expect_grep "^Example: quorvane $verb " "$WORK/help"
done
check_default() {
  expect_exit 0 "$WORK/help" "$QV" $1 --help
  expect_grep "^ +$2 [^ ]+( in \\[[^]]*\\])?=$3( |$)" "$WORK/help"
}
check_default demo --seconds 25
check_default read --timeout 20
check_default write --timeout 20
check_default sim --units 1,2,3
check_default sim --bind 127.0.0.1
check_default sniff --baud 9600
check_default sim --idle-limit 120
check_default scan --units 1-254
check_default scan --timeout-ms 50
check_default scan --tries 2

# The program is named without the path it was started from.
for verb in "" run read; do
  expect_exit 0 "$WORK/help" "$QV" $verb --help
  expect_grep "^Usage: quorvane ${verb:+$verb }\[OPTIONS\]" "$WORK/help"
done

# --version: the driver's banner from its information block, and the build.
expect_exit 0 "$WORK/version" "$QV" --version
expect_grep '^quorvane: Quorvane/Brindax ZMRP driver, Version [0-9]+\.[0-9]+ \(Quorvane\)$' "$WORK/version"
expect_grep '^built [A-Za-z]+, C\+\+ [0-9]+, compiler ' "$WORK/version"

# Argument errors: usage code 1. A verb the command does not have is named as such.
expect_exit 1 "$WORK/bogus" "$QV" bogus
expect_grep "^quorvane: unknown verb 'bogus' \(the verbs are demo, run, read, write, sim, sniff, scan; see quorvane --help\)$" "$WORK/bogus.err"
expect_exit 1 "$WORK/none" "$QV"
expect_exit 1 "$WORK/missing" "$QV" run --config "$WORK/absent.ini"
expect_grep 'absent\.ini' "$WORK/missing.err"
expect_exit 1 "$WORK/simargs" "$QV" sim
expect_grep 'give exactly one of --pty PATH or --tcp PORT' "$WORK/simargs.err"
expect_exit 1 "$WORK/units" "$QV" sim --tcp 1 --units 1,300
expect_grep 'addresses 1 to 254' "$WORK/units.err"
expect_exit 1 "$WORK/seconds" "$QV" demo --seconds 0
printf '[channel:line]\nport = /dev/null\nunits = 1\n' >"$WORK/logdir.ini"
expect_exit 1 "$WORK/logdir" "$QV" run --config "$WORK/logdir.ini" --log-dir "$WORK/no-such-folder"
expect_grep "no-such-folder is not a directory" "$WORK/logdir.err"

# Ports that lead nowhere: the channel cannot open, and one message names the channel, the port and the
# reason.
write_config() {
  printf '[channel:line]\nport = %s\nunits = 1\n[tag:t]\nchannel = line\nunit = 1\nword = 1\n' "$1" >"$WORK/port.ini"
}
check_bad_port() {
  local port=$1 reason=$2 verb
  write_config "$port"
  for verb in run read; do
    if [ "$verb" = run ]; then
      timeout 60 "$QV" run --config "$WORK/port.ini" --seconds 2 --json >"$WORK/bad" 2>"$WORK/bad.err"
    else
      timeout 60 "$QV" read --config "$WORK/port.ini" t >"$WORK/bad" 2>"$WORK/bad.err"
    fi
    code=$?
    [ "$code" -ne 0 ] || fail "$verb with port '$port' exited 0"
    [ "$code" -ne 124 ] || fail "$verb with port '$port' did not end"
    expect_grep "^quorvane: channel line, port '$port': .*$reason" "$WORK/bad.err"
    # Said once, with its reason, and by nothing else (no driver message for the same failure).
    [ "$(wc -l <"$WORK/bad.err")" = 1 ] || fail "$verb with port '$port' said more than one line: $(cat "$WORK/bad.err")"
    [ ! -s "$WORK/bad" ] || fail "$verb with port '$port' printed values: $(cat "$WORK/bad")"
  done
}
check_bad_port /dev/nonexistent-qv0 'cannot open /dev/nonexistent-qv0: No such file or directory'
check_bad_port /dev/null '/dev/null is not a serial line'
# A tcp: port that cannot name a device server is refused with the file's line, before any line opens.
for port in tcp:localhost tcp:127.0.0.1:70000 tcp:127.0.0.1:0; do
  write_config "$port"
  expect_exit 1 "$WORK/tcpbad" "$QV" run --config "$WORK/port.ini" --seconds 2 --json
  expect_grep "^quorvane: $WORK/port.ini:[0-9]+: \[channel:line\]: port = '$port': (a TCP port is named tcp:HOST:PORT|the TCP port '[0-9]+' is not a number from 1 to 65535)$" "$WORK/tcpbad.err"
done
check_bad_port tcp:127.0.0.1:1 'cannot connect to 127.0.0.1:1'
echo "help and errors: ok"
