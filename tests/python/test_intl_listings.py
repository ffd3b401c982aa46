"""The international listing readers against real peers on 127.0.0.1: directory indexes written
by nginx (autoindex) and `python3 -m http.server` over folders made here, read by our
parse_autoindex and by html.parser (the names it finds after the same filters must be equal);
hand-made hostile pages; and the ORD provider against moto in server mode (two path-style
buckets), whose planned URL downloads a real ODIM_H5 volume byte for byte."""
import datetime
import html.parser
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bench" / "intl_fetch"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="no intl_fetch")

NAMES = ["bejab@20250115T1205@0.5@DBZH.h5", "a b.h5", "semi;colon.h5", "amp&ersand.h5", "quote'one.h5",
         "ümlaut-é.h5", "x.y.z", "..hidden", "plus+sign.h5", "pct%41.h5"]
DIRS = ["sub", "2025", "with space"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    for _ in range(200):
        if proc.poll() is not None:
            raise RuntimeError(f"server ended: {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def tool_error(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    return out.stderr.strip()


class Hrefs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        self.hrefs += [v for k, v in attrs if k == "href" and v is not None]


def filtered(hrefs):
    """The directory-index filters applied to html.parser's href values."""
    out = []
    for v in hrefs:
        if not v or v[0] in "#/?" or (len(v) > 1 and v.startswith("./")) or (len(v) >= 3 and v.startswith("../")):
            continue
        if "://" in v:
            continue
        is_dir = v.endswith("/")
        name = v[:-1] if is_dir else v
        if not name or "/" in name:
            continue
        out.append({"name": name, "dir": is_dir})
    return out


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("index")
    os.chmod(root, 0o755)
    for n in NAMES:
        (root / n).write_bytes(b"x")
    for d in DIRS:
        (root / d).mkdir()
    return root


@pytest.fixture(scope="module")
def http_server(folder):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", "-d", str(folder), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"http://127.0.0.1:{port}/"
    proc.terminate()
    proc.wait()


@pytest.fixture(scope="module")
def nginx(folder, tmp_path_factory):
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not exe:
        pytest.skip("no nginx")
    prefix = tmp_path_factory.mktemp("nginx")
    port = free_port()
    conf = prefix / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; pid {prefix}/nginx.pid; error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {prefix}; proxy_temp_path {prefix}; fastcgi_temp_path {prefix};
  uwsgi_temp_path {prefix}; scgi_temp_path {prefix};
  server {{ listen 127.0.0.1:{port}; root {folder}; location / {{ autoindex on; }} }} }}
""")
    proc = subprocess.Popen([exe, "-p", str(prefix), "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"http://127.0.0.1:{port}/"
    proc.terminate()
    proc.wait()


@pytest.mark.parametrize("server", ["http_server", "nginx"])
def test_real_server_index_equals_html_parser(server, request):
    url = request.getfixturevalue(server)
    page = urllib.request.urlopen(url).read().decode("utf-8", "replace")
    parser = Hrefs()
    parser.feed(page)
    expected = filtered(parser.hrefs)
    ours = tool("autoindex", url)
    assert ours == expected
    # Every file and directory is there, under the server's own escaping (nginx leaves out
    # names starting with a dot).
    hidden = sum(n.startswith(".") for n in NAMES) if server == "nginx" else 0
    assert len(ours) == len(NAMES) + len(DIRS) - hidden
    assert sum(e["dir"] for e in ours) == len(DIRS)


HOSTILE = {
    "unclosed quote then apostrophe links": ('<a href="' + "<a href='f.h5'>" * 2000, [{"name": "f.h5", "dir": False}] * 2000),
    "ampersand storm": ("<a href='" + "&" * 100000 + ";'>", [{"name": "&" * 100000 + ";", "dir": False}]),
    "cut references": ("<a href='&lt&gt;&#x41;&#xD800;&bogus;'>", [{"name": "&lt>A&#xD800;&bogus;", "dir": False}]),
    "nothing usable": ("<a href=#><a href=/x><a href=?s><a href=../><a href=http://h/f>", []),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_pages(name, tmp_path):
    page, expected = HOSTILE[name]
    path = tmp_path / "page.html"
    path.write_text(page)
    assert tool("autoindex-file", path) == expected


def fnv1a64(texts):
    h = 0xCBF29CE484222325
    for b in "\n".join(texts).encode():
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return f"{h:016x}"


# --- ORD against moto ---------------------------------------------------------------------

boto3 = None
try:
    import boto3  # noqa: F811
    import moto.server as moto_server
except ImportError:
    moto_server = None

NOW = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
TODAY = NOW.date()


def ord_key(site, kind, t, scans, moments, cc):
    return f"{t:%Y/%m/%d}/{cc}/{site}/{kind}/{site}@{t:%Y%m%dT%H%M}@{scans}@{moments}.h5"


@pytest.fixture(scope="module")
def moto():
    if moto_server is None:
        pytest.skip("no moto")
    if not (SHARED_DATA / "odim" / "bejab.pvol.hdf").exists():
        pytest.skip("no shared data")
    port = free_port()
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      aws_access_key_id="test", aws_secret_access_key="test")
    for bucket in ("live", "archive"):
        s3.create_bucket(Bucket=bucket)
    volume = (SHARED_DATA / "odim" / "bejab.pvol.hdf").read_bytes()
    newest = NOW.replace(minute=NOW.minute - NOW.minute % 5) - datetime.timedelta(minutes=5)
    bejab = ord_key("bejab", "PVOL", newest, "0.3_0.5_0.9", "DBZH_TH_VRADH", "BE")
    s3.put_object(Bucket="live", Key=bejab, Body=volume, ACL="public-read")
    for cc, site in (("BE", "behel"), ("NL", "nldhl"), ("FR", "frabb"), ("IS", "isx2"), ("RO", "robuc")):
        s3.put_object(Bucket="live", Key=ord_key(site, "PVOL", newest, "0.5", "DBZH", cc), Body=b"x")
    # An hour of over 1000 keys: refused as truncated.
    for i in range(1001):
        s3.put_object(Bucket="live", Key=f"{newest:%Y/%m/%d}/NL/nldhl/SCAN/nldhl@{newest:%Y%m%dT%H}{i % 60:02d}@{i}@DBZH.h5",
                      Body=b"")
    day = datetime.datetime(2025, 1, 15, tzinfo=datetime.timezone.utc)
    keys = []
    for m in range(-5, 24 * 60, 5):
        t = day + datetime.timedelta(minutes=m)
        keys.append(ord_key("bejab", "PVOL", t, "0.5", "DBZH_VRADH", "BE"))
        keys.append(ord_key("bejab", "SCAN", t, "0.5", "DBZH", "BE"))
    for k in keys:
        s3.put_object(Bucket="archive", Key=k, Body=b"")
    yield f"http://127.0.0.1:{port}", s3, bejab, volume
    server.stop()


def test_ord_sites_from_moto(moto):
    base, *_ = moto
    sites = tool("ord-sites", f"{base}/live")
    assert [s["id"] for s in sites] == ["behel", "bejab", "frabb", "isx2", "nldhl"]
    isx2 = next(s for s in sites if s["id"] == "isx2")
    assert isx2["name"] == "Mobile 2 (Iceland)" and isx2["latitude"] is None


def test_ord_latest_downloads_the_volume(moto, tmp_path):
    h5py = pytest.importorskip("h5py")
    base, s3, bejab, volume = moto
    plans = tool("ord-latest", f"{base}/live", "bejab")
    assert len(plans) == 1
    plan = plans[0]
    assert plan["urls"] == [f"{base}/live/{bejab}"] and plan["merge"] is False
    assert plan["identity"].endswith("_p1_h" + fnv1a64([bejab]))
    out = tmp_path / "v.h5"
    tool("volume", plan["urls"][0], out)
    assert out.read_bytes() == volume
    with h5py.File(out, "r") as f:
        assert f["what"].attrs["object"] == b"PVOL"


def test_ord_truncated_hour_is_refused(moto):
    base, *_ = moto
    err = tool_error("ord-latest", f"{base}/live", "nldhl")
    assert "hour listing truncated at 1000 keys for" in err and err.startswith("ORD 'nldhl': ")


def test_ord_day_from_the_archive(moto):
    base, *_ = moto
    plans = tool("ord-day", f"{base}/archive", "bejab", "2025-01-15")
    assert len(plans) == 288
    assert plans[0]["identity"].startswith("bejab_20250115T0000_p1_h")
    key = ord_key("bejab", "PVOL", datetime.datetime(2025, 1, 15), "0.5", "DBZH_VRADH", "BE")
    assert plans[0]["identity"] == f"bejab_20250115T0000_p1_h{fnv1a64([key])}"
    assert plans[0]["urls"] == [f"{base}/archive/{key}"]


# --- ARPA Lombardia, ANM Romania and KAIA over real files -----------------------------------

import gzip  # noqa: E402
import http.server  # noqa: E402
import threading  # noqa: E402

ODIM = SHARED_DATA / "odim"
STAMP_TIME = NOW - datetime.timedelta(hours=1)


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    if not (ODIM / "bejab.pvol.hdf").exists():
        pytest.skip("no shared data")
    root = tmp_path_factory.mktemp("services")
    os.chmod(root, 0o755)
    pvol = (ODIM / "bejab.pvol.hdf").read_bytes()
    knmi = (ODIM / "knmi_polar_volume.h5").read_bytes()
    des = root / "Volumi" / "DES"
    des.mkdir(parents=True)
    lstamp = f"{STAMP_TIME:%Y%m%dT%H%M%S}Z"
    files = {f"Desio.{lstamp}_DBZH.h5.gz": gzip.compress(pvol, mtime=0),
             f"Desio.{lstamp}_VRADH.h5.gz": gzip.compress(knmi, mtime=0),
             f"Desio.{lstamp}_DBZH.h5": pvol,                      # no .gz: not a product file
             f"Flero.{lstamp}_DBZH.h5.gz": b"x"}                   # another radar
    for name, data in files.items():
        (des / name).write_bytes(data)
    bar = root / "radar" / "BAR"
    bar.mkdir(parents=True)
    astamp = f"{STAMP_TIME:%Y%m%d%H%M%S}00"
    anm = {f"BAR_{astamp}V.hdf": knmi, f"BAR_{astamp}dBZ.hdf": pvol, f"BAR_{astamp}dBR.hdf": b"x",
           f"BAR_{astamp[:14]}dBZ.hdf": b"x"}
    for name, data in anm.items():
        (bar / name).write_bytes(data)
    for d in (root, root / "Volumi", root / "radar", des, bar):
        os.chmod(d, 0o755)
    return root, lstamp, astamp, pvol, knmi


@pytest.fixture(scope="module", params=["http.server", "nginx"])
def served(request, services, tmp_path_factory):
    root = services[0]
    if request.param == "http.server":
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", "-d", str(root), str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not exe:
            pytest.skip("no nginx")
        prefix = tmp_path_factory.mktemp("nginx2")
        port = free_port()
        (prefix / "nginx.conf").write_text(f"""
daemon off; master_process off; pid {prefix}/nginx.pid; error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {prefix}; proxy_temp_path {prefix}; fastcgi_temp_path {prefix};
  uwsgi_temp_path {prefix}; scgi_temp_path {prefix};
  server {{ listen 127.0.0.1:{port}; root {root}; location / {{ autoindex on; }} }} }}
""")
        proc = subprocess.Popen([exe, "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"http://127.0.0.1:{port}/"
    proc.terminate()
    proc.wait()


def download(url, tmp_path):
    out = tmp_path / "got"
    tool("volume", url, out)
    return out.read_bytes()


def test_lombardia_plan_downloads_real_volumes(services, served, tmp_path):
    h5py = pytest.importorskip("h5py")
    _, lstamp, _, pvol, knmi = services
    plans = tool("--lombardia", served + "Volumi/", "latest", "arpa-lombardia", "des")
    assert len(plans) == 1
    plan = plans[0]
    base = served + "Volumi/DES/"
    assert plan["urls"] == [base + f"Desio.{lstamp}_DBZH.h5.gz", base + f"Desio.{lstamp}_VRADH.h5.gz"]
    assert plan["identity"] == f"des_{lstamp}_p2_h{fnv1a64(plan['urls'])}"
    assert plan["merge"] is True
    for url, original in zip(plan["urls"], (pvol, knmi)):
        data = download(url, tmp_path)
        assert gzip.decompress(data) == original
        (tmp_path / "v.h5").write_bytes(gzip.decompress(data))
        with h5py.File(tmp_path / "v.h5", "r") as f:
            assert "dataset1" in f
    assert tool("--lombardia", served + "Volumi/", "recent", "arpa-lombardia", "des", "0") == plans
    err = tool_error("--lombardia", served + "Volumi/", "latest", "arpa-lombardia", "fle")
    assert err.startswith(f"ARPA Lombardia Flero listing {served}Volumi/FLE/: ")


def test_anm_plan_downloads_real_volumes(services, served, tmp_path):
    h5py = pytest.importorskip("h5py")
    _, _, astamp, pvol, knmi = services
    plans = tool("--anm", served + "radar/", "recent", "meteoromania", "BAR", "5")
    assert len(plans) == 1
    plan = plans[0]
    base = served + "radar/BAR/"
    assert plan["urls"] == [base + f"BAR_{astamp}dBZ.hdf", base + f"BAR_{astamp}V.hdf"]
    assert plan["identity"] == f"BAR_{astamp}_p2_h{fnv1a64(plan['urls'])}"
    for url, original in zip(plan["urls"], (pvol, knmi)):
        data = download(url, tmp_path)
        assert data == original
        (tmp_path / "v.h5").write_bytes(data)
        with h5py.File(tmp_path / "v.h5", "r") as f:
            assert "what" in f
    err = tool_error("--anm", served + "radar/", "latest", "meteoromania", "CRA")
    assert err.startswith(f"ANM listing {served}radar/CRA/: ")


class KaiaService(http.server.BaseHTTPRequestHandler):
    """The list service: checks each POST's Content-Type and body against json.dumps, answers two
    pages with a bookmark, and serves the file of the one volume document."""
    bodies = []
    volume = b""

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        query = json.loads(body)
        ok = (self.path == "/api/lists/active/items/query" and self.headers["Content-Type"] == "application/json"
              and body.decode() == json.dumps(query, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
        KaiaService.bodies.append(query)
        if not ok:
            self.send_response(400)
            self.end_headers()
            return
        if query["bookmark"] is None:
            answer = {"nextBookmark": "page2", "documents": [
                {"id": 1, "metadata": {"Timestamp": "2024-05-01T14:00:00+02:00", "RMTitle": "HAR_20240501T1200"},
                 "fileMetadata": [{"id": 9, "name": "readme.txt"}, {"id": 2, "name": "vol.h5"}]}]}
        else:
            answer = {"nextBookmark": "*", "documents": [
                {"id": 3, "metadata": {"Timestamp": "2024-05-01T11:00:00Z"}, "fileMetadata": [{"id": 4}]}]}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/api/lists/active/items/1/files/2":
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(KaiaService.volume)))
        self.end_headers()
        self.wfile.write(KaiaService.volume)


def test_kaia_query_and_file(services, tmp_path):
    h5py = pytest.importorskip("h5py")
    KaiaService.volume = services[3]
    KaiaService.bodies = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KaiaService)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    root = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        plans = tool("--kaia", root, "recent", "kaia", "eehar", "5")
        data = download(plans[-1]["urls"][0], tmp_path)
    finally:
        server.shutdown()
        server.server_close()
    assert [b["bookmark"] for b in KaiaService.bodies] == [None, "page2"]
    children = KaiaService.bodies[0]["filter"]["and"]["children"]
    assert children[0] == {"isEqual": {"field": "Radar", "value": "Harku radar (HAR)"}}
    since = datetime.datetime.fromisoformat(children[2]["greaterThanOrEqual"]["value"].replace("Z", "+00:00"))
    assert abs((datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=14) - since).total_seconds()) < 60
    # Ordered by the UTC instant: 11:00Z before 14:00+02:00 (12:00Z).
    assert [p["identity"] for p in plans] == ["kaia-3-4", "HAR_20240501T1200"]
    assert plans[1]["urls"] == [f"{root}/api/lists/active/items/1/files/2"] and plans[1]["merge"] is False
    assert data == services[3]
    (tmp_path / "k.h5").write_bytes(data)
    with h5py.File(tmp_path / "k.h5", "r") as f:
        assert "dataset1" in f
