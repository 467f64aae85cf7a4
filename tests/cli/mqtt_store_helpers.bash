# Shared by the tests of the gateway's store: a mosquitto that can be stopped by its PID and started
# again on the same port (keeping its sessions, as a site's broker does), a simulator whose units count
# word 10 up every second, a gateway configuration with the store on, and readers of what arrived.
. "$(dirname "${BASH_SOURCE[0]}")/helpers.bash"

command -v mosquitto >/dev/null || fail "mosquitto is not installed (scripts/deps installs it)"
command -v mosquitto_sub >/dev/null || fail "mosquitto-clients is not installed (scripts/deps installs it)"
MOSQUITTO=$(command -v mosquitto)

# The broker saves its sessions when it stops: it is stopped and waited for before the scratch
# directory goes.
store_cleanup() {
  if [ -n "${BROKER_PID:-}" ]; then
    kill "$BROKER_PID" 2>/dev/null
    wait "$BROKER_PID" 2>/dev/null
  fi
  cleanup
}
[ -n "${QV_KEEP_WORK:-}" ] || trap store_cleanup EXIT

# start_broker: a broker on a free port of 127.0.0.1 that saves its sessions in $WORK when stopped;
# sets BROKER_PORT and BROKER_PID. With BROKER_PORT set, that port is used again; BROKER_EXTRA is a
# line more for its configuration.
start_broker() {
  local attempt port pid
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if [ -n "${BROKER_PORT:-}" ]; then port=$BROKER_PORT; else quiet_port || fail "no port to lock"; port=$QUIET_PORT; fi
    # Run as root, mosquitto would become the user mosquitto, who cannot read this scratch directory.
    printf 'listener %s 127.0.0.1\nuser %s\nallow_anonymous true\npersistence true\npersistence_location %s/\n%s\n' \
      "$port" "$(id -un)" "$WORK" "${BROKER_EXTRA:-}" >"$WORK/broker.conf"
    : >>"$WORK/broker.log"
    "$MOSQUITTO" -c "$WORK/broker.conf" >>"$WORK/broker.log" 2>&1 &
    pid=$!
    STARTED_PIDS+=("$pid")
    if wait_for "grep -q 'running' '$WORK/broker.log' || ! kill -0 $pid 2>/dev/null" 5 && kill -0 "$pid" 2>/dev/null &&
       wait_for "mosquitto_sub -h 127.0.0.1 -p $port -t probe -W 1 -C 1 -E 2>/dev/null" 5; then
      BROKER_PORT=$port
      BROKER_PID=$pid
      return 0
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    [ -z "${BROKER_PORT:-}" ] || sleep 0.5
  done
  fail "mosquitto did not start: $(cat "$WORK/broker.log")"
}

stop_broker() {
  kill "$BROKER_PID"
  wait "$BROKER_PID" 2>/dev/null
}

# store_config FILE UNITS MQTT-LINES...: a gateway named $GW_NAME (default gw) on the broker, a tag cN on word 10 of each
# of the units, the store on.
store_config() {
  local file=$1 units=$2 unit
  shift 2
  {
    printf '[QUORVANE]\nScanRate = 200\nSetRTCAtNormalise = 0\nRequestGap = 0\nIdlePollPeriod = 100\n'
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = %s\n' "$SIM_PORT" "$units"
    for unit in ${units//,/ }; do
      printf '[tag:c%s]\nchannel = line\nunit = %s\ntype = integerevent\nword = 10\n' "$unit" "$unit"
    done
    printf '[mqtt]\nurl = mqtt://127.0.0.1:%s\nname = %s\nkeepalive = 5\nstore = yes\n' "$BROKER_PORT" "${GW_NAME:-gw}"
    printf '%s\n' "$@"
  } >"$file"
}

# start_gateway CONFIG OUT [RUN-ARGS...]: sets GW_PID; its JSON lines go to OUT, its messages to OUT.err.
start_gateway() {
  "$QV" run --config "$1" --json "${@:3}" >"$2" 2>"$2.err" &
  GW_PID=$!
  STARTED_PIDS+=("$GW_PID")
}

# subscribe NAME TOPIC: a historian's subscriber, with a session the broker keeps across its restart
# (QoS 1), so nothing published while it reconnects is missed. Writes "arrival|retain|properties|payload"
# lines to $WORK/NAME; sets SUB_PID.
subscribe() {
  mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -V mqttv5 -q 1 -c -i "qvtest-$1-$$" -t "$2" \
    -F '%U|%r|%P|%p' >>"$WORK/$1" 2>>"$WORK/$1.err" &
  SUB_PID=$!
  STARTED_PIDS+=("$SUB_PID")
}

# last_value FILE: the value of the last message in a subscriber's file.
last_value() {
  tail -n 1 "$1" | sed -n 's/.*"value":"\([0-9-]*\)".*/\1/p'
}

# values FILE: each message the gateway sent, as "value time replay" (a retained copy the broker hands
# a subscriber that subscribes again is left out: it is the broker's, not a message sent).
values() {
  sed -n 's/^[^|]*|0|\([^|]*\)|.*"value":"\([0-9-]*\)".*"time":"\([^"]*\)".*/\2 \3 \1/p' "$1"
}

# live_after_replay FILE: the last message is live, after at least N replayed ones.
live_after_replay() {
  [ "$(values "$1" | grep -c 'replay:true')" -ge "$2" ] && ! values "$1" | tail -n 2 | grep -q 'replay:true'
}

# wait_topic TOPIC PATTERN SECONDS: until the retained message of TOPIC matches; it is left in LAST.
wait_topic() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    LAST=$(mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t "$1" -C 1 -W 1 2>/dev/null)
    if grep -Eq -- "$2" <<<"$LAST"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# sub_value TOPIC: the value of TOPIC's retained message.
sub_value() {
  mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t "$1" -C 1 -W 2 2>/dev/null | sed -n 's/.*"value":"\([0-9-]*\)".*/\1/p'
}
