"""Real volumes from ../shared/data (Level II, ODIM_H5, CfRadial, DORADE) written as CfRadial 1
and FM301 by build/bench/cfradial_write: our readers read both back with every gate equal; the
CfRadial 1 file is a 64-bit-offset file for ncdump and opens in netCDF4-python and Py-ART's
read_cfradial with the gate values of the source after the file's own scale and fill; the FM301
file opens in h5py and netCDF4-python with the groups, dimensions, variables and attributes of
the FM301 view, field variables chunked by the writer's rule with shuffle and deflate level 4."""
import json
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
WRITER = BUILD / "bench" / "cfradial_write"
SOURCES = sorted([*(SHARED_DATA / "cfradial1").glob("*.nc"), *(SHARED_DATA / "cfradial2").glob("*.nc"),
                  *(p for p in (SHARED_DATA / "nexrad_l2").glob("*") if p.is_file()),
                  *(p for p in (SHARED_DATA / "odim").glob("*") if p.suffix in (".h5", ".hdf")),
                  *(SHARED_DATA / "dorade").glob("swp.*")])
# Gate-by-gate oracle comparisons of the largest volume would take most of the suite's time; its
# files are still opened, and our readers compare every gate of it.
COMPARE_LIMIT = 30_000_000
_written = {}


@pytest.fixture(scope="module")
def out_dir(tmp_path_factory):
    if not WRITER.exists():
        pytest.skip(f"{WRITER} is not built")
    d = tmp_path_factory.mktemp("cfradial_write")
    yield d
    _written.clear()
    shutil.rmtree(d, ignore_errors=True)


def written(out_dir, source):
    """Writes `source` once; returns (directory, the bench's JSON line)."""
    if source not in _written:
        d = out_dir / source.name
        d.mkdir()
        args = [str(WRITER), "-n", "1", "--no-netcdf4", "--out", str(d)]
        if source.stat().st_size < COMPARE_LIMIT // 8:
            args.append("--expect")
        run = subprocess.run([*args, str(source)], capture_output=True, text=True)
        _written[source] = (d, json.loads(run.stdout.splitlines()[0]), run.returncode)
    return _written[source]


def expectations(path):
    """Variable name -> (expected f32 values, status bytes) of the bench's expect directory."""
    out = {}
    for f in sorted(path.glob("*")) if path.exists() else []:
        raw = f.read_bytes()
        n = len(raw) // 5
        out[f.name] = (np.frombuffer(raw[:4 * n], dtype=np.float32), np.frombuffer(raw[4 * n:], dtype=np.uint8))
    return out


def assert_values(name, got, want, status):
    """`got` (masked and scaled by the oracle) holds the expected value at every value gate and
    no value where the source has none (undetect and range-folded gates are not compared)."""
    got = np.ma.filled(np.ma.asarray(got, dtype=np.float64).ravel(), np.nan)
    assert got.shape == want.shape, name
    value = status == 0
    np.testing.assert_allclose(got[value], want[value].astype(np.float64), rtol=2e-6, atol=1e-5, err_msg=name)
    assert np.isnan(got[status == 1]).all(), name


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_our_readers_read_both_back_equal(out_dir, source):
    _, line, rc = written(out_dir, source)
    assert rc == 0, line
    assert line["cf1_gates"] > 0 and line["cf1_off"] == 0, line
    assert line["fm301_gates"] > 0 and line["fm301_off"] == 0, line


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_cfradial1_is_a_64bit_offset_file(out_dir, source):
    if shutil.which("ncdump") is None:
        pytest.skip("ncdump absent")
    d, _, _ = written(out_dir, source)
    path = d / f"{source.name}.cf1.nc"
    kind = subprocess.run(["ncdump", "-k", str(path)], capture_output=True, text=True, check=True)
    assert kind.stdout.strip() == "64-bit offset"
    subprocess.run(["ncdump", "-h", str(path)], capture_output=True, check=True)


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_cfradial1_in_netcdf4(out_dir, source):
    netCDF4 = pytest.importorskip("netCDF4")
    d, _, _ = written(out_dir, source)
    expect = expectations(d / f"{source.name}.cf1.expect")
    with netCDF4.Dataset(d / f"{source.name}.cf1.nc") as ds:
        assert ds.file_format == "NETCDF3_64BIT_OFFSET"
        assert "Conventions" in ds.ncattrs()
        for name, (want, status) in expect.items():
            assert_values(name, ds[name][...], want, status)


def padded(want, status, n_gates, width):
    """Ragged rows (n_gates[i] values each) laid out as rows of `width`, padded with no data."""
    values = np.full((len(n_gates), width), np.nan, dtype=np.float32)
    codes = np.ones((len(n_gates), width), dtype=np.uint8)
    start = 0
    for i, n in enumerate(n_gates):
        values[i, :n] = want[start:start + n]
        codes[i, :n] = status[start:start + n]
        start += n
    return values.ravel(), codes.ravel()


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_cfradial1_in_pyart(out_dir, source):
    pyart = pytest.importorskip("pyart")
    netCDF4 = pytest.importorskip("netCDF4")
    d, _, _ = written(out_dir, source)
    path = d / f"{source.name}.cf1.nc"
    with netCDF4.Dataset(path) as ds:
        n_gates = np.asarray(ds["ray_n_gates"][...]) if "n_points" in ds.dimensions else None
        nsweeps = len(ds.dimensions["sweep"])
        nrays = len(ds.dimensions["time"])
    radar = pyart.io.read_cfradial(str(path))
    assert radar.nsweeps == nsweeps and radar.nrays == nrays
    for name, (want, status) in expectations(d / f"{source.name}.cf1.expect").items():
        if n_gates is not None:
            want, status = padded(want, status, n_gates, radar.ngates)
        assert_values(name, radar.fields[name]["data"], want, status)


def view_of(d, source):
    return json.loads((d / f"{source.name}.fm301.json").read_text())


def chunk_rule(shape, itemsize):
    """The writer's chunk shape of a 2-D field variable."""
    rows, gates = shape
    row = itemsize * gates
    if row * rows <= 4194304:
        return (rows, gates)
    return (min(rows, 1048576 // row) if row <= 1048576 else 1, gates)


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_fm301_in_h5py(out_dir, source):
    h5py = pytest.importorskip("h5py")
    d, _, _ = written(out_dir, source)
    view = view_of(d, source)
    hidden = {"_NCProperties", "DIMENSION_LIST", "REFERENCE_LIST", "CLASS", "NAME", "_Netcdf4Dimid",
              "_Netcdf4Coordinates", "_nc3_strict"}
    with h5py.File(d / f"{source.name}.fm301.nc", "r") as f:
        assert f.attrs["_NCProperties"] == b"version=2,mirvok-radar-hdf5=0.1.0" or \
            f.attrs["_NCProperties"] == "version=2,mirvok-radar-hdf5=0.1.0"
        groups = []
        f.visit(lambda n: groups.append("/" + n) if isinstance(f[n], h5py.Group) else None)
        assert sorted(groups + ["/"]) == sorted(view)
        for path, g in view.items():
            group = f[path]
            assert [a for a in group.attrs if a not in hidden] == g["attrs"], path
            for name, v in g["variables"].items():
                ds = group[name] if name in group and name not in g["dims"] else group.get(f"_nc4_non_coord_{name}", group.get(name))
                assert ds is not None, f"{path}/{name}"
                assert [a for a in ds.attrs if a not in hidden] == v["attrs"], f"{path}/{name}"
                if v["field"] and len(v["dims"]) == 2:
                    assert ds.chunks == chunk_rule(ds.shape, ds.dtype.itemsize), f"{path}/{name}"
                    assert ds.compression == "gzip" and ds.compression_opts == 4, f"{path}/{name}"
                    assert ds.shuffle == (ds.dtype.itemsize >= 2), f"{path}/{name}"


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_fm301_in_netcdf4(out_dir, source):
    netCDF4 = pytest.importorskip("netCDF4")
    d, _, _ = written(out_dir, source)
    view = view_of(d, source)
    expect = expectations(d / f"{source.name}.fm301.expect")
    with netCDF4.Dataset(d / f"{source.name}.fm301.nc") as ds:
        assert ds.data_model == "NETCDF4"
        seen = []

        def walk(group, path):
            seen.append(path)
            g = view[path]
            assert {n: len(x) for n, x in group.dimensions.items()} == g["dims"], path
            assert group.ncattrs() == g["attrs"], path
            assert list(group.variables) == list(g["variables"]), path
            for name, v in g["variables"].items():
                var = group.variables[name]
                assert list(var.dimensions) == v["dims"], f"{path}/{name}"
                assert var.ncattrs() == v["attrs"], f"{path}/{name}"
                key = f"{path.rsplit('/', 1)[-1]}.{name}"
                if key in expect:
                    assert_values(key, var[...], *expect[key])
            for name, child in group.groups.items():
                walk(child, f"/{name}" if path == "/" else f"{path}/{name}")

        walk(ds, "/")
        assert sorted(seen) == sorted(view)
