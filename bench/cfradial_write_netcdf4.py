#!/usr/bin/python3
"""The netCDF4-python yardstick of build/bench/cfradial_write: reads an FM301 file and a
CfRadial 1 file that our writers made (raw stored values, no masking or scaling) and times
netCDF4-python writing the same groups, dimensions, arrays and attributes in memory
(diskless): the FM301 arrays as netCDF-4 with the same chunk shapes, shuffle and deflate level,
the CfRadial 1 arrays as a 64-bit-offset file. Prints one JSON line: "netcdf4_ms" and
"netcdf4_cf1_ms", the medians of `--rounds` rounds (default 5).
    cfradial_write_netcdf4.py [--rounds N] FM301_FILE CF1_FILE"""
import json
import statistics
import sys
import time

import netCDF4


def load(group):
    """The group as plain data: dimensions, attributes, variables (with their storage) and children."""
    group.set_auto_maskandscale(False)
    out = {"dims": {n: len(d) for n, d in group.dimensions.items()},
           "attrs": {n: group.getncattr(n) for n in group.ncattrs()},
           "vars": [], "groups": {}}
    for name, var in group.variables.items():
        var.set_auto_maskandscale(False)
        filters = var.filters() or {}
        chunks = var.chunking() if group.data_model == "NETCDF4" else "contiguous"
        out["vars"].append({
            "name": name, "dtype": var.datatype, "dims": var.dimensions, "data": var[...],
            "attrs": {n: var.getncattr(n) for n in var.ncattrs()},
            "chunks": None if chunks == "contiguous" else chunks,
            "zlib": bool(filters.get("zlib")), "level": filters.get("complevel", 0),
            "shuffle": bool(filters.get("shuffle"))})
    for name, child in group.groups.items():
        out["groups"][name] = load(child)
    return out


def write(target, tree):
    for n, size in tree["dims"].items():
        target.createDimension(n, size)
    target.setncatts(tree["attrs"])
    for v in tree["vars"]:
        attrs = dict(v["attrs"])
        fill = attrs.pop("_FillValue", None)
        kwargs = {}
        if v["chunks"] is not None:
            kwargs = {"chunksizes": v["chunks"], "zlib": v["zlib"], "complevel": v["level"], "shuffle": v["shuffle"]}
        var = target.createVariable(v["name"], v["dtype"], v["dims"], fill_value=fill, **kwargs)
        var.set_auto_maskandscale(False)
        var.setncatts(attrs)
        var[...] = v["data"]
    for name, child in tree["groups"].items():
        write(target.createGroup(name), child)


def timed(rounds, tree, fmt):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        with netCDF4.Dataset("mirvok_yardstick.nc", "w", format=fmt, diskless=True, persist=False) as ds:
            write(ds, tree)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main(argv):
    rounds = 5
    paths = []
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        else:
            paths.append(a)
    fm301, cf1 = paths
    with netCDF4.Dataset(fm301) as ds:
        fm_tree = load(ds)
    with netCDF4.Dataset(cf1) as ds:
        cf1_tree = load(ds)
    print(json.dumps({"netcdf4_ms": round(timed(rounds, fm_tree, "NETCDF4"), 2),
                      "netcdf4_cf1_ms": round(timed(rounds, cf1_tree, "NETCDF3_64BIT_OFFSET"), 2)}))


if __name__ == "__main__":
    main(sys.argv)
