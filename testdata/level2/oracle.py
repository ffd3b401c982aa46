#!/usr/bin/env python3
"""Independent reading of a Level II file for the reader's tests.

Unwraps the file with Python's gzip and bz2 modules (LDM records one by one), walks the
message frames and prints, per sweep, the ray count and each moment's gate count, first gate
and gate spacing as the radials' own headers give them, and a sample of raw gate codes:

  sweeps N
  sweep S rays R
  moment S NAME GATES FIRST_M SPACING_M WORD_BITS
  gate S RAY NAME GATE CODE

A new sweep starts at a radial whose status is a start of elevation or of volume (0, 3, 5).
Usage: oracle.py FILE
"""
import bz2
import gzip
import struct
import sys

REF_NAMES = {1: ("REF", "VEL", "SW ")}


def unwrap(data):
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    elif data[:3] == b"BZh":
        data = bz2.decompress(data)
    if len(data) > 30 and data[28:31] == b"BZh":
        out = bytearray(data[:24])
        p = 24
        while p + 4 <= len(data):
            (c,) = struct.unpack(">i", data[p:p + 4])
            if c == 0:
                break
            n = abs(c)
            try:
                out += bz2.decompress(data[p + 4:p + 4 + n])
            except (OSError, EOFError, ValueError):
                break
            p += 4 + n
            if c < 0:
                break
        data = bytes(out)
    return data


def main(path):
    data = unwrap(open(path, "rb").read())
    sweeps = []  # each: dict(rays=[...])
    o = 24
    frame = 0
    while o + 28 <= len(data):
        size_hw, chan, mtype = struct.unpack(">HBB", data[o + 12:o + 16])
        if size_hw == 0:
            if frame >= 134:
                break
            o += 2432
            frame += 1
            continue
        size = size_hw * 2
        if size_hw == 65535:
            size = struct.unpack(">I", data[o + 24:o + 28])[0]
        body = data[o + 28:o + 12 + size]
        if mtype in (1, 31) and len(body) < size - 16:
            break
        if mtype == 31:
            status = body[21]
            moments = []
            for q in range(10):
                (ptr,) = struct.unpack(">I", body[32 + 4 * q:36 + 4 * q])
                if ptr == 0 or ptr + 28 > len(body) or body[ptr:ptr + 1] != b"D":
                    continue
                name = body[ptr + 1:ptr + 4].decode("latin-1")
                gates, first, spacing = struct.unpack(">Hhh", body[ptr + 8:ptr + 14])
                word = body[ptr + 19]
                codes = body[ptr + 28:ptr + 28 + gates * word // 8]
                if word == 16:
                    codes = struct.unpack(">%dH" % gates, codes)
                moments.append((name, gates, first, spacing, word, codes))
            step = 12 + size
        elif mtype == 1:
            status = body[13]
            ref_first, dop_first, ref_sp, dop_sp, ref_n, dop_n = struct.unpack(">hhHHHH", body[18:30])
            ptrs = struct.unpack(">HHH", body[36:42])
            moments = []
            for name, ptr, n, first, sp in (("REF", ptrs[0], ref_n, ref_first, ref_sp),
                                            ("VEL", ptrs[1], dop_n, dop_first, dop_sp),
                                            ("SW ", ptrs[2], dop_n, dop_first, dop_sp)):
                if ptr and n and ptr + n <= len(body):
                    moments.append((name, n, first, max(sp, 1), 8, body[ptr:ptr + n]))
            step = 2432
            if not moments:
                o += step
                frame += 1
                continue
        else:
            step = 12 + size if (size_hw == 65535 or mtype == 29) else 2432
            o += step
            frame += 1
            continue
        if status in (0, 3, 5) and sweeps and sweeps[-1]["rays"]:
            sweeps.append({"rays": []})
        if not sweeps:
            sweeps.append({"rays": []})
        sweeps[-1]["rays"].append(moments)
        o += step
        frame += 1
    print("sweeps", len(sweeps))
    for s, sw in enumerate(sweeps):
        print("sweep", s, "rays", len(sw["rays"]))
        seen = {}
        for ray in sw["rays"]:
            for name, gates, first, spacing, word, _ in ray:
                key = name.strip(" \0")
                if key not in seen:
                    seen[key] = (gates, first, spacing, word)
                else:
                    seen[key] = (max(seen[key][0], gates),) + seen[key][1:]
        for key, (gates, first, spacing, word) in seen.items():
            print("moment", s, key, gates, first, spacing, word)
        for r in (0, len(sw["rays"]) // 2, len(sw["rays"]) - 1):
            for name, gates, first, spacing, word, codes in sw["rays"][r]:
                for g in range(0, gates, max(1, gates // 7)):
                    print("gate", s, r, name.strip(" \0"), g, codes[g])


if __name__ == "__main__":
    main(sys.argv[1])
