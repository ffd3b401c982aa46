#!/usr/bin/python3
"""Writes the seed corpus of the inflate_whole fuzz target (fuzz/corpus/inflate_whole): byte 0
picks the wrapping (0 raw deflate, 1 zlib, 2 gzip), byte 1 the output room in 256-byte steps,
then the stream. Seeds: zlib's streams of a short text in each wrapping and at both ends of the
room, a cut and a damaged one, a gzip header with its own CRC, and a hand-made dynamic block
that declares 288 length codes (accepted by the whole-buffer inflater, refused by zlib)."""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus", "inflate_whole")
TEXT = b"radar volume " * 40 + bytes(range(256)) + b"x" * 248  # 1024 bytes: four steps of room


def wrapped(kind, level=6):
    bits = {0: -15, 1: 15, 2: 31}[kind]
    c = zlib.compressobj(level, zlib.DEFLATED, bits)
    return c.compress(TEXT) + c.flush()


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):  # fields: least significant bit first
        self.bits += [(value >> i) & 1 for i in range(count)]

    def code(self, value, count):  # Huffman codes: most significant bit first
        self.bits += [(value >> i) & 1 for i in range(count - 1, -1, -1)]

    def bytes(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            out[i // 8] |= b << (i % 8)
        return bytes(out)


def block_with_288_length_codes():
    """One final dynamic block: the fixed code's lengths for 288 length symbols, one distance
    code, then 'A' and the end of block."""
    w = Bits()
    w.put(1, 1)
    w.put(2, 2)
    w.put(288 - 257, 5)
    w.put(0, 5)
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    lengths = {1: 2, 7: 2, 8: 2, 9: 2}
    w.put(18 - 4, 4)
    for k in range(18):
        w.put(lengths.get(order[k], 0), 3)
    codes = {1: 0, 7: 1, 8: 2, 9: 3}
    for sym in range(288):
        w.code(codes[8 if sym < 144 else 9 if sym < 256 else 7 if sym < 280 else 8], 2)
    w.code(codes[1], 2)
    w.code(0x30 + ord("A"), 8)
    w.code(0, 7)
    return w.bytes()


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    seeds = {}
    for kind, name in ((0, "raw"), (1, "zlib"), (2, "gzip")):
        s = wrapped(kind)
        seeds[name] = bytes([kind, 255]) + s
        seeds[name + "_exact_room"] = bytes([kind, len(TEXT) // 256 - 1]) + wrapped(kind, 9)
        seeds[name + "_cut"] = bytes([kind, 255]) + s[: len(s) // 2]
        damaged = bytearray(s)
        damaged[len(s) // 2] ^= 0x20
        seeds[name + "_damaged"] = bytes([kind, 255]) + bytes(damaged)
    g = bytearray(wrapped(2))
    g[3] |= 0x02
    crc = zlib.crc32(bytes(g[:10])) & 0xFFFF
    seeds["gzip_header_crc"] = bytes([2, 255]) + bytes(g[:10]) + struct.pack("<H", crc) + bytes(g[10:])
    seeds["raw_288_length_codes"] = bytes([0, 0]) + block_with_288_length_codes()
    for name, data in seeds.items():
        open(os.path.join(OUT, name), "wb").write(data)


if __name__ == "__main__":
    main()
