"""_dump: the dump document as compact JSON with sorted keys, equal on every real file to what the
dump command prints up to key order and the widening of 32-bit gate values; bytes and path
sources, its errors and argument checks."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import ROOT, SHARED_DATA

import mirvok_radar as mr
from mirvok_radar import _native

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
DUMP = BUILD / "bench" / "dump"
REAL = sorted(str(p.relative_to(SHARED_DATA)) for p in SHARED_DATA.glob("*/*")
              if p.is_file() and p.suffix != ".md" and p.parent.name != "nexrad_l2_chunks") if SHARED_DATA.exists() else []
LEVEL2 = "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v"


def real(rel):
    if not (SHARED_DATA / rel).exists():
        pytest.skip("shared data absent")
    return "../shared/data/" + rel


def command_json(*args):
    if not DUMP.exists():
        pytest.skip("bench/dump not built")
    run = subprocess.run([str(DUMP), *args], cwd=ROOT, capture_output=True, check=False)
    return run.returncode, run.stdout


def equal_up_to_widening(ours, theirs, np, where="$"):
    if isinstance(theirs, dict):
        assert isinstance(ours, dict) and sorted(ours) == sorted(theirs), where
        for k in theirs:
            equal_up_to_widening(ours[k], theirs[k], np, f"{where}.{k}")
    elif isinstance(theirs, list):
        assert isinstance(ours, list) and len(ours) == len(theirs), where
        for i, (a, b) in enumerate(zip(ours, theirs)):
            equal_up_to_widening(a, b, np, f"{where}[{i}]")
    elif isinstance(theirs, float) and ours != theirs:
        # A gate: the command prints the 32-bit value's shortest digits, _dump the widened value.
        assert isinstance(ours, float) and float(np.float32(theirs)) == ours, where
    else:
        assert ours == theirs and type(ours) is type(theirs), where


@pytest.mark.parametrize("rel", REAL)
def test_equals_the_dump_command(rel, monkeypatch):
    np = pytest.importorskip("numpy")
    path = real(rel)
    monkeypatch.chdir(ROOT)
    code, out = command_json("--json", path)
    if code != 0:
        with pytest.raises((mr.DecodeError, OSError)):
            _native._dump(path)
        return
    ours = _native._dump(path)
    parsed = json.loads(ours)
    # Compact, keys sorted at every level: what json.dumps makes of the parsed value.
    assert ours == json.dumps(parsed, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    equal_up_to_widening(parsed, json.loads(out), np)


@pytest.mark.parametrize("rel", [LEVEL2, "cfradial1/example_cfradial_ppi.nc", "nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016"])
def test_gate_data_equals_the_dump_command(rel, monkeypatch):
    np = pytest.importorskip("numpy")
    path = real(rel)
    monkeypatch.chdir(ROOT)
    code, out = command_json("--data", path)
    assert code == 0
    ours = json.loads(_native._dump(path, data=True))
    equal_up_to_widening(ours, json.loads(out), np)
    assert all("data" in f for v in ours["volumes"] for s in v["sweeps"] for f in s["fields"])


def test_keys_are_sorted_at_every_level():
    path = real(LEVEL2)

    def check(pairs):
        keys = [k for k, _ in pairs]
        assert keys == sorted(keys, key=lambda k: k.encode())
        return dict(pairs)

    doc = json.loads(_native._dump(path, rays=True), object_pairs_hook=check)
    assert list(doc) == ["format", "path", "size_bytes", "volumes"]
    assert list(doc["volumes"][0])[:2] == ["format_metadata", "sweeps"]


def test_bytes_source_and_data():
    data = (SHARED_DATA / real(LEVEL2)[len("../shared/data/"):]).read_bytes()
    text = _native._dump(data)
    assert text.startswith('{"format":')
    doc = json.loads(text)
    assert doc["path"] == "<bytes>" and doc["size_bytes"] == len(data)
    assert '"data"' not in text
    with_data = json.loads(_native._dump(bytearray(data), data=True))
    for v, volume in zip(with_data["volumes"], [mr.read(data)]):
        for s, sweep in zip(v["sweeps"], volume.sweeps):
            for f in s["fields"]:
                assert len(f["data"]) == sweep["nrays"]


def test_level3_and_record_inputs():
    doc = json.loads(_native._dump(real("nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016")))
    assert "level3" in doc and "records" not in doc
    chunks = sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").glob("*-I"))
    if not chunks:
        pytest.skip("no intermediate chunk")
    doc = json.loads(_native._dump(chunks[0].read_bytes()))
    assert "records" in doc and "level3" not in doc and doc["volumes"] == []


def test_errors(tmp_path):
    missing = tmp_path / "missing.ar2v"
    with pytest.raises(FileNotFoundError) as e:
        _native._dump(str(missing))
    assert str(e.value) == f"{missing}: No such file or directory"
    with pytest.raises(mr.DecodeError):
        _native._dump(b"hello, this is plain text and no radar file")
    with pytest.raises(TypeError):
        _native._dump(5)
    with pytest.raises(TypeError) as e:
        _native._dump(b"x", data=1)
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as e:
        _native._dump(b"x", station=3)
    assert _native._dump.__text_signature__ == "(source, *, data=False, rays=False, station=None, all_stations=False)"
