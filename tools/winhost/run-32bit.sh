#!/usr/bin/env bash
# Runs a 32-bit Windows test under 32-bit wine.
# Usage: run-32bit.sh [--required] PREFIX RUNNER PROGRAM [ARGUMENT ...]
# RUNNER is wine-run.sh or program-port-client.sh (both take PREFIX PROGRAM ...); it is run with
# QV_WINE naming the 32-bit loader.
#
# With --required (the i686 emulation was set up for this build), the test runs and its status is
# the result: a program or an emulator that crashes fails the test. Without it, the test runs where
# this machine can be seen to start 32-bit code, and otherwise the script says why and exits with 77
# (CTest reports the test as skipped).
set -uo pipefail
required=0
if [ "${1:-}" = "--required" ]; then
  required=1
  shift
fi
prefix=$1
runner=$2
program=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
wine=${QV_WINE32:-/usr/lib/wine/wine}
unavailable() {
  if [ $required -eq 1 ]; then
    echo "FAILED: the i686 emulation was set up, yet $1"
    exit 1
  fi
  echo "SKIPPED: the i686 suite cannot run on this machine: $1"
  exit 77
}
[ -x "$wine" ] || unavailable "there is no 32-bit wine loader ($wine; Debian package wine32:i386)"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
if [ $required -eq 0 ]; then
  # Only decides between running and skipping; the run itself is judged by its own status.
  probe=$("$wine" "$program" --gtest_list_tests 2>&1 </dev/null)
  status=$?
  if [ $status -ne 0 ] || ! grep -q '^  ' <<<"$probe"; then
    unavailable "32-bit code does not start here (exit status $status: $(head -c 300 <<<"$probe"))"
  fi
fi
QV_WINE=$wine exec "$here/$runner" "$prefix" "$program" "$@"
