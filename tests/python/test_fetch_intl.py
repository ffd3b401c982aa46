"""The international fetch functions of the module: the provider table, argument and provider
checks before any request (the logging server of tests/tools sees none), ARPA Lombardia frames
over `python3 -m http.server` directory indexes, and the ORD provider's live bucket and archive in
moto; planned addresses download the real volumes, which h5py and our reader open."""
import datetime
import gzip
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import mirvok_radar._native as native
from conftest import SHARED_DATA
from test_fetch import LoggingServer, SERVER

ALL = ["smhi", "australia-nci", "dmi", "geosphere", "fmi", "shmu", "dwd", "chmi", "arpa-piemonte", "arpa-lombardia",
       "jma", "kaia", "meteoromania", "ord"]
ODIM = SHARED_DATA / "odim"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ids():
    return [p["id"] for p in native._intl_providers()]


def with_archive():
    return [p["id"] for p in native._intl_providers() if p["archive"]]


def test_provider_table():
    providers = native._intl_providers()
    got = [p["id"] for p in providers]
    assert [i for i in ALL if i in got] == got and "ord" in got
    if len(got) == len(ALL):
        assert with_archive() == ["smhi", "australia-nci", "ord"]
    for p in providers:
        assert list(p) == ["id", "name", "country", "sites", "recent", "archive"]
        assert p["sites"] == len(native._intl_sites(p["id"], False))
        assert type(p["recent"]) is bool and type(p["archive"]) is bool
    ord_ = providers[got.index("ord")]
    assert ord_["archive"] is True
    site = native._intl_sites("ORD", False)[0]
    assert list(site) == ["provider", "id", "name", "country", "latitude", "longitude"] and site["provider"] == "ord"


@pytest.fixture(scope="module")
def logged(tmp_path_factory):
    if not SERVER.exists():
        pytest.skip("no tests/tools/http_server.py")
    s = LoggingServer(tmp_path_factory.mktemp("empty"), tmp_path_factory.mktemp("server"))
    yield s
    s.stop()


@pytest.fixture
def everything_logged(logged):
    b = logged.base
    native._set_data_access({"ord_live_base": b + "/live", "ord_archive_base": b + "/archive", "jma_base": b + "/jma",
                             "lombardia_base": b + "/Volumi/", "kaia_root": b, "meteoromania_base": b + "/radar/"})
    logged.clear()
    yield logged
    native._set_data_access(None)


def unknown(name):
    return f'unknown provider "{name}" (known: {", ".join(ids())})'


def no_archive(name):
    return f'"{name}" has no archive (providers with one: {", ".join(with_archive())})'


BAD_CALLS = [
    # (function, args, exception, message or the parameter of the note)
    ("_intl_sites", ("Nope", False), ValueError, unknown("Nope")),
    ("_intl_sites", ('n"o\\', True), ValueError, unknown('n\\"o\\\\')),
    ("_intl_sites", ("ord", 1), TypeError, "online"),
    ("_intl_sites", (None, False), TypeError, "provider"),
    ("_intl_frames", ("ord", "bejab", -1), OverflowError, "count"),
    ("_intl_frames", ("ord", 7, 1), TypeError, "site"),
    ("_intl_frames", ("nope", "bejab", 1), ValueError, unknown("nope")),
    ("_intl_archive_day", ("nope", "x", "bad"), ValueError, unknown("nope")),
    ("_intl_archive_day", ("arpa-lombardia", "x", "bad"), ValueError, no_archive("arpa-lombardia")),
    ("_intl_archive_day", ("ORD", "bejab", "2025-13-01"), ValueError, 'date "2025-13-01" is not YYYY-MM-DD: '),
    ("_intl_archive_nearest", ("kaia", "x", "bad", 1), ValueError, no_archive("kaia")),
    ("_intl_archive_nearest", ("ord", "bejab", "2025-01-15", 1), ValueError, 'time "2025-01-15": '),
    ("_intl_archive_nearest", ("ord", "bejab", "2025-01-15T12:00:00", 1), ValueError, 'time "2025-01-15T12:00:00": '),
    ("_intl_archive_nearest", ("ord", "bejab", "2025-01-15T12:00:00Z", -2), OverflowError, "count"),
    ("_intl_archive_nearest", ("ord", "bejab", "2025-01-15T12:00:00Z"), TypeError, None),
    ("_intl_providers", (1,), TypeError, None),
]


@pytest.mark.parametrize("name, args, exc, detail", BAD_CALLS)
def test_checks_come_before_any_request(everything_logged, name, args, exc, detail):
    with pytest.raises(exc) as info:
        getattr(native, name)(*args)
    assert type(info.value) is exc
    if exc is ValueError:
        assert str(info.value).startswith(detail)
    elif detail is not None:
        assert info.value.__notes__ == [f"while processing '{detail}'"]
    assert everything_logged.log() == []


def test_dmi_names_the_providers_with_an_archive():
    if "dmi" not in ids():
        pytest.skip("no dmi provider in this build")
    with pytest.raises(ValueError) as info:
        native._intl_archive_day("dmi", "x", "not a date")
    assert str(info.value) == '"dmi" has no archive (providers with one: smhi, australia-nci, ord)'


def test_a_provider_failure_is_a_fetch_error_with_its_text(everything_logged):
    base = everything_logged.base
    with pytest.raises(native.FetchError) as info:
        native._intl_frames("arpa-lombardia", "fle", 1)
    assert str(info.value).startswith(f"ARPA Lombardia Flero listing {base}/Volumi/FLE/: ")
    assert [e["path"] for e in everything_logged.log()] == ["/Volumi/FLE/"]


# --- ARPA Lombardia over directory indexes --------------------------------------------------

STAMP = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(hours=1)


@pytest.fixture(scope="module")
def lombardia(tmp_path_factory):
    if not (ODIM / "bejab.pvol.hdf").exists():
        pytest.skip("no shared data")
    root = tmp_path_factory.mktemp("lombardia")
    des = root / "Volumi" / "DES"
    des.mkdir(parents=True)
    pvol = (ODIM / "bejab.pvol.hdf").read_bytes()
    knmi = (ODIM / "knmi_polar_volume.h5").read_bytes()
    stamp = f"{STAMP:%Y%m%dT%H%M%S}Z"
    (des / f"Desio.{stamp}_DBZH.h5.gz").write_bytes(gzip.compress(pvol, mtime=0))
    (des / f"Desio.{stamp}_VRADH.h5.gz").write_bytes(gzip.compress(knmi, mtime=0))
    for d in (root, root / "Volumi", des):
        os.chmod(d, 0o755)
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", "-d", str(root), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.025)
    base = f"http://127.0.0.1:{port}/Volumi/"
    yield {"lombardia_base": base}, base, stamp, pvol, knmi
    proc.terminate()
    proc.wait()


@pytest.fixture(autouse=True)
def builtin_access_after():
    yield
    native._set_data_access(None)


def test_lombardia_frame_of_two_parts(lombardia):
    settings, base, stamp, pvol, knmi = lombardia
    native._set_data_access(settings)
    frames = native._intl_frames("ARPA-Lombardia", "des", 0)
    assert native._intl_frames("arpa-lombardia", "des", 1) == frames
    assert native._intl_frames("arpa-lombardia", "des", 5) == frames
    [frame] = frames
    assert list(frame) == ["identity", "time", "merge", "names", "urls"]
    names = [f"Desio.{stamp}_DBZH.h5.gz", f"Desio.{stamp}_VRADH.h5.gz"]
    assert frame["urls"] == [base + "DES/" + n for n in names]
    assert frame["names"] == names and frame["merge"] is True
    assert frame["time"] == f"{STAMP:%Y-%m-%dT%H:%M:%S}Z"
    files = [gzip.decompress(native._fetch_bytes(u)) for u in frame["urls"]]
    assert files == [pvol, knmi]
    parts = [native.read(f) for f in files]
    assert all(part.sweeps for part in parts)


# --- ORD: the live bucket and the archive in moto ------------------------------------------

try:
    import boto3
    import moto.server as moto_server
except ImportError:
    moto_server = None

NOW = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
DAY = datetime.datetime(2025, 1, 15, tzinfo=datetime.timezone.utc)


def ord_key(site, kind, t, scans, moments, cc):
    return f"{t:%Y/%m/%d}/{cc}/{site}/{kind}/{site}@{t:%Y%m%dT%H%M}@{scans}@{moments}.h5"


@pytest.fixture
def ord_access(ord_moto):
    base = ord_moto[0]
    native._set_data_access({"ord_live_base": base + "/live", "ord_archive_base": base + "/archive"})
    yield ord_moto
    native._set_data_access(None)


@pytest.fixture(scope="module")
def ord_moto():
    if moto_server is None:
        pytest.skip("no moto")
    if not (ODIM / "bejab.pvol.hdf").exists():
        pytest.skip("no shared data")
    port = free_port()
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      aws_access_key_id="test", aws_secret_access_key="test")
    for bucket in ("live", "archive"):
        s3.create_bucket(Bucket=bucket)
    volume = (ODIM / "bejab.pvol.hdf").read_bytes()
    newest = NOW.replace(minute=NOW.minute - NOW.minute % 5) - datetime.timedelta(minutes=5)
    live = ord_key("bejab", "PVOL", newest, "0.3_0.5_0.9", "DBZH_TH_VRADH", "BE")
    s3.put_object(Bucket="live", Key=live, Body=volume, ACL="public-read")
    s3.put_object(Bucket="live", Key=ord_key("nldhl", "PVOL", newest, "0.5", "DBZH", "NL"), Body=b"x")
    s3.put_object(Bucket="live", Key=ord_key("isx2", "PVOL", newest, "0.5", "DBZH", "IS"), Body=b"x")
    for m in range(-5, 24 * 60, 5):
        t = DAY + datetime.timedelta(minutes=m)
        s3.put_object(Bucket="archive", Key=ord_key("bejab", "PVOL", t, "0.5", "DBZH_VRADH", "BE"), Body=b"")
    base = f"http://127.0.0.1:{port}"
    yield base, live, newest, volume
    server.stop()


def test_ord_sites_and_newest_frame(ord_access, tmp_path):
    h5py = pytest.importorskip("h5py")
    base, live, newest, volume = ord_access
    online = native._intl_sites("ord", True)
    assert [s["id"] for s in online] == ["bejab", "isx2", "nldhl"]
    bejab, isx2, _ = online
    assert isx2["latitude"] is None and isx2["longitude"] is None
    assert struct.unpack("f", struct.pack("f", bejab["latitude"]))[0] == bejab["latitude"]
    assert all(s["provider"] == "ord" and list(s)[0] == "provider" for s in online)
    [frame] = native._intl_frames("ord", "bejab", 0)
    assert native._intl_frames("ord", "bejab", 1) == [frame]
    assert frame["urls"] == [f"{base}/live/{live}"] and frame["merge"] is False
    assert frame["names"] == [live.rsplit("/", 1)[1]]
    assert frame["time"] == f"{newest:%Y-%m-%dT%H:%M}:00Z"
    data = native._fetch_bytes(frame["urls"][0])
    assert data == volume and native.read(data).sweeps
    (tmp_path / frame["names"][0]).write_bytes(data)
    with h5py.File(tmp_path / frame["names"][0], "r") as f:
        assert f["what"].attrs["object"] == b"PVOL"


def test_ord_archive_day_and_nearest(ord_access):
    base = ord_access[0]
    day = native._intl_archive_day("ord", "bejab", "2025-01-15")
    assert [f["time"] for f in day] == [f"{DAY + datetime.timedelta(minutes=m):%Y-%m-%dT%H:%M}:00Z"
                                        for m in range(0, 24 * 60, 5)]
    assert all(f["urls"][0].startswith(f"{base}/archive/2025/01/15/BE/bejab/PVOL/") for f in day)
    nearest = native._intl_archive_nearest("ord", "bejab", "2025-01-15T12:02:00Z", 3)
    # The three nearest, in archive order rather than by distance.
    assert [f["time"] for f in nearest] == ["2025-01-15T11:55:00Z", "2025-01-15T12:00:00Z", "2025-01-15T12:05:00Z"]
    assert native._intl_archive_nearest("ord", "bejab", "2025-01-15T14:02:00.5+02:00", 3) == nearest
    assert native._intl_archive_nearest("ord", "bejab", "2025-01-15T12:02:00Z", 0) == []
    wide = native._intl_archive_nearest("ord", "bejab", "2025-01-15T12:00:00Z", 100)
    assert len(wide) == 100 and wide == sorted(wide, key=lambda f: f["time"])
