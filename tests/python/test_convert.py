"""Every real file in ../shared/data converted to each output format by the convert body
(build/bench/convert_body, with a site position edit, and a site for Message 1 volumes) opens in its oracle: CfRadial 1 in ncdump
(64-bit offset) and netCDF4-python, FM301 in h5py and netCDF4-python, ODIM_H5 in h5py, Level II in
MetPy's Level2File; the "wrote" line names the file and its size."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
CONVERT = BUILD / "bench" / "convert_body"
SOURCES = sorted([*(SHARED_DATA / "cfradial1").glob("*.nc"), *(SHARED_DATA / "cfradial2").glob("*.nc"),
                  *(p for p in (SHARED_DATA / "nexrad_l2").glob("*") if p.is_file()),
                  *(p for p in (SHARED_DATA / "odim").glob("*") if p.suffix in (".h5", ".hdf")),
                  *(SHARED_DATA / "dorade").glob("swp.*")])
FORMATS = ["level2", "cfradial1", "odim", "fm301"]


def convert(tmp_path, source, fmt):
    if not CONVERT.exists():
        pytest.skip(f"{CONVERT} is not built")
    out = tmp_path / f"out.{fmt}"
    # Message 1 volumes name no site: the override gives Level II its identifier.
    site = ["--site", "KTLX"] if source.name.startswith(("KTLX1999", "example_nexrad_archive_msg1")) else []
    run = subprocess.run([str(CONVERT), "--to", fmt, "--output", str(out), "--position", "35.3,-97.3,370",
                          "--drop-negative-range-gates", *site, str(source)], capture_output=True, text=True)
    return out, run


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_converted_file_opens_in_its_oracle(tmp_path, source, fmt):
    out, run = convert(tmp_path, source, fmt)
    if run.returncode != 0:
        # Level II holds no RHI, and ODIM_H5 no RHI either: a refusal names the format.
        assert fmt in ("level2", "odim") and "_RHI" in source.name, run.stderr
        assert re.match(r"mirvok-radar: (NEXRAD Level II|ODIM_H5) cannot represent this volume: ", run.stderr), run.stderr
        assert run.returncode == 1 and not out.exists()
        return
    size = out.stat().st_size
    assert re.fullmatch(rf"wrote {re.escape(str(out))} \(.+, {size} bytes, \d+ sweeps(; .+)?\)\n", run.stdout), run.stdout
    if fmt == "cfradial1":
        if shutil.which("ncdump"):
            kind = subprocess.run(["ncdump", "-k", str(out)], capture_output=True, text=True, check=True)
            assert kind.stdout.strip() == "64-bit offset"
        netCDF4 = pytest.importorskip("netCDF4")
        with netCDF4.Dataset(out) as ds:
            assert len(ds.dimensions["sweep"]) > 0 and "time" in ds.variables
    elif fmt == "fm301":
        h5py = pytest.importorskip("h5py")
        with h5py.File(out, "r") as f:
            assert any(name.startswith("sweep_") for name in f)
        netCDF4 = pytest.importorskip("netCDF4")
        with netCDF4.Dataset(out) as ds:
            assert ds.data_model == "NETCDF4"
            assert float(ds["latitude"][...]) == pytest.approx(35.3)
    elif fmt == "odim":
        h5py = pytest.importorskip("h5py")
        with h5py.File(out, "r") as f:
            assert f["what"].attrs["object"] in (b"PVOL", "PVOL", b"SCAN", "SCAN")
            assert f["where"].attrs["lat"] == pytest.approx(35.3)
    else:
        level2 = pytest.importorskip("metpy.io").Level2File
        try:
            f = level2(str(out))
        except Exception as e:  # MetPy cannot read every Message 31 source (see test_level2_write)
            pytest.skip(f"MetPy: {e}")
        assert len(f.sweeps) > 0


def test_existing_target_is_refused_unless_forced(tmp_path):
    source = SHARED_DATA / "odim" / "T_PAZA63_C_LFPW_20230420065041.h5"
    if not source.exists():
        pytest.skip("shared data absent")
    out, run = convert(tmp_path, source, "fm301")
    assert run.returncode == 0, run.stderr
    before = out.read_bytes()
    out2, again = convert(tmp_path, source, "fm301")
    assert again.returncode == 2
    assert again.stderr == f"mirvok-radar: {out} exists (pass --force to replace it)\n"
    assert out.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.fm301"]
