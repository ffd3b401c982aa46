"""The NEXRAD, real-time and polling fetch functions of the module against servers on 127.0.0.1:
tests/tools/http_server.py (a polling layout, request log and fault switches) and moto in server
mode holding real Level II, Level III and real-time chunk files. Oracles: boto3's listing of the
same buckets, MetPy's Level2File on the joined chunks, and the site table's float32 values."""
import datetime
import http.server
import inspect
import json
import pathlib
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import mirvok_radar._native as native
from conftest import ROOT, SHARED_DATA
from test_data_access import Bucket

SERVER = ROOT / "tests" / "tools" / "http_server.py"
TODAY = datetime.datetime.now(datetime.timezone.utc).date()

NAMES = ["_level2_objects", "_recent_level2_objects", "_level3_objects", "_recent_level3_objects", "_realtime_volume",
         "_fetch_bytes", "_intl_providers", "_intl_sites", "_intl_frames", "_intl_archive_day",
         "_intl_archive_nearest", "_polling_sites", "_polling_dir_list", "_polling_file_url", "_nexrad_sites"]
PARAMETERS = {"_level2_objects": "site date", "_recent_level2_objects": "site days_back count",
              "_level3_objects": "site product date", "_recent_level3_objects": "site product days_back count",
              "_realtime_volume": "site", "_fetch_bytes": "url", "_intl_providers": "", "_intl_sites": "provider online",
              "_intl_frames": "provider site count", "_intl_archive_day": "provider site date",
              "_intl_archive_nearest": "provider site when count", "_polling_sites": "url",
              "_polling_dir_list": "url site", "_polling_file_url": "url site name", "_nexrad_sites": ""}


class LoggingServer:
    """tests/tools/http_server.py over `root`, with its request log."""

    def __init__(self, root, tmp):
        port_file = tmp / "port"
        self.proc = subprocess.Popen([sys.executable, str(SERVER), str(root), str(port_file)])
        for _ in range(400):
            if port_file.exists():
                break
            if self.proc.poll() is not None:
                raise RuntimeError("http_server.py ended")
            time.sleep(0.025)
        self.base = f"http://127.0.0.1:{port_file.read_text()}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.base + path, data=data), timeout=10) as r:
            return r.read()

    def log(self):
        return json.loads(self.control("/__log"))

    def clear(self):
        self.control("/__clear", {})

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not SERVER.exists():
        pytest.skip("no tests/tools/http_server.py")
    root = tmp_path_factory.mktemp("polling")
    (root / "config.cfg").write_text("Site: KTLX\nSite: KLBB\nSite: ktlx\nRefresh: 15\n")
    (root / "KTLX").mkdir()
    (root / "KTLX" / "dir.list").write_text("100 KTLX_20240501_1200\n200 KTLX_20240501_1205\n300 ktlx_20240501_1200\n")
    volume = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"
    if volume.exists():
        (root / "KTLX" / "KTLX_20240501_1205").write_bytes(volume.read_bytes())
    s = LoggingServer(root, tmp_path_factory.mktemp("server"))
    yield s
    s.stop()


@pytest.fixture
def access(server):
    """The data access pointed at the logging server (buckets path-style below it)."""
    native._set_data_access({"bucket_base_template": server.base + "/{bucket}", "volume_retry_pause_ms": 0})
    server.clear()
    yield server
    native._set_data_access(None)


def test_registration_order_signatures_and_docstrings():
    names = list(native.__all__)
    at = names.index(NAMES[0])
    assert names[at:at + 15] == NAMES
    assert "_set_data_access" not in names and callable(native._set_data_access)
    for name in NAMES:
        params = inspect.signature(getattr(native, name)).parameters.values()
        assert " ".join(p.name for p in params) == PARAMETERS[name]
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)
    assert native._level2_objects.__doc__ == "Level II volumes of `site` on `date` (YYYY-MM-DD) in the AWS archive."
    assert native._recent_level2_objects.__doc__ == (
        "The newest `count` Level II volumes of `site`, looking back `days_back`\ndays, newest first.")
    assert native._polling_dir_list.__doc__ == "A polling site's `dir.list`: `(size, name)` pairs, oldest first."
    doc = native._realtime_volume.__doc__
    assert doc.startswith("The newest real-time Level II volume of `site` in the chunks bucket:")
    assert '"chunk_id"' in doc and '"time"' not in doc
    assert native._nexrad_sites.__doc__ == 'The built-in NEXRAD site table:\n`{"id", "name", "latitude", "longitude"}`'


BAD_CALLS = [
    # (function, args, kwargs, exception, note or message start)
    ("_level2_objects", (1, "2024-01-01"), {}, TypeError, "site"),
    ("_level2_objects", ("ktlx", None), {}, TypeError, "date"),
    ("_level2_objects", ("ktlx", "2024-13-01"), {}, ValueError, 'date "2024-13-01" is not YYYY-MM-DD: '),
    ("_level2_objects", ("ktlx", "yesterday"), {}, ValueError, 'date "yesterday" is not YYYY-MM-DD: '),
    ("_level2_objects", ("ktlx", 'a"b\\'), {}, ValueError, 'date "a\\"b\\\\" is not YYYY-MM-DD: '),
    ("_level2_objects", ("ktlx",), {}, TypeError, None),
    ("_level2_objects", ("ktlx", "2024-01-01", "x"), {}, TypeError, None),
    ("_level2_objects", ("ktlx", "2024-01-01"), {"site": "ktlx"}, TypeError, None),
    ("_recent_level2_objects", ("ktlx", 1, -1), {}, OverflowError, "count"),
    ("_recent_level2_objects", ("ktlx", 1.5, 1), {}, TypeError, "days_back"),
    ("_recent_level2_objects", ("ktlx", 2**63, 1), {}, OverflowError, "days_back"),
    ("_level3_objects", ("ktlx", b"N0Q", "2024-01-01"), {}, TypeError, "product"),
    ("_level3_objects", ("ktlx", "N0Q", "2024-02-30"), {}, ValueError, 'date "2024-02-30" is not YYYY-MM-DD: '),
    ("_recent_level3_objects", ("ktlx", "N0Q", 0, "1"), {}, TypeError, "count"),
    ("_recent_level3_objects", ("ktlx", "N0Q", 0, 2**64), {}, OverflowError, "count"),
    ("_realtime_volume", (None,), {}, TypeError, "site"),
    ("_fetch_bytes", (b"http://127.0.0.1/",), {}, TypeError, "url"),
    ("_polling_sites", (1,), {}, TypeError, "url"),
    ("_polling_dir_list", ("http://127.0.0.1/", 1), {}, TypeError, "site"),
    ("_polling_file_url", ("a", "b"), {}, TypeError, None),
    ("_nexrad_sites", (1,), {}, TypeError, None),
]


@pytest.mark.parametrize("name, args, kwargs, exc, detail", BAD_CALLS)
def test_argument_errors_come_before_any_request(access, name, args, kwargs, exc, detail):
    with pytest.raises(exc) as info:
        getattr(native, name)(*args, **kwargs)
    assert type(info.value) is exc
    if exc is ValueError:
        assert str(info.value).startswith(detail)
    elif detail is not None:
        assert info.value.__notes__ == [f"while processing '{detail}'"]
    assert access.log() == []


def test_site_case_count_zero_and_the_request_each_call_makes(access):
    assert native._recent_level2_objects("ktlx", 5, 0) == []
    assert native._recent_level3_objects("ktlx", "N0Q", -3, 0) == []
    assert access.log() == []
    with pytest.raises(native.FetchError):
        native._level2_objects("ktlx", "2024-05-01")
    with pytest.raises(native.FetchError):
        native._level3_objects("ktlx", "N0Q", "2024-05-01")
    paths = [e["path"] for e in access.log()]
    # Level II upper-cases the site into its prefix; Level III passes it on (its form is TLX).
    assert paths == ["/unidata-nexrad-level2/", "/unidata-nexrad-level3/"]


def test_polling_functions(access, server):
    base = server.base
    assert native._polling_sites(base) == ["KTLX", "KLBB"]
    assert native._polling_dir_list(base + "///", "KTLX") == [(100, "KTLX_20240501_1200"), (200, "KTLX_20240501_1205")]
    assert native._polling_file_url(base + "///", "KTLX", "a b") == f"{base}/KTLX/a b"
    assert native._polling_file_url("///", "S", "n") == "/S/n"
    with pytest.raises(native.FetchError) as info:
        native._polling_dir_list(base, "KXXX")
    assert str(info.value).startswith("HTTP request failed: ") and "404" in str(info.value)
    with pytest.raises(native.FetchError) as info:
        native._polling_dir_list(base, "../KTLX")
    assert not str(info.value).startswith(base)
    assert [e["path"] for e in server.log()] == ["/config.cfg", "/KTLX/dir.list", "/KXXX/dir.list"]


def test_fetch_bytes_downloads_and_names_the_url_in_failures(access, server, tmp_path):
    url = native._polling_file_url(server.base, "KTLX", "KTLX_20240501_1205")
    volume = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"
    if volume.exists():
        data = native._fetch_bytes(url)
        assert type(data) is bytes and data == volume.read_bytes()
        assert native.read(data).sweeps
    missing = server.base + "/KTLX/none"
    with pytest.raises(native.FetchError) as info:
        native._fetch_bytes(missing)
    assert str(info.value).startswith(f"{missing}: HTTP request failed: ")
    # Only http and https are fetched: a file address fails, and nothing is written.
    target = tmp_path / "written"
    for address in (f"file://{volume}", f"file://{target}"):
        with pytest.raises(native.FetchError) as info:
            native._fetch_bytes(address)
        assert str(info.value).startswith(f"{address}: ")
    assert list(tmp_path.iterdir()) == []


def test_fetch_bytes_refuses_a_short_body(access, server):
    if not (SHARED_DATA / "nexrad_l2").exists():
        pytest.skip("no shared data")
    server.control("/__faults", {"/KTLX/KTLX_20240501_1205": {"short": 1000}})
    try:
        url = server.base + "/KTLX/KTLX_20240501_1205"
        with pytest.raises(native.FetchError) as info:
            native._fetch_bytes(url)
        assert str(info.value).startswith(f"{url}: ")
    finally:
        server.control("/__faults", {})


def test_nexrad_sites_are_widened_float32():
    sites = native._nexrad_sites()
    assert len(sites) == 208 and [s["id"] for s in sites] == sorted(s["id"] for s in sites)
    for s in sites:
        assert list(s) == ["id", "name", "latitude", "longitude"]
        for v in (s["latitude"], s["longitude"]):
            assert type(v) is float and struct.unpack("f", struct.pack("f", v))[0] == v
    ktlx = next(s for s in sites if s["id"] == "KTLX")
    assert abs(ktlx["latitude"] - 35.3331) < 1e-5 and ktlx["latitude"] != 35.3331


# --- the archives and the chunk store in moto ------------------------------------------------

try:
    import boto3
    import moto.server as moto_server
except ImportError:
    moto_server = None

L2_DAY = TODAY - datetime.timedelta(days=1)


@pytest.fixture(scope="module")
def moto():
    if moto_server is None:
        pytest.skip("no moto")
    if not SHARED_DATA.is_dir():
        pytest.skip("no shared data")
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      aws_access_key_id="test", aws_secret_access_key="test")
    for bucket in ("nexrad-l2", "nexrad-l3", "nexrad-chunks"):
        s3.create_bucket(Bucket=bucket)
    day = f"{L2_DAY:%Y/%m/%d}/KLBB/"
    stamp = f"{L2_DAY:%Y%m%d}"
    volumes = sorted((SHARED_DATA / "nexrad_l2").iterdir())
    for i, p in enumerate(volumes):
        s3.put_object(Bucket="nexrad-l2", Key=f"{day}KLBB{stamp}_{i:02d}0000_V06", Body=p.read_bytes(), ACL="public-read")
    for key, body in ((f"{day}KLBB{stamp}_000000_MDM", b"m"), (f"{day}KLBB{stamp}_230000_V06", b""),
                      (f"{day}KLBBnotime", b"x"), (f"{day}sub/", b"d"), (f"{day}up/..", b"u")):
        s3.put_object(Bucket="nexrad-l2", Key=key, Body=body)
    products = sorted((SHARED_DATA / "nexrad_l3").iterdir())
    for i, p in enumerate(products):
        s3.put_object(Bucket="nexrad-l3", Key=f"TLX_N0Q_{TODAY:%Y_%m_%d}_{i:02d}_00_00", Body=p.read_bytes(), ACL="public-read")
    chunks = sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").iterdir())
    for p in chunks:
        s3.put_object(Bucket="nexrad-chunks", Key=f"KTLX/185/{p.name}", Body=p.read_bytes(), ACL="public-read")
    yield port, s3, chunks
    server.stop()


@pytest.fixture
def moto_access(moto):
    port = moto[0]
    native._set_data_access({"bucket_base_template": f"http://{{bucket}}.localhost:{port}",
                             "level2_archive_bucket": "nexrad-l2", "level3_archive_bucket": "nexrad-l3",
                             "realtime_chunk_bucket": "nexrad-chunks"})
    yield moto
    native._set_data_access(None)


def boto_keys(s3, bucket, prefix):
    return [o for o in s3.list_objects_v2(Bucket=bucket, Prefix=prefix).get("Contents", [])]


def iso(t):
    text = t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    us = t.microsecond
    if us:
        text += f".{us // 1000:03d}" if us % 1000 == 0 else f".{us:06d}"
    return text + "Z"


def test_level2_listing_equals_boto3(moto_access):
    port, s3, _ = moto_access
    got = native._level2_objects("klbb", f"{L2_DAY:%Y-%m-%d}")
    listed = boto_keys(s3, "nexrad-l2", f"{L2_DAY:%Y/%m/%d}/KLBB/")
    expected = sorted((o for o in listed if o["Size"] and not o["Key"].endswith("_MDM")), key=lambda o: o["Key"].encode())
    assert [(d["key"], d["size"]) for d in got] == [(o["Key"], o["Size"]) for o in expected]
    by_key = {d["key"]: d for d in got}
    for d in got:
        assert list(d) == ["key", "name", "size", "time", "url"]
        assert d["url"] == f"http://nexrad-l2.localhost:{port}/{d['key']}"
        assert d["name"] == d["key"].rsplit("/", 1)[-1]
    day = f"{L2_DAY:%Y/%m/%d}/KLBB/"
    assert by_key[f"{day}KLBBnotime"]["time"] is None
    assert by_key[f"{day}sub/"]["name"] == "" and by_key[f"{day}up/.."]["name"] == ".."
    assert by_key[f"{day}KLBB{L2_DAY:%Y%m%d}_010000_V06"]["time"] == f"{L2_DAY:%Y-%m-%d}T01:00:00Z"
    recent = native._recent_level2_objects("KLBB", 3, 2)
    assert [d["key"] for d in recent] == [d["key"] for d in reversed(got)][:2]
    with pytest.raises(native.FetchError) as info:
        native._recent_level2_objects("kxxx", 0, 1)
    assert str(info.value).startswith("no objects found for nexrad-l2/")


def test_level3_listing_equals_boto3(moto_access):
    port, s3, _ = moto_access
    got = native._level3_objects("ktlx", "N0Q", f"{TODAY:%Y-%m-%d}")
    listed = boto_keys(s3, "nexrad-l3", f"TLX_N0Q_{TODAY:%Y_%m_%d}_")
    assert [d["key"] for d in got] == sorted(o["Key"] for o in listed) and got
    for i, d in enumerate(got):
        assert d["name"] == d["key"] and d["url"] == f"http://nexrad-l3.localhost:{port}/{d['key']}"
        assert d["time"] == f"{TODAY:%Y-%m-%d}T{i:02d}:00:00Z"
    recent = native._recent_level3_objects("KTLX", "N0Q", 0, 2)
    assert [d["key"] for d in recent] == [d["key"] for d in reversed(got)][:2]


def test_realtime_volume_joins_to_a_volume_metpy_reads(moto_access, tmp_path):
    port, s3, chunks = moto_access
    v = native._realtime_volume("ktlx")
    assert list(v) == ["site", "volume_id", "volume_time", "complete", "total_size", "chunks"]
    assert v["site"] == "KTLX" and v["volume_id"] == 185 and v["complete"] is True
    assert v["volume_time"] == "2026-08-11T22:58:58Z"
    assert v["total_size"] == sum(p.stat().st_size for p in chunks)
    listed = {o["Key"]: o for o in boto_keys(s3, "nexrad-chunks", "KTLX/185/")}
    assert [c["key"] for c in v["chunks"]] == sorted(listed) == [f"KTLX/185/{p.name}" for p in chunks]
    for i, c in enumerate(v["chunks"], start=1):
        assert list(c) == ["key", "name", "size", "time", "url", "type", "chunk_id"]
        assert c["chunk_id"] == i and c["size"] == listed[c["key"]]["Size"]
        assert c["type"] == ("start" if i == 1 else "end" if i == len(chunks) else "intermediate")
        assert c["time"] == iso(listed[c["key"]]["LastModified"])
        assert c["url"] == f"http://nexrad-chunks.localhost:{port}/{c['key']}"
    joined = b"".join(native._fetch_bytes(c["url"]) for c in v["chunks"])
    assert joined == b"".join(p.read_bytes() for p in chunks)
    ours = native.read(joined)
    path = tmp_path / "volume"
    path.write_bytes(joined)
    level2 = pytest.importorskip("metpy.io").Level2File(str(path))
    assert len(level2.sweeps) == len(ours.sweeps)
    with pytest.raises(native.FetchError):
        native._realtime_volume("kxxx")


class FractionalBucket(Bucket):
    """The listing server of test_data_access whose LastModified times carry, in turn, a quarter
    second, microseconds and nanoseconds."""
    FRACTIONS = [".250Z", ".123456Z", ".000000789Z"]

    @staticmethod
    def listing(objects, q):
        parts = Bucket.listing(objects, q).split(".000Z</LastModified>")
        fractions = [FractionalBucket.FRACTIONS[i % 3] + "</LastModified>" for i in range(len(parts) - 1)] + [""]
        return "".join(p + f for p, f in zip(parts, fractions))


def test_realtime_times_keep_their_fractions():
    if not SHARED_DATA.is_dir():
        pytest.skip("no shared data")
    chunks = sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").iterdir())[:3]
    FractionalBucket.objects = {"rt": {f"KTLX/185/{p.name}": p.read_bytes() for p in chunks}}
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FractionalBucket)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    native._set_data_access({"bucket_base_template": f"http://127.0.0.1:{httpd.server_address[1]}/{{bucket}}",
                             "realtime_chunk_bucket": "rt"})
    try:
        v = native._realtime_volume("KTLX")
    finally:
        native._set_data_access(None)
        httpd.shutdown()
    assert v["complete"] is False and [c["type"] for c in v["chunks"]] == ["start", "intermediate", "intermediate"]
    assert [c["time"] for c in v["chunks"]] == ["2026-08-11T23:00:00.250Z", "2026-08-11T23:00:00.123456Z",
                                                "2026-08-11T23:00:00.000000789Z"]
