#!/bin/bash
# The live table of `run` on an 80 x 24 terminal (tmux): its header and one row for each tag stay on
# screen, long cells are cut with an ellipsis, tags that do not fit are counted, and the
# configuration's warnings stay visible under the table.
. "$(dirname "$0")/helpers.bash"
command -v tmux >/dev/null || fail "tmux is not installed (scripts/deps installs it)"
# Columns are counted in characters: the ellipsis is one.
export LC_ALL=C.UTF-8

SOCKET="qvtable.$$"
cleanup_tmux() {
  tmux -L "$SOCKET" kill-server 2>/dev/null
  [ -n "${QV_KEEP_WORK:-}" ] || cleanup
}
trap cleanup_tmux EXIT

start_sim 1,2 --seconds 60
long_name="plant.north.b7.pump.st3.outlet.pressure.b"
# write_config TAGS: a line with units 1 and 2, TAGS word tags t01.. and the long-named one, and two
# [QUORVANE] keys the driver does not know (warnings).
write_config() {
  {
    printf '[QUORVANE]\nScanRate = 300\nCacheLiveTme = 100\nBogusKey = 1\n'
    printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1, 2\n' "$SIM_PORT"
    printf '[tag:%s]\nchannel = line\nunit = 2\nword = 7\n' "$long_name"
    for i in $(seq 1 "$1"); do printf '[tag:t%02d]\nchannel = line\nunit = 1\nword = %d\n' "$i" "$i"; done
  } >"$WORK/table.ini"
}
# show_table: runs the table on an 80 x 24 terminal and captures the screen once every tag is read.
show_table() {
  local attempt
  tmux -L "$SOCKET" kill-server 2>/dev/null
  # tmux 3.3's server now and then exits as it starts without a client: try again.
  for attempt in 1 2 3; do
    tmux -u -L "$SOCKET" new-session -d -x 80 -y 24 \
      "$QV run --config $WORK/table.ini --seconds 20 2>$WORK/table.err; sleep 30" 2>/dev/null && break
    sleep 0.2
  done
  # Every tag read: t01 good and nothing pending.
  wait_for "tmux -L $SOCKET capture-pane -p >$WORK/screen 2>/dev/null && grep -q '^t01 .* good ' $WORK/screen &&
            ! grep -q ' pending ' $WORK/screen" 15 || {
    tmux -L "$SOCKET" capture-pane -p >&2
    cat "$WORK/table.err" >&2
    fail "the table did not show t01 read"
  }
  sleep 1
  tmux -L "$SOCKET" capture-pane -p >"$WORK/screen"
}
check_screen() {
  [ "$(wc -l <"$WORK/screen")" -le 24 ] || fail "the screen has more than 24 lines"
  local line
  while IFS= read -r line; do
    [ "${#line}" -le 80 ] || fail "a line is wider than 80 columns: '$line'"
  done <"$WORK/screen"
  [ "$(grep -Ec '^TAG +VALUE +QUALITY +AGE +ERROR +READS$' "$WORK/screen")" = 1 ] || {
    cat "$WORK/screen" >&2
    fail "the header is not on the screen once"
  }
  expect_grep '^channel line tcp:127\.0\.0\.1:[0-9]+ line up ' "$WORK/screen"
  expect_grep '^  units: 1 on line, 2 on line$' "$WORK/screen"
  expect_grep "^warning: $WORK/table.ini:3: \\[QUORVANE\\]: unknown key 'CacheLiveTme'" "$WORK/screen"
  expect_grep "^warning: $WORK/table.ini:4: \\[QUORVANE\\]: unknown key 'BogusKey'$" "$WORK/screen"
  # The long name is cut in its middle, on the one row of its tag.
  [ "$(grep -c '^plant\.nort…' "$WORK/screen")" = 1 ] || {
    cat "$WORK/screen" >&2
    fail "the long tag name is not cut on one row"
  }
  expect_grep '^plant\.nort…pressure\.b +2007 ' "$WORK/screen"
}

# Ten tags fit: every one on a row of its own.
write_config 10
show_table
check_screen
for i in $(seq -w 1 10); do
  [ "$(grep -c "^t$i " "$WORK/screen")" = 1 ] || { cat "$WORK/screen" >&2; fail "tag t$i is not on exactly one row"; }
done
! grep -q 'more tags' "$WORK/screen" || fail "tags were left out although they fit"

# Forty tags do not: the header stays, the rows shown are whole, and the rest are counted.
write_config 40
show_table
check_screen
shown=$(grep -c '^t[0-9][0-9] ' "$WORK/screen")
rest=$(sed -n 's/^… \([0-9]*\) more tags .*/\1/p' "$WORK/screen")
[ -n "$rest" ] || { cat "$WORK/screen" >&2; fail "the tags left out are not counted"; }
# The long-named tag sorts first and is on screen too.
[ $(( shown + 1 + rest )) -eq 41 ] || fail "$shown rows shown and $rest counted of 41 tags"
echo "live table: ok ($shown of 40 short tags on an 80 x 24 screen)"
