#!/usr/bin/python3
"""Writes the seed corpus of the level2_messages fuzz target into fuzz/corpus/level2_messages/.

Each file is one message: byte 0 the message type, byte 1 the redundant channel byte, then the
message body (big-endian). The seeds reach every decoder with a body that decodes and with one
cut short or carrying an out-of-range count, so replaying them covers each decoder's paths.
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus", "level2_messages")


def hw(*values):
    return b"".join(struct.pack(">H", v & 0xFFFF) for v in values)


def seeds():
    yield "status_orda", 2, 8, hw(16, 3, 2, 0, 500, 0xFF9C) + bytes(108)
    yield "status_legacy", 2, 1, hw(4, 2) + bytes(76)
    yield "status_short", 2, 8, bytes(79)
    yield "performance", 3, 8, bytes(960)
    yield "performance_legacy", 3, 0, bytes(10)
    yield "console", 4, 0, hw(5) + b"hello"
    yield "console_big", 10, 0, hw(405) + bytes(10)
    cut = hw(0x0B60, 0x0201, 0x0001, 17, 0x2B60) + bytes(36)
    yield "vcp", 5, 0, hw(11 + 23, 2, 212, 1, 0x0102, 0x0204, 0, 0, 0, 1, 0) + cut
    yield "vcp_bad_size", 7, 0, hw(100, 2, 212, 4) + bytes(200)
    yield "control", 6, 0, hw(32769, 1, 32772, 2, 32770, 767) + bytes(40)
    yield "censor", 8, 0, hw(1, 2, 100, 0, 90, 1, 7)
    yield "censor_26", 8, 0, hw(26) + bytes(20)
    yield "request", 9, 0, hw(131)
    yield "loopback", 11, 0, hw(3, 0xAAAA, 0x5555)
    yield "bypass_legacy", 13, 0, hw(1, 1) + bytes(16384)
    yield "bypass_current", 13, 0, hw(20000, 600, 1, 1) + bytes(23040) + b"xyz"
    yield "bypass_segments_0", 13, 0, hw(100, 0, 0)
    yield "cfm", 15, 0, hw(20000, 600, 1) + hw(1, 0, 460) * 360
    yield "cfm_zone_21", 15, 0, hw(1, 1, 1, 21) + bytes(20)
    yield "adaptation", 18, 8, bytes(176) + b"T" + bytes(9291)
    yield "radial", 31, 8, b"KLBB" + bytes(60)
    yield "prf", 32, 0, hw(2, 0, 1, 1) + struct.pack(">I", 322000) + hw(0, 0)
    yield "prf_missing", 32, 0, hw(3, 0, 1, 0)
    log = b"log line\n" * 20
    head = struct.pack(">I26sIIII22s", 1, b"messages.log", 1, 1, 0, len(log), b"")
    gz = zlib.compressobj(6, zlib.DEFLATED, 31)
    packed = gz.compress(log) + gz.flush()
    yield "log_gzip", 33, 0, head[:38] + struct.pack(">I", len(packed)) + head[42:] + packed
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    member = raw.compress(log) + raw.flush()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, zlib.crc32(log),
                        len(member), len(log), 3, 0) + b"log" + member
    yield "log_zip", 33, 0, head[:34] + struct.pack(">II", 3, len(local)) + head[42:] + local
    yield "log_reserved", 33, 0, head[:34] + struct.pack(">I", 4) + head[38:]
    yield "unparsed", 29, 0, bytes(30)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, mtype, channel, body in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([mtype, channel]) + body)


if __name__ == "__main__":
    main()
