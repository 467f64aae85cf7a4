#!/usr/bin/env bash
# Checks that the C++ sources keep the project's format (.clang-format), so diffs show only changes.
# Usage: tests/format_check.sh SOURCE_DIR CLANG_FORMAT
set -euo pipefail
root=${1:?usage: format_check.sh SOURCE_DIR CLANG_FORMAT}
clang_format=${2:?usage: format_check.sh SOURCE_DIR CLANG_FORMAT}
cd "$root"
mapfile -t files < <(find src include tools tests tests-windows bench -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path 'tests/fuzz/corpus*' | sort)
if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
  echo "format: run $clang_format -i on the files named above"
  exit 1
fi
echo "format: ${#files[@]} files keep .clang-format"
