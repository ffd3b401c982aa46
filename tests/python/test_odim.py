"""ODIM_H5 reading and writing against h5py, h5dump, Py-ART and xradar.

build/bench/odim_dump prints what the native reader decoded (field codes go to raw files) and
writes volumes back as ODIM_H5; these tests compare both with independent readings of the same
files."""
import json
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from conftest import ROOT, SHARED_DATA

h5py = pytest.importorskip("h5py")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
DUMP = BUILD / "bench" / "odim_dump"
FIXTURES = ROOT / "testdata" / "odim"
REAL = sorted((SHARED_DATA / "odim").glob("*")) if (SHARED_DATA / "odim").exists() else []
FILES = REAL + [FIXTURES / "rich.h5", FIXTURES / "loops.h5"]
LEVEL2 = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"

pytestmark = pytest.mark.skipif(not DUMP.exists(), reason=f"{DUMP} is not built")


def dump(path, codes=None):
    args = [str(DUMP), "dump", str(path)] + ([str(codes)] if codes else [])
    run = subprocess.run(args, capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def write(mode, path, out):
    subprocess.run([str(DUMP), mode, str(path), str(out)], check=True)
    return out


def numbered(group, prefix):
    names = [k for k in group.keys() if k.startswith(prefix) and k[len(prefix):].isdigit()]
    return sorted(names, key=lambda k: int(k[len(prefix):]))


def scalar(attrs, name, default=None):
    if name not in attrs:
        return default
    v = np.asarray(attrs[name]).ravel()[0]
    return v.decode() if isinstance(v, bytes) else v


def expected_azimuths(how, nrays):
    start = np.asarray(how["startazA"], dtype=np.float64) if "startazA" in how else None
    stop = np.asarray(how["stopazA"], dtype=np.float64) if "stopazA" in how else None
    if start is None or len(start) != nrays:
        return ((np.arange(nrays, dtype=np.float32) + np.float32(0.5)) * np.float32(360) / np.float32(nrays)) % 360
    if stop is None or len(stop) != nrays:
        stop = np.append(start[1:], start[0] + 360.0)
    stop = np.where(stop < start, stop + 360.0, stop)
    mid = np.mod(stop * 0.5 + start * 0.5, 360.0)
    mid = np.where(mid >= 360.0 - 2.0**-16, 0.0, mid)
    return mid.astype(np.float32)


def expected_elevations(d, nrays):
    how = d["how"].attrs if "how" in d else {}
    if "startelA" in how and "stopelA" in how and len(how["startelA"]) == len(how["stopelA"]) == nrays:
        return (np.asarray(how["stopelA"], dtype=np.float64) * 0.5 + np.asarray(how["startelA"], dtype=np.float64) * 0.5).astype(np.float32)
    if "elangles" in how and len(how["elangles"]) == nrays:
        return np.asarray(how["elangles"], dtype=np.float64).astype(np.float32)
    return np.full(nrays, np.float32(scalar(d["where"].attrs, "elangle")))


def epoch(date, time):
    return np.datetime64(f"{date[:4]}-{date[4:6]}-{date[6:]}T{time[:2]}:{time[2:4]}:{time[4:]}").astype("int64")


def expected_times(d, nrays):
    how = d["how"].attrs if "how" in d else {}
    if "startazT" in how and "stopazT" in how:
        return np.asarray(how["stopazT"]) * 0.5 + np.asarray(how["startazT"]) * 0.5
    w = d["what"].attrs
    start = epoch(scalar(w, "startdate"), scalar(w, "starttime"))
    end = epoch(scalar(w, "enddate"), scalar(w, "endtime"))
    if start == end:
        return np.full(nrays, float(start))
    dt = (end - start) / nrays
    a1 = int(scalar(d["where"].attrs, "a1gate", 0)) % nrays
    return start + dt * 0.5 + dt * ((nrays - a1 + np.arange(nrays)) % nrays)


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_decoded_volume_equals_h5py(path, tmp_path):
    got = dump(path, tmp_path)
    with h5py.File(path, "r") as f:
        assert got["latitude"] == pytest.approx(float(scalar(f["where"].attrs, "lat")))
        assert got["longitude"] == pytest.approx(float(scalar(f["where"].attrs, "lon")))
        assert got["source"] == scalar(f["what"].attrs, "source")
        datasets = numbered(f, "dataset")
        assert len(got["sweeps"]) == len(datasets)
        for sweep, name in zip(got["sweeps"], datasets):
            d = f[name]
            planes = numbered(d, "data")
            first = d[planes[0]]["data"]
            nrays, nbins = first.shape
            assert (sweep["rays"], sweep["gates"]) == (nrays, nbins)
            assert sweep["fixed_angle"] == np.float32(scalar(d["where"].attrs, "elangle"))
            assert sweep["spacing_m"] == pytest.approx(float(scalar(d["where"].attrs, "rscale")))
            az = expected_azimuths(d["how"].attrs if "how" in d else {}, nrays)
            np.testing.assert_array_equal(np.asarray(sweep["azimuth"], dtype=np.float32), az)
            np.testing.assert_allclose(np.asarray(sweep["time"], dtype=np.float64), expected_times(d, nrays), atol=1e-6)
            np.testing.assert_array_equal(np.asarray(sweep["elevation"], dtype=np.float32), expected_elevations(d, nrays))
            fields = {fl["name"]: fl for fl in sweep["fields"]}
            for p in planes:
                what = d[p]["what"].attrs
                quantity = scalar(what, "quantity")
                field = fields[quantity]
                codes = d[p]["data"][()]
                mine = np.fromfile(tmp_path / f"s{sweep_index(got, sweep)}_{quantity}.bin", dtype=codes.dtype.base)
                np.testing.assert_array_equal(mine.reshape(codes.shape), codes)
                assert field["gain"] == pytest.approx(float(scalar(what, "gain", 1.0)))
                assert field["offset"] == pytest.approx(float(scalar(what, "offset", 0.0)))
                for key in ("nodata", "undetect"):
                    if key in what and field["storage"].startswith("uint8"):
                        assert field[key] == float(scalar(what, key)), (quantity, key)


def sweep_index(volume, sweep):
    return next(i for i, s in enumerate(volume["sweeps"]) if s is sweep)


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_written_back_has_the_layout_and_reads_back_equal(path, tmp_path):
    out = write("write", path, tmp_path / "out.h5")
    with h5py.File(path, "r") as src, h5py.File(out, "r") as f:
        assert scalar(f.attrs, "Conventions") == scalar(src.attrs, "Conventions")
        assert {"what", "where", "how"} <= set(f.keys())
        assert numbered(f, "dataset") == [f"dataset{i + 1}" for i in range(len(numbered(src, "dataset")))]
        assert scalar(f["what"].attrs, "object") == scalar(src["what"].attrs, "object")
        for name in numbered(f, "dataset"):
            for p in numbered(f[name], "data"):
                plane = f[name][p]
                data = plane["data"]
                assert data.chunks == data.shape
                assert data.compression == "gzip" and data.compression_opts == 6
                assert {"quantity", "gain", "offset"} <= set(plane["what"].attrs.keys())
                for q in numbered(plane, "quality"):
                    assert plane[q]["data"].shape == data.shape
    # A compound attribute comes back as a how subgroup, after the group's own attributes.
    back, source = dump(out), dump(path)
    back["attrs"].sort()
    source["attrs"].sort()
    assert back == source


@pytest.mark.skipif(shutil.which("h5dump") is None, reason="h5dump not installed")
@pytest.mark.parametrize("path", FILES[:1] + [FIXTURES / "rich.h5"], ids=lambda p: p.name)
def test_written_back_opens_in_h5dump(path, tmp_path):
    out = write("write", path, tmp_path / "out.h5")
    run = subprocess.run(["h5dump", str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert 'GROUP "dataset1"' in run.stdout and 'DATASET "data"' in run.stdout


@pytest.fixture(scope="module")
def level2_odim(tmp_path_factory):
    if not LEVEL2.exists():
        pytest.skip("no Level II sample")
    return write("level2", LEVEL2, tmp_path_factory.mktemp("odim") / "klbb.h5")


def test_level2_written_as_odim_opens_in_h5py(level2_odim):
    with h5py.File(level2_odim, "r") as f:
        assert scalar(f.attrs, "Conventions") == "ODIM_H5/V2_3"
        assert scalar(f["what"].attrs, "object") == "PVOL"
        assert scalar(f["how"].attrs, "software") == "mirvok-radar-tools"
        d = f["dataset1"]
        assert scalar(d["what"].attrs, "product") == "SCAN"
        start = np.asarray(d["how"].attrs["startazA"])
        assert len(start) == d["data1"]["data"].shape[0] == scalar(d["where"].attrs, "nrays")
        assert scalar(d["data1"]["what"].attrs, "quantity") == "DBZH"
        assert scalar(d["data1"]["data"].attrs, "CLASS") == "IMAGE"


def test_level2_written_as_odim_opens_in_pyart(level2_odim):
    pyart = pytest.importorskip("pyart")
    radar = pyart.aux_io.read_odim_h5(str(level2_odim))
    with h5py.File(level2_odim, "r") as f:
        assert radar.nsweeps == len(numbered(f, "dataset"))
        d = f["dataset1"]
        what = d["data1"]["what"].attrs
        codes = d["data1"]["data"][()].astype(np.float64)
        values = codes * float(scalar(what, "gain")) + float(scalar(what, "offset"))
        valid = (codes != scalar(what, "nodata")) & (codes != scalar(what, "undetect"))
        ref = radar.get_field(0, "reflectivity_horizontal")
        np.testing.assert_allclose(np.ma.filled(ref, np.nan)[valid], values[valid], rtol=1e-6)
        start = np.asarray(d["how"].attrs["startazA"])
        stop = np.asarray(d["how"].attrs["stopazA"])
        np.testing.assert_allclose(np.mod(radar.get_azimuth(0), 360), np.mod(start + np.mod(stop - start, 360) / 2, 360),
                                   atol=1e-3)


def test_level2_written_as_odim_opens_in_xradar(level2_odim):
    xd = pytest.importorskip("xradar")
    tree = xd.io.open_odim_datatree(str(level2_odim))
    sweep = tree["sweep_0"].ds
    assert "DBZH" in sweep.data_vars
    assert sweep["DBZH"].shape[0] == sweep["azimuth"].shape[0]


@pytest.mark.parametrize("path", REAL, ids=lambda p: p.name)
def test_real_files_values_equal_pyart(path, tmp_path):
    pyart = pytest.importorskip("pyart")
    try:
        radar = pyart.aux_io.read_odim_h5(str(path))
    except NotImplementedError as e:  # Py-ART takes only scalar what/object attributes
        pytest.skip(f"Py-ART does not read this file: {e}")
    got = dump(path, tmp_path)
    field = next(fl for fl in got["sweeps"][0]["fields"] if fl["name"] == "DBZH")
    codes = np.fromfile(tmp_path / "s0_DBZH.bin", dtype=np.uint8).reshape(field["rows"], field["gates"]).astype(np.float64)
    valid = (codes != field["nodata"]) & (codes != field["undetect"])
    values = codes * field["gain"] + field["offset"]
    ref = np.ma.filled(radar.get_field(0, "reflectivity_horizontal"), np.nan)
    np.testing.assert_allclose(ref[valid], values[valid], rtol=1e-6)
    assert radar.nsweeps == len(got["sweeps"])
    np.testing.assert_allclose(radar.fixed_angle["data"], [s["fixed_angle"] for s in got["sweeps"]], rtol=1e-6)


def walk(group):
    yield group
    for child in group["children"]:
        yield from walk(child)


@pytest.mark.parametrize("path", REAL + [FIXTURES / "rich.h5"], ids=lambda p: p.name)
def test_read_through_the_module_equals_h5py(path):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    v = mirvok_radar.read(path)
    assert v.source_format == "odim_h5" and v.format_name == "ODIM_H5"
    assert mirvok_radar.sniff(path.read_bytes()) == "odim_h5"
    with h5py.File(path, "r") as f:
        datasets = numbered(f, "dataset")
        assert v.nsweeps == len(datasets)
        assert v.latitude == pytest.approx(float(scalar(f["where"].attrs, "lat")))
        for sweep, name in zip(v.sweeps, datasets):
            d = f[name]
            where = d["where"].attrs
            planes = numbered(d, "data")
            nrays, nbins = d[planes[0]]["data"].shape
            assert (sweep["nrays"], sweep["ngates"]) == (nrays, nbins)
            assert sweep["fixed_angle"] == pytest.approx(float(np.float32(scalar(where, "elangle"))))
            assert sweep["gate_spacing"] == pytest.approx(float(scalar(where, "rscale")))
            quantities = [scalar(d[p]["what"].attrs, "quantity") for p in planes]
            assert [q for q in quantities if q in sweep["fields"]] == quantities
    # The FM301 tree carries the plane codes as stored.
    tree = mirvok_radar._open_tree(path)
    assert tree["source_format"] == "odim_h5"
    with h5py.File(path, "r") as f:
        codes = f["dataset1"][numbered(f["dataset1"], "data")[0]]["data"][()]
    fields = [var for g in walk(tree["tree"]) for var in g["variables"] if var.get("kind") == "field"]
    assert any(var["data"].shape == codes.shape and np.array_equal(var["data"], codes) for var in fields)


def test_damaged_files_raise_decode_errors(tmp_path):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    data = (FIXTURES / "rich.h5").read_bytes()
    with pytest.raises(mirvok_radar.DecodeError):
        mirvok_radar.read(data[: len(data) // 2])
    with h5py.File(tmp_path / "plain.h5", "w") as f:
        f.attrs["title"] = "not radar"
    with pytest.raises(mirvok_radar.DecodeError, match=": invalid message at offset 0: HDF5 file has no /what group, so it is not ODIM_H5"):
        mirvok_radar.read(tmp_path / "plain.h5")
    with h5py.File(tmp_path / "image.h5", "w") as f:
        f.create_group("what").attrs["object"] = np.bytes_(b"IMAGE")
    with pytest.raises(mirvok_radar.DecodeError, match=r"ODIM_H5 object 'IMAGE' unsupported \(PVOL and SCAN only\)"):
        mirvok_radar.read(tmp_path / "image.h5")


@pytest.mark.parametrize("path", REAL, ids=lambda p: p.name)
def test_real_files_equal_xradar(path, tmp_path):
    xd = pytest.importorskip("xradar")
    tree = xd.io.open_odim_datatree(str(path))
    got = dump(path, tmp_path)
    for i, sweep in enumerate(got["sweeps"]):
        ds = tree[f"sweep_{i}"].ds
        np.testing.assert_allclose(ds["azimuth"].values, sweep["azimuth"], atol=1e-4)
        np.testing.assert_allclose(ds["elevation"].values, sweep["elevation"], atol=1e-4)
        seconds = ds["time"].values.astype("datetime64[ns]").astype(np.int64) / 1e9
        np.testing.assert_allclose(seconds, sweep["time"], atol=1e-5)
        field = next(fl for fl in sweep["fields"] if fl["name"] == "DBZH")
        codes = np.fromfile(tmp_path / f"s{i}_DBZH.bin", dtype=np.uint8).reshape(field["rows"], field["gates"])
        valid = (codes != field["nodata"]) & (codes != field["undetect"])
        theirs = ds["DBZH"].values
        np.testing.assert_allclose(theirs[valid], codes[valid] * field["gain"] + field["offset"], rtol=1e-6)


def test_dataset_quality_planes_take_the_names_xradar_gives(tmp_path):
    """A copy of bejab.pvol.hdf with a quality plane of quantity CLASS and one without a quantity
    on the first dataset: named CLASS and quality2, as xradar's open_odim_datatree names them."""
    source = SHARED_DATA / "odim" / "bejab.pvol.hdf"
    if not source.exists():
        pytest.skip("shared data absent")
    path = tmp_path / "quality.h5"
    shutil.copy(source, path)
    with h5py.File(path, "r+") as f:
        shape = f["dataset1/data1/data"].shape
        q1 = f["dataset1"].create_group("quality1")
        q1.create_dataset("data", data=np.full(shape, 3, dtype=np.uint8))
        what = q1.create_group("what")
        what.attrs["quantity"] = np.bytes_("CLASS")
        what.attrs["gain"], what.attrs["offset"] = 1.0, 0.0
        q2 = f["dataset1"].create_group("quality2")
        q2.create_dataset("data", data=np.full(shape, 5, dtype=np.uint8))
        q2.create_group("what").attrs["gain"] = 1.0  # no quantity: named by its group
    import mirvok_radar
    volume = mirvok_radar.read(str(path))
    assert volume.sweeps[0]["fields"][-2:] == ["CLASS", "quality2"]
    xradar = pytest.importorskip("xradar")
    theirs = xradar.io.open_odim_datatree(str(path))["sweep_0"].to_dataset()
    ours = mirvok_radar.open(path)["sweep_0"].to_dataset()
    assert {"CLASS", "quality2"} <= set(theirs.data_vars) & set(ours.data_vars)
    np.testing.assert_array_equal(ours["CLASS"].values, theirs["CLASS"].values)


def fixture_helpers():
    import importlib.util
    spec = importlib.util.spec_from_file_location("odim_fixtures", FIXTURES / "make_fixtures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def convert_to_odim(source, out):
    from conftest import BUILD_PYTHON
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.run(["/usr/bin/python3", "-m", "mirvok_radar", "convert", "--to", "odim", "-o", str(out), str(source)],
                          capture_output=True, text=True, env=env)


def group_attrs(f, name):
    return {k: scalar(f[name].attrs, k) for k in f[name].attrs} if name in f else {}


DOTTED = [
    # (group the attribute is set on, its name, left out, where it is found when kept)
    ("dataset1", "e.f", True, None),
    ("dataset1", "how.x", True, None),
    ("dataset1", "where.y", True, None),
    ("dataset1", "what.z", False, ("dataset1/what", "z")),
    ("/", "e.f", True, None),
    ("dataset1/data1", "g.h", False, ("dataset1/data1/how/g", "h")),
]


@pytest.mark.parametrize("group,name,left_out,kept", DOTTED, ids=lambda v: str(v))
def test_a_dotted_attribute_on_a_group_never_moves_its_what_and_where(tmp_path, group, name, left_out, kept):
    """An attribute named with a "." directly on a group is read first, before the group's what
    and where: written back, it must not carry them into another group (dataset times and a1gate
    moved into how make the ray times start late). Where its group prefix would move them, it is
    left out and named on stderr."""
    fx = fixture_helpers()
    source, out = tmp_path / "in.h5", tmp_path / "out.h5"
    with h5py.File(source, "w", track_order=True) as f:
        fx.root(f)
        d = fx.dataset(f, 1, 6, 5, 0.5, start="050607", end="050637")
        fx.plane(d, "data1", np.arange(30, dtype=np.uint8).reshape(6, 5), "DBZH", 0.5, -32.0, 255.0, 0.0)
        f[group].attrs[name] = 1.5
    run = convert_to_odim(source, out)
    assert run.returncode == 0, run.stderr
    where = {"/": "the root", "dataset1": "sweep 0", "dataset1/data1": "sweep 0 field DBZH"}[group]
    line = (f'mirvok-radar: left out: {where}: attribute "{name}" '
            "(ahead of the group's what and where attributes, which its group prefix would move)\n")
    assert (line in run.stderr) == left_out, run.stderr
    with h5py.File(source, "r") as src, h5py.File(out, "r") as f:
        for g in ("what", "where", "dataset1/what", "dataset1/where", "dataset1/data1/what"):
            mine, theirs = group_attrs(f, g), group_attrs(src, g)
            assert {k: mine.get(k) for k in theirs} == theirs, g
        for g in ("how", "dataset1/how"):
            assert not set(group_attrs(f, g)) & {"object", "date", "time", "product", "startdate", "starttime",
                                                 "enddate", "endtime", "a1gate", "elangle", "quantity"}, g
        if kept:
            assert scalar(f[kept[0]].attrs, kept[1]) == 1.5
        np.testing.assert_allclose(dump(out)["sweeps"][0]["time"], expected_times(src["dataset1"], 6), atol=1e-6)


@pytest.mark.skipif(not (SHARED_DATA / "odim" / "knmi_polar_volume.h5").exists(), reason="shared data absent")
def test_knmi_dataset_with_a_dotted_attribute_keeps_its_times(tmp_path):
    source, out = tmp_path / "knmi.h5", tmp_path / "out.h5"
    shutil.copyfile(SHARED_DATA / "odim" / "knmi_polar_volume.h5", source)
    with h5py.File(source, "a") as f:
        f["dataset1"].attrs["e.f"] = 1.5
    run = convert_to_odim(source, out)
    assert run.returncode == 0 and 'sweep 0: attribute "e.f"' in run.stderr, run.stderr
    with h5py.File(source, "r") as src, h5py.File(out, "r") as f:
        assert group_attrs(f, "dataset1/what") == group_attrs(src, "dataset1/what")
        assert scalar(f["dataset1/where"].attrs, "a1gate") == scalar(src["dataset1/where"].attrs, "a1gate")
        np.testing.assert_allclose(dump(out)["sweeps"][0]["time"], dump(source)["sweeps"][0]["time"], atol=1e-6)
