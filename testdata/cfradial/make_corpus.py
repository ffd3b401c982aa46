#!/usr/bin/python3
"""Writes the seed corpus of fuzz/cfradial_decode (testdata/cfradial/corpus): a tiny CfRadial 1
volume written by netCDF4-python as CDF-1, CDF-2 and netCDF-4, a ragged variant, a CfRadial 2
variant with one sweep group, and damaged copies of the classic file (streaming record count,
huge counts, data offsets past the end, overflowing sizes, a header cut short).

Usage: /usr/bin/python3 testdata/cfradial/make_corpus.py"""
import pathlib
import struct

import netCDF4
import numpy as np

OUT = pathlib.Path(__file__).resolve().parent / "corpus"


def cfradial1(path, fmt, ragged=False):
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.Conventions = "CF/Radial"
        ds.instrument_name = "TINY"
        ds.createDimension("time", 4)
        ds.createDimension("range", 3)
        ds.createDimension("sweep", 1)
        ds.createDimension("string_length", 8)
        t = ds.createVariable("time", "f8", ("time",))
        t.units = "seconds since 2024-05-01T12:00:00Z"
        t[:] = [0, 1, 2, 3]
        r = ds.createVariable("range", "f4", ("range",))
        r[:] = [0, 250, 500]
        ds.createVariable("azimuth", "f4", ("time",))[:] = [0, 90, 180, 270]
        ds.createVariable("elevation", "f4", ("time",))[:] = [0.5] * 4
        ds.createVariable("fixed_angle", "f4", ("sweep",))[:] = [0.5]
        ds.createVariable("sweep_start_ray_index", "i4", ("sweep",))[:] = [0]
        ds.createVariable("sweep_end_ray_index", "i4", ("sweep",))[:] = [3]
        m = ds.createVariable("sweep_mode", "S1", ("sweep", "string_length"))
        m[0, :] = netCDF4.stringtochar(np.array(["sector"], "S8"))
        if ragged:
            ds.createDimension("n_points", 9)
            ds.createVariable("ray_n_gates", "i4", ("time",))[:] = [3, 2, 3, 1]
            ds.createVariable("ray_start_index", "i4", ("time",))[:] = [0, 3, 5, 8]
            v = ds.createVariable("DBZH", "i2", ("n_points",), fill_value=-32768)
            v[:] = np.arange(9)
        else:
            v = ds.createVariable("DBZH", "i2", ("time", "range"), fill_value=-32768)
            v[:] = np.arange(12).reshape(4, 3)
        v.scale_factor = np.float32(0.5)
        v.add_offset = np.float32(-10)
        v.units = "dBZ"


def cfradial2(path):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.Conventions = "Cf/Radial"
        ds.version = "2.0"
        ds.createDimension("sweep", 1)
        names = ds.createVariable("sweep_group_name", str, ("sweep",))
        names[0] = "sweep_0"
        ds.createVariable("sweep_fixed_angle", "f4", ("sweep",))[:] = [0.5]
        g = ds.createGroup("sweep_0")
        g.createDimension("time", 4)
        g.createDimension("range", 3)
        t = g.createVariable("time", "f8", ("time",))
        t.units = "seconds since 2024-05-01T12:00:00Z"
        t[:] = [0, 1, 2, 3]
        g.createVariable("range", "f4", ("range",))[:] = [0, 250, 500]
        g.createVariable("azimuth", "f4", ("time",))[:] = [0, 90, 180, 270]
        g.createVariable("elevation", "f4", ("time",))[:] = [0.5] * 4
        g.createVariable("sweep_mode", str, ())[...] = "azimuth_surveillance"
        v = g.createVariable("DBZH", "i2", ("time", "range"), fill_value=-32768)
        v[:] = np.arange(12).reshape(4, 3)
        v.scale_factor = np.float32(0.5)


def damaged(base):
    data = bytearray(base)
    out = {}
    s = bytearray(data)
    s[4:8] = b"\xff\xff\xff\xff"
    out["streaming.nc"] = s
    s = bytearray(data)
    s[8:16] = struct.pack(">II", 10, 0xFFFFFFFF)
    out["huge_dimension_count.nc"] = s
    out["cut_header.nc"] = data[:200]
    out["cut_data.nc"] = data[: len(data) - 20]
    # Every 4-byte word of the header that holds a small value, turned into a huge one.
    for at in range(8, min(len(data), 600), 4):
        (word,) = struct.unpack(">I", data[at:at + 4])
        if 0 < word < 64:
            s = bytearray(data)
            s[at:at + 4] = b"\x7f\xff\xff\xf0"
            out[f"huge_word_{at}.nc"] = s
            if len(out) > 40:
                break
    return out


def main():
    OUT.mkdir(exist_ok=True)
    for f in OUT.iterdir():
        f.unlink()
    cfradial1(OUT / "tiny_cdf1.nc", "NETCDF3_CLASSIC")
    cfradial1(OUT / "tiny_cdf2.nc", "NETCDF3_64BIT_OFFSET")
    cfradial1(OUT / "tiny_ragged_cdf1.nc", "NETCDF3_CLASSIC", ragged=True)
    cfradial1(OUT / "tiny_netcdf4.nc", "NETCDF4")
    cfradial2(OUT / "tiny_cfradial2.nc")
    for name, data in damaged((OUT / "tiny_cdf1.nc").read_bytes()).items():
        (OUT / name).write_bytes(bytes(data))


if __name__ == "__main__":
    main()
