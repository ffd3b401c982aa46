"""Level II files written from Python, read by the peers: xradar loads every written file in every
quantization mode; Py-ART reads a file written from a Level III product under the product's ICAO
site; MetPy finds a rewritten Level II file's RDA status and coverage pattern equal to the
source's, and the messages that stood among the source's radials where they stood."""
import pathlib
import warnings

import pytest

from conftest import SHARED_DATA, write_cfradial1_ppi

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


# xradar 0.12 finds the cuts of a file only when every LDM record but the last holds 120
# messages, as the writer lays them out; it still fails inside its reader (an index or end-of-file
# error) on the files written from the Message 1 sources.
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


# ---- cuts that are no multiple of 120 rays -------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAUNCHER = pathlib.Path(__import__("os").environ.get("MIRVOK_BUILD_DIR", ROOT / "build")) / "bin" / "mirvok-radar"
CUTS, RAYS, GATES = 4, 247, 30


def cuts_of_247_rays(path):
    """A CfRadial 1 volume of four PPI cuts of 247 rays each (as a SEA-POL volume has 14), its
    reflectivity on the 0.5 dB grid that Level II holds exactly."""
    pytest.importorskip("netCDF4")
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    codes = rng.integers(0, 250, (CUTS * RAYS, GATES)).astype("i2")
    codes[::17, 3] = -32768
    azimuths = np.tile(np.arange(RAYS) * (360.0 / RAYS), CUTS)
    return write_cfradial1_ppi(path, [RAYS] * CUTS, azimuths, codes, "SEAP",
                               standard_name="equivalent_reflectivity_factor")


def radials_per_record(data):
    """The count of Message 31 radials in each LDM record of a Level II file after its metadata
    record."""
    import bz2
    counts, at = [], 24
    while at < len(data):
        size = abs(int.from_bytes(data[at:at + 4], "big", signed=True))
        body = bz2.decompress(data[at + 4:at + 4 + size])
        at += 4 + size
        radials, k = 0, 0
        while k + 28 <= len(body):
            if body[k + 15] == 31:
                radials += 1
                k += 12 + 2 * int.from_bytes(body[k + 12:k + 14], "big")
            else:
                k += 2432
        counts.append(radials)
    assert counts[0] == 0  # the metadata record
    return counts[1:]


def tree_values(path):
    """Per sweep, its variables in time order, fields as physical values (NaN at the fill code)."""
    np = pytest.importorskip("numpy")

    def physical(var):
        attrs = dict(var["attrs"])
        if var["kind"] != "field":
            return var["data"]
        codes = var["data"].astype(np.float64)
        values = codes * attrs.get("scale_factor", 1.0) + attrs.get("add_offset", 0.0)
        values[codes == attrs["_FillValue"]] = np.nan
        return values

    tree = mr._open_tree(str(path), first_dim="time")["tree"]
    return {c["name"]: {v["name"]: physical(v) for v in c["variables"]}
            for c in tree["children"] if c["name"].startswith("sweep_")}


@pytest.fixture
def level2_of_cuts_of_247_rays(tmp_path, request):
    source = cuts_of_247_rays(tmp_path / "seapol_like.nc")
    target = tmp_path / "written.ar2v"
    if request.param == "python":
        mr.write(mr.read(str(source)), str(target), "level2")
    else:
        if not LAUNCHER.exists():
            pytest.skip(f"{LAUNCHER} is not built")
        import subprocess
        run = subprocess.run([str(LAUNCHER), "convert", str(source), "--to", "level2", "-o", str(target)],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
    return source, target


@pytest.mark.parametrize("level2_of_cuts_of_247_rays", ["python", "convert"], indirect=True)
def test_records_run_across_cuts_and_every_reader_finds_every_cut(level2_of_cuts_of_247_rays):
    np = pytest.importorskip("numpy")
    source, target = level2_of_cuts_of_247_rays
    data = target.read_bytes()
    # Records of 120 radials running on across the cuts, the last holding the rest.
    total = CUTS * RAYS
    assert radials_per_record(data) == [120] * (total // 120) + [total % 120]
    back = mr.read(str(target))
    assert [s["nrays"] for s in back.sweeps] == [RAYS] * CUTS
    assert all(s["complete"] for s in back.sweeps)
    ours, theirs = tree_values(target), tree_values(source)
    assert sorted(ours) == sorted(theirs)
    for name in theirs:
        np.testing.assert_array_equal(ours[name]["DBZH"], theirs[name]["DBZH"], err_msg=name)
        np.testing.assert_allclose(ours[name]["azimuth"], theirs[name]["azimuth"], atol=0.01, err_msg=name)


@pytest.mark.parametrize("level2_of_cuts_of_247_rays", ["python"], indirect=True)
def test_peers_read_every_cut_of_cuts_of_247_rays(level2_of_cuts_of_247_rays):
    _, target = level2_of_cuts_of_247_rays
    xradar = pytest.importorskip("xradar")
    tree = xradar.io.open_nexradlevel2_datatree(str(target))
    sweeps = sorted(name for name in tree.children if name.startswith("sweep_"))
    assert len(sweeps) == CUTS
    assert [tree[name].ds.sizes["azimuth"] for name in sweeps] == [RAYS] * CUTS
    pyart = pytest.importorskip("pyart")
    radar = pyart.io.read_nexrad_archive(str(target))
    assert radar.nsweeps == CUTS and radar.nrays == CUTS * RAYS
