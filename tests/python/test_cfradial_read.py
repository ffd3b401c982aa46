"""CfRadial 1 reading against netCDF4-python and Py-ART: every real CfRadial 1 file, and its
classic (CDF-1) and 64-bit-offset (CDF-2) copies made with nccopy, decodes into the sweeps, ray
times, angles, gate centres and gate values (masks and scale applied) the peers read. The decoded
volume comes from `build/bench/cfradial_read --dump`."""
import json
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SHARED_DATA

netCDF4 = pytest.importorskip("netCDF4")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
READER = BUILD / "bench" / "cfradial_read"
ORIGINALS = sorted((SHARED_DATA / "cfradial1").glob("*.nc")) if (SHARED_DATA / "cfradial1").exists() else []


@pytest.fixture(scope="module")
def copies(tmp_path_factory):
    out = tmp_path_factory.mktemp("cfradial_classic")
    made = {}
    if shutil.which("nccopy") is None:
        return made
    for src in ORIGINALS:
        for kind in ("classic", "64-bit-offset"):
            dst = out / f"{src.stem}.{kind}.nc"
            subprocess.run(["nccopy", "-k", kind, str(src), str(dst)], check=True)
            made[(src.name, kind)] = dst
    return made


def variants():
    for src in ORIGINALS:
        for kind in ("netcdf4", "classic", "64-bit-offset"):
            yield pytest.param(src, kind, id=f"{src.stem}-{kind}")


def path_of(src, kind, copies):
    if kind == "netcdf4":
        return src
    if (src.name, kind) not in copies:
        pytest.skip("nccopy is not installed")
    return copies[(src.name, kind)]


def dump(path):
    if not READER.exists():
        pytest.skip(f"{READER} is not built")
    run = subprocess.run([str(READER), "--dump", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout)


def values(rows):
    return np.array([[np.nan if x is None else x for x in row] for row in rows], dtype=np.float64)


def field_vars(ds):
    return [n for n, v in ds.variables.items() if v.dimensions == ("time", "range") and n != "range"]


@pytest.mark.parametrize("src,kind", list(variants()))
def test_matches_netcdf4(src, kind, copies):
    path = path_of(src, kind, copies)
    ours = dump(path)
    with netCDF4.Dataset(path) as ds:
        starts = ds["sweep_start_ray_index"][:]
        ends = ds["sweep_end_ray_index"][:]
        assert len(ours["sweeps"]) == len(starts)
        units = ds["time"].units
        absolute = netCDF4.date2num(netCDF4.num2date(ds["time"][:], units, only_use_cftime_datetimes=False,
                                                     only_use_python_datetimes=True),
                                    "seconds since 1970-01-01T00:00:00")
        gates = np.asarray(ds["range"][:], dtype=np.float64)
        for i, sweep in enumerate(ours["sweeps"]):
            a, b = int(starts[i]), int(ends[i]) + 1
            np.testing.assert_allclose(ours["time_reference_unix"] + np.array(sweep["time"]), absolute[a:b], atol=1e-3)
            np.testing.assert_array_equal(np.array(sweep["azimuth"], dtype=np.float32) % 360,
                                          np.asarray(ds["azimuth"][a:b], dtype=np.float32) % 360)
            np.testing.assert_array_equal(np.array(sweep["elevation"], dtype=np.float32),
                                          np.asarray(ds["elevation"][a:b], dtype=np.float32))
            spacing = gates[1] - gates[0]
            np.testing.assert_allclose(sweep["range"], gates, atol=0.01 * abs(spacing))
            assert sweep["fixed_angle"] == pytest.approx(float(ds["fixed_angle"][i]), abs=1e-5)
            names = field_vars(ds)
            assert sorted(sweep["fields"]) == sorted(names)
            for name in names:
                theirs = ds[name][a:b, :]
                mine = values(sweep["fields"][name])
                mask = np.ma.getmaskarray(theirs) | ~np.isfinite(np.ma.getdata(theirs))
                np.testing.assert_array_equal(np.isnan(mine), mask, err_msg=name)
                np.testing.assert_allclose(mine[~mask], np.ma.getdata(theirs)[~mask].astype(np.float64),
                                           rtol=1e-6, atol=1e-6, err_msg=name)


@pytest.mark.parametrize("src,kind", list(variants()))
def test_matches_pyart(src, kind, copies):
    pyart = pytest.importorskip("pyart")
    path = path_of(src, kind, copies)
    ours = dump(path)
    radar = pyart.io.read_cfradial(str(path))
    assert radar.nsweeps == len(ours["sweeps"])
    for i, sweep in enumerate(ours["sweeps"]):
        a, b = int(radar.sweep_start_ray_index["data"][i]), int(radar.sweep_end_ray_index["data"][i]) + 1
        assert len(sweep["azimuth"]) == b - a
        assert sweep["fixed_angle"] == pytest.approx(float(radar.fixed_angle["data"][i]), abs=1e-5)
        assert sorted(sweep["fields"]) == sorted(radar.fields)
        for name, field in radar.fields.items():
            theirs = field["data"][a:b]
            mine = values(sweep["fields"][name])
            mask = np.ma.getmaskarray(theirs) | ~np.isfinite(np.ma.getdata(theirs))
            np.testing.assert_array_equal(np.isnan(mine), mask, err_msg=name)
            np.testing.assert_allclose(mine[~mask], np.ma.getdata(theirs)[~mask].astype(np.float64),
                                       rtol=1e-6, atol=1e-6, err_msg=name)


@pytest.mark.parametrize("src,kind", list(variants()))
def test_reads_through_the_module(src, kind, copies):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    path = path_of(src, kind, copies)
    volume = mirvok_radar.read(path)
    assert volume.source_format == "cfradial1"
    tree = mirvok_radar._open_tree(path)["tree"]
    sweeps = {c["name"]: c for c in tree["children"] if c["name"].startswith("sweep_")}
    with netCDF4.Dataset(path) as ds:
        starts = ds["sweep_start_ray_index"][:]
        ends = ds["sweep_end_ray_index"][:]
        assert volume.nsweeps == len(starts)
        assert sorted(volume.field_names) == sorted(field_vars(ds))
        for i, sweep in enumerate(volume.sweeps):
            a, b = int(starts[i]), int(ends[i]) + 1
            assert sweep["nrays"] == b - a
            assert sweep["ngates"] == ds.dimensions["range"].size
            assert sweep["fixed_angle"] == pytest.approx(float(ds["fixed_angle"][i]), abs=1e-5)
            variables = {v["name"]: v["data"] for v in sweeps[f"sweep_{i}"]["variables"]}
            # The tree may put the rays in azimuth order: compare the sets of angles.
            np.testing.assert_array_equal(np.sort(variables["elevation"]),
                                          np.sort(np.asarray(ds["elevation"][a:b], dtype=np.float32)))


EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "real" / "example_cfradial_ppi.nc"
LAUNCHER = BUILD / "bin" / "mirvok-radar"


def shifted_start(tmp_path, start):
    """The small real PPI (40 rays, one sweep) whose sweep_start_ray_index says `start`: the rays
    before it lie in no sweep, as in an ARM Ka-band file whose first sweep starts at ray 2."""
    path = tmp_path / "start_at_2.nc"
    shutil.copy(EXAMPLE, path)
    with netCDF4.Dataset(path, "a") as ds:
        ds["sweep_start_ray_index"][0] = start
    return path


LEFT_OUT = ("2 of the file's 40 rays belong to no sweep (sweep_start_ray_index/sweep_end_ray_index) and are "
            "left out: rays 0..=1")


def test_rays_outside_every_sweep_are_left_out_with_a_warning(tmp_path):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    path = shifted_start(tmp_path, 2)
    volume = mirvok_radar.read(path)
    assert [s["nrays"] for s in volume.sweeps] == [38]
    assert volume.warnings == [LEFT_OUT]
    assert mirvok_radar.read(EXAMPLE).warnings == []
    if LAUNCHER.exists():
        run = subprocess.run([str(LAUNCHER), "info", "--json", str(path)], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert json.loads(run.stdout)["volumes"][0]["warnings"] == [LEFT_OUT]


def test_rays_of_the_sweep_equal_pyarts_where_pyart_keeps_the_others(tmp_path):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    pyart = pytest.importorskip("pyart")
    path = shifted_start(tmp_path, 2)
    theirs = pyart.io.read_cfradial(str(path))
    assert theirs.nrays == 40 and int(theirs.sweep_start_ray_index["data"][0]) == 2
    ours = mirvok_radar.read(path).to_pyart()
    assert ours.nrays == 38
    for name, field in theirs.fields.items():
        a, b = ours.fields[name]["data"], field["data"][2:]
        np.testing.assert_array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b), err_msg=name)
        np.testing.assert_array_equal(np.ma.filled(a, 0), np.ma.filled(b, 0), err_msg=name)
    np.testing.assert_array_equal(ours.azimuth["data"], theirs.azimuth["data"][2:])
