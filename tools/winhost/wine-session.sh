#!/usr/bin/env bash
# Starts (a persistent wineserver, then the prefix made ready) or stops the wine session of a
# prefix. Usage: wine-session.sh start|stop PREFIX [LOADER]
# LOADER is the wine loader that makes the prefix ready (wine64 by default; the 32-bit loader for
# the i686 suite).
set -uo pipefail
action=$1
prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=${QV_WINESERVER:-/usr/lib/wine/wineserver}
wine=${3:-/usr/lib/wine/wine64}
case $action in
  start)
    mkdir -p "$prefix"
    # A server left from an earlier session of this prefix would refuse the new one.
    "$wineserver" -k >/dev/null 2>&1 </dev/null
    "$wineserver" -w >/dev/null 2>&1 </dev/null
    "$wineserver" -p >/dev/null 2>&1 </dev/null || { echo "wineserver did not start" >&2; exit 1; }
    # Creates the prefix on first use (some seconds); quick afterwards.
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null || { echo "wineboot failed in $prefix" >&2; exit 1; }
    echo "wine prefix ready: $prefix"
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 </dev/null
    echo "wine session ended: $prefix"
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
