#!/usr/bin/env bash
# Runs a Windows program under wine64 in the wine prefix PREFIX and exits with its status.
# Usage: wine-run.sh PREFIX PROGRAM [ARGUMENT ...]
# The program's output goes through files: a wine helper process that outlives the run then holds
# no pipe of the caller open (CTest waits for its pipes to close).
set -uo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${QV_WINE:-/usr/lib/wine/wine64}
mkdir -p "$prefix"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err" </dev/null
status=$?
cat "$out"
cat "$err" >&2
exit $status
