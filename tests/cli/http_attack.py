#!/usr/bin/env python3
"""Hostile HTTP clients against one port of 127.0.0.1, all at once, for a bounded time: slow heads
(a byte at a time), huge heads, huge bodies, thousands of connections held open, event streams never
read, and paths with "..". Loopback only; every loop is bounded in count and time.
Usage: http_attack.py PORT SECONDS. Prints what it did; exits 1 if a ".." path was ever served."""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
until = time.monotonic() + seconds
counts = {"slow": 0, "huge_head": 0, "huge_body": 0, "held": 0, "streams": 0, "streams_served": 0, "dotdot": 0,
          "dotdot_served": 0}
lock = threading.Lock()


def count(name, n=1):
    with lock:
        counts[name] += n


def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2)
    s.connect(("127.0.0.1", port))
    return s


def slow_heads():
    sockets = []
    for _ in range(40):
        try:
            sockets.append(connect())
        except OSError:
            pass
    head = b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 10000
    i = 0
    while time.monotonic() < until:
        for s in list(sockets):
            try:
                s.send(head[i % len(head):i % len(head) + 1])
            except OSError:
                sockets.remove(s)
                try:
                    sockets.append(connect())  # cut: come back
                except OSError:
                    pass
        i += 1
        count("slow")
        time.sleep(0.2)
    for s in sockets:
        s.close()


def huge_heads():
    while time.monotonic() < until:
        try:
            s = connect()
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Big: " + b"b" * (1 << 20) + b"\r\n\r\n")
            s.recv(100)
        except OSError:
            pass
        finally:
            s.close()
        count("huge_head")


def huge_bodies():
    body = b"v" * (1 << 16)
    while time.monotonic() < until:
        try:
            s = connect()
            s.sendall(b"POST /api/write HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n")
            for _ in range(64):
                s.sendall(body)
        except OSError:
            pass
        finally:
            s.close()
        count("huge_body")


def held_connections():
    held = []
    for _ in range(3000):
        if time.monotonic() >= until:
            break
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            held.append(s)
        except OSError:
            break
    count("held", len(held))
    while time.monotonic() < until:
        time.sleep(0.1)
    for s in held:
        s.close()


def unread_streams():
    streams = []
    for _ in range(20):
        try:
            s = connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /events?packets=line HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            streams.append(s)
        except OSError:
            pass
    count("streams", len(streams))
    while time.monotonic() < until:
        time.sleep(0.1)
    # Served: the head of an event stream waits in the socket, looked at without reading it.
    for s in streams:
        try:
            s.settimeout(0.5)
            head = s.recv(512, socket.MSG_PEEK)
            if head.startswith(b"HTTP/1.1 200") and b"text/event-stream" in head:
                count("streams_served")
        except OSError:
            pass
        s.close()


def dotdot_paths():
    paths = [b"/../../../../etc/passwd", b"/%2e%2e/%2e%2e/etc/passwd", b"/api/../../etc/shadow",
             b"/..%2f..%2fetc/passwd", b"//etc/passwd", b"/page/../../README.md"]
    while time.monotonic() < until:
        for path in paths:
            try:
                s = connect()
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer = b""
                while len(answer) < 100000:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                count("dotdot")
                if b"root:" in answer or b"# Quorvane" in answer or answer.startswith(b"HTTP/1.1 200"):
                    count("dotdot_served")
            except OSError:
                pass
            finally:
                s.close()
        time.sleep(0.05)


threads = [threading.Thread(target=f) for f in
           (slow_heads, huge_heads, huge_bodies, held_connections, unread_streams, dotdot_paths)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(f"{k}={v}" for k, v in counts.items()))
sys.exit(1 if counts["dotdot_served"] else 0)
