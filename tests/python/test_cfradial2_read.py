"""CfRadial 2 / FM301 reading against netCDF4-python and xradar: every real CfRadial 2 file and a
small FM301 file in the xradar layout decode into the sweeps, ray times, angles, gate centres and
gate values the peers read from the same groups; the same radar stored as CfRadial 1 and as
CfRadial 2 gives the same gate values. The decoded volume comes from
`build/bench/cfradial_read --dump`, and the module's `read` opens the same files."""
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

from conftest import SHARED_DATA

netCDF4 = pytest.importorskip("netCDF4")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
READER = BUILD / "bench" / "cfradial_read"
REAL = sorted((SHARED_DATA / "cfradial2").glob("*.nc")) if (SHARED_DATA / "cfradial2").exists() else []


def write_fm301(path):
    """Two sweep groups in the xradar layout: a root time_reference and sweep_group_name, per sweep
    its own time, range, angles, sweep_mode, sweep_fixed_angle and packed fields."""
    rng = np.random.default_rng(3)
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.Conventions = "Cf/Radial"
        ds.version = "2.1"
        ds.instrument_name = "FMTEST"
        ds.createDimension("sweep", 2)
        ds.createVariable("time_reference", str, ())[...] = "2024-05-01T12:00:00Z"
        names = ds.createVariable("sweep_group_name", str, ("sweep",))
        names[0], names[1] = "sweep_0", "sweep_1"
        ds.createVariable("sweep_fixed_angle", "f4", ("sweep",))[:] = [0.5, 1.5]
        for i in range(2):
            g = ds.createGroup(f"sweep_{i}")
            g.createDimension("time", 6 + i)
            g.createDimension("range", 5)
            t = g.createVariable("time", "f8", ("time",))
            t.units = "seconds since 2024-05-01T12:00:00Z"
            t[:] = np.arange(6 + i) * 0.5 + 10 * i
            r = g.createVariable("range", "f4", ("range",))
            r[:] = 125 + 250 * np.arange(5)
            g.createVariable("azimuth", "f4", ("time",))[:] = np.linspace(0, 300, 6 + i)
            g.createVariable("elevation", "f4", ("time",))[:] = [0.5 + i] * (6 + i)
            g.createVariable("sweep_mode", str, ())[...] = "azimuth_surveillance"
            g.createVariable("sweep_fixed_angle", "f4", ())[...] = 0.5 + i
            d = g.createVariable("DBZH", "i2", ("time", "range"), fill_value=-32768)
            d.scale_factor = np.float32(0.5)
            d.add_offset = np.float32(-32)
            d.units = "dBZ"
            d.standard_name = "radar_equivalent_reflectivity_factor_h"
            d.set_auto_maskandscale(False)
            codes = rng.integers(0, 200, (6 + i, 5)).astype("i2")
            codes[0, 0] = -32768
            d[:] = codes
            v = g.createVariable("VRADH", "f4", ("time", "range"), fill_value=np.float32(-9999))
            v[:] = rng.normal(0, 5, (6 + i, 5)).astype("f4")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    made = tmp_path_factory.mktemp("fm301") / "fm301_xradar_layout.nc"
    write_fm301(made)
    return REAL + [made]


def dump(path):
    if not READER.exists():
        pytest.skip(f"{READER} is not built")
    run = subprocess.run([str(READER), "--dump", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout)


def values(rows):
    return np.array([[np.nan if x is None else x for x in row] for row in rows], dtype=np.float64)


def sweep_groups(ds):
    return [str(n).strip().lstrip("/") for n in ds["sweep_group_name"][:]]


def check_field(mine, theirs, name):
    theirs = np.ma.masked_invalid(theirs)
    mask = np.ma.getmaskarray(theirs)
    np.testing.assert_array_equal(np.isnan(mine), mask, err_msg=name)
    np.testing.assert_allclose(mine[~mask], np.ma.getdata(theirs)[~mask].astype(np.float64), rtol=1e-6, atol=1e-6,
                               err_msg=name)


def test_matches_netcdf4(files):
    for path in files:
        ours = dump(path)
        with netCDF4.Dataset(path) as ds:
            groups = sweep_groups(ds)
            assert len(ours["sweeps"]) == len(groups)
            for sweep, name in zip(ours["sweeps"], groups):
                g = ds[name]
                absolute = netCDF4.date2num(netCDF4.num2date(g["time"][:], g["time"].units,
                                                             only_use_cftime_datetimes=False,
                                                             only_use_python_datetimes=True),
                                            "seconds since 1970-01-01T00:00:00")
                np.testing.assert_allclose(ours["time_reference_unix"] + np.array(sweep["time"]), absolute, atol=1e-3)
                np.testing.assert_array_equal(np.array(sweep["azimuth"], dtype=np.float32) % 360,
                                              np.asarray(g["azimuth"][:], dtype=np.float32) % 360)
                np.testing.assert_array_equal(np.array(sweep["elevation"], dtype=np.float32),
                                              np.asarray(g["elevation"][:], dtype=np.float32))
                gates = np.asarray(g["range"][:], dtype=np.float64)
                np.testing.assert_allclose(sweep["range"], gates, atol=0.01 * abs(gates[1] - gates[0]))
                names = [n for n, v in g.variables.items() if v.dimensions == ("time", "range")]
                assert sorted(sweep["fields"]) == sorted(names)
                for field in names:
                    check_field(values(sweep["fields"][field]), g[field][:], field)


def test_matches_xradar(files):
    xradar = pytest.importorskip("xradar")
    for path in files:
        ours = dump(path)
        tree = xradar.io.open_cfradial2_datatree(str(path))
        nodes = sorted((k for k in tree.children if k.startswith("sweep_")), key=lambda k: int(k.split("_")[1]))
        assert len(nodes) == len(ours["sweeps"])
        for key, sweep in zip(nodes, ours["sweeps"]):
            node = tree[key].to_dataset()
            assert sweep["fixed_angle"] == pytest.approx(float(node["sweep_fixed_angle"].values), abs=1e-5)
            for field in sweep["fields"]:
                if field not in node:
                    continue
                check_field(values(sweep["fields"][field]), np.asarray(node[field].values, dtype=np.float64), field)


# The KLTX sweep stored as CfRadial 1 and as CfRadial 2 holds the same gate values.
def test_same_radar_in_both_layouts():
    one = SHARED_DATA / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"
    two = SHARED_DATA / "cfradial2" / "cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"
    if not one.exists() or not two.exists():
        pytest.skip("no shared data")
    a, b = dump(one), dump(two)
    assert len(a["sweeps"]) == len(b["sweeps"]) == 1
    sa, sb = a["sweeps"][0], b["sweeps"][0]
    assert sa["azimuth"] == sb["azimuth"]
    np.testing.assert_allclose(a["time_reference_unix"] + np.array(sa["time"]),
                               b["time_reference_unix"] + np.array(sb["time"]), atol=1e-3)
    assert sorted(sa["fields"]) == sorted(sb["fields"])
    for name in sa["fields"]:
        np.testing.assert_array_equal(values(sa["fields"][name]), values(sb["fields"][name]), err_msg=name)


def test_reads_through_the_module(files):
    mirvok_radar = pytest.importorskip("mirvok_radar")
    for path in files:
        volume = mirvok_radar.read(path)
        assert volume.source_format == "cfradial2"
        with netCDF4.Dataset(path) as ds:
            groups = sweep_groups(ds)
            assert volume.nsweeps == len(groups)
            for sweep, name in zip(volume.sweeps, groups):
                assert sweep["nrays"] == ds[name].dimensions["time"].size
                assert sweep["ngates"] == ds[name].dimensions["range"].size
