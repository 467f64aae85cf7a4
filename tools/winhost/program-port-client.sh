#!/usr/bin/env bash
# Plays a Linux TCP client of the program port that Quorvane.dll serves through Winsock under
# wine64: starts the test host (program_port_test.cpp), waits until its channel and unit are up,
# selects the unit and an address that names none, and checks both answers.
# Usage: program-port-client.sh PREFIX TEST_PROGRAM
set -uo pipefail
prefix=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
# A port no passing connection takes and no other test holds (a port of the kernel's range was met by
# another stage's connection, and the driver could not listen).
. "$here/../../scripts/lib/quiet_port.sh"
quiet_port || { echo "FAIL: no port to lock"; exit 1; }
port=$QUIET_PORT
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
listening_on() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$2 ~ port "$" && $4 == "0A" {found = 1} END {exit !found}' /proc/net/tcp
}

QV_PROGRAM_PORT=$port QV_HANDSHAKE_DIR="Z:${folder//\//\\}" \
  "$here/wine-run.sh" "$prefix" "$program" --gtest_filter='WindowsDriver.ProgramPortAnswersAClientOnTheLinuxSide' &
host=$!

for _ in $(seq 200); do
  [ -e "$folder/ready" ] && break
  kill -0 $host 2>/dev/null || break
  sleep 0.1
done
if [ -e "$folder/ready" ]; then
  # The server takes a connection within its 100 ms cycle; a short wait covers a slow start of its thread.
  connected=0
  for _ in $(seq 50); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
      connected=1
      break
    fi 2>/dev/null
    sleep 0.1
  done
  if [ $connected -eq 1 ]; then
    ask() {
      local answer=""
      printf '%s\n' "$1" >&3
      IFS= read -r -t 10 answer <&3
      if [ "$answer" = "$2" ]; then
        echo "ok: $1 -> $answer"
      else
        fail "$1 answered [$answer], expected [$2]"
      fi
    }
    ask S012 "012/ONL/OFL/RUN"
    ask S099 "000/BAD/BAD/BAD"
    exec 3>&-
    # Once this client is gone the server, still listening, waits for the next one: the closing of
    # the channel must end that wait.
    listening=0
    for _ in $(seq 100); do
      if listening_on "$port"; then
        listening=1
        break
      fi
      sleep 0.1
    done
    [ $listening -eq 1 ] || fail "the server was not listening after the client left"
    sleep 0.2
  else
    fail "no connection to 127.0.0.1:$port"
  fi
else
  fail "the test host did not get ready"
fi
touch "$folder/done"
wait $host
status=$?
[ $status -eq 0 ] || fail "the test host ended with status $status"
[ $failures -eq 0 ]
