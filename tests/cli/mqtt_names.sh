#!/bin/bash
# Names the broker cannot carry, or that the gateway's tree holds for itself, are refused when the
# file is loaded, with its file:line: a tag named state, names with control bytes or bytes that are
# not UTF-8, a prefix the broker keeps to itself, a response prefix inside the gateway's own tree.
. "$(dirname "$0")/helpers.bash"

# case NAME LINE SECTION-TEXT: a file whose line LINE is the one refused.
check() {
  local name=$1 line=$2 text=$3 file="$WORK/$1.ini"
  {
    printf '[channel:line]\nport = tcp:127.0.0.1:9\nunits = 1\n'
    printf '%b' "$text"
  } >"$file"
  expect_exit 1 "$WORK/$name.out" "$QV" run --config "$file" --json --seconds 1
  expect_grep "^quorvane: $file:$line: " "$WORK/$name.out.err"
}
check state 4 '[tag:state]\nchannel = line\nunit = 1\nword = 3\n'
check control 4 '[tag:a\001b]\nchannel = line\nunit = 1\nword = 3\n'
expect_grep 'a\\x01b\]: a tag name must be UTF-8 without control characters' "$WORK/control.out.err"
check escape 4 '[tag:red\033[31m]\nchannel = line\nunit = 1\nword = 3\n'
check not_utf8 4 '[tag:caf\351]\nchannel = line\nunit = 1\nword = 3\n'
check overlong 4 '[tag:\300\257x]\nchannel = line\nunit = 1\nword = 3\n'
check channel_control 4 '[channel:x\002]\nport = tcp:127.0.0.1:8\nunits = 1\n'
check sys_prefix 6 '[mqtt]\nname = gw\nprefix = $SYS/x\n'
expect_grep "prefix '\\\$SYS/x' must not start with '\\$'" "$WORK/sys_prefix.out.err"
check prefix_control 6 '[mqtt]\nname = gw\nprefix = a\001b\n'
check response_inside 6 '[mqtt]\nname = gw\nresponse_prefix = quorvane/gw/replies\n'
expect_grep "lies in the gateway's own tree" "$WORK/response_inside.out.err"
check response_wild 6 '[mqtt]\nname = gw\nresponse_prefix = replies/+\n'

# Names outside ASCII that are UTF-8 are taken.
start_sim 1
{
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT"
  printf '[tag:caf\303\251]\nchannel = line\nunit = 1\nword = 3\n[tag:states]\nchannel = line\nunit = 1\nword = 4\n'
} >"$WORK/good.ini"
"$QV" run --config "$WORK/good.ini" --json --seconds 3 >"$WORK/good.out" 2>"$WORK/good.err"
expect_grep '"tag":"café"' "$WORK/good.out"
expect_grep '"tag":"states"' "$WORK/good.out"
echo "mqtt_names: ok"
