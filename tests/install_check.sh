#!/bin/bash
# cmake --install of a build into a scratch prefix puts the command, its man page and completion, the
# library, the header and the example configuration where users look for them, and the installed
# command runs from there.
set -u
build=${1:?usage: $0 BUILD-DIR}
prefix=$(mktemp -d /tmp/qvinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

for file in bin/quorvane include/quorvane/driver_abi.h share/man/man1/quorvane.1 \
            share/bash-completion/completions/quorvane share/quorvane/examples/sim.ini; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
library=$(find "$prefix" -name 'libquorvane.so*' -type f | head -1)
[ -n "$library" ] || fail "libquorvane.so is not installed"

# The installed command finds the installed library without help from the environment.
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/quorvane" --version 2>&1) || fail "installed quorvane --version: $version"
grep -q '^quorvane: Quorvane/Brindax ZMRP driver' <<<"$version" || fail "unexpected --version: $version"
ldd "$prefix/bin/quorvane" | grep -q "$prefix/.*libquorvane.so" || fail "the installed command does not load the installed library: $(ldd "$prefix/bin/quorvane")"

# The man page is well formed and names every verb.
grep -q '^\.TH QUORVANE 1' "$prefix/share/man/man1/quorvane.1" || fail "man page has no title"
if command -v man >/dev/null; then
  page=$(MANWIDTH=100 man -l "$prefix/share/man/man1/quorvane.1" 2>&1) || fail "man cannot show the page: $page"
  for verb in demo run read write sim sniff scan; do
    grep -q "^ *quorvane $verb" <<<"$page" || fail "man page does not show verb $verb"
  done
fi
# Its FILES and SEE ALSO name the files where this install put them, and each is there.
named=$(sed -n '/^\.SH FILES/,/^\.SH EXAMPLES/p; /^\.SH SEE ALSO/,$p' "$prefix/share/man/man1/quorvane.1" |
  grep -oE '^\.IR? [^ ,]+' | sed -E 's/^\.IR? //; s/\\-/-/g')
[ "$(wc -l <<<"$named")" -ge 4 ] || fail "the man page names too few files: $named"
while read -r file; do
  # systemd's own folders (a service's credentials) stay where systemd reads them, whatever the prefix.
  case "$file" in /etc/credstore/* | /run/credentials/*) continue ;; esac
  case "$file" in "$prefix"/*) ;; *) fail "the man page names $file, outside the install prefix $prefix" ;; esac
  # A file the site makes (a gateway's NAME.ini) is named where it goes, not installed.
  case "$file" in *NAME*) continue ;; esac
  [ -f "$file" ] || fail "the man page names $file, which is not installed"
done <<<"$named"

# Completion: verbs, a verb's options, and the tags of the configuration named on the line.
complete_line() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quorvane; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/quorvane" "$@"
}
[ "$(complete_line quorvane re | sort | tr '\n' ' ')" = "read " ] || fail "verbs: $(complete_line quorvane re)"
complete_line quorvane run --j | grep -qx -- '--json' || fail "run options: $(complete_line quorvane run --j)"
tags=$(complete_line quorvane read -c "$prefix/share/quorvane/examples/sim.ini" u1.)
grep -qx 'u1.word3' <<<"$tags" && grep -qx 'u1.recipe' <<<"$tags" || fail "tags of the example: $tags"
! grep -q '^u2\.' <<<"$tags" || fail "tags not starting with the word were offered: $tags"
echo "install: ok"
