#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPECTED... : the library's defined dynamic symbols are exactly EXPECTED.
library=$1
shift
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRWVi]$/ {print $3}' | sort | tr '\n' ' ')
expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
if [ "$actual" = "$expected" ]; then
  echo "exports: $actual"
  exit 0
fi
echo "exports differ: got '$actual', want '$expected'"
exit 1
