"""The FMI and GeoSphere providers against moto in server mode on 127.0.0.1 (path-style buckets
"fmi" and "datahub"), seeded with boto3 past 1000 keys so the listings page; moto's own WSGI
application is wrapped to log every request, so the request counts are read off the server. The
clock is fixed with --now; the newest frames hold real ODIM_H5 volumes that h5py opens after the
planned address was downloaded."""
import datetime
import json
import os
import pathlib
import socket
import subprocess
import threading

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bench" / "intl_fetch"

try:
    import boto3
    from moto.server import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server
except ImportError:
    boto3 = None

pytestmark = [pytest.mark.skipif(not TOOL.exists(), reason="no intl_fetch"),
              pytest.mark.skipif(boto3 is None, reason="no moto")]

ODIM = SHARED_DATA / "odim"
GEO_PREFIX = "resources/radar_volumen_hochficht-v1-5min/filelisting/"
FMI_DAY = datetime.datetime(2025, 1, 15, tzinfo=datetime.timezone.utc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fmi_key(site, t):
    return f"{t:%Y/%m/%d}/{site}/{t:%Y%m%d%H%M}_{site}_PVOL.h5"


def geo_key(t, suffix=".hdf"):
    return f"{GEO_PREFIX}WXRHOF_{t:%Y%m%d%H%M}{suffix}"


@pytest.fixture(scope="module")
def store():
    if not (ODIM / "bejab.pvol.hdf").exists():
        pytest.skip("no shared data")
    app = DomainDispatcherApplication(create_backend_app)
    log = []

    def logged(environ, start_response):
        log.append((environ["PATH_INFO"], environ.get("QUERY_STRING", "")))
        return app(environ, start_response)

    port = free_port()
    server = make_server("127.0.0.1", port, logged, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{port}"
    s3 = boto3.client("s3", endpoint_url=base, region_name="us-east-1", aws_access_key_id="test",
                      aws_secret_access_key="test")
    s3.create_bucket(Bucket="fmi")
    s3.create_bucket(Bucket="datahub")
    pvol = (ODIM / "bejab.pvol.hdf").read_bytes()
    knmi = (ODIM / "knmi_polar_volume.h5").read_bytes()
    # FMI: a file a minute for fianj from 00:00 to 19:59 (1200 keys), the newest a real volume;
    # fikor and fiika on the same day, fivim only the day before.
    for i in range(1200):
        t = FMI_DAY + datetime.timedelta(minutes=i)
        s3.put_object(Bucket="fmi", Key=fmi_key("fianj", t), Body=pvol if i == 1199 else b"", ACL="public-read")
    s3.put_object(Bucket="fmi", Key=fmi_key("fikor", FMI_DAY), Body=b"")
    s3.put_object(Bucket="fmi", Key=fmi_key("fiika", FMI_DAY), Body=b"")
    s3.put_object(Bucket="fmi", Key=fmi_key("fivim", FMI_DAY - datetime.timedelta(hours=1)), Body=b"")
    # GeoSphere: a volume and a checksum file a minute for 12 hours (1440 keys), the newest a
    # real volume; one volume 40 hours back; the keys of an odd name after the volumes.
    now = FMI_DAY + datetime.timedelta(hours=12)
    for i in range(720):
        t = now - datetime.timedelta(minutes=720 - i)
        s3.put_object(Bucket="datahub", Key=geo_key(t), Body=knmi if i == 719 else b"", ACL="public-read")
        s3.put_object(Bucket="datahub", Key=geo_key(t, ".hdf.sha256"), Body=b"")
    s3.put_object(Bucket="datahub", Key=geo_key(now - datetime.timedelta(hours=40)), Body=b"")
    log.clear()
    yield base, log, pvol, knmi
    server.shutdown()
    thread.join()


def run(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=120)


def tool(*args):
    out = run(*args)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def listings(log, since):
    return [dict(p.split("=", 1) for p in q.split("&")) | {"path": path} for path, q in log[since:] if q]


def open_volume(url, tmp_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "v.h5"
    tool("volume", url, out)
    with h5py.File(out, "r") as f:
        assert f["what"].attrs["object"] == b"PVOL"
    return out.read_bytes()


def test_fmi_latest_pages_past_1000_keys(store, tmp_path):
    base, log, pvol, _ = store
    since = len(log)
    plans = tool("--fmi", f"{base}/fmi", "--now", "2025-01-15T20:30:00Z", "latest", "fmi", "fianj")
    newest = fmi_key("fianj", FMI_DAY + datetime.timedelta(minutes=1199))
    assert plans == [{"identity": newest.rsplit("/", 1)[1], "urls": [f"{base}/fmi/{newest}"], "merge": False}]
    pages = listings(log, since)
    assert len(pages) == 2
    assert "start-after" not in pages[0]
    assert pages[1]["start-after"] == fmi_key("fianj", FMI_DAY + datetime.timedelta(minutes=999))
    assert open_volume(plans[0]["urls"][0], tmp_path) == pvol


def test_fmi_recent_after_midnight_comes_from_yesterday(store):
    base, log, *_ = store
    since = len(log)
    plans = tool("--fmi", f"{base}/fmi", "--now", "2025-01-16T00:03:00Z", "recent", "fmi", "fianj", "3")
    assert [p["identity"] for p in plans] == ["202501151957_fianj_PVOL.h5", "202501151958_fianj_PVOL.h5",
                                              "202501151959_fianj_PVOL.h5"]
    # Yesterday (two pages), then today (one empty page).
    assert [p["prefix"] for p in listings(log, since)] == ["2025/01/15/fianj/"] * 2 + ["2025/01/16/fianj/"]


def test_fmi_sites_from_the_day_prefixes(store):
    base, log, *_ = store
    since = len(log)
    sites = tool("--fmi", f"{base}/fmi", "--now", "2025-01-15T20:30:00Z", "sites", "fmi")
    assert [s["id"] for s in sites] == ["fianj", "fiika", "fikor"]
    assert sites[1]["name"] == "Ikaalinen" and sites[1]["latitude"] == pytest.approx(61.7673, abs=1e-4)
    assert len(listings(log, since)) == 1
    sites = tool("--fmi", f"{base}/fmi", "--now", "2025-01-16T08:00:00Z", "sites", "fmi")
    assert [s["id"] for s in sites] == ["fianj", "fiika", "fikor"]  # today empty: yesterday's
    out = run("--fmi", f"{base}/fmi", "--now", "2025-01-17T08:00:00Z", "sites", "fmi")
    assert out.returncode != 0
    assert out.stderr.strip() == "FMI bucket listed no radar sites for today or yesterday (UTC)"


def test_fmi_missing_bucket_is_an_error(store):
    base, *_ = store
    out = run("--fmi", f"{base}/nobucket", "--now", "2025-01-15T20:30:00Z", "recent", "fmi", "fianj", "2")
    assert out.returncode != 0
    assert out.stderr.startswith(f"FMI site 'fianj' listing {base}/nobucket/?list-type=2&max-keys=1000&prefix=2025/01/14/fianj/: ")
    assert "404" in out.stderr


def test_geosphere_pages_the_twelve_hour_window(store, tmp_path):
    base, log, _, knmi = store
    since = len(log)
    plans = tool("--geosphere", f"{base}/datahub", "--now", "2025-01-15T12:00:00Z", "recent", "geosphere",
                 "hochficht", "2")
    t = FMI_DAY + datetime.timedelta(hours=12)
    assert [p["identity"] for p in plans] == [f"WXRHOF_{t - datetime.timedelta(minutes=m):%Y%m%d%H%M}.hdf" for m in (2, 1)]
    assert plans[1]["urls"] == [f"{base}/datahub/{geo_key(t - datetime.timedelta(minutes=1))}"]
    pages = listings(log, since)
    assert len(pages) == 2  # 1440 keys after the start key, 1000 a page
    assert all(p["path"] == "/datahub/" for p in pages)
    assert open_volume(plans[1]["urls"][0], tmp_path) == knmi


def test_geosphere_seventy_two_hour_window(store):
    base, log, *_ = store
    since = len(log)
    # 26 hours later the 12-hour window is empty and the 72-hour one holds everything.
    plans = tool("--geosphere", f"{base}/datahub", "--now", "2025-01-16T14:00:00Z", "latest", "geosphere", "hochficht")
    assert plans[0]["identity"] == "WXRHOF_202501151159.hdf"
    assert len(listings(log, since)) == 3
    since = len(log)
    out = run("--geosphere", f"{base}/datahub", "--now", "2025-01-20T00:00:00Z", "latest", "geosphere", "hochficht")
    assert out.returncode != 0
    assert out.stderr.strip() == "GeoSphere Hochficht listing returned no WXRHOF_*.hdf files in the last 72 h"
    assert len(listings(log, since)) == 2
    out = run("--geosphere", f"{base}/datahub", "latest", "geosphere", "Hochficht")
    assert out.stderr.strip() == "GeoSphere: unknown site 'Hochficht' (only 'hochficht')"
