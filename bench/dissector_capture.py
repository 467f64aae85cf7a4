#!/usr/bin/env python3
"""Writes a pcapng of N line records in the captures' own form (link type USER0, the six-byte
pseudo-header, then the record's bytes): a read request of 16 words and its answer, in turn, a
millisecond apart, on one channel. For the dissector's benchmark.

usage: dissector_capture.py N FILE"""
import struct
import sys


def block(kind, body):
    body += b"\0" * ((4 - len(body) % 4) % 4)
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def packet(address, control, type_byte, data):
    payload = bytes([address, control, type_byte]) + data
    check = 0
    for byte in payload:
        check ^= byte
    return bytes([0, 0]) + payload + bytes([check, 0])


count, path = int(sys.argv[1]), sys.argv[2]
words = b"".join(struct.pack(">H", 1000 + i) for i in range(16))
records = [(0, packet(1, 0x17, 30, bytes([0, 3, 16]))),        # read words 3-18
           (1, packet(1, 0x0C, 128, bytes([0, 3, 16]) + words))]  # its answer with the words
with open(path, "wb") as out:
    out.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + struct.pack("<HH", 0, 0)))
    out.write(block(1, struct.pack("<HHI", 147, 0, 0) + struct.pack("<HH", 0, 0)))
    microseconds = 0
    for i in range(count):
        direction, record = records[i % 2]
        data = bytes([1, 0, direction, 0, 0, 0]) + record
        body = struct.pack("<IIIII", 0, microseconds >> 32, microseconds & 0xFFFFFFFF, len(data), len(data)) + data
        body += b"\0" * ((4 - len(body) % 4) % 4) + struct.pack("<HH", 0, 0)
        out.write(block(6, body))
        microseconds += 1000
