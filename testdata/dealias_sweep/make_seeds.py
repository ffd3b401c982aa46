#!/usr/bin/env python3
"""Writes the seed sweeps of the dealias_sweep fuzz target beside this script.

Layout: rows, gates, storage kind (0 u8 .. 4 i32, 5 f32, 6 f64), list flags (1 short azimuth
list, 2 Nyquist present, 4 short Nyquist list, 8 raw azimuths, 16 absent rows); then the
lists and values as big-endian words (integer codings: scale, offset, marker flags, markers).
"""
import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def f32(v):
    return struct.pack(">f", v)


def folded_wind(rows, gates, n):
    out = []
    for r in range(rows):
        for g in range(gates):
            t = (15 + 0.1 * g) * math.cos(math.radians(r * 360 / rows) - 0.7)
            out.append(t - 2 * n * round(t / (2 * n)))
    return out


def seed_f32(name, rows, gates, n, extra=()):
    body = bytes([rows, gates, 5, 2]) + b"".join(f32(n) for _ in range(rows))
    vals = folded_wind(rows, gates, n)
    for i, v in extra:
        vals[i] = v
    body += b"".join(f32(v) for v in vals)
    (HERE / name).write_bytes(body)


def seed_u16(name, rows, gates, n):
    body = bytes([rows, gates, 1, 2 | 16]) + b"".join(f32(n) for _ in range(rows))
    body += f32(2.0) + f32(129.0) + bytes([1]) + struct.pack(">I", 0)
    for v in folded_wind(rows, gates, n):
        body += struct.pack(">I", max(1, min(65535, int(round(v * 2 + 129)))))
    (HERE / name).write_bytes(body)


seed_f32("wind_f32_n8", 24, 20, 8.0)
seed_f32("hostile_f32", 16, 12, 10.0, [(3, 1e9), (50, 3e38), (51, float("inf")), (52, float("nan"))])
seed_u16("wind_u16_absent", 20, 16, 10.0)
# Subnormal and huge Nyquist values, a short Nyquist list and a short azimuth list.
(HERE / "odd_lists").write_bytes(bytes([12, 8, 5, 1 | 2 | 4 | 8, 5]) + b"".join(f32(a) for a in (0, 90, 180, 270, 359))
                                 + bytes([4]) + f32(1e-45) + f32(3e38) + f32(-1) + f32(float("nan"))
                                 + b"".join(f32(v) for v in folded_wind(12, 8, 10.0)))
