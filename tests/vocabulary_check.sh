#!/usr/bin/env bash
# The boundary's numbers (Driver commands, unit types, the driver's error codes, the InitUnit block's
# pointer) have one home, include/quorvane/driver_codes.h: the hosts, tools, benchmarks and test
# hosts name them from there. Fails on a number of that vocabulary written as a literal where a
# command, a unit type or an error code is meant. (The driver's own tests pin the numbers on purpose
# and are not looked at.)
set -u
root=${1:?usage: $0 SOURCE-DIR}
cd "$root" || exit 2
# The simulator speaks the line, not the host boundary: its numbers are the line's.
dirs=(tools/host tools/hostkit tools/quorvane tools/winhost tools/capture bench tests/support tests/e2e)
patterns=(
  '\bMakeDcb\( *[0-9]+'                               # a command by number
  '\bPrepareDcb\( *[A-Za-z_.>-]+, *[0-9]+'
  '\.cmd *= *[0-9]+ *;'
  '\butype *(==|!=) *[0-9]+'                          # a unit type by number
  '\.utype *= *[0-9]+ *;'
  '\bk[A-Za-z]*(OnLine|Online)[A-Za-z]* *= *768'
  '(driverError|[eE]rror|code) *(==|!=) *(5|10|15|1[6-9]|2[1-46]|30|32|34|36|4113)\b'  # an error code
  '(buffer|block[A-Za-z_]*|\.data\(\)) *\+ *14\b'      # the InitUnit block's pointer
  'constexpr u?int(8|16|32)_t k[A-Za-z]*(Ut|Cmd|Read|Write|InitUnit|Stop|Data|Cancel|Close|Statistics|SetTrace|HostError|HostDriverError|Mode|SysMsg|OnLine|Online|SetPoint|Program|Bad|Invalid|OffLine|Timeout)[A-Za-z]* = [0-9]+[;,]'  # a local copy of a code
)
found=0
for pattern in "${patterns[@]}"; do
  # (a time in ms is not a code, whatever its name)
  hits=$(grep -rnE --include='*.cpp' --include='*.h' -- "$pattern" "${dirs[@]}" 2>/dev/null | grep -vE 'Ms = [0-9]+;')
  if [ -n "$hits" ]; then
    echo "$hits"
    found=1
  fi
done
if [ "$found" -ne 0 ]; then
  echo "vocabulary: name these from quorvane/driver_codes.h (QV_CMD_..., QV_UT_..., QV_DRIVER_..., QvInitUnitBlock)"
  exit 1
fi
echo "vocabulary: no boundary number written as a literal in ${dirs[*]}"
