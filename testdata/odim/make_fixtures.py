#!/usr/bin/python3
"""Writes small ODIM_H5 fixtures with h5py into testdata/odim/: the C++ tests read them and the
odim_decode fuzz target starts from them. Run `/usr/bin/python3 testdata/odim/make_fixtures.py`.

- rich.h5: two datasets; u8, i16, f32 and enumerated planes; per-plane and dataset quality
  planes; a key/value legend; attributes of every kind h5py writes (variable-length strings,
  compound, boolean enumeration, object reference, arrays).
- loops.h5: a volume whose extra groups link back to themselves and to the root many times.
- truncated.h5: rich.h5 cut short, for the decoder's error path.
- written.h5: rich.h5 read and written back by the project's own writer (build/bench/odim_dump,
  when it is built), so the fuzz corpus starts from both writers' layouts.
"""
import pathlib
import subprocess

import h5py
import numpy as np

OUT = pathlib.Path(__file__).resolve().parent


def root(f, obj=b"PVOL"):
    f.attrs["Conventions"] = np.bytes_(b"ODIM_H5/V2_2")
    w = f.create_group("what")
    w.attrs["object"] = np.bytes_(obj)
    w.attrs["version"] = np.bytes_(b"H5rad 2.2")
    w.attrs["date"] = np.bytes_(b"20210304")
    w.attrs["time"] = np.bytes_(b"050607")
    w.attrs["source"] = np.bytes_(b"WMO:06123,NOD:xxabc,PLC:Testville")
    g = f.create_group("where")
    g.attrs["lat"] = 51.5
    g.attrs["lon"] = np.float32(5.25)
    g.attrs["height"] = np.int64(80)
    h = f.create_group("how")
    h.attrs["wavelength"] = 5.3
    h.attrs["beamwH"] = 0.95
    h.attrs["beamwV"] = 0.95


def dataset(f, n, rays, gates, elangle, start="050607", end="050637"):
    d = f.create_group(f"dataset{n}")
    w = d.create_group("what")
    w.attrs["product"] = np.bytes_(b"SCAN")
    w.attrs["startdate"] = np.bytes_(b"20210304")
    w.attrs["starttime"] = np.bytes_(start.encode())
    w.attrs["enddate"] = np.bytes_(b"20210304")
    w.attrs["endtime"] = np.bytes_(end.encode())
    g = d.create_group("where")
    g.attrs["elangle"] = elangle
    g.attrs["nbins"] = np.int64(gates)
    g.attrs["nrays"] = np.int64(rays)
    g.attrs["rstart"] = 0.5
    g.attrs["rscale"] = 500.0
    g.attrs["a1gate"] = np.int64(2)
    return d


def plane(d, name, data, quantity, gain=1.0, offset=0.0, nodata=None, undetect=None, compression="gzip"):
    p = d.create_group(name)
    w = p.create_group("what")
    if quantity is not None:
        w.attrs["quantity"] = np.bytes_(quantity.encode())
    w.attrs["gain"] = gain
    w.attrs["offset"] = offset
    if nodata is not None:
        w.attrs["nodata"] = nodata
    if undetect is not None:
        w.attrs["undetect"] = undetect
    ds = p.create_dataset("data", data=data, chunks=data.shape, compression=compression)
    ds.attrs["CLASS"] = np.bytes_(b"IMAGE")
    ds.attrs["IMAGE_VERSION"] = np.bytes_(b"1.2")
    return p


def rich():
    rays, gates = 8, 12
    rng = np.random.default_rng(7)
    with h5py.File(OUT / "rich.h5", "w", track_order=True) as f:
        root(f)
        f["how"].attrs["software"] = np.bytes_(b"fixture")
        f["how"].attrs.create("tags", ["alpha", "beta"], dtype=h5py.string_dtype())
        f["how"].attrs["pos"] = np.array((1.5, 2), dtype=[("x", "<f8"), ("y", "<i4")])
        f["how"].attrs.create("flag", 1, dtype=h5py.enum_dtype({"FALSE": 0, "TRUE": 1}, basetype="i1"))
        d1 = dataset(f, 1, rays, gates, 0.5)
        h = d1.create_group("how")
        h.attrs["startazA"] = (np.arange(rays) * 45.0 + 359.5) % 360
        h.attrs["stopazA"] = (np.arange(rays) * 45.0 + 0.5) % 360
        h.attrs["NI"] = 12.5
        h.attrs["rpm"] = 2.0
        h.attrs["radconstH"] = 70.5
        h.attrs["pulsewidth"] = 0.8
        h.attrs["ref"] = f["what"].ref
        dbz = rng.integers(0, 256, size=(rays, gates), dtype=np.uint8)
        p1 = plane(d1, "data1", dbz, "DBZH", 0.5, -32.0, 255.0, 0.0)
        q = p1.create_group("quality1")
        q.create_group("what").attrs["quantity"] = np.bytes_(b"QIND")
        q["what"].attrs["gain"] = 1 / 255
        q.create_dataset("data", data=rng.integers(0, 256, size=(rays, gates), dtype=np.uint8))
        vel = rng.integers(-3000, 3000, size=(rays, gates), dtype=np.int16)
        plane(d1, "data2", vel, "VRADH", 0.01, 0.0, -32768.0, 0.0)
        zdr = rng.normal(size=(rays, gates)).astype(np.float32)
        plane(d1, "data3", zdr, "ZDR", 1.0, 0.0, None, None, compression=None)
        cls = rng.integers(0, 3, size=(rays, gates), dtype=np.uint8)
        cls_t = h5py.enum_dtype({"none": 0, "rain": 1, "snow": 2}, basetype="u1")
        p4 = d1.create_group("data4")
        p4.create_group("what").attrs["quantity"] = np.bytes_(b"CLASS")
        p4.create_dataset("data", data=cls, dtype=cls_t)
        p5 = plane(d1, "data5", rng.integers(0, 4, size=(rays, gates), dtype=np.uint8), "HCLASS")
        legend = np.array([(b"Light rain", b"1"), (b"Hail", b" 3")], dtype=[("key", "S16"), ("value", "S4")])
        p5.create_dataset("legend", data=legend)
        d1.create_group("quality1").create_dataset("data", data=np.full((rays, gates), 7, dtype=np.uint8))
        d2 = dataset(f, 2, rays, gates, 1.5, "050640", "050640")
        plane(d2, "data1", rng.integers(0, 256, size=(rays, gates), dtype=np.uint8), "DBZH", 0.5, -32.0, 255.0, 0.0)
        extra = f.create_group("radar_info")
        extra.attrs["model"] = np.bytes_(b"ABC-1")
        extra.create_group("antenna").attrs["diameter"] = 4.2


def loops():
    rays, gates = 4, 5
    with h5py.File(OUT / "loops.h5", "w", track_order=True) as f:
        root(f)
        d1 = dataset(f, 1, rays, gates, 0.5)
        plane(d1, "data1", np.arange(rays * gates, dtype=np.uint8).reshape(rays, gates), "DBZH", 0.5, -32.0, 255.0, 0.0)
        extra = f.create_group("extra")
        for i in range(8):
            extra.attrs[f"a{i}"] = np.bytes_(b"x" * 200)
        extra["self"] = extra
        extra["up"] = f["/"]
        for i in range(40):
            extra[f"again{i}"] = extra
        d1["back"] = d1
        d1["root"] = f["/"]
    data = (OUT / "rich.h5").read_bytes()
    (OUT / "truncated.h5").write_bytes(data[: len(data) * 2 // 3])


def written():
    dump = OUT.parents[1] / "build" / "bench" / "odim_dump"
    if dump.exists():
        subprocess.run([str(dump), "write", str(OUT / "rich.h5"), str(OUT / "written.h5")], check=True)


if __name__ == "__main__":
    rich()
    loops()
    written()
