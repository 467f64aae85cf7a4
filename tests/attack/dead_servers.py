#!/usr/bin/env python3
"""Device servers that go dead: each listens on a free port of 127.0.0.1, takes the first connection,
drops it after HOLD seconds and from then on leaves every new connection unanswered (its accept queue
is kept full, so the kernel answers no SYN). Prints the ports, one a line, then serves until killed,
or for LIFETIME seconds at most (60 by default), so that none outlives a test that lost track of it.

usage: dead_servers.py COUNT HOLD [LIFETIME]"""
import socket
import sys
import time

count, hold = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60)
listeners = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(0)
    listeners.append(s)
    print(s.getsockname()[1])
sys.stdout.flush()
accepted = []
for s in listeners:
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        accepted.append(s.accept()[0])
    except OSError:
        pass
time.sleep(hold)
fillers = []
for s in listeners:
    # One connection waits unaccepted in the queue (full at a backlog of 0); a second one is left
    # half-open, and so is every connection tried after it.
    for _ in range(2):
        f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        f.setblocking(False)
        try:
            f.connect(s.getsockname())
        except BlockingIOError:
            pass
        fillers.append(f)
for c in accepted:
    c.close()
while time.monotonic() < deadline:
    time.sleep(0.5)
