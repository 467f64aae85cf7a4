#!/usr/bin/env python3
"""Plays systemd's side of `quorvane run` as a notify service: the NOTIFY_SOCKET datagrams (a path
and an abstract name), WATCHDOG_USEC keep-alives and their stop while the loop is stalled, RELOADING=1
and READY=1 around a SIGHUP reload that adds a tag on line B and around one that is refused, the
journal's priority prefixes, and STOPPING=1 at SIGTERM.

Line A goes through both reloads untouched: one connection to its simulator for the whole run, no
line or unit event of A after its unit came on line, a.level's read count going on without a
reset, and the driver's count of packets sent on A equal to the requests A's simulator took.

usage: service_notify.py QUORVANE WORKDIR SIM_PORT_A SIM_PORT_B SIM_A_OUTPUT SIM_A_PID"""
import atexit
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

QV, WORK, PORT_A, PORT_B = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
SIM_A_OUT, SIM_A_PID = sys.argv[5], int(sys.argv[6])
KEEP_ALIVE_S = 0.15  # half of WATCHDOG_USEC below
STALL_S = 1.5


STARTED = []  # the runs this script started: ended whatever way it ends


def end_runs():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
            process.wait()


atexit.register(end_runs)


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    for name in ("run.err", "ready.err"):
        path = os.path.join(WORK, name)
        if os.path.exists(path):
            print("--- " + name, file=sys.stderr)
            print(open(path, errors="replace").read()[-4000:], file=sys.stderr)
    sys.exit(1)


def write_atomically(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


def config(a_port, b_port, extra=""):
    return f"""[QUORVANE]
ScanRate = 300
SetRTCAtNormalise = 0
NotAKnownKey = 1

[channel:A]
port = tcp:127.0.0.1:{a_port}
units = 1

[channel:B]
port = tcp:127.0.0.1:{b_port}
units = 2

[tag:a.level]
channel = A
unit = 1
word = 3

[tag:b.level]
channel = B
unit = 2
word = 4
{extra}"""


class Listener:
    """The notify socket as systemd holds it: every datagram with the time it came."""

    def __init__(self, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.got = []

    def wait_for(self, process, predicate, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.02)
            if ready:
                text = self.sock.recv(4096).decode()
                self.got.append((time.monotonic(), text))
                if predicate(text):
                    return text
            elif process.poll() is not None:
                fail(f"run ended ({process.returncode}) while waiting for {what}")
        fail(f"no {what} in {seconds} s; got {[t for _, t in self.got if t != 'WATCHDOG=1']}")

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], max(0, end - time.monotonic()))
            if ready:
                self.got.append((time.monotonic(), self.sock.recv(4096).decode()))

    def keep_alives(self, since=0.0):
        return [t for t, text in self.got if text == "WATCHDOG=1" and t >= since]


def json_lines(path):
    """The tag lines of run's JSON output (its event lines, which carry "event", are left out)."""
    lines = []
    with open(path) as f:
        for line in f:
            if line.endswith("\n"):
                value = json.loads(line)
                if "tag" in value:
                    lines.append(value)
    return lines


def events_of(path, channel):
    """The line and unit events of a channel in run's JSON output, in order."""
    with open(path) as f:
        return [value for value in map(json.loads, (line for line in f if line.endswith("\n")))
                if value.get("event") in ("line", "unit") and value.get("channel") == channel]


def reads_of(path, tag):
    return [line["reads"] for line in json_lines(path) if line["tag"] == tag]


def good_value(path, tag, after_line=0):
    for line in json_lines(path)[after_line:]:
        if line["tag"] == tag and line["quality"] == "good":
            return line["value"]
    return None


def wait_until(predicate, seconds, what, process):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        if process.poll() is not None:
            fail(f"run ended ({process.returncode}) while waiting for {what}")
        listener.drain(0.05)  # as systemd does, the socket is read all the time
    fail(f"{what} not seen in {seconds} s")


# --- READY only once every channel is open; an abstract socket name; WATCHDOG_PID of another process.
# The two "device servers" only listen: READY must find a finished connection on each.
servers = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(2)]
for server in servers:
    server.bind(("127.0.0.1", 0))
    server.listen(4)
ini_ready = os.path.join(WORK, "ready.ini")
write_atomically(ini_ready, config(servers[0].getsockname()[1], servers[1].getsockname()[1]))
abstract = f"@quorvane-test-{os.getpid()}-{time.time_ns()}"
listener = Listener(abstract)
env = dict(os.environ, NOTIFY_SOCKET=abstract, WATCHDOG_USEC="300000", WATCHDOG_PID="1")
env.pop("JOURNAL_STREAM", None)
with open(os.path.join(WORK, "ready.err"), "w") as err:
    run = subprocess.Popen([QV, "run", "--config", ini_ready, "--json"], stdout=subprocess.DEVNULL, stderr=err, env=env)
STARTED.append(run)
ready = listener.wait_for(run, lambda t: "READY=1" in t, 20, "READY=1 on the abstract socket")
pending, _, _ = select.select(servers, [], [], 0)
if len(pending) != 2:
    fail("READY=1 came before both channels had connected")
if "STATUS=lines up 2 of 2, units on line 0 of 2" not in ready:
    fail("READY=1 without the status line: " + ready)
listener.drain(0.8)
if listener.keep_alives():
    fail("keep-alives sent though WATCHDOG_PID names another process")
run.send_signal(signal.SIGTERM)
if run.wait(10) != 0:
    fail(f"run ended with {run.returncode} at SIGTERM")
listener.drain(0.2)
if not any(text == "STOPPING=1" for _, text in listener.got):
    fail("no STOPPING=1 at SIGTERM")
errors = open(os.path.join(WORK, "ready.err")).read()
if "quorvane: warning: " not in errors or "<4>" in errors:
    fail("without JOURNAL_STREAM the messages must have no priority prefix")
for server in servers:
    server.close()

# --- Two simulated lines, the watchdog, a stall, reloads, the journal.
ini = os.path.join(WORK, "gateway.ini")
write_atomically(ini, config(PORT_A, PORT_B))
socket_path = os.path.join(WORK, "notify")
listener = Listener(socket_path)
out_path = os.path.join(WORK, "run.out")
err = open(os.path.join(WORK, "run.err"), "w")
stat = os.fstat(err.fileno())
env = dict(os.environ, NOTIFY_SOCKET=socket_path, WATCHDOG_USEC=str(int(KEEP_ALIVE_S * 2e6)),
           QUORVANE_TEST_STALL_MS=str(int(STALL_S * 1000)), JOURNAL_STREAM=f"{stat.st_dev}:{stat.st_ino}")
env.pop("WATCHDOG_PID", None)
run = subprocess.Popen([QV, "run", "--config", ini, "--json"], stdout=open(out_path, "w"), stderr=err, env=env)
STARTED.append(run)
listener.wait_for(run, lambda t: t.startswith("READY=1\nSTATUS=lines up 2 of 2"), 20, "READY=1")
wait_until(lambda: good_value(out_path, "a.level") == "1003" and good_value(out_path, "b.level") == "2004", 20,
           "both tags good", run)
if not any("STATUS=lines up 2 of 2, units on line 2 of 2" in text for _, text in listener.got):
    listener.wait_for(run, lambda t: "units on line 2 of 2" in t, 5, "STATUS= with both units on line")

# From here on line A must not be touched: no line or unit event of A, one connection.
events_a = len(events_of(out_path, "A"))
if events_a == 0:
    fail("no line or unit event of channel A at its start")

# Keep-alives at the interval.
start = time.monotonic()
listener.drain(1.5)
beats = listener.keep_alives(start)
gaps = sorted(b - a for a, b in zip(beats, beats[1:]))
if len(gaps) < 5:
    fail(f"only {len(beats)} keep-alives in 1.5 s")
median = gaps[len(gaps) // 2]
if not 0.6 * KEEP_ALIVE_S <= median <= 1.8 * KEEP_ALIVE_S:
    fail(f"keep-alives every {median:.3f} s, asked for {KEEP_ALIVE_S} s")

# The loop stalled on purpose: no keep-alive while it is, and they come back after.
stalled_at = time.monotonic()
run.send_signal(signal.SIGUSR2)
listener.drain(STALL_S + 1.0)
during = [t for t in listener.keep_alives(stalled_at) if stalled_at + 0.3 < t < stalled_at + STALL_S - 0.2]
if during:
    fail(f"{len(during)} keep-alives while the loop was stalled")
if not [t for t in listener.keep_alives(stalled_at) if t > stalled_at + STALL_S]:
    fail("no keep-alive after the stall")

# A reload that adds a tag on line B: RELOADING=1, then READY=1; the new tag is read.
lines_before = len(json_lines(out_path))
write_atomically(ini, config(PORT_A, PORT_B, "\n[tag:b.extra]\nchannel = B\nunit = 2\nword = 5\n"))
run.send_signal(signal.SIGHUP)
reloading = listener.wait_for(run, lambda t: t.startswith("RELOADING=1"), 5, "RELOADING=1")
if "\nMONOTONIC_USEC=" not in reloading:
    fail("RELOADING=1 without MONOTONIC_USEC: " + reloading)
listener.wait_for(run, lambda t: t.startswith("READY=1"), 5, "READY=1 after the reload")
wait_until(lambda: good_value(out_path, "b.extra", lines_before) == "2005", 10, "the added tag good", run)
# Line A's unit was not started again: its value stayed good from the reload on.
after_reload = [line for line in json_lines(out_path)[lines_before:] if line["tag"] == "a.level"]
if not after_reload or any(line["quality"] != "good" for line in after_reload):
    fail("a.level was not good throughout the reload: " + str([line["quality"] for line in after_reload]))

# A file that does not load is refused; the running configuration goes on.
write_atomically(ini, "[channel:A\nport = nowhere\n")
run.send_signal(signal.SIGHUP)
listener.wait_for(run, lambda t: t.startswith("RELOADING=1"), 5, "RELOADING=1 for the broken file")
refused = listener.wait_for(run, lambda t: t.startswith("READY=1"), 5, "READY=1 after the refusal")
if "; last reload refused: " not in refused:
    fail("the refusal is not in the status: " + refused)
lines_refused = len(json_lines(out_path))
wait_until(lambda: good_value(out_path, "b.extra", lines_refused) == "2005" and
           good_value(out_path, "a.level", lines_refused) == "1003", 10, "the old configuration still running", run)

# Line A through both reloads: no event, its tag's reads counted on without a reset.
later_events = events_of(out_path, "A")[events_a:]
if later_events:
    fail(f"line A was touched by the reloads: {later_events}")
reads = reads_of(out_path, "a.level")
if any(b < a for a, b in zip(reads, reads[1:])) or reads[-1] <= reads[0]:
    fail(f"a.level's read count did not go on through the reloads: {reads}")

run.send_signal(signal.SIGTERM)
if run.wait(10) != 0:
    fail(f"run ended with {run.returncode} at SIGTERM")
err.close()
listener.drain(0.2)
if listener.got[-1][1] != "STOPPING=1":
    fail("the last datagram is not STOPPING=1: " + listener.got[-1][1])
errors = open(os.path.join(WORK, "run.err")).read()
for expected in ("<4>quorvane: warning: ", "<5>quorvane: reloading ", "<5>quorvane: reload: tags: 1 added (b.extra)",
                 "<3>quorvane: reload refused, the running configuration stays: "):
    if expected not in errors:
        fail(f"no '{expected}' on standard error")
# One connection to A's simulator for the whole run, and every packet the driver counted as sent on
# A (a reopened channel counts from zero) is a request the simulator took.
os.kill(SIM_A_PID, signal.SIGTERM)
deadline = time.monotonic() + 10
while time.monotonic() < deadline and "requests " not in open(SIM_A_OUT).read():
    time.sleep(0.05)
sim_a = open(SIM_A_OUT).read()
connected = [line for line in sim_a.splitlines() if line.endswith(" connected")]
if len(connected) != 1:
    fail(f"{len(connected)} connections to line A's simulator: {connected}")
taken = [int(line.split()[1].rstrip(",")) for line in sim_a.splitlines() if line.startswith("requests ")]
statistics = errors[errors.index("(A)\n"):]
sent = [int(line.split()[-1]) for line in statistics.splitlines() if line.strip().startswith("Sent ZMRP packets")]
if not taken or not sent or sent[0] != taken[0]:
    fail(f"line A: the driver sent {sent[:1]} packets, its simulator took {taken} requests")
print(f"service notify: ok (line A: {sent[0]} packets on one connection, {len(reads)} reads of a.level)")
