#!/usr/bin/env python3
"""A terminal named as a port: a plain one is left as it was found once the run ends (its settings,
not exclusive), and one that is a session's controlling terminal is refused with nothing written.

usage: terminal_ports.py QUORVANE WORKDIR"""
import fcntl
import os
import struct
import subprocess
import sys
import termios
import threading
import time

QV, WORK = sys.argv[1], sys.argv[2]
TIOCGEXCL = 0x80045440


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def drain(master, seen):
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return
        if not data:
            return
        seen.append(data)


def run_on(port, seconds):
    config = os.path.join(WORK, "terminal.ini")
    with open(config, "w") as f:
        f.write("[channel:line]\nport = %s\nunits = 1\n[tag:w3]\nchannel = line\nunit = 1\nword = 3\n" % port)
    return subprocess.run([QV, "run", "--config", config, "--seconds", str(seconds)], capture_output=True,
                          text=True, timeout=30)


def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0]


# A plain terminal: opened raw and exclusive while the run lasts, left as it was found after.
master, slave = os.openpty()
name = os.ttyname(slave)
before = termios.tcgetattr(slave)
seen = []
threading.Thread(target=drain, args=(master, seen), daemon=True).start()
result = run_on(name, 2)
if result.returncode != 0:
    fail("run on %s ended with %d: %s" % (name, result.returncode, result.stderr))
if not seen:
    fail("the run wrote nothing to the terminal, so it never had it open")
after = termios.tcgetattr(slave)
if after != before:
    fail("the terminal's settings were not restored: %s, before %s" % (after, before))
if exclusive(slave) != 0:
    fail("the terminal was left in exclusive mode")

# A session's controlling terminal: refused, and left untouched.
master2, slave2 = os.openpty()
name2 = os.ttyname(slave2)
os.close(slave2)
child = os.fork()
if child == 0:
    os.setsid()
    fd = os.open(name2, os.O_RDWR)  # the session leader's first terminal becomes its own
    time.sleep(30)
    os._exit(0)
try:
    time.sleep(0.3)
    probe = os.open(name2, os.O_RDWR | os.O_NOCTTY)
    before2 = termios.tcgetattr(probe)
    seen2 = []
    threading.Thread(target=drain, args=(master2, seen2), daemon=True).start()
    result = run_on(name2, 1)
    # A port that does not open at start ends the run with 4 (see the exit codes), this one too.
    if result.returncode != 4 or "is the controlling terminal of a session" not in result.stderr:
        fail("a session's terminal was taken as a port (exit %d): %s" % (result.returncode, result.stderr))
    time.sleep(0.2)
    if seen2:
        fail("bytes were written to a session's terminal: %r" % seen2)
    if termios.tcgetattr(probe) != before2:
        fail("a session's terminal had its settings changed")
finally:
    os.kill(child, 9)
    os.waitpid(child, 0)
print("terminals: restored after the run, a session's terminal refused")
