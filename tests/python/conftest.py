"""Puts the built package (build/python) first on sys.path for every test."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("MIRVOK_BUILD_PYTHON", ROOT / "build" / "python"))
SHARED_DATA = ROOT.parent / "shared" / "data"

sys.path.insert(0, str(BUILD_PYTHON))

import shutil

import pytest


# The suite runs twice in ./test.sh: with Debian's Python (python3-numpy, h5py, netCDF4), then in
# the PyPI venv (NumPy 2 and the peer readers). The first run writes what it skipped (a test, or a
# module skipped whole) to the file MIRVOK_SKIPPED_LIST names; the second, given that file as
# MIRVOK_RUN_LIST, runs only those and the modules MIRVOK_RUN_MODULES names (a NumPy 2 check of
# the package), so what needs a peer runs once and nothing runs twice for no gain.
def _note_skipped(report):
    path = os.environ.get("MIRVOK_SKIPPED_LIST")
    if path and report.skipped and not hasattr(report, "wasxfail"):
        with open(path, "a", encoding="utf-8") as out:
            out.write(report.nodeid + "\n")


def pytest_runtest_logreport(report):
    _note_skipped(report)


def pytest_collectreport(report):
    _note_skipped(report)


def pytest_collection_modifyitems(config, items):
    path = os.environ.get("MIRVOK_RUN_LIST")
    if not path:
        return
    with open(path, encoding="utf-8") as listed:
        wanted = set(listed.read().split("\n"))
    modules = set(os.environ.get("MIRVOK_RUN_MODULES", "").split())
    keep = [item for item in items if item.nodeid in wanted or item.nodeid.split("::")[0] in wanted
            or item.nodeid.split("::")[0].rsplit("/", 1)[-1] in modules]
    kept = {id(item) for item in keep}
    dropped = [item for item in items if id(item) not in kept]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = keep


@pytest.fixture(autouse=True)
def _empty_tmp_path_after_the_test(request):
    """Removes what a test wrote to its tmp_path once it has run. Several tests dump whole volumes
    (up to 850 MB each), and pytest keeps the directories of the last three runs: a suite that
    kept them would need tens of GB of free disk."""
    yield
    path = request.node.funcargs.get("tmp_path") if hasattr(request.node, "funcargs") else None
    if path is not None:
        shutil.rmtree(path, ignore_errors=True)


def write_cfradial1_ppi(path, cuts, azimuths, codes, instrument_name, **dbzh_attrs):
    """A CfRadial 1 volume of PPI cuts of the ray counts `cuts` (0.5, 1.5, … degrees up), rays
    0.05 s apart at the `azimuths` given (one per ray), gates 250 m apart from 1 km, and one field,
    DBZH: the 16-bit `codes` (rays × gates) on the 0.5 dB grid from -32 dBZ that Level II holds
    exactly, -32768 the fill; `dbzh_attrs` are further attributes of it."""
    import netCDF4
    import numpy as np
    n, gates = codes.shape
    starts = np.concatenate([[0], np.cumsum(cuts)[:-1]]).astype("i4")
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.Conventions = "CF/Radial"
        ds.instrument_name = instrument_name
        for dim, size in (("time", n), ("range", gates), ("sweep", len(cuts)), ("string_length", 32)):
            ds.createDimension(dim, size)
        t = ds.createVariable("time", "f8", ("time",))
        t.units = "seconds since 2024-05-01T12:00:00Z"
        t[:] = np.arange(n) * 0.05
        ds.createVariable("range", "f4", ("range",))[:] = 1000.0 + 250.0 * np.arange(gates)
        ds.createVariable("azimuth", "f4", ("time",))[:] = azimuths
        ds.createVariable("elevation", "f4", ("time",))[:] = np.repeat(0.5 + np.arange(len(cuts)), cuts)
        ds.createVariable("fixed_angle", "f4", ("sweep",))[:] = 0.5 + np.arange(len(cuts))
        ds.createVariable("sweep_start_ray_index", "i4", ("sweep",))[:] = starts
        ds.createVariable("sweep_end_ray_index", "i4", ("sweep",))[:] = starts + np.array(cuts) - 1
        mode = ds.createVariable("sweep_mode", "S1", ("sweep", "string_length"))
        mode[:] = netCDF4.stringtochar(np.array(["azimuth_surveillance"] * len(cuts), dtype="S32"))
        for name, value in (("latitude", 47.6), ("longitude", -122.3), ("altitude", 50.0)):
            ds.createVariable(name, "f8", ())[...] = value
        d = ds.createVariable("DBZH", "i2", ("time", "range"), fill_value=np.int16(-32768))
        d.scale_factor = np.float32(0.5)
        d.add_offset = np.float32(-32.0)
        d.units = "dBZ"
        for key, value in dbzh_attrs.items():
            setattr(d, key, value)
        d.set_auto_maskandscale(False)
        d[:] = codes
    return path
