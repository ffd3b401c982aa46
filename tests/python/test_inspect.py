"""Checks the golden info records and dump documents in testdata/inspect against the peer
readers (Py-ART, MetPy, h5py, netCDF4) and the number and time oracles of Python itself."""
import datetime
import decimal
import json
import pathlib
import re

import pytest

from conftest import ROOT, SHARED_DATA

GOLDENS = ROOT / "testdata" / "inspect" / "info"


def golden_cases():
    if not GOLDENS.exists():
        return []
    return sorted(p.stem for p in GOLDENS.glob("*.json"))


def real_path(stem):
    path = SHARED_DATA / stem.replace("__", "/")
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def record(stem):
    return json.loads((GOLDENS / (stem + ".json")).read_text())


def fixed(value, decimals):
    if not isinstance(value, (int, float)):
        return "-"
    q = decimal.Decimal(1).scaleb(-decimals)
    return str(decimal.Decimal(value).quantize(q, rounding=decimal.ROUND_HALF_EVEN))


@pytest.mark.parametrize("stem", golden_cases())
def test_text_columns_follow_the_record(stem):
    """The sweep table of the text form is the record's values rounded half to even."""
    rec = record(stem)
    lines = (GOLDENS / (stem + ".txt")).read_text().splitlines()
    rows = [l for l in lines if re.match(r"^ {2}[ 0-9]{5} ", l)]
    sweeps = [s for v in rec["volumes"] for s in v["sweeps"]]
    assert len(rows) == len(sweeps)
    for row, s in zip(rows, sweeps):
        assert row[8:14].strip() == fixed(s["fixed_angle_deg"], 2)
        assert row[60:68].strip() == fixed(s["max_range_km"], 1)
        assert row[69:76].strip() == fixed(s["nyquist_mps"], 1)
    for v in rec["volumes"]:
        for key in ("time_reference",):
            t = datetime.datetime.fromisoformat(v[key].replace("Z", "+00:00"))
            assert t.tzinfo is not None
            frac = v[key][19:-1]
            assert frac == "" or re.fullmatch(r"\.\d{3}", frac)


@pytest.mark.parametrize("stem", [s for s in golden_cases() if not s.startswith(("nexrad_l3", "nexrad_l2_chunks", "cfradial2", "dorade"))])
def test_sweeps_agree_with_pyart(stem):
    pyart = pytest.importorskip("pyart")
    np = pytest.importorskip("numpy")
    path = real_path(stem)
    try:
        radar = pyart.aux_io.read_odim_h5(str(path)) if stem.startswith("odim") else pyart.io.read(str(path))
    except NotImplementedError as e:
        pytest.skip(f"Py-ART cannot read it: {e}")
    # Level II fixed angles are the coded angles of the coverage pattern; Py-ART rounds some.
    angle_tolerance = 0.06 if stem.startswith("nexrad_l2") else 0.01
    vol = record(stem)["volumes"][0]
    assert vol["sweep_count"] == radar.nsweeps
    assert vol["ray_count"] == radar.nrays
    starts = radar.sweep_start_ray_index["data"]
    ends = radar.sweep_end_ray_index["data"]
    nyquist = None
    if radar.instrument_parameters and "nyquist_velocity" in radar.instrument_parameters:
        nyquist = np.ma.masked_invalid(radar.instrument_parameters["nyquist_velocity"]["data"])
    for i, s in enumerate(vol["sweeps"]):
        assert s["rays"] == ends[i] - starts[i] + 1
        assert s["fixed_angle_deg"] == pytest.approx(float(radar.fixed_angle["data"][i]), abs=angle_tolerance)
        if nyquist is not None and s["nyquist_mps"] is not None:
            first = nyquist[starts[i]:ends[i] + 1].compressed()
            if first.size:
                assert s["nyquist_mps"] == pytest.approx(float(first[0]), abs=0.01)
    if not stem.startswith("nexrad_l2"):
        rng = radar.range["data"]
        s = vol["sweeps"][0]
        assert s["first_gate_m"] == pytest.approx(float(rng[0]), abs=0.5)
        if s["gate_spacing_m"] is not None and rng.size > 1:
            assert s["gate_spacing_m"] == pytest.approx(float(rng[1] - rng[0]), abs=0.5)
    assert vol["latitude_deg"] is None or vol["latitude_deg"] == pytest.approx(float(radar.latitude["data"][0]), abs=1e-4)


@pytest.mark.parametrize("stem", [s for s in golden_cases() if s.startswith("nexrad_l3")])
def test_level3_block_agrees_with_metpy(stem):
    metpy_io = pytest.importorskip("metpy.io")
    path = real_path(stem)
    f = metpy_io.Level3File(str(path))
    l3 = record(stem)["level3"]
    assert l3["product_code"] == f.prod_desc.prod_code
    assert l3["latitude_deg"] == pytest.approx(f.lat)
    assert l3["longitude_deg"] == pytest.approx(f.lon)
    assert l3["height_ft"] == f.height
    assert l3["vcp"] == f.prod_desc.vcp
    assert l3["elevation_number"] == f.prod_desc.el_num
    vol_time = datetime.datetime.fromisoformat(l3["volume_scan_time"].replace("Z", "+00:00")).replace(tzinfo=None)
    assert vol_time == f.metadata["vol_time"]
    if "el_angle" in f.metadata and "elevation_deg" in l3:
        assert l3["elevation_deg"] == pytest.approx(f.metadata["el_angle"], abs=1e-6)


@pytest.mark.parametrize("stem", [s for s in golden_cases() if s.startswith("odim")])
def test_odim_position_agrees_with_h5py(stem):
    h5py = pytest.importorskip("h5py")
    np = pytest.importorskip("numpy")
    with h5py.File(real_path(stem), "r") as f:
        where = f["where"].attrs
        vol = record(stem)["volumes"][0]
        assert vol["latitude_deg"] == pytest.approx(float(np.ravel(where["lat"])[0]))
        assert vol["longitude_deg"] == pytest.approx(float(np.ravel(where["lon"])[0]))
        assert vol["altitude_m"] == pytest.approx(float(np.ravel(where["height"])[0]))


@pytest.mark.parametrize("stem", [s for s in golden_cases() if s.startswith("cfradial")])
def test_cfradial_attributes_agree_with_netcdf4(stem):
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(real_path(stem)) as d:
        vol = record(stem)["volumes"][0]
        if "latitude" in d.variables:
            assert vol["latitude_deg"] == pytest.approx(float(d["latitude"][...].ravel()[0]))
            assert vol["longitude_deg"] == pytest.approx(float(d["longitude"][...].ravel()[0]))
        if "instrument_name" in d.ncattrs():
            assert vol["site"] == d.getncattr("instrument_name").strip()
        if "Conventions" in d.ncattrs():
            assert vol["conventions"] == d.getncattr("Conventions")
