"""The SMHI, DMI and Australia NCI providers against a Python HTTP server on 127.0.0.1 that
answers each service's documents in their published shapes (the fixtures of testdata/intl_json);
the address each provider plans downloads a real ODIM_H5 volume, which h5py opens and which
matches the source byte for byte."""
import datetime
import http.server
import json
import os
import pathlib
import subprocess
import threading

import pytest

from conftest import SHARED_DATA

h5py = pytest.importorskip("h5py")

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bench" / "intl_fetch"
FIXTURES = ROOT / "testdata" / "intl_json"
VOLUME = SHARED_DATA / "odim" / "knmi_polar_volume.h5"

pytestmark = [pytest.mark.skipif(not TOOL.exists(), reason="no intl_fetch"),
              pytest.mark.skipif(not VOLUME.exists(), reason="no shared radar data")]


class Service:
    """Answers GET by path (and query) from a table; anything else is 404."""

    def __init__(self):
        self.pages = {}
        self.seen = []
        pages, seen = self.pages, self.seen

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                body = pages.get(self.path, pages.get(self.path.split("?")[0]))
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service():
    s = Service()
    yield s
    s.close()


def run(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=120)


def plans(*args):
    out = run(*args)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def download_and_open(url, tmp_path):
    out = tmp_path / "volume.h5"
    done = run("volume", url, out)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == VOLUME.read_bytes()
    with h5py.File(out) as f:
        assert f["what"].attrs["object"] == b"PVOL"
        assert "dataset1" in f


def test_smhi_latest_and_recent(service, tmp_path):
    root = service.url + "/api/version/latest"
    q = "/api/version/latest/area/kiruna/product/qcvol"
    fix = lambda name: (FIXTURES / name).read_bytes().replace(b"{root}", root.encode())
    service.pages.update({q: fix("smhi_qcvol.json"), q + "/2024": fix("smhi_year_2024.json"),
                          q + "/2024/05": fix("smhi_month_2024_05.json"), q + "/2024/05/01": fix("smhi_day_2024_05_01.json"),
                          q + "/2024/05/01/radar_kiruna_qcvol_202405011200.h5": VOLUME.read_bytes()})
    [latest] = plans("--smhi", service.url, "latest", "smhi", "kiruna")
    assert latest == {"identity": "radar_kiruna_qcvol_202405011200", "merge": False,
                      "urls": [root + "/area/kiruna/product/qcvol/2024/05/01/radar_kiruna_qcvol_202405011200.h5"]}
    download_and_open(latest["urls"][0], tmp_path)
    recent = plans("--smhi", service.url, "recent", "smhi", "kiruna", 4)
    assert [p["identity"][-12:] for p in recent] == ["202405010005", "202405011150", "202405011155", "202405011200"]


def test_dmi_latest(service, tmp_path):
    items = "/v1/radardata/collections/volume/items"
    href = service.url + "/download/sindal.h5"
    service.pages[items + "?stationId=06036&limit=1&sortorder=datetime%2CDESC"] = json.dumps(
        {"type": "FeatureCollection", "features": [{"id": "sindal_20240501120000", "properties": {"stationId": "06036"},
                                                    "asset": {"data": {"href": href}}}]}).encode()
    service.pages["/download/sindal.h5"] = VOLUME.read_bytes()
    [latest] = plans("--dmi", service.url, "latest", "dmi", "06036")
    assert latest == {"identity": "sindal_20240501120000", "merge": False, "urls": [href]}
    download_and_open(href, tmp_path)
    service.pages[items + "?stationId=06177&limit=1&sortorder=datetime%2CDESC"] = json.dumps(
        {"features": [{"id": "x", "properties": {}, "asset": {"data": {"href": "file:///etc/passwd"}}}]}).encode()
    assert run("--dmi", service.url, "latest", "dmi", "06177").stderr.strip() == \
        "DMI volume item 'x' has no data asset download href"


def test_nci_latest_reads_fourteen_days(service, tmp_path):
    today = datetime.datetime.now(datetime.timezone.utc).date()
    stamp = today.strftime("%Y%m%d")
    base = "/thredds/fileServer/rq0"
    member = f"2_{stamp}_060000.pvol.h5"
    service.pages[f"{base}/2/{today.year}/list/2_{stamp}_tarlist.txt"] = f"{member},2,{stamp}_060000\n".encode()
    service.pages[f"{base}/2/{today.year}/vol/2_{stamp}.pvol.zip/{member}"] = VOLUME.read_bytes()
    [latest] = plans("--nci", service.url, "latest", "australia-nci", "2")
    assert latest["identity"] == f"australia-nci_2_{member}"
    assert len([p for p in service.seen if p.endswith("_tarlist.txt")]) == 14
    download_and_open(latest["urls"][0], tmp_path)
