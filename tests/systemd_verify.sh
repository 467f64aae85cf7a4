#!/bin/bash
# systemd-analyze on the template unit, as an instance, in a scratch root laid out as the package
# lays it out (verify checks that the programs it starts and the man page it names are there):
# verify draws no word on it, and the offline security check rates its exposure no worse than the
# bound below.
set -u
unit=${1:?usage: $0 UNIT-FILE QUORVANE MAN-PAGE}
binary=${2:?usage: $0 UNIT-FILE QUORVANE MAN-PAGE}
manpage=${3:?usage: $0 UNIT-FILE QUORVANE MAN-PAGE}
max_exposure=2.0
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (scripts/deps installs it): skipped"
  exit 0
fi
root=$(mktemp -d /tmp/qvunit.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/bin" "$root/lib/systemd" "$root/etc/systemd/system" "$root/usr/share/man/man1"
cp "$binary" "$root/usr/bin/quorvane"
cp /bin/sh "$root/bin/sh"
cp "$manpage" "$root/usr/share/man/man1/quorvane.1"
# The system's own units (sysinit.target and the rest the defaults pull in).
cp -r /lib/systemd/system "$root/lib/systemd/"
cp "$unit" "$root/etc/systemd/system/quorvane@.service"

out=$(cd "$root/etc/systemd/system" && MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  quorvane@north.service 2>&1)
code=$?
[ "$code" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (exit $code): $out"

# A mistake verify must catch, so that its silence above means something.
sed 's/^Type=notify$/Type=notifying/' "$unit" >"$root/etc/systemd/system/quorvane@.service"
bad=$(cd "$root/etc/systemd/system" && MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  quorvane@north.service 2>&1)
grep -qi 'service type' <<<"$bad" || fail "verify said nothing of a bad Type=: $bad"
cp "$unit" "$root/etc/systemd/system/quorvane@.service"

security=$(systemd-analyze security --offline=yes --root="$root" quorvane@north.service 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for quorvane@north.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "no exposure level: $security"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure, more than $max_exposure: $(grep '✗' <<<"$security")"
echo "systemd unit: ok (exposure $exposure)"
