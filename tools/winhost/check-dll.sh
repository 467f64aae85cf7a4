#!/usr/bin/env bash
# Checks the export and import tables of a Windows DLL with objdump -p.
# Usage: check-dll.sh OBJDUMP FILE exports|imports|all
#   exports: Driver is the one export, by name, at ordinal 2.
#   imports: no DLL beyond the system ones and CTRegion.dll; every CTRegion.dll import by ordinal,
#            without a name, and exactly the runtime's fifteen ordinals.
set -uo pipefail
objdump=$1
file=$2
what=${3:-all}
expected_ordinals="13 14 20 21 22 24 25 33 34 37 38 40 43 61 62"
allowed_dlls="kernel32.dll msvcrt.dll ws2_32.dll user32.dll ctregion.dll"

dump=$("$objdump" -p "$file") || { echo "FAIL: objdump could not read $file"; exit 1; }
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

check_exports() {
  local names addresses
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' <<<"$dump")
  addresses=$(awk '/^Export Address Table -- Ordinal Base/ {on = 1; next} on && NF == 0 {on = 0} on' <<<"$dump")
  [ "$names" = "Driver" ] || fail "exported names are [$(tr '\n' ' ' <<<"$names")], expected only Driver"
  [ "$(grep -c . <<<"$addresses")" = 1 ] || fail "export address table has $(grep -c . <<<"$addresses") entries, expected 1"
  grep -q '+base\[ *2\]' <<<"$addresses" || fail "the export is not at ordinal 2: $addresses"
  [ $failures -eq 0 ] && echo "ok: Driver is the one export, at ordinal 2"
}

check_imports() {
  local dlls dll lower region ordinals
  dlls=$(awk '/DLL Name:/ {print $3}' <<<"$dump")
  for dll in $dlls; do
    lower=$(tr 'A-Z' 'a-z' <<<"$dll")
    grep -qw -- "$lower" <<<"$allowed_dlls" || fail "imports from $dll"
  done
  grep -qix 'ctregion.dll' <<<"$dlls" || fail "no import from CTRegion.dll"
  # Entries of the CTRegion.dll block: "<hint/name or ordinal word> <ordinal> <name>".
  region=$(awk 'tolower($0) ~ /dll name: ctregion\.dll/ {on = 1; getline; next} on && NF == 0 {on = 0} on' <<<"$dump")
  ordinals=""
  while read -r word ordinal name; do
    [ -n "$word" ] || continue
    if [ "$name" != "<none>" ] || [[ ! "$word" =~ ^8[0-9a-fA-F]*$ ]] || [ $(( (16#$word >> (${#word} * 4 - 1)) & 1 )) -ne 1 ]; then
      fail "CTRegion.dll import not by ordinal only: $word $ordinal $name"
      continue
    fi
    ordinals="$ordinals $(( 16#$word & 0xFFFF ))"
  done <<<"$region"
  ordinals=$(tr ' ' '\n' <<<"$ordinals" | grep . | sort -n | tr '\n' ' ' | sed 's/ $//')
  [ "$ordinals" = "$expected_ordinals" ] || fail "CTRegion.dll ordinals are [$ordinals], expected [$expected_ordinals]"
  [ $failures -eq 0 ] && echo "ok: imports from $(tr '\n' ' ' <<<"$dlls")only; CTRegion.dll by ordinal: $ordinals"
}

case $what in
  exports) check_exports ;;
  imports) check_imports ;;
  all) check_exports; check_imports ;;
  *) echo "usage: $0 OBJDUMP FILE exports|imports|all" >&2; exit 2 ;;
esac
[ $failures -eq 0 ]
