#!/usr/bin/env bash
# Checks that a library stands on none of the named libraries: neither its link closure (the targets
# it links, and what they link, as the build wrote them) names one, nor does the archive itself name a
# symbol of one's namespace, defined or wanted.
# Usage: tests/link_direction.sh NAME CLOSURE_FILE ARCHIVE FORBIDDEN_TARGET:NAMESPACE...
set -euo pipefail
name=${1:?usage: link_direction.sh NAME CLOSURE_FILE ARCHIVE TARGET:NAMESPACE...}
closure=${2:?usage: link_direction.sh NAME CLOSURE_FILE ARCHIVE TARGET:NAMESPACE...}
archive=${3:?usage: link_direction.sh NAME CLOSURE_FILE ARCHIVE TARGET:NAMESPACE...}
shift 3
[ "$#" -gt 0 ] || { echo "link direction: no library named to keep out of $name"; exit 2; }
[ -s "$closure" ] || { echo "link direction: $closure is missing or empty"; exit 2; }
[ -s "$archive" ] || { echo "link direction: $archive is missing or empty"; exit 2; }
symbols=$(nm -C "$archive" 2>/dev/null) || { echo "link direction: nm cannot read $archive"; exit 2; }
[ -n "$symbols" ] || { echo "link direction: $archive names no symbol"; exit 2; }

status=0
for forbidden in "$@"; do
  target=${forbidden%%:*}
  namespace=${forbidden#*:}
  if grep -qxF "$target" "$closure"; then
    echo "$name links $target (its link closure: $(tr '\n' ' ' <"$closure"))"
    status=1
  fi
  hits=$(grep -E "[[:space:]]${namespace}::" <<<"$symbols" | sort -u | head -5 || true)
  if [ -n "$hits" ]; then
    echo "$name's objects name ${namespace}:: symbols, of $target:"
    echo "$hits"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "link direction: $name stands on none of: $*"
exit "$status"
