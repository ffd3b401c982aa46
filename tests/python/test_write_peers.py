"""Files converted from other formats as their peers read them: undetect gates of a real ODIM_H5
volume masked by netCDF4, Py-ART and xradar in CfRadial 1 and FM301 output (not shown as the
undetect code's value), and every global attribute of a real CfRadial 1 file kept through a
rewrite, as `ncdump -h` shows them."""
import re
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SHARED_DATA

import mirvok_radar as mr
from mirvok_radar import _native

ODIM = SHARED_DATA / "odim" / "T_PAZA63_C_LFPW_20230420065041.h5"
KLTX = SHARED_DATA / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"
RHI = SHARED_DATA / "cfradial1" / "cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc"


def real(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def text(value):
    value = value[0] if isinstance(value, np.ndarray) else value
    return value.decode() if isinstance(value, bytes) else str(value)


@pytest.fixture(scope="module")
def odim_value_counts():
    """Per quantity, the gates of the source that hold a value: neither undetect nor nodata."""
    h5py = pytest.importorskip("h5py")
    counts = {}
    with h5py.File(real(ODIM)) as f:
        for ds in (k for k in f if k.startswith("dataset")):
            for d in (k for k in f[ds] if k.startswith("data")):
                what = f[ds][d]["what"].attrs
                codes = f[ds][d]["data"][()]
                values = (codes != what["undetect"]) & (codes != what["nodata"])
                quantity = text(what["quantity"])
                counts[quantity] = counts.get(quantity, 0) + int(values.sum())
    assert counts["VRADH"] > 0 and set(counts) >= {"DBZH", "VRADH"}
    return counts


def netcdf4_counts(path, fields):
    netCDF4 = pytest.importorskip("netCDF4")
    counts = dict.fromkeys(fields, 0)
    with netCDF4.Dataset(path) as d:
        groups = [d.groups[g] for g in d.groups if g.startswith("sweep")] or [d]
        for g in groups:
            for name in fields:
                if name in g.variables:
                    counts[name] += int(np.ma.count(g.variables[name][:]))
    return counts


def pyart_counts(path, fields):
    pyart = pytest.importorskip("pyart")
    radar = pyart.io.read_cfradial(str(path))
    return {name: int(np.ma.count(radar.fields[name]["data"])) for name in fields}


def xradar_counts(path, fields):
    xd = pytest.importorskip("xradar")
    tree = xd.io.open_cfradial1_datatree(str(path))
    counts = dict.fromkeys(fields, 0)
    for node in tree.children.values():
        ds = node.to_dataset()
        for name in fields:
            if name in ds:
                counts[name] += int(np.isfinite(ds[name].values).sum())
    return counts


@pytest.mark.parametrize("fmt, peer", [
    ("cfradial1", netcdf4_counts),
    ("cfradial1", pyart_counts),
    ("cfradial1", xradar_counts),
    ("fm301", netcdf4_counts),
])
def test_odim_undetect_gates_are_no_values_for_peers(odim_value_counts, fmt, peer, tmp_path):
    path = tmp_path / f"out.{fmt}.nc"
    _native._write(mr.read(str(ODIM)), path, fmt)
    fields = sorted(odim_value_counts)
    assert peer(path, fields) == {name: odim_value_counts[name] for name in fields}


def global_attributes(path):
    """The global attributes as `ncdump -h` shows them, one text each, in file order."""
    out = subprocess.run(["ncdump", "-h", str(path)], check=True, capture_output=True, text=True).stdout
    # ncdump breaks classic text attributes after each newline; netCDF-4 ones stay on one line.
    out = out.replace('",\n\t\t\t"', "")
    section = out.split("// global attributes:\n", 1)[1]
    return re.findall(r"^\t\t(:\S+ = .*?) ;$", section, flags=re.M | re.S)


@pytest.mark.skipif(shutil.which("ncdump") is None, reason="ncdump absent")
@pytest.mark.parametrize("source", [KLTX, RHI], ids=["KLTX", "DOW8"])
def test_cfradial1_rewrite_keeps_every_global_attribute(source, tmp_path):
    path = tmp_path / "rewritten.nc"
    _native._write(mr.read(str(real(source))), path, "cfradial1")
    written = global_attributes(path)
    missing = [a for a in global_attributes(source) if a not in written]
    assert missing == []
    # Read again and written again, the file keeps them and their order.
    again = tmp_path / "again.nc"
    _native._write(mr.read(str(path)), again, "cfradial1")
    assert global_attributes(again) == written
