#!/usr/bin/env python3
"""Writes the seed volumes of the dealias_volume fuzz target beside this script.

Layout (big-endian): tilt count, flags (1 profile, 2 previous volume, 4 Level II), previous
time offset (u32 seconds); with a profile: level count, levels (height, u, v as f32) and the
valid-time offset (i32 seconds); per tilt: rows, gates, list flags (1 own Nyquist per ray,
2 short azimuth list, 4 raw azimuths, 8 per-ray elevations), elevation, range start, range
spacing (f32), the azimuth list when raw, the shared Nyquist value, the per-ray Nyquist
values when flagged, the per-ray elevations when flagged, then rows x gates velocities.
"""
import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def f32(*vs):
    return b"".join(struct.pack(">f", v) for v in vs)


def wind_tilt(rows, gates, el, n, extra=()):
    out = bytes([rows, gates, 0]) + f32(el, 2125.0, 250.0) + f32(n)
    vals = []
    for r in range(rows):
        az = math.radians((r + 0.5) * 360 / rows)
        for g in range(gates):
            t = (15 * math.sin(az) + 20 * math.cos(az)) * math.cos(math.radians(el)) + 0.05 * g
            vals.append(t - 2 * n * round(t / (2 * n)))
    for i, v in extra:
        vals[i] = v
    return out + f32(*vals)


def header(tilts, flags, back=300):
    return bytes([tilts, flags]) + struct.pack(">I", back)


profile = bytes([2]) + f32(0.0, 15.0, 20.0, 5000.0, 18.0, 22.0) + struct.pack(">i", -600)
(HERE / "wind_three_tilts").write_bytes(header(3, 0) + b"".join(wind_tilt(24, 20, el, 8.0) for el in (0.5, 1.5, 2.4)))
(HERE / "wind_profile_previous").write_bytes(
    header(2, 1 | 2 | 4, 300) + profile + wind_tilt(30, 16, 0.5, 10.0) + wind_tilt(30, 16, 1.3, 10.0))
(HERE / "hostile_values").write_bytes(
    header(2, 2, 901) + wind_tilt(16, 12, 0.5, 10.0, [(3, 1e9), (50, 3e38), (51, float("inf")), (52, float("nan"))])
    + wind_tilt(16, 12, 0.55, 1e-45))
# Own Nyquist lists with subnormal, huge, negative and NaN values, raw azimuths and elevations.
odd = bytes([12, 8, 1 | 2 | 4 | 8, 5]) + f32(float("nan"), 0.0, 1.0) + f32(0, 90, 180, 270, 359) + f32(10.0)
odd += f32(*([1e-45, 3e38, -1, float("nan")] * 3)) + f32(0.5, 0.5, 0.6, float("nan"), 0.5)
odd += f32(*[((i * 7) % 23) - 11.0 for i in range(96)])
(HERE / "odd_lists").write_bytes(header(1, 1 | 4, 0) + bytes([1]) + f32(float("nan"), 1, 2) + struct.pack(">i", 0) + odd)
