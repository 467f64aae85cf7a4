# Shared by the gateway's scripts (after helpers.bash): mosquitto brokers on free loopback ports and
# subscriptions that wait for a topic.
command -v mosquitto >/dev/null || fail "mosquitto is not installed (scripts/deps installs it)"
command -v mosquitto_sub >/dev/null || fail "mosquitto-clients is not installed (scripts/deps installs it)"
MOSQUITTO=$(command -v mosquitto)

# start_broker NAME CONFIG-LINES...: a broker on a free port of 127.0.0.1; sets BROKER_PORT and
# BROKER_PID. With BROKER_PORT set beforehand, that port is used again.
start_broker() {
  local name=$1 attempt port pid
  shift
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if [ -n "${REUSE_PORT:-}" ]; then port=$REUSE_PORT; else quiet_port || fail "no port to lock"; port=$QUIET_PORT; fi
    # Run as root, mosquitto would become the user mosquitto, who cannot read this scratch directory.
    { echo "listener $port 127.0.0.1"; echo "user $(id -un)"; printf '%s\n' "$@"; } >"$WORK/$name.conf"
    "$MOSQUITTO" -c "$WORK/$name.conf" >"$WORK/$name.log" 2>&1 &
    pid=$!
    STARTED_PIDS+=("$pid")
    if wait_for "grep -q 'running' '$WORK/$name.log' || ! kill -0 $pid 2>/dev/null" 5 && kill -0 "$pid" 2>/dev/null; then
      BROKER_PORT=$port
      BROKER_PID=$pid
      return 0
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    [ -z "${REUSE_PORT:-}" ] || sleep 0.5
  done
  fail "mosquitto did not start: $(cat "$WORK/$name.log")"
}

# sub_one PORT TOPIC SECONDS [ARGS...]: the first message on TOPIC (retained ones included), as
# "payload", or nothing after SECONDS.
sub_one() {
  local port=$1 topic=$2 seconds=$3
  shift 3
  mosquitto_sub -h 127.0.0.1 -p "$port" -t "$topic" -C 1 -W "$seconds" "$@" 2>/dev/null
}

# wait_topic PORT TOPIC PATTERN SECONDS [ARGS...]: until the retained message of TOPIC matches.
wait_topic() {
  local port=$1 topic=$2 pattern=$3 deadline=$((SECONDS + $4))
  shift 4
  while [ "$SECONDS" -lt "$deadline" ]; do
    LAST=$(sub_one "$port" "$topic" 1 "$@")
    if grep -Eq -- "$pattern" <<<"$LAST"; then return 0; fi
    sleep 0.2
  done
  return 1
}

