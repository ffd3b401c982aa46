"""A small greyscale-with-NaN PNG writer (standard library and NumPy only) for looking at panels."""
import struct
import zlib

import numpy as np


def write_png(path, values, lo=None, hi=None):
    v = np.asarray(values, np.float64)
    finite = np.isfinite(v)
    lo = np.nanmin(v[finite]) if lo is None and finite.any() else (lo or 0.0)
    hi = np.nanmax(v[finite]) if hi is None and finite.any() else (hi or 1.0)
    t = np.nan_to_num(np.clip((v - lo) / max(hi - lo, 1e-12), 0, 1))
    # a blue-to-red ramp; NaN cells white
    r = (255 * t).astype(np.uint8)
    g = (255 * (1 - np.abs(2 * t - 1))).astype(np.uint8)
    b = (255 * (1 - t)).astype(np.uint8)
    rgb = np.stack([r, g, b], -1)
    rgb[~finite] = 255
    h, w = v.shape
    raw = b"".join(b"\x00" + rgb[i].tobytes() for i in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
