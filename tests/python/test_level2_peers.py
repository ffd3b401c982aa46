"""Level II files written from Python, read by the peers: xradar loads every written file in every
quantization mode; Py-ART reads a file written from a Level III product under the product's ICAO
site; MetPy finds a rewritten Level II file's RDA status and coverage pattern equal to the
source's, and the messages that stood among the source's radials where they stood."""
import pathlib
import warnings

import pytest

from conftest import SHARED_DATA

import mirvok_radar as mr
from mirvok_radar import _native

LEVEL2 = sorted(p for p in (SHARED_DATA / "nexrad_l2").glob("*") if p.is_file() and p.suffix != ".md")
OTHERS = [SHARED_DATA / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
          SHARED_DATA / "odim" / "knmi_polar_volume.h5", SHARED_DATA / "odim" / "bejab.pvol.hdf",
          SHARED_DATA / "dorade" / "swp.1140703215739.KLTX.317.0.9_SUR_v775"]
MODES = ["precise", "compatible", "standard"]
CHUNKS = SHARED_DATA / "nexrad_l2_chunks" / "185"
LEVEL3 = SHARED_DATA / "nexrad_l3" / "KOUN_SDUS54_N0QTLX_201305202016"


def real(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def written(source, tmp_path, **kwargs):
    """The volume of `source` written as Level II into a file; Message 1 volumes carry no site."""
    volume = mr.read(str(source)) if isinstance(source, pathlib.Path) else mr.read(source)
    if volume.latitude is None:
        kwargs.setdefault("position", (35.3331, -97.2778, 370.0))
    if not volume.instrument_name:
        kwargs.setdefault("site", "KTLX")
    data, _ = _native._to_bytes(volume, "level2", drop_negative_range_gates=True, **kwargs)
    path = tmp_path / "written.ar2v"
    path.write_bytes(data)
    return path


def joined_chunks():
    return b"".join(p.read_bytes() for p in sorted(real(CHUNKS).iterdir()))


# xradar 0.12 reads Message 31 files only as LDM records of 120 messages each: the cuts of 367
# rays that Message 1 sources give cannot be laid out so, whatever the records.
MESSAGE_31 = [p for p in LEVEL2 if "msg1" not in p.name and "19990503" not in p.name]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("source", MESSAGE_31 + OTHERS, ids=lambda p: p.name)
def test_xradar_loads_every_written_file(tmp_path, source, mode):
    xradar = pytest.importorskip("xradar")
    path = written(real(source), tmp_path, quantization=mode)
    back = mr.read(str(path))
    # A sweep cut short in the source is written as cut short (no end-of-elevation radial), and
    # xradar drops such a sweep, from the written file as from the source itself.
    cuts = sum(1 for sweep in back.sweeps if sweep["complete"])
    assert cuts == sum(1 for sweep in mr.read(str(source)).sweeps if sweep["complete"])
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Dropped 1 incomplete sweep", UserWarning)
        warnings.filterwarnings("ignore", "All sweeps are incomplete", UserWarning)
        tree = xradar.io.open_nexradlevel2_datatree(str(path)).load()
    sweeps = [name for name in tree.children if name.startswith("sweep_")]
    assert len(sweeps) == cuts
    for name in sweeps:
        assert tree[name].ds.sizes["azimuth"] > 0


@pytest.mark.parametrize("kwargs, site", [
    pytest.param({}, "KTLX", id="the product's radar id through the site table"),
    pytest.param({"site": "KOUN"}, "KOUN", id="a site given"),
])
def test_pyart_reads_a_level3_product_under_its_icao_site(tmp_path, kwargs, site):
    pyart = pytest.importorskip("pyart")
    path = written(real(LEVEL3), tmp_path, **kwargs)
    radar = pyart.io.read_nexrad_archive(str(path))
    assert radar.metadata["instrument_name"] == site
    assert path.read_bytes()[20:24] == site.encode()
    assert radar.nsweeps == mr.read(str(path)).nsweeps


def metpy_file(path):
    return pytest.importorskip("metpy.io").Level2File(str(path))


@pytest.mark.parametrize("source", MESSAGE_31, ids=lambda p: p.name)
def test_metpy_reads_the_sources_status_and_pattern_again(tmp_path, source):
    theirs = metpy_file(real(source))
    ours = metpy_file(written(source, tmp_path))
    assert ours.rda_status == theirs.rda_status
    assert ours.vcp_info == theirs.vcp_info


def test_messages_among_the_radials_stand_where_they_stood(tmp_path):
    source = tmp_path / "joined.ar2v"
    source.write_bytes(joined_chunks())
    theirs = metpy_file(source)
    ours = metpy_file(written(source, tmp_path))
    assert ours.rda_status == theirs.rda_status
    assert [len(s) for s in ours.sweeps] == [len(s) for s in theirs.sweeps]
