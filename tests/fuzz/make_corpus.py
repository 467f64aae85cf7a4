#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are made from packets and texts of the test suites (answers of units to each kind of
exchange, program-port lines, control-file lines, host value lists), laid out the way each target
reads its input. Run it again after a target changes its input layout; the files are committed.
With target names as arguments only those corpora are written (the others keep what long runs
merged into them).
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def hexbytes(text):
    return bytes(int(x, 16) for x in text.split())


def framed(text, leading=1):
    """A received packet: leading zero(s), address .. data, check byte, trailing zero."""
    body = hexbytes(text)
    check = 0
    for b in body:
        check ^= b
    return b"\x00" * leading + body + bytes([check, 0])


def run(data):
    assert len(data) < 256
    return bytes([len(data)]) + data


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)
    print(f"{target}: {len(seeds)} seeds")


# ---- receive ------------------------------------------------------------------------------------
# Layout: flags, [trace mode when flags has 0x10], third unit address, exchange, unit pick, unit
# state, exchange detail, then steps (0 = raw bytes: length and bytes; 5 = time: one byte x 16 ms).
EXCHANGES = {
    "value_read": 0, "value_write": 1, "read_for_write": 2, "event_poll": 3, "status": 4,
    "param_read": 5, "param_write": 6, "set_point": 7, "program": 8, "program_port": 9,
    "normalise": 10, "clock": 11, "event_normalise": 12, "clock_broadcast": 13, "idle": 14,
}


def value_detail(utype_pick, word, data_type, buf_len):
    return bytes([utype_pick, 0, word, data_type, buf_len, 0, 1])


def param_detail(utype_pick, set1, set2, count, buf_len):
    return bytes([utype_pick]) + struct.pack("<I", count | set2 << 8 | set1 << 16) + bytes([7, buf_len, 0, 1])


DETAILS = {
    "value_read": value_detail(3, 10, 1, 4),      # polled integer word 10, 16-bit, 4-byte buffer
    "value_write": value_detail(3, 10, 1, 4),
    "read_for_write": value_detail(4, 10, 0, 4),  # polled digital
    "param_read": param_detail(0, 7, 5, 3, 64),   # UT_IPAR, set 7.5, 3 values
    "param_write": param_detail(0, 7, 5, 3, 64),
    "set_point": bytes([4]) + run(b"\x05"),
    "program": bytes([64]) + run(b"005001015000") + bytes([2, 10, 20]),
    "program_port": bytes([3, 6, 12, 30]),
}

ANSWERS = {
    "value_read": ["05 0C 30 00 0A 01 12 34", "05 0C 2A 00 05 02 12 34 56 78", "05 30 07", "05 00 07"],
    "value_write": ["05 00 07", "05 01 07", "05 30 07"],
    "read_for_write": ["05 0C 30 00 0A 01 12 34"],
    "event_poll": ["05 0C 2A 00 05 02 12 34 56 78", "05 4C 2D 00 FE 01 00 00 02 AA BB", "05 8C 07 55",
                   "05 0C 52 00 FE 01 07 00 00 00 FE 01 28 01 02 55 55 55", "05 0C 1E 00 FE 01 11 00",
                   "05 0C 34 00 FE 01 00 00 00 00 07 01 AB CD 55 55 55", "05 0C 2A 00 FE 01 11 3C 00 55"],
    "status": ["05 04 19 00 00", "05 04 19 00 01", "05 00 19 01 02", "06 00 19 01 02"],
    "param_read": ["05 0C 2D 00 FD 07 05 01 03 0A 14 1E", "05 0C 2A 00 FD 05 07 01 01 2A", "05 10 07",
                   "05 0C 51 00 FC 05 07 00 01 40 49 0F DB"],
    "param_write": ["05 00 07", "05 10 07", "05 20 07"],
    "set_point": ["05 00 07", "05 01 07"],
    "program": ["05 00 2A 0F 01 00 55 55 55", "05 00 07"],
    "program_port": ["05 00 2A 0F 01 00 55 55 55"],
    "normalise": ["05 00 07", "05 30 07"],
    "clock": ["05 00 07", "05 30 07"],
    "event_normalise": ["05 00 07"],
    "clock_broadcast": ["05 00 07"],
    "idle": ["05 00 07"],
}


def receive_seeds():
    seeds = []
    for name, answers in ANSWERS.items():
        head = bytes([0x00, 9, EXCHANGES[name], 0, 0]) + DETAILS.get(name, b"")
        for answer in answers:
            packet = framed(answer)
            seeds.append(head + bytes([0]) + run(packet))                        # whole
            cut = len(packet) // 2
            seeds.append(head + bytes([0]) + run(packet[:cut]) + bytes([5, 2]) + bytes([0]) + run(packet[cut:]))
            seeds.append(head + bytes([0]) + run(b"\x00\x00" + packet + packet))  # zeros, then twice
        # Traces on (data only, hex, extended) and the answer after a resend.
        traced = bytes([0x71, 0, 9, EXCHANGES[name], 0, 0]) + DETAILS.get(name, b"")
        seeds.append(traced + bytes([5, 130]) + bytes([0]) + run(framed(answers[0])))
    # Noise, a bad check byte and a missing trailer in front of a good answer.
    head = bytes([0x00, 9, EXCHANGES["value_read"], 0, 0]) + DETAILS["value_read"]
    good = framed("05 0C 30 00 0A 01 12 34")
    bad = bytearray(good)
    bad[-2] ^= 0xFF
    seeds.append(head + bytes([0]) + run(b"\x17\x42" + good))
    seeds.append(head + bytes([0]) + run(bytes(bad) + good))
    seeds.append(head + bytes([0]) + run(good[:-1] + b"\x33" + good))
    return seeds


# ---- host side ----------------------------------------------------------------------------------
# Layout: flags, cache live time, per channel (faults, unit count), four InitUnit submissions, steps.
UT = {"intevent": 0, "digevent": 1, "realevent": 2, "intpolled": 3, "digpolled": 4, "realpolled": 5,
      "ipar": 6, "isa": 7, "isd": 8, "rsa": 9, "rsd": 10, "iparlist": 11, "rparlist": 12, "mode": 13,
      "sysmsg": 14, "sysmsgd": 15, "setp": 16, "program": 17, "online": 18}


def submit(buf_len_pick, unit, data_type, utype, uaddr, count=1, contents=b"", text=False, address_pick=None):
    out = bytes([buf_len_pick, unit, data_type, UT[utype]]) + struct.pack("<I", uaddr)
    out += bytes([0, count]) + struct.pack("<H", 0)
    out += bytes([1 if text else 0]) + run(contents)
    if address_pick is not None:
        out += bytes([address_pick])
    return out


def init_units():
    # "system", "5", "6" on the first channel, "7" on the second (picks index the fixed address texts).
    return b"".join(submit(20, 0, 0, "intpolled", 0, address_pick=p) for p in (0, 2, 3, 4))


def host_seeds():
    head = bytes([0x01, 50]) + bytes([0, 3, 0, 3]) + init_units()
    advance = bytes([8, 40])  # 800 ms
    seeds = []
    reads = [
        submit(44, 1, 1, "intpolled", 5 << 8), submit(44, 1, 2, "realpolled", 7 << 8),
        submit(44, 1, 0, "digevent", 3 << 8 | 2), submit(44, 1, 1, "intevent", 9 << 8),
        submit(100, 1, 7, "ipar", 1 << 16 | 2 << 8 | 5), submit(100, 1, 7, "iparlist", 1 << 16 | 2 << 8 | 30),
        submit(100, 1, 7, "rparlist", 1 << 16 | 3 << 8 | 4), submit(44, 1, 1, "mode", 5 << 8),
        submit(44, 1, 1, "sysmsg", 5 << 8), submit(44, 1, 1, "sysmsgd", 5 << 16 | 17 << 8),
        submit(44, 0, 1, "online", 0), submit(100, 0, 7, "program", 0),
    ]
    for read in reads:
        seeds.append(head + advance * 4 + bytes([0]) + read + advance * 3)
    writes = [
        submit(44, 1, 1, "intpolled", 5 << 8, contents=b"\x34\x12"),
        submit(44, 1, 0, "digpolled", 5 << 8 | 3, count=2, contents=b"\x03\x00"),
        submit(44, 1, 2, "realpolled", 8 << 8, contents=struct.pack("<f", 1.5)),
        submit(100, 0, 7, "isa", 0, contents=b"5.1.2.3", text=True),
        submit(100, 1, 7, "iparlist", 1 << 16 | 2 << 8 | 3, contents=b"1;2;3"),
        submit(100, 1, 7, "rparlist", 1 << 16 | 3 << 8 | 2, contents=b"1.5;-2,25"),
        submit(44, 0, 1, "setp", 0, contents=b"\x05\x00"),
        submit(100, 0, 7, "program", 0, contents=b"005001015000"),
        submit(44, 1, 1, "mode", 5 << 8, contents=b"\x01\x00"),
    ]
    for write_ in writes:
        seeds.append(head + advance * 4 + bytes([3]) + write_ + advance * 3)
    # A selection then its single parameter; a cancel; a stop of the channel and a new open.
    seeds.append(head + advance * 4 + bytes([3]) + writes[3] + advance + bytes([0]) +
                 submit(44, 0, 1, "isd", 0) + advance * 3)
    seeds.append(head + advance + bytes([0]) + reads[0] + bytes([13, 0]) + advance * 2)
    seeds.append(head + advance * 2 + bytes([15, 0]) + advance * 3)
    return seeds


# ---- remote lines -------------------------------------------------------------------------------
# Layout: two name picks (below 128: "COM1" and "Line-2"), then steps: 0 raw line (length, bytes),
# 2 selection (pick), 3 write line (address pick, data run, count pick, code, tail pick), 5 take an
# answer, 6 raw control line, 7 named control line (channel, case bits, value), 8 time (x 25 ms).
def remote_seeds():
    head = bytes([0, 0])
    take = bytes([5])
    wait = bytes([8, 80])
    seeds = [
        head + bytes([0]) + run(b"S005") + bytes([0]) + run(b"W005001015000") + wait + take,
        head + bytes([2, 0]) + bytes([3, 0]) + run(b"\x01\x02") + bytes([0, 35, 0]) + wait * 2 + take,
        head + bytes([2, 1]) + bytes([3, 1]) + run(bytes(range(40))) + bytes([0, 35, 0]) + wait * 2 + take,
        head + bytes([0]) + run(b"S999") + bytes([0]) + run(b"W") + bytes([0]) + run(b"X005"),
        head + bytes([6]) + run(b"COM1=0") + bytes([6]) + run(b"line-2 = 1") + bytes([6]) + run(b"=5"),
        head + bytes([7, 0, 0x55, 0]) + bytes([7, 1, 0xFF, 1]) + bytes([6]) + run(b"COM1=abc"),
        # A host program write (system unit of the first channel) and, later, the read of its answer.
        head + bytes([10, 1, 0, 0]) + run(b"\x07") + bytes([0, 15, 0, 0]) + wait * 2 + bytes([10, 0, 0, 20]) + wait,
    ]
    return seeds


# ---- conversions --------------------------------------------------------------------------------
# Layout: a run of operations: 0 ParseDecimal3 (3 bytes), 1 ParseValueList (max count, skip, kind,
# buffer length, text run), 5 host text (buffer length, contents run, text run, bytes run, cut).
def conversions_seeds():
    seeds = [
        bytes([0]) + b"123" + bytes([0]) + b"255" + bytes([0]) + b"9x9",
        bytes([1, 10, 0, 0, 40]) + run(b"1;2;3;255;-1;+7; 12abc"),
        bytes([1, 5, 1, 1, 40]) + run(b"1.5;-2,25;3e2;;7"),
        bytes([1, 80, 0, 0, 60]) + run(b"0;" * 40),
        bytes([5, 10]) + run(b"abcdefghijkl") + run(b"hello") + run(b"\x01\x02\x03") + bytes([0]),
        bytes([4, 0]) + run(b"") + run(b"") + bytes([0]) + bytes([1, 2, 3, 4]) + bytes([0, 1, 2]),
        bytes([2]) + run(bytes(range(1, 40))) + run(b"") + bytes([0]) + bytes([0x40]) +
        bytes([6, 7]) + struct.pack("<I", 0x010203) + bytes([1]) + struct.pack("<h", 1) + bytes([4]),
    ]
    return seeds


# ---- host_config ---------------------------------------------------------------------------------
# Layout: a flags byte (bit 0: strict), the INI text, 0xFF, a value typed for every tag.
EXAMPLE_INI = os.path.join(HERE, "..", "..", "examples", "sim.ini")


def host_config_seeds():
    with open(EXAMPLE_INI, "rb") as f:
        example = f.read()
    tags = (b"[tag:w]\nchannel = a\nunit = 5\ntype = integer\nword = 7\n"
            b"[tag:d]\nchannel = a\nunit = 5\ntype = digital\nword = 3\nbit = 15\nbits = 2\n"
            b"[tag:p]\nchannel = a\nunit = 6\ntype = rparlist\nset1 = 2\nset2 = 1\ncount = 3\n"
            b"[tag:m]\nchannel = a\nunit = system\ntype = mode\n")
    channel = b"[channel:a]\nport = COM1\nbaud = 9600\nunits = system, 5, 6\n"
    return [
        bytes([0]) + example + b"\xff" + b"12",
        bytes([1]) + example + b"\xff" + b"1.5;2;3",
        bytes([0]) + b"[QUORVANE]\nScanRate = 250\nUnitRetryTime = 5000\nCacheLiveTime=30000\n"
        b"GlobalRTCSet = 02:30\nProgramPort = 0\nSetPDelayTime=abc\n" + channel + tags + b"\xff" + b"7",
        bytes([1]) + b"[quorvane]\nBreakTime = 99999\nUnknownKey = 1\n" + channel + tags + b"\xff" + b"-1;x",
        bytes([0]) + channel + tags + b"[tag:w]\nchannel = a\n" + b"\xff" + b"65535",
        bytes([0]) + b"[channel:b]\r\nport=COM2\r\nunits = 1,2,3,254,255\r\necho = yes\r\n; c\r\n# c\r\n"
        b"[tag:x]\r\nchannel=b\r\nunit=3\r\ntype=iparlist\r\nset1=1\r\nset2=1\r\ncount=4\r\n\xff1;2;3;4",
        bytes([0]) + b"[channel:c]\nport = " + b"p" * 300 + b"\n\xff",
    ]


# ---- sim_requests --------------------------------------------------------------------------------
# Layout: a fault-rate byte, then steps: 0/1 raw bytes (run), 2/3 a framed request (address pick,
# control, type, data run), 4 time (byte x 10 ms, output taken), 5 a one-shot fault (fault, unit).
def sim_request(address_pick, control, type_code, data):
    return bytes([2, address_pick, control, type_code]) + run(data)


def sim_requests_seeds():
    status = sim_request(0, 0x05, 0x07, b"")
    read = sim_request(0, 0x17, 0x19, b"\x00\x00\x10")
    write = sim_request(0, 0x8F, 0x1E, b"\x00\x0A\x01\x12\x34")
    poll = sim_request(1, 0x97, 0x07, b"")
    param = sim_request(0, 0x83, 0x19, b"\x00\xFA")
    wait = bytes([4, 30])
    return [
        bytes([0]) + status + wait + read + wait + write + wait,
        bytes([0]) + poll + wait + bytes([4, 200]) + poll + wait,
        bytes([8]) + bytes([5, 4, 0]) + write + wait + write + wait,
        bytes([0]) + bytes([0]) + run(hexbytes("00 00 05 05 07 07 00 00 00 06")) + wait + param + wait,
        bytes([3]) + sim_request(1, 0x0F, 0x1E, b"\x00\x64\x01\x00\x01") + wait + sim_request(4, 0x05, 0x07, b"") + wait,
    ]


# ---- control_file --------------------------------------------------------------------------------
# Layout: a byte choosing the case (6: a link at the name, 7: a work file left behind), then the
# file's content. The channels are North, south and "Line 3".
def control_file_seeds():
    return [
        bytes([0]) + b"North=0\nsouth=1\n",
        bytes([0]) + b"line 3=0\r\nNORTH = 1\r\nnowhere=0",
        bytes([0]) + b"North=" + b"1" * 300 + b"\nsouth=-0\n" + b"x" * 260 + b"\nLine 3=+5",
        bytes([0]) + b"a=1\n" * 300,
        bytes([6]) + b"North=0\n",
        bytes([7]) + b"south=0\n",
        bytes([0]) + b"\n\n=1\nNorth\nNorth=\nNorth=x\n\x00North=0\n",
    ]


TARGETS = {
    "receive": receive_seeds,
    "host_side": host_seeds,
    "remote_lines": remote_seeds,
    "conversions": conversions_seeds,
    "host_config": host_config_seeds,
    "sim_requests": sim_requests_seeds,
    "control_file": control_file_seeds,
}


if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        write(name, TARGETS[name]())
