#!/usr/bin/env bash
# Checks that the driver's folders include only folders below them (or themselves), so the layers
# read from the bytes up and no two folders depend on each other.
# Usage: tests/include_direction.sh SRC_DIR
set -euo pipefail
src=${1:?usage: include_direction.sh SRC_DIR}

# Lowest first. "quorvane" is the public header folder, below everything; "text" holds the readers
# of numbers in texts, which depend on nothing.
layers=(quorvane text platform host records diag link engine channel remote entry bindings)

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  own=$(rank_of "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$folder: a folder with no place in the layer order; add it to $0"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
    rank=$(rank_of "$included")
    if [ "$rank" -lt 0 ] || [ "$rank" -gt "$own" ]; then
      echo "${file#"$src"/}:$line: $folder includes $included, which is not below it"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir" || true)
done
[ "$status" -eq 0 ] && echo "include direction: every folder includes only the folders below it"
exit "$status"
