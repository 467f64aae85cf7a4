#!/bin/bash
# Storage the gateway cannot use: a damaged store file, a directory it cannot write in, and a file
# that is a link. Each is said once with the file and the reason, and the gateway goes on polling and
# publishing live values without the store; the file is left as it was. And beside them a store in
# the default place, the state directory.
. "$(dirname "$0")/mqtt_store_helpers.bash"

start_broker
head -c 8192 /dev/urandom >"$WORK/damaged.db"
printf 'SQLite format 3\0' | dd of="$WORK/damaged.db" conv=notrunc 2>/dev/null
DAMAGED_SUM=$(md5sum <"$WORK/damaged.db")
mkdir -m 555 "$WORK/readonly"
: >"$WORK/elsewhere.db"
ln -s "$WORK/elsewhere.db" "$WORK/link.db"
# A simulator for each gateway: a line has one master.
start_sim 1
GW_NAME=damaged store_config "$WORK/damaged.ini" 1 "store_file = $WORK/damaged.db"
start_sim 1
GW_NAME=readonly store_config "$WORK/readonly.ini" 1 "store_file = $WORK/readonly/store.db"
start_sim 1
GW_NAME=link store_config "$WORK/link.ini" 1 "store_file = $WORK/link.db"
# Beside them, one without store_file: its store is made in the state directory, missing parts and all.
start_sim 1
GW_NAME=default store_config "$WORK/default.ini" 1

# Run as root, the gateway would write anywhere: it gives up overriding permissions, as a service's
# user has none to give up.
AS_USER=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || fail "setpriv (util-linux) is needed to run without root's permission override"
  AS_USER=(setpriv --bounding-set -dac_override,-dac_read_search,-fowner)
fi
for name in damaged readonly link; do
  "${AS_USER[@]}" "$QV" run --config "$WORK/$name.ini" --json >"$WORK/$name.out" 2>"$WORK/$name.err" &
  STARTED_PIDS+=($!)
done

STATE_DIRECTORY="$WORK/state/quorvane" "$QV" run --config "$WORK/default.ini" --json >"$WORK/default.out" 2>"$WORK/default.err" &
STARTED_PIDS+=($!)
wait_topic quorvane/default/stats '^\{"store":\{"active":true,' 20 || fail "default: statistics '$LAST' $(cat "$WORK/default.err")"
[ -f "$WORK/state/quorvane/mqtt-store-default.db" ] || fail "no store in the state directory: $(ls -R "$WORK/state")"
[ "$(stat -c %a "$WORK/state/quorvane")" = 700 ] || fail "the state directory is not 0700"
grep -q 'mqtt: store' "$WORK/default.err" && fail "default: $(cat "$WORK/default.err")"

for name in damaged readonly link; do
  wait_topic "quorvane/$name/line/1/c1" '"value":"[0-9]+","quality":"good"' 20 ||
    fail "$name: no live value without the store: '$LAST' $(cat "$WORK/$name.err")"
done
expect_grep "^quorvane: mqtt: store $WORK/damaged.db: the file is damaged or not an SQLite database \(.*\); move it away and a new store is made; publishing live values without the store$" "$WORK/damaged.err"
expect_grep "^quorvane: mqtt: store cannot write in the directory $WORK/readonly of $WORK/readonly/store.db: Permission denied; publishing live values without the store$" "$WORK/readonly.err"
expect_grep "^quorvane: mqtt: store $WORK/link.db is a link: the store is only kept in a regular file; publishing live values without the store$" "$WORK/link.err"
for name in damaged readonly link; do
  [ "$(grep -c 'mqtt: store' "$WORK/$name.err")" -eq 1 ] || fail "$name: said more than once: $(cat "$WORK/$name.err")"
  # Values go on changing, live, and the statistics say the store is not in use.
  FIRST=$(sub_value "quorvane/$name/line/1/c1")
  wait_for "[ \"\$(sub_value quorvane/$name/line/1/c1)\" -gt $FIRST ]" 10 || fail "$name: values stopped at $FIRST"
  wait_topic "quorvane/$name/stats" '^\{"store":\{"active":false,"queued":0,"stored":0,"forwarded":0,"dropped":0\}\}$' 15 ||
    fail "$name: statistics '$LAST'"
done
[ "$(md5sum <"$WORK/damaged.db")" = "$DAMAGED_SUM" ] || fail "the damaged file was changed"
[ ! -s "$WORK/elsewhere.db" ] || fail "the file behind the link was written"
[ -z "$(ls -A "$WORK/readonly")" ] || fail "files were made in the read-only directory"
chmod 755 "$WORK/readonly"
echo "mqtt_store_bad: ok"
