"""DORADE sweep files through mirvok_radar.read: the real KLTX sweep against its CfRadial 1 copy
read by netCDF4-python, the generated big-, little-endian and HRD-coded sweeps, a generated ship
sweep (repeated parameter names, position only in the platform blocks) and that sweep cut short,
with the warnings that info, validate and the Volume show, and error texts."""
import json
import pathlib

import numpy as np
import pytest

import mirvok_radar
from mirvok_radar import _native
from conftest import ROOT, SHARED_DATA

KLTX = SHARED_DATA / "dorade" / "swp.1140703215739.KLTX.317.0.9_SUR_v775"
KLTX_CFRADIAL = SHARED_DATA / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"
FIXTURES = ROOT / "testdata" / "dorade"

needs_kltx = pytest.mark.skipif(not KLTX.is_file(), reason="no shared data")


def sweep_group(volume):
    tree = volume._tree()["tree"]
    return next(g for g in tree["children"] if g["name"] == "sweep_0")


def physical(var):
    """A field variable of the tree as physical values, no data as NaN."""
    data = var["data"] if var["rows"] is None else var["data"][var["rows"]]
    attrs = dict(var["attrs"])
    fill = attrs.get("_FillValue")
    values = data.astype(np.float64)
    if "scale_factor" in attrs:
        values = values * attrs["scale_factor"] + attrs.get("add_offset", 0.0)
    if fill is not None:
        values[data == fill] = np.nan
    return values


def fields(volume):
    return {v["name"]: v for v in sweep_group(volume)["variables"] if v.get("kind") == "field"}


@needs_kltx
@pytest.mark.parametrize("source", ["path", "bytes"])
def test_kltx_reads_as_one_sweep(source):
    v = mirvok_radar.read(KLTX if source == "path" else KLTX.read_bytes())
    assert v.source_format == "dorade"
    assert v.instrument_name == "KLTX"
    assert v.nsweeps == 1
    s = v.sweeps[0]
    assert (s["nrays"], s["ngates"], s["range_start"], s["gate_spacing"]) == (720, 112, 2125.0, 250.0)
    assert s["fields"] == ["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "REF-s3", "QC_REF", "QC_ZDR", "DBZ", "VG", "VU"]
    assert mirvok_radar.sniff(KLTX.read_bytes()) == "dorade"


@needs_kltx
def test_kltx_gates_equal_the_cfradial_copy_within_the_coding_resolution():
    netCDF4 = pytest.importorskip("netCDF4")
    ours = fields(mirvok_radar.read(KLTX))
    with netCDF4.Dataset(KLTX_CFRADIAL) as nc:
        for name, var in ours.items():
            other = nc.variables[name.replace("-", "_")]
            want = np.ma.filled(np.ma.asarray(other[:], dtype=np.float64), np.nan)
            if var["rows"] is not None:  # the tree lays rays out in its own order
                want = want[var["rows"]]
            got = physical(var)
            assert got.shape == want.shape, name
            assert np.array_equal(np.isnan(got), np.isnan(want)), name
            resolution = float(other.getncattr("scale_factor"))
            assert np.nanmax(np.abs(got - want)) <= resolution / 2 + 1e-6, name
        order = next(iter(ours.values()))["rows"]
        time = next(v for v in sweep_group(mirvok_radar.read(KLTX))["variables"] if v["name"] == "time")
        want_time = nc.variables["time"][:]
        np.testing.assert_allclose(time["data"], want_time if order is None else want_time[order], atol=5e-4)


def test_generated_sweeps_of_either_byte_order_and_coding_read_alike():
    volumes = {name: mirvok_radar.read(FIXTURES / name) for name in ("be.swp", "le.swp", "hrd.swp")}
    values = {name: {f: physical(var) for f, var in fields(v).items()} for name, v in volumes.items()}
    for name in ("le.swp", "hrd.swp"):
        assert values[name].keys() == values["be.swp"].keys()
        for f, want in values["be.swp"].items():
            np.testing.assert_array_equal(values[name][f], want, err_msg=f"{name} {f}")
    dbz = values["hrd.swp"]["DBZ"]
    assert dbz.shape == (4, 6)
    assert np.isnan(dbz[1, 3:]).all() and dbz[1, 2] == pytest.approx(-1.5)
    assert np.isnan(values["be.swp"]["NCP"][1]).all()  # the ray without an NCP row


def test_a_ship_sweep_keeps_every_parameter_and_sits_on_its_track():
    v = mirvok_radar.read(FIXTURES / "ship.swp")
    assert v.sweeps[0]["fields"] == ["RATE_CSU", "RHOHV_NN", "RATE_CSU_2", "RHOHV_NN_2"]
    assert (v.latitude, v.longitude, v.altitude) == (10.25, -120.5, 15.625)
    values = {f: physical(var) for f, var in fields(v).items()}
    ray, gate = np.meshgrid(np.arange(4), np.arange(6), indexing="ij")
    # What the generator wrote for each parameter, in PARM order.
    want = {"RATE_CSU": (ray * 50 + gate * 10) / 100, "RHOHV_NN": (90 + gate - ray) / 100,
            "RATE_CSU_2": 0.5 * gate + ray, "RHOHV_NN_2": (900 + 10 * gate + ray) / 1000}
    for name, expected in want.items():
        np.testing.assert_allclose(values[name], expected, rtol=0, atol=1e-6, err_msg=name)
    attrs = dict(v._tree()["tree"]["attrs"])
    assert attrs["comment"] == (
        "DORADE parameter name 'RATE_CSU' is repeated; the repeat is read as field 'RATE_CSU_2'\n"
        "DORADE parameter name 'RHOHV_NN' is repeated; the repeat is read as field 'RHOHV_NN_2'")


RENAMED = [
    "DORADE parameter name 'RATE_CSU' is repeated; the repeat is read as field 'RATE_CSU_2'",
    "DORADE parameter name 'RHOHV_NN' is repeated; the repeat is read as field 'RHOHV_NN_2'",
]
CUT = "DORADE sweep 0 is incomplete: ray 3 lacks 2 of the 4 parameters (RATE_CSU_2, RHOHV_NN_2)"


@pytest.mark.parametrize("name, rays, warnings", [
    ("ship.swp", 4, RENAMED),
    ("ship_cut_boundary.swp", 4, RENAMED + [CUT]),
    ("ship_cut_rays.swp", 3, RENAMED + ["DORADE sweep 0 is incomplete: 3 of the 4 rays its SWIB declares"]),
])
def test_cut_and_renamed_sweeps_say_so_on_the_volume(name, rays, warnings):
    v = mirvok_radar.read(FIXTURES / name)
    assert v.sweeps[0]["nrays"] == rays
    assert v.warnings == warnings
    whole = len(warnings) == len(RENAMED)
    assert v.complete is whole and v.sweeps[0]["complete"] is whole


def cli(capfd, *args):
    status = _native._cli([str(a) for a in args])
    out, err = capfd.readouterr()
    return status, out, err


@pytest.mark.parametrize("name, cut", [("ship.swp", False), ("ship_cut_boundary.swp", True)])
def test_info_and_validate_show_the_reader_warnings(capfd, name, cut):
    path = FIXTURES / name
    warnings = RENAMED + ([CUT] if cut else [])
    status, out, _ = cli(capfd, "info", "--json", path)
    assert status == 0
    volume = json.loads(out)["volumes"][0]
    assert volume["warnings"] == warnings
    assert volume.get("incomplete_sweeps") == ([0] if cut else None)

    status, out, _ = cli(capfd, "info", path)
    assert status == 0
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("  warning   ")] == ["  warning   " + w for w in warnings]
    assert ("  partial   incomplete volume: sweep 0 cut short" in lines) is cut

    status, out, _ = cli(capfd, "validate", "--json", path)
    assert status == 0
    report = json.loads(out)["files"][0]
    assert report["status"] == "WARN"
    assert report["warnings"] == warnings + (["sweep 0 is incomplete"] if cut else [])
    # --strict fails on them.
    status, out, err = cli(capfd, "validate", "--strict", path)
    assert status != 0
    assert "      warning: " + warnings[-1] in out.splitlines()
    assert err == "mirvok-radar: 1 file(s) have warnings (--strict)\n"


@pytest.mark.parametrize("data, text", [
    (b"SSWB\0\0\0\x08", "truncated SSWB at offset 0: need 20 bytes, have 8"),
    (b"COMM\0\0\0\x08FRAD\0\0\0\x04", "invalid message at offset 8: invalid DORADE block size 4"),
    (b"COMM\0\0\0\x08", "invalid message at offset 0: DORADE sweep contains no rays"),
])
def test_damaged_sweeps_raise_the_reader_text(data, text):
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert str(e.value) == text


@needs_kltx
def test_a_sweep_cut_in_its_descriptors_is_refused():
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(KLTX.read_bytes()[:2000])
    assert str(e.value) == "truncated DORADE block at offset 1944: need 216 bytes, have 56"
