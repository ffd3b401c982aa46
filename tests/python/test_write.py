"""The writing functions: keyword-option checks and their messages, format names, files written
from Python opened by h5py, netCDF4, gzip and MetPy and read back by our reader, sweep edits,
real-time chunks, publishing, and atomic writes that never follow a planted link nor replace a
file that appeared meanwhile; files converted from other formats as their peers read them:
undetect gates of a real ODIM_H5 volume masked by netCDF4, Py-ART and xradar in CfRadial 1 and
FM301 output, and every global attribute of a real CfRadial 1 file kept through a rewrite, as
`ncdump -h` shows them."""
import gzip
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import SHARED_DATA

import mirvok_radar as mr
from mirvok_radar import _native

LEVEL2 = SHARED_DATA / "nexrad_l2" / "example_nexrad_archive_msg31_compressed.ar2v"
KLTX = SHARED_DATA / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"
ODIM = SHARED_DATA / "odim" / "T_PAZA63_C_LFPW_20230420065041.h5"
RHI = SHARED_DATA / "cfradial1" / "cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc"


def real(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


@pytest.fixture(scope="module")
def volume():
    return mr.read(str(real(LEVEL2)))


@pytest.fixture(scope="module")
def level2_bytes(volume):
    return _native._to_bytes(volume, "level2")[0]


def notes(e):
    return getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"compression": "BZIP2"}, ValueError, 'compression must be "bzip2" or "none", not "BZIP2"'),
    ({"compression": "bzip2 "}, ValueError, 'compression must be "bzip2" or "none", not "bzip2 "'),
    ({"quantization": "Precise"}, ValueError,
     'quantization must be "precise", "compatible" or "standard", not "Precise"'),
    ({"site": ""}, ValueError, 'site "" must be a non-empty ASCII identifier'),
    ({"site": "   "}, ValueError, 'site "   " must be a non-empty ASCII identifier'),
    ({"site": "KTL\u00c9"}, ValueError, 'site "KTL\u00c9" must be a non-empty ASCII identifier'),
    ({"site": "a\tb\n"}, None, None),
    ({"position": (90.0001, 0, 0)}, ValueError,
     "position SitePosition { latitude_deg: 90.0001, longitude_deg: 0.0, altitude_m: 0.0 }: "
     "latitude within 90 degrees, longitude within 360 and a finite height"),
    ({"position": (0, 360.5, 0)}, ValueError,
     "position SitePosition { latitude_deg: 0.0, longitude_deg: 360.5, altitude_m: 0.0 }: "
     "latitude within 90 degrees, longitude within 360 and a finite height"),
    ({"position": (0, 0, float("nan"))}, ValueError,
     "position SitePosition { latitude_deg: 0.0, longitude_deg: 0.0, altitude_m: NaN }: "
     "latitude within 90 degrees, longitude within 360 and a finite height"),
    ({"position": (1e300, -0.5, float("-inf"))}, ValueError,
     "position SitePosition { latitude_deg: 1e300, longitude_deg: -0.5, altitude_m: -inf }: "
     "latitude within 90 degrees, longitude within 360 and a finite height"),
    ({"position": (0, 0)}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ({"position": [0, 0, 0]}, TypeError, None),
    ({"sweeps": "01"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"sweeps": [-1]}, OverflowError, None),
    ({"gzip": 1}, TypeError, None),
    ({"strict": None}, TypeError, None),
    ({"nyquist_velocity": "fast"}, TypeError, None),
    # Only the first bad option, in the order compression, site, quantization, position.
    ({"compression": "x", "site": "", "quantization": "y", "position": (91, 0, 0)}, ValueError,
     'compression must be "bzip2" or "none", not "x"'),
    ({"site": "", "quantization": "y", "position": (91, 0, 0)}, ValueError,
     'site "" must be a non-empty ASCII identifier'),
    ({"quantization": "y", "position": (91, 0, 0)}, ValueError,
     'quantization must be "precise", "compatible" or "standard", not "y"'),
])
def test_option_checks(volume, kwargs, error, message):
    if error is None:
        # Only the site's text is judged here; the writer has its own rules.
        with pytest.raises(Exception) as e:
            _native._to_bytes(volume, "level2", **kwargs)
        assert "must be a non-empty ASCII identifier" not in str(e.value)
        return
    with pytest.raises(error) as e:
        _native._to_bytes(volume, "level2", **kwargs)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message
    if error is not ValueError or "tuple of length" in str(e.value):
        # Conversion errors name the parameter; value checks do not.
        name = next(iter(kwargs))
        if sys.version_info >= (3, 11):
            assert notes(e) == [f"while processing '{name}'"]


@pytest.mark.parametrize("fmt, kwargs", [
    ("level2", {"position": (90, 360, 0)}), ("level2", {"position": (-90.0, -360.0, -5.0)}),
    ("level2", {"quantization": "standard", "sweeps": (0,)}),
    ("level2", {"nyquist_velocity": True}),
    # Handed on with its blank: the CfRadial 1 writer names the instrument so.
    ("cfradial1", {"site": " KTLX"}),
])
def test_accepted_options(volume, fmt, kwargs):
    data, (left_out, notes_) = _native._to_bytes(volume, fmt, **kwargs)
    back = mr.read(data)
    assert back.nsweeps >= 1
    assert isinstance(left_out, list) and isinstance(notes_, list)
    if "site" in kwargs:
        netCDF4 = pytest.importorskip("netCDF4")
        with netCDF4.Dataset("inmemory.nc", memory=data) as d:
            assert d.instrument_name == " KTLX"
    if "position" in kwargs:
        # A longitude of ±360 is the Greenwich meridian, written within ±180 as readers take it.
        lat, lon = kwargs["position"][:2]
        assert (back.latitude, back.longitude) == pytest.approx((lat, math.remainder(lon, 360)), abs=1e-4)


@pytest.mark.parametrize("kwargs, shown", [
    # True is the number 1.0; 1e40 narrows to infinity in the 32-bit setting.
    ({"unambiguous_range": True}, "unambiguous_range_m 1 is outside"),
    ({"nyquist_velocity": 1e40}, "nyquist_velocity_mps inf is outside"),
    ({"unambiguous_range": -1e40}, "unambiguous_range_m -inf is outside"),
])
def test_numbers_narrow_to_32_bits(volume, kwargs, shown):
    with pytest.raises(mr.UnrepresentableError) as e:
        _native._to_bytes(volume, "level2", **kwargs)
    assert shown in str(e.value)


def test_format_names():
    for name in ["level2", "NEXRAD", "ar2v", "CfRadial", "cfradial1", "ODIM_H5", "odim_h5", "odim-h5", "CfRadial2", "FM301"]:
        assert _native._require_writer(name) is None
    for name in ["level_2", " fm301", "netcdf", "foo"]:
        with pytest.raises(ValueError) as e:
            _native._require_writer(name)
        assert str(e.value) == f"unknown format {name!r} (known: level2, cfradial1, odim, fm301)".replace("'", '"')
    assert _native.writers() == [("level2", True), ("cfradial1", True), ("odim", True), ("fm301", True)]
    assert _native.publisher_available() is True


def test_format_is_checked_before_the_options(volume, tmp_path):
    with pytest.raises(ValueError) as e:
        _native._write(volume, tmp_path / "x", "netcdf", compression="bad")
    assert str(e.value) == 'unknown format "netcdf" (known: level2, cfradial1, odim, fm301)'
    with pytest.raises(TypeError) as e:
        _native._to_bytes(None, "level2")
    assert str(e.value) == "'None' is not an instance of 'Volume'"
    with pytest.raises(TypeError) as e:
        _native._to_bytes(b"", "level2")
    assert str(e.value) == "'bytes' object is not an instance of 'Volume'"


def test_signatures():
    assert _native._write.__text_signature__.startswith("(volume, path, format, *, compression=\"bzip2\", gzip=False")
    assert _native.writers.__doc__.startswith("Every output format")


def same_volume(a, b):
    assert a.nsweeps == b.nsweeps
    for x, y in zip(a.sweeps, b.sweeps):
        assert x["nrays"] == y["nrays"]
        assert x["fixed_angle"] == pytest.approx(y["fixed_angle"], abs=0.01)
        assert set(x["fields"]) <= set(y["fields"]) or set(y["fields"]) <= set(x["fields"])


@pytest.mark.parametrize("fmt", ["level2", "cfradial1", "odim", "fm301"])
def test_written_files_open_in_their_oracles_and_read_back(volume, fmt, tmp_path):
    data, _ = _native._to_bytes(volume, fmt)
    path = tmp_path / f"out.{fmt}"
    returned, _ = _native._write(volume, path, fmt)
    assert returned == pathlib.Path(path) and isinstance(returned, pathlib.Path)
    assert path.read_bytes() == data
    if fmt == "odim":
        assert data[:8] == b"\x89HDF\r\n\x1a\n"
        h5py = pytest.importorskip("h5py")
        with h5py.File(path) as f:
            assert f["what"].attrs["object"] == b"PVOL"
            assert len([k for k in f if k.startswith("dataset")]) == volume.nsweeps
    elif fmt in ("cfradial1", "fm301"):
        netCDF4 = pytest.importorskip("netCDF4")
        with netCDF4.Dataset(path) as d:
            if fmt == "cfradial1":
                assert len(d.dimensions["sweep"]) == volume.nsweeps
            else:
                assert len([g for g in d.groups if g.startswith("sweep")]) == volume.nsweeps
    else:
        level2 = pytest.importorskip("metpy.io").Level2File
        assert len(level2(str(path)).sweeps) == volume.nsweeps
    same_volume(mr.read(data), volume)


def test_gzip_member(volume):
    plain, _ = _native._to_bytes(volume, "odim")
    packed, _ = _native._to_bytes(volume, "odim", gzip=True)
    assert packed[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    assert gzip.decompress(packed) == plain
    same_volume(mr.read(packed), volume)


def test_sweep_edits(volume):
    n = volume.nsweeps
    with pytest.raises(ValueError) as e:
        _native._to_bytes(volume, "level2", sweeps=[n + 2])
    assert str(e.value) == f"sweep {n + 2} is not in the volume, which has {n} sweeps (0 to {n - 1})"
    with pytest.raises(ValueError) as e:
        _native._to_bytes(volume, "level2", sweeps=[0, 0])
    assert str(e.value) == "sweep 0 is selected twice"
    data, _ = _native._to_bytes(volume, "cfradial1", sweeps=[n - 1])
    one = mr.read(data)
    assert one.nsweeps == 1 and one.sweeps[0]["nrays"] == volume.sweeps[n - 1]["nrays"]
    assert volume.nsweeps == n


def test_write_chunks(volume, level2_bytes, tmp_path):
    chunks, (left_out, _) = _native._write_chunks(volume)
    kinds = "".join(c[1] for c in chunks)
    assert re.fullmatch(r"SI*E", kinds)
    for key, kind, number, data in chunks:
        assert re.fullmatch(r"[A-Z0-9]{4}/\d+/\d{8}-\d{6}-\d{3,}-[SIE]", key), key
        assert key.endswith(f"-{number:03}-{kind}") and isinstance(data, bytes)
    joined = b"".join(c[3] for c in chunks)
    same_volume(mr.read(joined), volume)
    path = tmp_path / "joined.ar2v"
    path.write_bytes(joined)
    level2 = pytest.importorskip("metpy.io").Level2File
    assert len(level2(str(path)).sweeps) == volume.nsweeps


def test_publish(volume, tmp_path):
    out = _native._publish(volume, tmp_path, site="KTLX", keep=2)
    assert list(out) == ["site", "path", "dir_list", "removed", "left_out", "notes"]
    assert out["site"] == "KTLX"
    for key in ("path", "dir_list"):
        assert isinstance(out[key], pathlib.Path) and tmp_path in out[key].parents
    assert out["path"].read_bytes()[:4] == b"AR2V"
    assert out["removed"] == []
    with pytest.raises(OverflowError) as e:
        _native._publish(volume, tmp_path, keep=-1)
    assert notes(e) == ["while processing 'keep'"] or sys.version_info < (3, 11)


def test_unrepresentable_and_strict_refusal(tmp_path):
    rhi = mr.read(str(real(RHI)))
    with pytest.raises(mr.UnrepresentableError) as e:
        _native._to_bytes(rhi, "level2")
    assert str(e.value) == ("NEXRAD Level II cannot represent this volume: "
                            "sweep 0: rhi sweeps cannot be written as Level II Message 31 cuts")
    kltx = mr.read(str(real(KLTX)))
    _, (left_out, _) = _native._to_bytes(kltx, "level2")
    assert left_out
    for call in (lambda: _native._to_bytes(kltx, "level2", strict=True),
                 lambda: _native._publish(kltx, tmp_path, site="KLTX", strict=True)):
        with pytest.raises(mr.UnrepresentableError) as e:
            call()
        assert str(e.value) == ("NEXRAD Level II cannot represent this volume: refused under --strict "
                                "(Python: strict=True): the output would leave out " + "; ".join(left_out))


# ---- atomic writes

def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


def test_existing_target_and_missing_directory(volume, level2_bytes, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _native._write(volume, "out.ar2v", "level2")
    with pytest.raises(FileExistsError) as e:
        _native._write(volume, "out.ar2v", "level2")
    assert str(e.value) == "out.ar2v exists (pass overwrite=True to replace it)"
    (tmp_path / "out.ar2v").write_bytes(b"old")
    path, report = _native._write(volume, "out.ar2v", "level2", overwrite=True)
    assert path == pathlib.Path("out.ar2v") and isinstance(report, tuple) and len(report) == 2
    assert (tmp_path / "out.ar2v").read_bytes() == level2_bytes
    # Missing parent folders are made, as the command line's convert makes them; a parent that is
    # a file is named in the error.
    path, _ = _native._write(volume, "missing/deeper/out.ar2v", "level2")
    assert path == pathlib.Path("missing/deeper/out.ar2v")
    assert (tmp_path / "missing" / "deeper" / "out.ar2v").read_bytes() == level2_bytes
    (tmp_path / "plain").write_bytes(b"x")
    with pytest.raises(OSError) as e:
        _native._write(volume, "plain/out.ar2v", "level2")
    assert type(e.value) is OSError
    assert str(e.value) == "plain: Not a directory"
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "missing" / "deeper") == []


# A name ending in "." or ".." is a directory whether or not it is there yet: no file can be
# renamed to it.
@pytest.mark.parametrize("name", ["out/", "out/deeper/", "there/", "there", "out/.", "out/deeper/..", "there/.", "there/.."])
@pytest.mark.parametrize("overwrite", [False, True])
def test_a_path_naming_a_directory_is_refused_leaving_nothing(volume, tmp_path, monkeypatch, name, overwrite):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "there").mkdir()
    with pytest.raises(IsADirectoryError) as e:
        mr.write(volume, name, "odim", overwrite=overwrite)
    assert str(e.value) == f"{name} names a directory: give the path of the file to write"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["there"]
    assert list((tmp_path / "there").iterdir()) == []


def test_planted_links_are_never_written_through(volume, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    # Every temporary name this process could pick next is a link to the victim.
    for k in range(4096):
        os.symlink(victim, tmp_path / f".out.ar2v.{os.getpid()}.{k}.tmp")
    with pytest.raises(OSError):
        _native._write(volume, tmp_path / "out.ar2v", "level2", overwrite=True)
    assert victim.read_bytes() == b"keep me"
    assert not (tmp_path / "out.ar2v").exists()
    assert all(p.is_symlink() for p in tmp_path.iterdir() if p.name.startswith("."))


def test_two_threads_writing_one_target(volume, level2_bytes, tmp_path):
    target = tmp_path / "out.ar2v"
    start = threading.Barrier(2)
    outcomes = []

    def write():
        start.wait()
        try:
            _native._write(volume, target, "level2")
            outcomes.append("wrote")
        except FileExistsError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=write) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == [f"{target} exists (pass overwrite=True to replace it)", "wrote"]
    assert target.read_bytes() == level2_bytes
    assert leftovers(tmp_path) == []


def test_target_created_during_the_write_is_kept(volume, tmp_path):
    target = tmp_path / "out.ar2v"
    errors = []

    def write():
        try:
            _native._write(volume, target, "level2")
        except FileExistsError as e:
            errors.append(e)

    t = threading.Thread(target=write)
    t.start()
    # Made while the other thread encodes or renames: either test refuses to replace it.
    target.write_bytes(b"precious")
    t.join()
    assert target.read_bytes() == b"precious"
    assert len(errors) == 1
    assert leftovers(tmp_path) == []


# ---- peers of converted files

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
