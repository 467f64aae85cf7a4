#!/bin/bash
# The channel control file through the command: named as the configuration itself it is left whole,
# and a directory at the old work name (<file>.$$$) does not stop a control file from being applied.
. "$(dirname "$0")/../cli/helpers.bash"

start_sim 1
# The program port is served again by each run: one held for the test.
quiet_port || fail "no port to lock"
program_port=$QUIET_PORT
write_config() {  # FILE CONTROL-FILE
  printf '[QUORVANE]\nProgramPort = %s\nChannelControlFile = %s\nScanRate = 200\nCacheLiveTime = 0\n' \
    "$program_port" "$2" >"$1"
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
    "$SIM_PORT" >>"$1"
}

# The configuration names itself as the control file: it holds no control lines, so it stays.
write_config "$WORK/self.ini" "$WORK/self.ini"
cp "$WORK/self.ini" "$WORK/self.copy"
expect_exit 0 "$WORK/self" "$QV" run --config "$WORK/self.ini" --seconds 3
cmp -s "$WORK/self.ini" "$WORK/self.copy" || fail "the configuration named as control file was not left whole"

# A directory planted at the old work name: the control file is still taken and applied.
mkdir "$WORK/channels.ctl.\$\$\$"
write_config "$WORK/ctl.ini" "$WORK/channels.ctl"
"$QV" run --config "$WORK/ctl.ini" --json --seconds 8 >"$WORK/ctl.out" 2>"$WORK/ctl.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q '\"tag\":\"w3\",\"value\":\"1003\",\"quality\":\"good\"' '$WORK/ctl.out'" 5 || fail "w3 never read good"
# The driver knows a channel by its port's name.
printf 'tcp:127.0.0.1:%s=0\n' "$SIM_PORT" >"$WORK/channels.ctl.new"
mv "$WORK/channels.ctl.new" "$WORK/channels.ctl"
wait_for "[ ! -e '$WORK/channels.ctl' ]" 4 || fail "the control file was not taken beside a directory at its work name"
# The channel is off: its reads are refused as off line.
wait_for "grep -q '\"tag\":\"w3\",.*\"error\":23' '$WORK/ctl.out'" 4 || fail "the channel was not switched off"
wait "$run"
[ -d "$WORK/channels.ctl.\$\$\$" ] || fail "the planted directory is gone"
left=$(ls -a "$WORK" | grep -c '^channels\.ctl\.\$\$\$.')
[ "$left" -eq 0 ] || fail "$left work files left behind"
exit 0
