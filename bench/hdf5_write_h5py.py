"""The h5py side of the hdf5_write benchmark: writes the same FM301-like tree (sweeps x fields
of azimuth x range float32, chunked, deflate) with h5py and prints {"ms": ..., "bytes": ...}.

The data follows the integer formula of bench/hdf5_write.cc, so both sides write equal values.
Usage: hdf5_write_h5py.py OUT SWEEPS FIELDS AZIMUTHS GATES CHUNK_ROWS LEVEL
"""
import json
import os
import sys
import time

import h5py
import numpy as np

FIELDS = ["DBZH", "VRADH", "WRADH", "ZDR", "RHOHV", "PHIDP", "KDP", "SQIH", "SNRH", "DBTH"]


def field(s, f, az, gates):
    i = np.arange(az, dtype=np.uint32)[:, None]
    j = np.arange(gates, dtype=np.uint32)[None, :]
    base = ((i // 8) * 3 + (j // 16) * 5 + 11 * f + 7 * s) % 120
    x = (i * np.uint32(1000) + j) * np.uint32(2654435761) + np.uint32((s * 10 + f) * 40503)
    x ^= x >> np.uint32(15)
    x *= np.uint32(2246822519)
    x ^= x >> np.uint32(13)
    q = base + (x >> np.uint32(29))
    v = q.astype(np.float32) * np.float32(0.5) - np.float32(20.0)
    edge = 600 + (i * 13 + s * 31 + f * 17) % 300
    v[np.broadcast_to(j > edge, v.shape)] = np.float32(-9999.0)
    return v


def main():
    out = sys.argv[1]
    sweeps, fields, az, gates, rows, level = (int(a) for a in sys.argv[2:8])
    data = [[field(s, f, az, gates) for f in range(fields)] for s in range(sweeps)]
    azimuth = (np.arange(az, dtype=np.float32) * np.float32(0.5))
    rng = (np.arange(gates, dtype=np.float32) * np.float32(250.0) + np.float32(125.0))
    start = time.perf_counter()
    with h5py.File(out, "w", libver="latest") as h5:
        h5.attrs["Conventions"] = np.bytes_("Cf/Radial")
        for s in range(sweeps):
            g = h5.create_group(f"sweep_{s:04d}")
            g.create_dataset("azimuth", data=azimuth)
            g.create_dataset("range", data=rng)
            for f in range(fields):
                d = g.create_dataset(FIELDS[f % len(FIELDS)] if f < len(FIELDS) else f"F{f}", data=data[s][f],
                                     chunks=(rows, gates), compression="gzip", compression_opts=level,
                                     fillvalue=np.float32(-9999.0))
                d.attrs["units"] = np.bytes_("dBZ")
                d.attrs["_FillValue"] = np.array([-9999.0], dtype=np.float32)
    ms = (time.perf_counter() - start) * 1000.0
    print(json.dumps({"ms": ms, "bytes": os.path.getsize(out)}))


if __name__ == "__main__":
    main()
