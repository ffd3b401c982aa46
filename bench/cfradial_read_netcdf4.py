#!/usr/bin/python3
"""The netCDF4-python yardstick of build/bench/cfradial_read: opens each file named on the
command line, reads every variable of every group (masks and scale applied, as netCDF4 does by
default) and every attribute, and prints one JSON line per file: "file" and "ms", the median of
`--rounds` rounds (default 5)."""
import json
import statistics
import sys
import time

import netCDF4


def read_group(group):
    for name in group.ncattrs():
        group.getncattr(name)
    for var in group.variables.values():
        for name in var.ncattrs():
            var.getncattr(name)
        var[...]
    for child in group.groups.values():
        read_group(child)


def read_all(path):
    with netCDF4.Dataset(path, "r") as ds:
        read_group(ds)


def main(argv):
    rounds = 5
    paths = []
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        else:
            paths.append(a)
    for path in paths:
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            read_all(path)
            times.append((time.perf_counter() - t0) * 1000.0)
        print(json.dumps({"file": path, "ms": round(statistics.median(times), 3)}))


if __name__ == "__main__":
    main(sys.argv)
