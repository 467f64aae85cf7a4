#!/bin/bash
# `sim --pty PATH` never destroys what it finds at PATH: only a link to a pseudo-terminal, as an
# earlier run leaves it, is replaced, and the link is removed at exit only while it is still its own.
. "$(dirname "$0")/helpers.bash"

# A file at the path is refused and stays as it was.
printf 'precious\n' >"$WORK/line"
expect_exit 1 "$WORK/file" "$QV" sim --pty "$WORK/line" --seconds 1
expect_grep "$WORK/line exists and is not a link to a pseudo-terminal" "$WORK/file.err"
[ "$(cat "$WORK/line")" = precious ] || fail "the file at the path was changed"

# So is a link to anything but a pseudo-terminal, and what it points to.
ln -s "$WORK/line" "$WORK/other-link"
expect_exit 1 "$WORK/other" "$QV" sim --pty "$WORK/other-link" --seconds 1
[ "$(readlink "$WORK/other-link")" = "$WORK/line" ] || fail "the link to a file was replaced"
[ "$(cat "$WORK/line")" = precious ] || fail "the file behind the link was changed"

# A directory too.
mkdir "$WORK/dir"
expect_exit 1 "$WORK/dir.out" "$QV" sim --pty "$WORK/dir" --seconds 1
[ -d "$WORK/dir" ] || fail "the directory at the path is gone"

# A link left by an earlier run (to a pseudo-terminal that is gone) is replaced, served, and
# removed at exit.
ln -s /dev/pts/4095 "$WORK/stale"
expect_exit 0 "$WORK/stale.out" "$QV" sim --pty "$WORK/stale" --units 1 --seconds 1
expect_grep "serving units 1 on $WORK/stale \(/dev/pts/" "$WORK/stale.out"
[ ! -e "$WORK/stale" ] && [ ! -L "$WORK/stale" ] || fail "the simulator's own link was left behind"
echo "sim pty path: ok"
