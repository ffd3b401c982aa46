"""The HDF5 and netCDF-4 writer against the real libraries: the files written by
build/bench/hdf5_write_samples open in h5py, netCDF4-python, h5dump and ncdump with the values,
types, attributes, fill values, chunking and filters the writer was given."""
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
netCDF4 = pytest.importorskip("netCDF4")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
SAMPLES = BUILD / "bench" / "hdf5_write_samples"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    if not SAMPLES.exists():
        pytest.skip(f"{SAMPLES} is not built")
    out = tmp_path_factory.mktemp("hdf5_write")
    subprocess.run([str(SAMPLES), str(out)], check=True)
    return out


def ramp(n, scale, offset=0.0, dtype=np.float64):
    return (np.arange(n, dtype=np.float64) * scale + offset).astype(dtype)


@pytest.mark.parametrize("name", ["empty.h5", "types.h5", "chunked.h5", "heap.h5", "netcdf.nc", "random.h5"])
def test_h5dump_reads_every_object(samples, name):
    if shutil.which("h5dump") is None:
        pytest.skip("h5dump not installed")
    run = subprocess.run(["h5dump", str(samples / name)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "error" not in run.stderr.lower()


def test_empty_file_is_125_bytes(samples):
    data = (samples / "empty.h5").read_bytes()
    assert len(data) == 125
    with h5py.File(samples / "empty.h5", "r") as f:
        assert list(f.keys()) == [] and dict(f.attrs) == {}


def test_numeric_datasets(samples):
    cases = [  # name, dtype, values
        ("i8", "<i1", ramp(6, -1)), ("u8", "<u1", ramp(6, 40)), ("i16", "<i2", ramp(6, -1000)),
        ("u16", "<u2", ramp(6, 10000)), ("i32", "<i4", ramp(6, -100000)), ("u32", "<u4", ramp(6, 700000000)),
        ("i64", "<i8", ramp(6, -1e15)), ("u64", "<u8", ramp(6, 1e18)), ("f32", "<f4", ramp(6, 0.25, -1)),
        ("f64", "<f8", ramp(6, 1e-3, 0.5)),
    ]
    with h5py.File(samples / "types.h5", "r") as f:
        for name, dtype, values in cases:
            d = f["numbers"][name]
            assert d.dtype == np.dtype(dtype), name
            assert d.shape == (2, 3), name
            assert d.chunks is None and d.compression is None, name
            np.testing.assert_array_equal(d[...].ravel(), values.astype(dtype), err_msg=name)


def test_root_attributes(samples):
    with h5py.File(samples / "types.h5", "r") as f:
        a = f.attrs
        assert a["f64"] == 2.5 and a.get_id("f64").shape == ()
        np.testing.assert_array_equal(a["i8s"], np.array([-128, 0, 127], dtype=np.int8))
        assert a["u64s"].dtype == np.uint64 and a["u64s"][1] == np.uint64(18446744073709551615)
        assert a["text"] == b"hello"
        assert a.get_id("text").dtype.itemsize == 6
        assert a["utf8_text"].decode() == "café"
        assert list(a["vlen"]) == ["alpha", "", "gamma"]
        np.testing.assert_array_equal(a["flags"], [True, False, True])
        assert a.get_id("null").shape is None
        assert list(a["fixed_space"]) == [b"ab", b"cd"]
        assert a["été"] == 7
        # Creation order is kept: h5py lists attributes in the order they were added.
        assert list(a.keys())[:4] == ["f64", "i8s", "u64s", "text"]


def test_storage_forms_and_fill_values(samples):
    with h5py.File(samples / "types.h5", "r") as f:
        st = f["storage"]
        np.testing.assert_array_equal(st["compact"][...], [1, -2, 3, -4])
        assert st["compact"].id.get_create_plist().get_layout() == h5py.h5d.COMPACT
        assert st["empty"].shape == (0,) and st["empty"].dtype == np.float64
        un = st["unallocated"]
        assert un.shape == (100,) and un.fillvalue == -9999.0
        assert un.id.get_storage_size() == 0
        np.testing.assert_array_equal(un[...], np.full(100, -9999.0, dtype=np.float32))
        assert st["filled"].fillvalue == -9999.0
        np.testing.assert_array_equal(st["filled"][...], [1, 2, 3])
        assert st["scalar"].shape == () and st["scalar"][()] == 42


def test_strings_bools_compounds_references(samples):
    with h5py.File(samples / "types.h5", "r") as f:
        m = f["misc"]
        assert list(m["fixed"][...]) == [b"one", b"two", b"six"]
        assert [s.decode() for s in m["vlen"][...]] == ["x", "yy", "zé"]
        assert [s.decode() for s in m["vlen_compact"][...]] == ["p", "q"]
        np.testing.assert_array_equal(m["bools"][...], [True, False, False, True])
        c = m["compound"][...]
        assert c.dtype.names == ("id", "value", "tag")
        assert c.dtype.itemsize == 12
        np.testing.assert_array_equal(c["id"], [1, 2, 3])
        np.testing.assert_array_equal(c["value"], [0.5, 1.5, 2.5])
        assert list(c["tag"]) == [b"aaa", b"bbb", b"ccc"]
        refs = m["refs"][...]
        assert [f[r].name for r in refs] == ["/numbers", "/storage", "/"]


def links_in_creation_order(group):
    names = []
    group.id.links.iterate(lambda name: names.append(name.decode()), idx_type=h5py.h5.INDEX_CRT_ORDER)
    return names


def test_links_keep_creation_order_and_names(samples):
    with h5py.File(samples / "types.h5", "r") as f:
        assert links_in_creation_order(f) == ["numbers", "storage", "misc", "many"]
        names = links_in_creation_order(f["many"])
        assert names == [f"g{i}" for i in range(9)] + ["n" * 256, "grüß"]


def test_chunked_datasets(samples):
    with h5py.File(samples / "chunked.h5", "r") as f:
        d = f["f32_deflate_shuffle"]
        assert d.chunks == (3, 2) and d.compression == "gzip" and d.compression_opts == 4 and d.shuffle
        assert d.fillvalue == -9999.0
        np.testing.assert_array_equal(d[...], ramp(35, 0.5, dtype=np.float32).reshape(7, 5))
        d = f["chunks65"]
        assert d.chunks == (2, 7) and d.compression_opts == 6 and not d.shuffle
        np.testing.assert_array_equal(d[...], ramp(910, 1, -455, np.int16).reshape(130, 7))
        assert d.id.get_num_chunks() == 65
        d = f["chunks4097"]
        assert d.id.get_num_chunks() == 4097 and d.compression is None
        np.testing.assert_array_equal(d[...], ramp(4097, 1, dtype=np.uint8))
        # Random access goes through the inner B-tree nodes.
        assert d[4096] == 4096 % 256 and d[64 * 64] == (64 * 64) % 256 and d[2049] == 2049 % 256
        d = f["cube"]
        assert d.chunks == (2, 8, 3) and d.compression_opts == 0
        np.testing.assert_array_equal(d[...], ramp(60, 1.25).reshape(3, 4, 5))
        d = f["u8_shuffle"]
        assert d.chunks == (4,) and d.compression is None
        np.testing.assert_array_equal(d[...], ramp(10, 3, dtype=np.uint8))
        d = f["i32_shuffle"]
        assert d.shuffle and d.compression is None
        np.testing.assert_array_equal(d[...], ramp(9, -70000, 5, np.int32))
        d = f["none"]
        assert d.shape == (0, 4) and d.id.get_num_chunks() == 0
        assert list(f["strings"][...]) == [b"ab", b"cd", b"ef", b"gh"]


def test_global_heap_collections(samples):
    with h5py.File(samples / "heap.h5", "r") as f:
        many = f["many"][...]
        assert len(many) == 65536
        assert many[0] == b"s0" and many[65534] == b"s65534" and many[65535] == b"s65535"
        big = f["big"][...]
        assert [len(s) for s in big] == [600000] * 3
        assert [s[:1] for s in big] == [b"a", b"b", b"c"]


def test_netcdf4_model(samples):
    with netCDF4.Dataset(samples / "netcdf.nc") as ds:
        ds.set_auto_mask(False)
        assert {k: len(v) for k, v in ds.dimensions.items()} == {"time": 4, "range": 1000, "sweep": 2}
        assert list(ds.variables) == ["time", "range", "DBZH", "flag"]
        np.testing.assert_array_equal(ds["time"][:], ramp(4, 1.5))
        assert ds["time"].units == "seconds"
        assert ds["range"].dimensions == ("sweep",)
        np.testing.assert_array_equal(ds["range"][:], [10, 20])
        dbz = ds["DBZH"]
        assert dbz.dimensions == ("time", "range") and dbz.dtype == np.float32
        assert dbz._FillValue == np.float32(-9999.0) and dbz.units == "dBZ"
        assert dbz.chunking() == [2, 1000]
        filters = dbz.filters()
        assert filters["zlib"] and filters["complevel"] == 4 and filters["shuffle"]
        np.testing.assert_array_equal(dbz[:], ramp(4000, 0.01, dtype=np.float32).reshape(4, 1000))
        assert ds["flag"].dimensions == () and ds["flag"][...] == 3
        assert ds.Conventions == "Cf/Radial" and ds.empty == ""
        assert list(ds.names) == ["a", "bc"]
        np.testing.assert_array_equal(ds.scale, [0.5, 1.5])
        assert ds.ncattrs() == ["Conventions", "empty", "names", "scale"]
        sweep = ds.groups["sweep_0000"]
        assert list(sweep.dimensions) == ["azimuth"]
        vrad = sweep["VRAD"]
        assert vrad.dimensions == ("azimuth", "time")
        np.testing.assert_array_equal(vrad[:], ramp(12, 2, -5, np.int16).reshape(3, 4))
        # An F64 _FillValue on an I16 variable is an attribute only, not the dataset fill value.
        assert vrad.getncattr("_FillValue") == 1.0
        np.testing.assert_array_equal(sweep["azimuth"][:], [0, 120, 240])
        assert sweep.sweep_mode == "azimuth_surveillance"


def test_netcdf4_conventions_in_hdf5(samples):
    with h5py.File(samples / "netcdf.nc", "r") as f:
        assert f.attrs["_NCProperties"] == b"version=2,mirvok-radar=test"
        assert f.attrs.get_id("_NCProperties").dtype.itemsize == len(b"version=2,mirvok-radar=test")
        scale = f["range"]
        assert scale.attrs["CLASS"] == b"DIMENSION_SCALE"
        assert scale.attrs["NAME"] == b"This is a netCDF dimension but not a netCDF variable.      1000"
        assert scale.attrs["_Netcdf4Dimid"] == 1
        assert scale.id.get_storage_size() == 0 and scale.shape == (1000,)
        assert "_nc4_non_coord_range" in f
        assert f["time"].attrs["NAME"] == b"time" and f["time"].attrs["_Netcdf4Dimid"] == 0
        assert list(f["time"].attrs) == ["CLASS", "NAME", "_Netcdf4Dimid", "units", "REFERENCE_LIST"]
        assert list(f["DBZH"].attrs) == ["_FillValue", "units", "DIMENSION_LIST"]
        assert f["DBZH"].fillvalue == -9999.0
        assert f["sweep_0000/VRAD"].fillvalue == 0
        # The child's variable points at the root's time scale, which lists it back.
        dims = f["sweep_0000/VRAD"].attrs["DIMENSION_LIST"]
        assert [f[r[0]].name for r in dims] == ["/sweep_0000/azimuth", "/time"]
        back = [(f[r["dataset"]].name, int(r["dimension"])) for r in f["time"].attrs["REFERENCE_LIST"]]
        assert back == [("/DBZH", 0), ("/sweep_0000/VRAD", 1)]
        assert f["sweep_0000/azimuth"].attrs["_Netcdf4Dimid"] == 3
        assert f.attrs.get_id("empty").shape is None


def test_ncdump_header(samples):
    if shutil.which("ncdump") is None:
        pytest.skip("ncdump not installed")
    run = subprocess.run(["ncdump", "-h", str(samples / "netcdf.nc")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    for line in ["time = 4 ;", "range = 1000 ;", "float DBZH(time, range) ;", "DBZH:_FillValue = -9999.f ;",
                 "group: sweep_0000 {", "short VRAD(azimuth, time) ;", "float range(sweep) ;"]:
        assert line in run.stdout, line


def test_random_chunked_datasets(samples):
    """Random shapes, chunk shapes, types, filters and fill values read back equal in h5py."""
    raw = (samples / "random.bin").read_bytes()
    lines = (samples / "random.manifest").read_text().split("\n")
    rows = [line.split() for line in lines if line]
    assert len(rows) == 60
    with h5py.File(samples / "random.h5", "r") as f:
        for name, dtype, dims, chunk, level, shuffle, fill, offset in rows:
            shape = tuple(int(x) for x in dims.split(","))
            count = int(np.prod(shape))
            want = np.frombuffer(raw, dtype=dtype, count=count, offset=int(offset)).reshape(shape)
            d = f[name]
            assert d.dtype == np.dtype(dtype), name
            assert d.chunks == tuple(int(x) for x in chunk.split(",")), name
            assert d.compression_opts == (None if level == "-1" else int(level)), name
            assert d.shuffle == (shuffle == "1" and np.dtype(dtype).itemsize > 1), name
            if fill != "none":
                assert d.fillvalue == np.array(float(fill)).astype(dtype), name
            np.testing.assert_array_equal(d[...], want, err_msg=name)
            if count:
                # A slice read through the chunk index, not only the whole array.
                index = tuple(slice(n // 3, n // 3 + 2) for n in shape)
                np.testing.assert_array_equal(d[index], want[index], err_msg=name)
