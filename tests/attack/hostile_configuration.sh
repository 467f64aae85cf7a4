#!/bin/bash
# Configurations and options that would hurt the host: many channels (loaded in linear time), one
# device server named several ways, a log folder too long for the driver, a program port address
# the driver cannot listen on, and a capture file name that is a link or not a regular file.
. "$(dirname "$0")/../cli/helpers.bash"

# One TCP device server named two ways is one device: the second channel is refused at load.
for other in "tcp:localhost:4801" "tcp:127.1:4801" "tcp:127.0.0.1:04801" "tcp:127.0.0.1:4801"; do
  printf '[channel:a]\nport = tcp:127.0.0.1:4801\nunits = 1\n\n[channel:b]\nport = %s\nunits = 1\n' "$other" \
    >"$WORK/twice.ini"
  expect_exit 1 "$WORK/twice" "$QV" run --config "$WORK/twice.ini" --seconds 1
  expect_grep "twice.ini:6: \[channel:b\]: port '$other' is already the port of \[channel:a\]" "$WORK/twice.err"
done
# Another port of the same server is another device: the file loads, and the run ends with 4 only
# because nothing listens there (a port not there at start).
printf '[channel:a]\nport = tcp:127.0.0.1:4801\nunits = 1\n\n[channel:b]\nport = tcp:localhost:4802\nunits = 1\n' \
  >"$WORK/two.ini"
expect_exit 4 "$WORK/two" "$QV" run --config "$WORK/two.ini" --seconds 1
grep -q "already the port of" "$WORK/two.err" && fail "two ports of one address taken for one device"

# 2,000 channels, the last on the port of the first: each port is looked at once, so the check
# costs a few file look-ups a channel, not one for every pair of channels.
{
  printf '[QUORVANE]\n'
  for i in $(seq 0 1999); do printf '[channel:c%d]\nport = %s/tty%d\nunits = 1\n' "$i" "$WORK" "$i"; done
  printf '[channel:again]\nport = %s/tty0\nunits = 1\n' "$WORK"
} >"$WORK/many.ini"
for i in $(seq 0 1999); do : >"$WORK/tty$i"; done
strace -f -qq -e trace=stat,lstat,newfstatat,statx -o "$WORK/many.trace" "$QV" run --config "$WORK/many.ini" --seconds 1 \
  >"$WORK/many" 2>"$WORK/many.err"
expect_grep "\[channel:again\]: port '$WORK/tty0' is already the port of \[channel:c0\]" "$WORK/many.err"
looks=$(wc -l <"$WORK/many.trace")
echo "2,000 channels checked with $looks file look-ups"
[ "$looks" -lt 20000 ] || fail "$looks file look-ups to check 2,000 channels"

# A log folder longer than the driver keeps is refused at start; one of the longest length is taken.
start_sim 1
long="$WORK/$(printf 'd%.0s' $(seq 1 200))/$(printf 'e%.0s' $(seq 1 200))"
longest="$long/$(printf 'f%.0s' $(seq 1 $((511 - ${#long} - 1))))"
[ ${#longest} -eq 511 ] || fail "the longest folder name is ${#longest} characters"
mkdir -p "$longest" "$longest"g
printf '[QUORVANE]\nTraceToLogFile = 1\nProgramPortAddress = 127.0.0.1\n[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n' \
  "$SIM_PORT" >"$WORK/log.ini"
expect_exit 1 "$WORK/toolong" "$QV" run --config "$WORK/log.ini" --log-dir "$longest"g --seconds 1
expect_grep "^quorvane: --log-dir is 512 characters long; the driver takes at most 511$" "$WORK/toolong.err"
expect_exit 0 "$WORK/longest" "$QV" run --config "$WORK/log.ini" --log-dir "$longest" --seconds 1
ls "$longest"/QuorvaneDLL_*.Log >/dev/null 2>&1 || fail "no daily log in a folder of 511 characters"

# A program port address the driver cannot listen on is refused at load, with its line.
for address in localhost 0.0.0.0.1 127.0.0.1x "::1" 300.1.1.1 ""; do
  printf '[QUORVANE]\nProgramPort = 4999\nProgramPortAddress = %s\n' "$address" >"$WORK/address.ini"
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = 1\n' "$SIM_PORT" >>"$WORK/address.ini"
  expect_exit 1 "$WORK/address" "$QV" run --config "$WORK/address.ini" --seconds 1
  expect_grep "address.ini:3: ProgramPortAddress = '.*' is not an IPv4 address such as 127.0.0.1" "$WORK/address.err"
done

# A capture follows no link and writes only a regular file or a new one.
printf 'secret\n' >"$WORK/secret"
chmod 600 "$WORK/secret"
ln -s "$WORK/secret" "$WORK/link.pcapng"
expect_exit 1 "$WORK/tolink" "$QV" run --config "$WORK/log.ini" --capture "$WORK/link.pcapng" --seconds 1
expect_grep "cannot write capture $WORK/link.pcapng: it is a symbolic link" "$WORK/tolink.err"
[ "$(cat "$WORK/secret")" = secret ] || fail "the file behind the link was written"
ln -s "$WORK/nothing-yet" "$WORK/dangling.pcapng"
expect_exit 1 "$WORK/dangling" "$QV" run --config "$WORK/log.ini" --capture "$WORK/dangling.pcapng" --seconds 1
[ -e "$WORK/nothing-yet" ] && fail "a file was made through a dangling link"
mkfifo "$WORK/fifo.pcapng"
cat "$WORK/fifo.pcapng" >/dev/null &
reader=$!
STARTED_PIDS+=("$reader")
expect_exit 1 "$WORK/tofifo" "$QV" run --config "$WORK/log.ini" --capture "$WORK/fifo.pcapng" --seconds 1
expect_grep "cannot write capture $WORK/fifo.pcapng: it is not a regular file" "$WORK/tofifo.err"
kill "$reader" 2>/dev/null
expect_exit 1 "$WORK/todir" "$QV" run --config "$WORK/log.ini" --capture "$WORK" --seconds 1
expect_grep "cannot write capture $WORK: " "$WORK/todir.err"
# A new file, and a regular file written over (its old bytes gone).
expect_exit 0 "$WORK/new" "$QV" run --config "$WORK/log.ini" --capture "$WORK/new.pcapng" --seconds 1
head -c 4 "$WORK/new.pcapng" | od -An -tx1 | grep -q '0a 0d 0d 0a' || fail "the new capture is no pcapng"
head -c 100000 /dev/zero | tr '\0' 'x' >"$WORK/old.pcapng"
expect_exit 0 "$WORK/old" "$QV" run --config "$WORK/log.ini" --capture "$WORK/old.pcapng" --seconds 1
head -c 4 "$WORK/old.pcapng" | od -An -tx1 | grep -q '0a 0d 0d 0a' || fail "the old capture was not written over"
grep -q xxxx "$WORK/old.pcapng" && fail "the old capture's bytes are still there"
exit 0
