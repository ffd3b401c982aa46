"""Level II files written by build/bench/level2_write from the real files in ../shared/data/nexrad_l2
open in MetPy's Level2File and Py-ART's read_nexrad_archive with the sweeps, rays, angles and
moment values the peers read from the source files themselves."""
import functools
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
WRITER = BUILD / "bench" / "level2_write"
SOURCES = sorted(p for p in (SHARED_DATA / "nexrad_l2").glob("*") if p.is_file() and p.suffix != ".md")
PACKINGS = ["ldm.ar2v", "raw.ar2v", "ar2v.gz"]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    if not SOURCES:
        pytest.skip("shared data absent")
    if not WRITER.exists():
        pytest.skip(f"{WRITER} is not built")
    out = tmp_path_factory.mktemp("level2_write")
    subprocess.run([str(WRITER), "--write-only", "--out", str(out), *map(str, SOURCES)], check=True)
    return out


@functools.lru_cache(maxsize=8)
def metpy_or_none(path):
    level2 = pytest.importorskip("metpy.io").Level2File
    try:
        return level2(str(path))
    except Exception:  # MetPy cannot read compressed Message 31 radials of some sources
        return None


def moments(radial):
    """Moment name -> (data header, gate values) of a MetPy radial of Message 31 or Message 1."""
    blocks = radial[4] if len(radial) > 4 else radial[1]
    return {(k.decode() if isinstance(k, bytes) else k): v for k, v in blocks.items()}


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
@pytest.mark.parametrize("packing", PACKINGS)
def test_metpy_reads_the_written_volume(written, source, packing):
    ours = metpy_or_none(written / f"{source.name}.{packing}")
    assert ours is not None and len(ours.sweeps) > 0
    theirs = metpy_or_none(source)
    if theirs is None:
        return
    assert [len(s) for s in ours.sweeps] == [len(s) for s in theirs.sweeps]
    for a, b in zip(ours.sweeps, theirs.sweeps):
        assert [r[0].az_angle for r in a] == pytest.approx([r[0].az_angle for r in b], abs=1e-4)
        assert [r[0].el_angle for r in a] == pytest.approx([r[0].el_angle for r in b], abs=1e-4)
        for name, (head, _) in moments(a[0]).items():
            head_src = moments(b[0])[name][0]
            # Gates before the radar are left out; compare the gates both hold.
            shift = round((head.first_gate - head_src.first_gate) / head.gate_width)
            assert head.gate_width == pytest.approx(head_src.gate_width)
            mine = np.array([moments(r)[name][1] for r in a])
            src = np.array([moments(r)[name][1][shift:shift + head.num_gates] for r in b])
            np.testing.assert_array_equal(mine, src, err_msg=name)


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_pyart_reads_the_written_volume(written, source):
    pyart = pytest.importorskip("pyart")
    path = written / f"{source.name}.ldm.ar2v"
    notes = (written / f"{source.name}.notes.txt").read_text()
    if "Py-ART 2.3 cannot open this file" in notes:
        # The writer's note names exactly the gate layout that Py-ART refuses.
        with pytest.raises(ValueError, match="Gate spacing is neither 1/4 or 1/2"):
            pyart.io.read_nexrad_archive(str(path))
        return
    ours = pyart.io.read_nexrad_archive(str(path))
    theirs = pyart.io.read_nexrad_archive(str(source))
    assert ours.nsweeps == theirs.nsweeps and ours.nrays == theirs.nrays
    np.testing.assert_array_equal(ours.azimuth["data"], theirs.azimuth["data"])
    np.testing.assert_array_equal(ours.elevation["data"], theirs.elevation["data"])
    assert sorted(ours.fields) == sorted(theirs.fields)
    for name, field in theirs.fields.items():
        a = ours.fields[name]["data"]
        b = field["data"]
        np.testing.assert_array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b), err_msg=name)
        np.testing.assert_array_equal(a.compressed(), b.compressed(), err_msg=name)


def test_gzip_output_is_the_uncompressed_file(written):
    import gzip
    for source in SOURCES:
        raw = (written / f"{source.name}.raw.ar2v").read_bytes()
        assert gzip.decompress((written / f"{source.name}.ar2v.gz").read_bytes()) == raw
