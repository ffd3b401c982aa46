#!/usr/bin/python3
"""Writes the small HDF5 and netCDF-4 fixtures of the HDF5 reader's tests with Debian's h5py and
netCDF4: each file exercises the structures named in its comment. Run from this folder:

    /usr/bin/python3 make_fixtures.py

The reader's tests compare what they decode with what h5py (h5py_dump.py) and `ncdump -h` show
for the same files, so the files need no expected-value side files.
"""
import numpy as np
import h5py
import netCDF4

RNG = np.random.default_rng(7)


def common_attributes(obj):
    obj.attrs["i8"] = np.int8(-5)
    obj.attrs["u16_be"] = np.array([1, 2, 65535], dtype=">u2")
    obj.attrs["i32"] = np.arange(6, dtype="<i4").reshape(2, 3)
    obj.attrs["i64_be"] = np.array([-(2**40)], dtype=">i8")
    obj.attrs["u64"] = np.array([2**63 + 5], dtype="u8")
    obj.attrs["f32"] = np.float32(1.5)
    obj.attrs["f64_be"] = np.array([np.nan, -0.0, 1e300], dtype=">f8")
    obj.attrs["fixed"] = np.bytes_(b"ODIM_H5/V2_3")
    obj.attrs["fixed_list"] = np.array([b"ab", b"cde", b""], dtype="S4")
    obj.attrs["vlen"] = "caf\u00e9 \u00fcber"
    obj.attrs["vlen_list"] = np.array(["x", "yy", ""], dtype=h5py.string_dtype())
    obj.attrs["empty"] = h5py.Empty("f4")
    obj.attrs.create("enum", np.array([0, 1, 2], dtype="u1"), dtype=h5py.enum_dtype({"a": 0, "b": 1, "c": 2}, basetype="u1"))
    obj.attrs["compound"] = np.array([(1, 2.5), (3, -1.0)], dtype=[("n", "<i4"), ("x", "<f8")])
    obj.attrs.create("arr", np.array([[1, 2, 3], [4, 5, 6]], dtype="i2"), dtype=np.dtype(("i2", (3,))))


def datasets(g, big=False):
    g.create_dataset("contiguous", data=np.arange(100, dtype="<f4").reshape(10, 10))
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    tid = h5py.h5t.STD_I16BE
    dsid = h5py.h5d.create(g.id, b"compact", tid, h5py.h5s.create_simple((12,)), dcpl)
    h5py.Dataset(dsid)[...] = np.arange(12, dtype=">i2")
    g.create_dataset("deflate", data=(RNG.integers(0, 50, size=(37, 23))).astype("u2"), chunks=(8, 8), compression="gzip",
                     shuffle=True, fletcher32=True)
    g.create_dataset("edge", data=np.arange(10 * 10, dtype="i4").reshape(10, 10), chunks=(4, 4))
    g.create_dataset("unallocated", shape=(5, 3), dtype="i4", fillvalue=-7)
    g.create_dataset("unallocated_chunked", shape=(6,), dtype="f8", chunks=(4,), fillvalue=2.5)
    g.create_dataset("scalar", data=np.float64(3.25))
    g.create_dataset("null", data=h5py.Empty("i4"))
    g.create_dataset("strings", data=np.array(["alpha", "b\u00eata", ""], dtype=h5py.string_dtype()))
    g.create_dataset("fixed_strings", data=np.array([b"one", b"two", b"three"], dtype="S6"))
    g.create_dataset("records", data=np.array([(1, 2.0, b"a"), (2, 4.0, b"bb")],
                                              dtype=[("id", "<u4"), ("v", ">f8"), ("tag", "S3")]))
    g.create_dataset("enum", data=np.array([1, 0, 1], dtype="i1"), dtype=h5py.enum_dtype({"no": 0, "yes": 1}, basetype="i1"))
    if big:
        g.create_dataset("big_deflate", data=np.tile(np.arange(1000, dtype="<i4"), 400).reshape(400, 1000),
                         chunks=(100, 1000), compression="gzip", compression_opts=6)


def make_earliest():
    # Superblock 0, version-1 object headers, symbol-table groups, version-1 B-tree chunks.
    with h5py.File("earliest.h5", "w", libver="earliest") as f:
        common_attributes(f)
        g = f.create_group("where/deeper")
        g.attrs["lat"] = 52.1
        datasets(f.create_group("data"))
        f["data/hard_again"] = f["data/contiguous"]
        f["soft"] = h5py.SoftLink("/data/contiguous")
        f["soft_missing"] = h5py.SoftLink("/nowhere")
        f["external"] = h5py.ExternalLink("other.h5", "/x")
        f["named_type"] = np.dtype("<i2")
        f.create_dataset("data/committed", data=np.array([1, 2, 3], dtype="<i2"), dtype=f["named_type"])
        refs = f.create_dataset("refs", shape=(2,), dtype=h5py.ref_dtype)
        refs[0] = f["data/contiguous"].ref
        refs[1] = f["where"].ref
        f.attrs["ref_attr"] = f["where/deeper"].ref
        vl = f.create_dataset("vlen_ints", shape=(3,), dtype=h5py.vlen_dtype(np.dtype("i4")))
        vl[0] = [1, 2, 3]
        vl[1] = []
        vl[2] = [9]
        for i in range(40):  # enough members for an internal group B-tree node
            f.create_group("many/g%02d" % i)


def make_latest():
    # Superblock 3, version-2 object headers, compact and dense groups, dense and huge attributes,
    # every version-4 chunk index.
    with h5py.File("latest.h5", "w", libver="latest") as f:
        common_attributes(f)
        datasets(f.create_group("data"), big=False)
        dense = f.create_group("dense")
        for i in range(20):
            dense.create_group("member_%02d" % i)
        ordered = f.create_group("ordered", track_order=True)
        for name in ["zeta", "alpha", "Beta", "mid"]:
            ordered.create_group(name)
        many = f.create_dataset("many_attributes", data=np.zeros(3, dtype="u1"))
        for i in range(30):
            many.attrs["attr_%02d" % i] = np.arange(i + 1, dtype="i4")
        many.attrs["huge"] = np.arange(20000, dtype="f8")  # 160 kB: a huge fractal heap object
        tracked = f.create_group("tracked_attrs", track_order=True)
        for i, name in enumerate(["z", "a", "m"] + ["t%02d" % k for k in range(12)]):
            tracked.attrs[name] = np.int32(i)
        ch = f.create_group("chunk_indexes")
        ch.create_dataset("single", data=np.arange(20, dtype="i2").reshape(4, 5), chunks=(4, 5), compression="gzip")
        ch.create_dataset("single_plain", data=np.arange(20, dtype="i2").reshape(4, 5), chunks=(4, 5))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((3, 3))
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        sid = h5py.h5s.create_simple((7, 8))
        dsid = h5py.h5d.create(ch.id, b"implicit", h5py.h5t.NATIVE_INT32, sid, dcpl)
        h5py.Dataset(dsid)[...] = np.arange(56, dtype="i4").reshape(7, 8)
        ch.create_dataset("fixed_array", data=np.arange(300, dtype="f4").reshape(15, 20), chunks=(4, 6), compression="gzip", shuffle=True)
        fa_paged = ch.create_dataset("fixed_array_paged", shape=(2000,), dtype="u1", chunks=(1,))
        fa_paged[:10] = np.arange(10, dtype="u1")
        fa_paged[1500:1503] = [7, 8, 9]
        ea = ch.create_dataset("extensible", shape=(0, 4), maxshape=(None, 4), dtype="i8", chunks=(2, 4), compression="gzip")
        ea.resize((75, 4))
        ea[...] = np.arange(300, dtype="i8").reshape(75, 4)
        # 300 one-row chunks reach the super blocks behind secondary blocks.
        eb = ch.create_dataset("extensible_secondary", shape=(0, 3), maxshape=(None, 3), dtype="i2", chunks=(1, 3))
        eb.resize((300, 3))
        eb[...] = np.arange(900, dtype="i2").reshape(300, 3)
        # 140000 one-byte chunks, most never written: the last super blocks have paged data blocks.
        ep = ch.create_dataset("extensible_paged", shape=(0,), maxshape=(None,), dtype="u1", chunks=(1,), fillvalue=3)
        ep.resize((140000,))
        ep[:5] = [1, 2, 3, 4, 5]
        ep[2000:2003] = [7, 8, 9]
        ep[135000] = 11
        ep[137500] = 12
        ea2 = ch.create_dataset("extensible_second", shape=(3, 0), maxshape=(3, None), dtype="u2", chunks=(3, 1))
        ea2.resize((3, 40))
        ea2[:, :30] = np.arange(90, dtype="u2").reshape(3, 30)
        bt = ch.create_dataset("btree2", shape=(5, 6), maxshape=(None, None), dtype="f8", chunks=(2, 2), fletcher32=True)
        bt[...] = np.arange(30, dtype="f8").reshape(5, 6)
        bt_plain = ch.create_dataset("btree2_plain", shape=(5, 6), maxshape=(None, None), dtype="i4", chunks=(2, 2))
        bt_plain[...] = np.arange(30, dtype="i4").reshape(5, 6)
        f["loop/self"] = f["/"]  # a hard link back to the root


def make_userblock():
    # Superblock after a 512-byte user block; version 2 superblock (libver v108 is 'v108').
    with h5py.File("userblock.h5", "w", userblock_size=512, libver=("v108", "latest")) as f:
        f.create_dataset("x", data=np.arange(5, dtype="u4"))
        f.attrs["title"] = "user block"


def make_netcdf():
    # netCDF-4: dimensions (one unlimited), coordinate variables, a variable named like a
    # dimension of another size, groups, strings and chars.
    with netCDF4.Dataset("netcdf4.nc", "w", format="NETCDF4") as nc:
        nc.title = "fixture"
        nc.createDimension("time", None)
        nc.createDimension("range", 5)
        nc.createDimension("string_len", 8)
        t = nc.createVariable("time", "f8", ("time",))
        t.units = "seconds"
        t[:] = np.arange(4, dtype="f8")
        r = nc.createVariable("range", "f4", ("range",))
        r[:] = np.arange(5, dtype="f4") * 100
        v = nc.createVariable("DBZ", "i2", ("time", "range"), zlib=True, fill_value=-32768)
        v.scale_factor = 0.01
        v[:] = np.arange(20, dtype="i2").reshape(4, 5)
        c = nc.createVariable("label", "S1", ("time", "string_len"))
        c[:] = netCDF4.stringtochar(np.array(["a", "bb", "ccc", "dddd"], dtype="S8"))
        s = nc.createVariable("names", str, ("range",))
        for i in range(5):
            s[i] = "n%d" % i
        nc.createVariable("scalar", "i4")
        g = nc.createGroup("sweep_0000")
        g.createDimension("time", 3)
        gt = g.createVariable("time", "f8", ("time",))
        gt[:] = [1.0, 2.0, 3.0]
        gv = g.createVariable("VEL", "f4", ("time", "range"))
        gv[:] = np.ones((3, 5), dtype="f4")
        g.sweep_mode = "azimuth_surveillance"
        sub = g.createGroup("inner")
        sub.createVariable("u8", "u1", ("range",))[:] = np.arange(5, dtype="u1")


def make_phony():
    # A plain HDF5 file without dimension scales: the view invents phony dimensions.
    with h5py.File("phony.h5", "w") as f:
        f["a"] = np.zeros((3, 4), dtype="f4")
        f["b"] = np.zeros((4, 3), dtype="f4")
        f["c"] = np.zeros((3, 3), dtype="i1")


if __name__ == "__main__":
    make_earliest()
    make_latest()
    make_userblock()
    make_netcdf()
    make_phony()
