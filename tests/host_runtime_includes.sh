#!/usr/bin/env bash
# Checks that the host runtime (tools/host) includes only its own headers, the host kit's and the
# public header folder: nothing of the captures or the simulator, nothing of the command or the
# gateway above it, whose sections the command hands the host's loader a reader for.
# Usage: tests/host_runtime_includes.sh PROJECT_DIR
set -euo pipefail
root=${1:?usage: host_runtime_includes.sh PROJECT_DIR}
host="$root/tools/host"
allowed=("$host" "$root/tools/hostkit" "$root/include")

status=0
while IFS=: read -r file line text; do
  header=$(sed -E 's/.*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$text")
  found=0
  for dir in "${allowed[@]}"; do
    if [ -e "$dir/$header" ]; then found=1; break; fi
  done
  if [ "$found" -eq 0 ]; then
    echo "${file#"$root"/}:$line: includes \"$header\", which is not the host runtime's, the host kit's or the public header's"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$host" --include='*.h' --include='*.cpp' || true)
[ "$status" -eq 0 ] && echo "host runtime includes: only its own headers, the host kit's and the public ones"
exit "$status"
