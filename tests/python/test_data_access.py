"""Data access against a loopback bucket server of the standard library holding the real files of
../shared/data: Level II and Level III listings and downloads through build/bench/data_fetch,
checked against MetPy (Level2File, Level3File) and our reader, and the site table against
Py-ART's NEXRAD_LOCATIONS."""
import datetime
import http.server
import json
import os
import pathlib
import subprocess
import threading
import urllib.parse
from xml.sax.saxutils import escape

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bench" / "data_fetch"
TODAY = datetime.datetime.now(datetime.timezone.utc).date()

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="build/bench/data_fetch not built")


class Bucket(http.server.BaseHTTPRequestHandler):
    """ListObjectsV2 (path style, /BUCKET/?list-type=2...) over `objects`, and GET /BUCKET/KEY."""
    objects = {}  # bucket -> {key: bytes}

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/", 2)
        bucket = parts[1]
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        objects = self.objects.get(bucket, {})
        if "list-type" in q:
            body = self.listing(objects, q).encode()
        else:
            key = urllib.parse.unquote(parts[2])
            if key not in objects:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = objects[key]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    @staticmethod
    def listing(objects, q):
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter")
        page = int(q.get("max-keys", "1000"))
        keys = sorted(k for k in objects if k.startswith(prefix) and k >= q.get("continuation-token", ""))
        out, prefixes, n, token = [], [], 0, None
        for k in keys:
            if n == page:
                token = k
                break
            cut = k.find(delimiter, len(prefix)) if delimiter else -1
            if cut >= 0:
                common = k[:cut + 1]
                if common not in prefixes:
                    prefixes.append(common)
                    out.append(f"<CommonPrefixes><Prefix>{escape(common)}</Prefix></CommonPrefixes>")
                    n += 1
                continue
            out.append(f"<Contents><Key>{escape(k)}</Key><LastModified>2026-08-11T23:00:00.000Z</LastModified>"
                       f"<Size>{len(objects[k])}</Size></Contents>")
            n += 1
        if token:
            out.append(f"<NextContinuationToken>{escape(token)}</NextContinuationToken>")
        return '<?xml version="1.0"?><ListBucketResult>' + "".join(out) + "</ListBucketResult>"


@pytest.fixture(scope="module")
def server():
    if not SHARED_DATA.is_dir():
        pytest.skip("no shared data")
    l2 = {f"{TODAY:%Y/%m/%d}/KLBB/KLBB{TODAY:%Y%m%d}_150025_V06": (SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06").read_bytes(),
          f"{TODAY:%Y/%m/%d}/KLBB/KLBB{TODAY:%Y%m%d}_000000_MDM": b"x",
          f"{TODAY:%Y/%m/%d}/KLBB/KLBB{TODAY:%Y%m%d}_140000_V06": b""}
    l3 = {f"TLX_N0Q_{TODAY:%Y_%m_%d}_20_16_00": (SHARED_DATA / "nexrad_l3" / "KOUN_SDUS54_N0QTLX_201305202016").read_bytes()}
    chunks = {f"TORD/185/{p.name}": p.read_bytes() for p in sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").iterdir())}
    Bucket.objects = {"l2": l2, "l3": l3, "chunks": chunks}
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Bucket)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_level2_listing_download_and_decode(server, tmp_path):
    objects = tool("level2", server + "/{bucket}", "l2", "klbb", f"{TODAY:%Y-%m-%d}")
    key = f"{TODAY:%Y/%m/%d}/KLBB/KLBB{TODAY:%Y%m%d}_150025_V06"
    assert objects == [{"key": key, "size": len(Bucket.objects["l2"][key]), "last_modified": 1786489200}]
    out = tmp_path / "klbb"
    tool("volume", f"{server}/l2/{key}", out)
    assert out.read_bytes() == Bucket.objects["l2"][key]
    metpy = pytest.importorskip("metpy.io")
    f = metpy.Level2File(str(out))
    import mirvok_radar
    v = mirvok_radar.read(out.read_bytes())
    assert len(v.sweeps) == len(f.sweeps)


def test_level3_listing_download_and_decode(server, tmp_path):
    objects = tool("level3", server + "/{bucket}", "l3", "KTLX", "n0q", f"{TODAY:%Y-%m-%d}")
    assert [o["key"] for o in objects] == [f"TLX_N0Q_{TODAY:%Y_%m_%d}_20_16_00"]
    out = tmp_path / "n0q"
    tool("volume", f"{server}/l3/{objects[0]['key']}", out)
    assert out.read_bytes() == Bucket.objects["l3"][objects[0]["key"]]
    metpy = pytest.importorskip("metpy.io")
    assert metpy.Level3File(str(out)).prod_desc.prod_code == 94


def test_realtime_chunks_join_to_the_volume(server, tmp_path):
    out = tmp_path / "tord"
    [info] = tool("realtime", server + "/{bucket}", "chunks", "tord", out)
    files = Bucket.objects["chunks"]
    assert info == {"volume_id": 185, "complete": True, "chunks": 49, "total_size": sum(map(len, files.values()))}
    assert out.read_bytes() == b"".join(files[k] for k in sorted(files))
    metpy = pytest.importorskip("metpy.io")
    f = metpy.Level2File(str(out))
    import mirvok_radar
    v = mirvok_radar.read(out.read_bytes())
    assert len(v.sweeps) == len(f.sweeps)
    assert [s["nrays"] for s in v.sweeps] == [len(s) for s in f.sweeps]


def test_site_table_against_pyart():
    nexrad_common = pytest.importorskip("pyart.io.nexrad_common")
    sites = tool("sites")
    assert len(sites) == 208 and sites[0]["id"] == "AWPA2" and sites[-1]["id"] == "TTUL"
    known = nexrad_common.NEXRAD_LOCATIONS
    # RKSG and TTUL: the positions the table is specified with differ from Py-ART's; the TDWR
    # rows (T...) are checked only for presence.
    far = [s["id"] for s in sites if s["id"] in known and s["id"] not in ("RKSG", "TTUL") and not s["id"].startswith("T")
           and (abs(known[s["id"]]["lat"] - s["latitude"]) > 0.01 or abs(known[s["id"]]["lon"] - s["longitude"]) > 0.01)]
    assert far == []
