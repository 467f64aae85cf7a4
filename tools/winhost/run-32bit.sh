#!/usr/bin/env bash
# Runs a 32-bit Windows test program under wine where this machine can run 32-bit x86 code, and
# otherwise says so and exits with 77 (CTest reports the test as skipped).
# Usage: run-32bit.sh PREFIX PROGRAM [ARGUMENT ...]
set -uo pipefail
prefix=$1
shift
skip() {
  echo "SKIPPED: the i686 suite cannot run on this machine: $1"
  exit 77
}
wine=${QV_WINE32:-/usr/lib/wine/wine}
[ -x "$wine" ] || skip "no 32-bit wine loader ($wine; Debian package wine32)"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
probe=$("$wine" "$1" --gtest_list_tests 2>&1 </dev/null)
status=$?
if [ $status -ne 0 ] || ! grep -q '^  ' <<<"$probe"; then
  skip "32-bit code does not start here (exit status $status: $(head -c 300 <<<"$probe"))"
fi
QV_WINE=$wine exec "$(dirname "$0")/wine-run.sh" "$prefix" "$@"
