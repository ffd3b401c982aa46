#!/usr/bin/python3
"""The h5py yardstick of build/bench/odim: for each ODIM_H5 file named on the command line,
prints one JSON line {"file", "h5py_read_ms", "h5py_write_ms"} (medians of 5 rounds).

Reading opens the file and reads every attribute of every group and dataset and every dataset
into NumPy arrays, then applies gain and offset to the data planes (what the native reader
delivers: codes plus their coding, every attribute kept). Writing lays the same tree out again
in memory (io.BytesIO) with deflate level 6 and one chunk per plane, as the native writer does.
"""
import io
import json
import statistics
import sys
import time

import h5py
import numpy as np


def read(path):
    tree = []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            attrs = {k: obj.attrs[k] for k in obj.attrs.keys()}
            if isinstance(obj, h5py.Dataset):
                tree.append((name, attrs, obj[()]))
            else:
                tree.append((name, attrs, None))
        tree.append(("", {k: f.attrs[k] for k in f.attrs.keys()}, None))
        f.visititems(visit)
    what = {name: attrs for name, attrs, data in tree if name.endswith("/what")}
    for name, attrs, data in tree:
        if data is not None and name.endswith("/data") and data.dtype.kind in "uif":
            w = what.get(name[: -len("/data")] + "/what", {})
            _ = data * float(np.asarray(w.get("gain", 1.0)).ravel()[0]) + float(np.asarray(w.get("offset", 0.0)).ravel()[0])
    return tree


def write(tree):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        for name, attrs, data in tree:
            if data is None:
                obj = f if name == "" else (f[name] if name in f else f.create_group(name))
            elif name.endswith("/data") and getattr(data, "ndim", 0) == 2:
                obj = f.create_dataset(name, data=data, chunks=data.shape, compression="gzip", compression_opts=6)
            else:
                obj = f.create_dataset(name, data=data)
            for k, v in attrs.items():
                obj.attrs[k] = v
    return buf.getbuffer().nbytes


def median_ms(fn, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times)


def main(paths):
    for path in paths:
        tree = read(path)
        print(json.dumps({"file": path, "h5py_read_ms": round(median_ms(lambda: read(path)), 3),
                          "h5py_write_ms": round(median_ms(lambda: write(tree)), 3)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
