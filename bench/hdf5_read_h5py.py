#!/usr/bin/python3
"""The h5py yardstick of build/bench/hdf5_read: opens each file named on the command line, reads
every dataset and attribute, and prints one JSON line per file with the same keys ("file",
"groups", "datasets", "attributes", "dataset_bytes", "ms": median of 5 rounds).

Also writes a generated FM301-like file with many small datasets when given --make-fm301 PATH,
and a large deflated dataset with --make-deflate PATH, the two other shapes of the benchmark.
"""
import json
import statistics
import sys
import time

import h5py
import numpy as np


def read_all(path):
    counts = {"groups": 0, "datasets": 0, "attributes": 0, "dataset_bytes": 0}
    with h5py.File(path, "r") as f:
        seen = set()

        def attrs(obj):
            for name in obj.attrs.keys():
                try:
                    obj.attrs[name]
                except Exception:
                    pass
                counts["attributes"] += 1

        def visit(group):
            addr = h5py.h5o.get_info(group.id).addr
            if addr in seen:
                return
            seen.add(addr)
            counts["groups"] += 1
            attrs(group)
            for name in group.keys():
                link = group.get(name, getlink=True)
                if not isinstance(link, h5py.HardLink):
                    continue
                obj = group[name]
                if isinstance(obj, h5py.Group):
                    visit(obj)
                elif isinstance(obj, h5py.Dataset):
                    oaddr = h5py.h5o.get_info(obj.id).addr
                    if oaddr in seen:
                        continue
                    seen.add(oaddr)
                    counts["datasets"] += 1
                    attrs(obj)
                    value = obj[()]
                    counts["dataset_bytes"] += getattr(value, "nbytes", 0)

        visit(f["/"])
    return counts


def make_fm301(path, sweeps=20, fields=6):
    """Like an FM301 volume: per sweep many small coordinate and metadata variables and a few
    shuffled, deflated fields."""
    rng = np.random.default_rng(1)
    with h5py.File(path, "w") as f:
        f.attrs["Conventions"] = "Cf/Radial FM301"
        for name in ("volume_number", "latitude", "longitude", "altitude", "time_coverage_start"):
            f.create_dataset(name, data=np.float64(rng.random()))
        for s in range(sweeps):
            g = f.create_group("sweep_%04d" % s)
            g.attrs["sweep_mode"] = "azimuth_surveillance"
            for name in ("azimuth", "elevation", "time", "pulse_width", "prt", "nyquist_velocity",
                         "antenna_transition", "scan_rate", "rays_are_indexed", "ray_n_gates"):
                d = g.create_dataset(name, data=rng.random(360).astype("f4"))
                d.attrs["units"] = "degrees"
                d.attrs["long_name"] = name
            for name in ("sweep_number", "fixed_angle", "sweep_fixed_angle", "frequency"):
                g.create_dataset(name, data=np.float32(s))
            g.create_dataset("range", data=np.arange(250, dtype="f4"))
            for k in range(fields):
                d = g.create_dataset("FIELD%d" % k, data=rng.integers(0, 255, (360, 250)).astype("i2"),
                                     chunks=(90, 250), compression="gzip", shuffle=True)
                d.attrs["scale_factor"] = 0.5
                d.attrs["add_offset"] = -32.0
                d.attrs["_FillValue"] = np.int16(-32768)
                d.attrs["long_name"] = "field %d" % k


def make_deflate(path):
    rng = np.random.default_rng(2)
    data = (np.cumsum(rng.integers(-3, 4, size=(2000, 4000)), axis=1) % 200).astype("f4")
    with h5py.File(path, "w") as f:
        f.create_dataset("big", data=data, chunks=(250, 4000), compression="gzip", compression_opts=4)


def main(argv):
    if len(argv) == 3 and argv[1] == "--make-fm301":
        make_fm301(argv[2])
        return
    if len(argv) == 3 and argv[1] == "--make-deflate":
        make_deflate(argv[2])
        return
    for path in argv[1:]:
        times = []
        counts = None
        for _ in range(5):
            t0 = time.perf_counter()
            counts = read_all(path)
            times.append((time.perf_counter() - t0) * 1000.0)
        out = {"file": path}
        out.update(counts)
        out["ms"] = round(statistics.median(times), 3)
        print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv)
