# Shared by the scripts that run the quorvane command: the binary under test ($1), a scratch
# directory, checks, and a simulator served on a free TCP port of 127.0.0.1.
set -u

QV=${1:?usage: $0 PATH-TO-QUORVANE}
WORK=$(mktemp -d /tmp/qvcli.XXXXXX)
STARTED_PIDS=()

# Whether PID is still a child of this shell. One that ended and was waited for can be another
# test's process by now: PIDs come round within minutes on a busy machine (pid_max is often 32768),
# and a gateway of another test was once ended that way, mid-test.
still_ours() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "$(cut -d' ' -f2 <<<"$stat")" = "$$" ]
}
cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]+"${STARTED_PIDS[@]}"}"; do
    still_ours "$pid" && kill "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
# QV_KEEP_WORK=1 keeps the scratch directory for a look after a failure.
if [ -n "${QV_KEEP_WORK:-}" ]; then trap - EXIT; fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_exit CODE OUTFILE COMMAND...: runs COMMAND (at most 60 s) with its standard output in
# OUTFILE and its standard error in OUTFILE.err, and checks its exit code.
expect_exit() {
  local expected=$1 out=$2
  shift 2
  timeout 60 "$@" >"$out" 2>"$out.err"
  local code=$?
  if [ "$code" -ne "$expected" ]; then
    echo "--- stdout" >&2; cat "$out" >&2
    echo "--- stderr" >&2; cat "$out.err" >&2
    fail "exit code $code, expected $expected: $*"
  fi
}

# expect_grep PATTERN FILE: FILE has a line matching the extended regular expression.
expect_grep() {
  if ! grep -Eq -- "$1" "$2"; then
    echo "--- $2" >&2; cat "$2" >&2
    fail "no line matching '$1' in $2"
  fi
}

# wait_for PREDICATE-COMMAND SECONDS: polls every 50 ms until the command succeeds; false on time-out.
wait_for() {
  local predicate=$1 limit=$(( $2 * 20 )) i=0
  while [ $i -lt $limit ]; do
    if eval "$predicate"; then return 0; fi
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# start_sim UNITS [SIM-ARGS...]: serves the units on a port the kernel picks (no other test can
# hold it), or on SIM_TCP_PORT when that is set (a quiet_port, for a simulator started again on its
# port); sets SIM_PORT, SIM_PID and SIM_OUT.
start_sim() {
  local units=$1 pid
  shift
  SIM_OUT="$WORK/sim.$$.$RANDOM.out"
  "$QV" sim --tcp "${SIM_TCP_PORT:-0}" --units "$units" "$@" >"$SIM_OUT" 2>"$SIM_OUT.err" &
  pid=$!
  STARTED_PIDS+=("$pid")
  wait_for "grep -q 'serving units' '$SIM_OUT' 2>/dev/null || ! kill -0 $pid 2>/dev/null" 10 &&
    grep -q 'serving units' "$SIM_OUT" || fail "the simulator did not start: $(cat "$SIM_OUT.err")"
  SIM_PORT=$(sed -n 's/^serving units .* on tcp:[0-9.]*:\([0-9]*\)$/\1/p' "$SIM_OUT" | head -1)
  [ -n "$SIM_PORT" ] && [ "$SIM_PORT" -gt 0 ] || fail "the simulator did not say its port: $(cat "$SIM_OUT")"
  SIM_PID=$pid
}

# free_port: a loopback port nothing listens on now, chosen by the kernel.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# quiet_port: sets QUIET_PORT to a port of 127.0.0.1 this test holds (scripts/lib/quiet_port.sh), for
# a server that is started only later, or that goes and comes back on the same port.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/quiet_port.sh"
