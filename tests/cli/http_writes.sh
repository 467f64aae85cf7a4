#!/bin/bash
# Writes from the web view against `run` and the simulator: with the token from token_file in its
# header a write reaches the unit; without it, or with another, it is refused and nothing reaches
# the unit. A tag that is not there, a value that does not fit (refused with the very message
# `quorvane write` gives), a tag with writable = no or one that would write its word are refused
# before the line; a unit that does not answer gives the driver's code. An [http] section with no
# listen key serves on 127.0.0.1 only.
. "$(dirname "$0")/helpers.bash"
command -v ss >/dev/null || fail "ss is not installed (scripts/deps installs iproute2)"

# Unit 2 is configured but not served: a write to it meets no answer.
start_sim 1 -v
token="a-token-for-the-write-test-$RANDOM$RANDOM"
printf '%s\n' "$token" >"$WORK/token"
chmod 600 "$WORK/token"
cat >"$WORK/writes.ini" <<INI
[QUORVANE]
ScanRate = 250
UnitRetryTime = 1000

[channel:line]
port = tcp:127.0.0.1:$SIM_PORT
units = 1, 2

[tag:free]
channel = line
unit = 1
word = 5

[tag:locked]
channel = line
unit = 1
word = 3
writable = no

[tag:bit]
channel = line
unit = 1
type = digital
word = 3
bit = 2

[tag:far]
channel = line
unit = 2
word = 6

[http]
writes = yes
token_file = $WORK/token
INI
"$QV" run --config "$WORK/writes.ini" --json >"$WORK/run.out" 2>"$WORK/run.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
target=$(grep -o 'http://[^/]*' "$WORK/run.err" | head -1 | cut -d/ -f3)
port=${target##*:}
[ "${target%:*}" = 127.0.0.1 ] || fail "the [http] section alone serves on $target, not on 127.0.0.1"
# Nothing but 127.0.0.1 listens on the port, over IPv4 or IPv6.
listening=$(ss -ltnH "sport = :$port" | awk '{print $4}' | sort -u)
[ "$listening" = "127.0.0.1:$port" ] || fail "listening on: $listening"
wait_for "curl -sf 'http://$target/api/tags' | grep -q '\"name\":\"free\",[^}]*\"quality\":\"good\"'" 15 ||
  fail "free never good"

# write_as TOKEN-HEADER TAG VALUE: prints "STATUS BODY".
write_as() {
  local header=()
  [ -n "$1" ] && header=(-H "$1")
  curl -s -o "$WORK/answer" -w '%{http_code}' -X POST "${header[@]}" --data-urlencode "tag=$2" \
    --data-urlencode "value=$3" "http://$target/api/write"
  printf ' %s\n' "$(cat "$WORK/answer")"
}
# What `quorvane write` says of a value, without the program's name.
write_says() { "$QV" write --config "$WORK/writes.ini" "$1" "$2" 2>&1 >/dev/null | sed 's/^quorvane: //'; }
json_field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1].split(" ", 1)[1]).get(sys.argv[2], ""))' "$1" "$2"; }

with="X-Quorvane-Token: $token"
# header tag value status result message-or-error (a pattern of the answer's message or error_name)
while IFS='|' read -r header tag value status result says; do
  [ "$header" = with ] && header=$with
  [ "$header" = none ] && header=
  answer=$(write_as "$header" "$tag" "$value")
  [ "${answer%% *}" = "$status" ] || fail "$tag=$value: status ${answer%% *}, not $status: $answer"
  [ "$(json_field "$answer" result)" = "$result" ] || fail "$tag=$value: not $result: $answer"
  text="$(json_field "$answer" message) $(json_field "$answer" error_name)"
  grep -Eq -- "$says" <<<"$text" || fail "$tag=$value: '$text' does not say '$says'"
  echo "$tag=$value: $status $result: $text"
done <<'CASES'
none|free|11|403|refused|no valid token
X-Quorvane-Token: not-the-token-of-this-gateway|free|12|403|refused|no valid token
with|nothere|1|404|refused|no tag 'nothere'
with|locked|5|403|refused|^tag locked is not writable \(writable = no\)
with|bit|1|403|refused|^tag bit writes a word of tag locked, which is not writable
with|free|70000|400|refused|out of range
with|free|abc|400|refused|is not a number
with|far|3|502|error|DRIVER_TIMEOUT|NO_ANSWER|NO_RESPONSE|TIMEOUT
with|free|4242|200|done|NO_ERROR
CASES

# A value that does not fit is refused with the message of `quorvane write`, word for word.
for value in 70000 abc; do
  page=$(json_field "$(write_as "$with" free "$value")" message)
  command=$(write_says free "$value")
  [ "$page" = "$command" ] || fail "free=$value: the page says '$page', write says '$command'"
done
# Only the write with the token reached the unit, and the page reads it back.
expect_grep "> write word 5 = 4242 " "$SIM_OUT"
for refused in 11 12 70000; do
  if grep -Eq "> write word 5 = $refused " "$SIM_OUT"; then fail "the refused write of $refused reached the unit"; fi
done
if grep -Eq "write word 3 " "$SIM_OUT"; then fail "a write to the protected word reached the unit"; fi
wait_for "curl -sf 'http://$target/api/tags' | grep -q '\"name\":\"free\",[^}]*\"value\":\"4242\"'" 10 ||
  fail "the value written is not read back"
kill -0 "$run" || fail "run ended"
echo "ok: writes from the page"
