"""The directory-index providers (CHMI, DWD, SHMU, ARPA Piemonte) against Debian's nginx with
autoindex on 127.0.0.1 over a tree laid out here, with a few directories answered by
Apache-style index pages; nginx's access log counts the requests of each call. Identities are
checked against a Python FNV-1a, and planned addresses download real ODIM_H5 files that h5py
opens."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import SHARED_DATA
from test_intl_listings import fnv1a64, free_port, tool, tool_error, wait_port

ODIM = SHARED_DATA / "odim"
pytestmark = pytest.mark.skipif(not (ODIM / "bejab.pvol.hdf").exists(), reason="no shared data")

DAY = "20240501"


def apache_index(title, names):
    """A page in the manner of Apache's mod_autoindex: sort links, parent link, icons."""
    rows = "".join(f'<tr><td valign="top"><img src="/icons/folder.gif" alt="[DIR]"></td><td><a href="{n}">{n}</a></td>'
                   f'<td align="right">2024-05-01 10:00  </td><td align="right">  - </td></tr>\n' for n in names)
    return (f'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">\n<html><head><title>Index of {title}</title></head>'
            f'<body><h1>Index of {title}</h1><table><tr><th><a href="?C=N;O=D">Name</a></th>'
            f'<th><a href="?C=M;O=A">Last modified</a></th></tr><tr><td><a href="/weather/">Parent Directory</a></td></tr>\n'
            f'{rows}</table></body></html>\n')


def chmi_name(product, task, hms):
    return f"T_PA{product}{task}50_C_OKPR_{DAY}{hms}.hdf"


def dwd_name(q, sweep, hms):
    return f"ras07-vol5minng01_sweeph5onem_{q}_{sweep:02}-{DAY}{hms}55-boo-10132-hd5"


def dwd_cycle(q, end_h, end_m, end_s, skip=()):
    out = []
    for i in range(10):
        if i in skip:
            continue
        total = end_h * 3600 + end_m * 60 + end_s - 30 * (9 - i)
        out.append(dwd_name(q, i, f"{total // 3600:02}{total // 60 % 60:02}{total % 60:02}"))
    return out


def shmu_name(stamp):
    return f"T_PAGZ60_C_LZIB_{stamp}.hdf"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("index_tree")
    pvol = (ODIM / "bejab.pvol.hdf").read_bytes()
    knmi = (ODIM / "knmi_polar_volume.h5").read_bytes()

    def put(path, data=b"x"):
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        if path.endswith("/"):
            p.mkdir(exist_ok=True)
        else:
            p.write_bytes(data)

    # CHMI: the station listing is an Apache-style page; brd has vol_z and vol_v only.
    for d in ("brd/", "ska/", "xyz/"):
        put("chmi/" + d)
    put("chmi/index.html", apache_index("/chmi", ["brd/", "ska/", "xyz/", "readme.txt"]).encode())
    for product, letter in (("vol_z", "Z"), ("vol_v", "V")):
        for task, hms in (("Z", "100000"), ("B", "095700"), ("Z", "100500"), ("B", "100200")):
            put(f"chmi/brd/{product}/hdf5/{chmi_name(letter, task, hms)}", pvol if letter == "Z" else knmi)
    put(f"chmi/brd/vol_z/hdf5/{chmi_name('Z', 'Z', '101000')}")  # vol_v has no 10:10 cycle
    put(f"chmi/ska/vol_z/hdf5/{chmi_name('Z', 'Z', '100000')}")
    # DWD: reflectivity unfiltered (zh only), velocity under hdf5/ with an Apache-style filter page.
    for site in ("boo", "ess"):
        put(f"dwd/sweep_vol_z/{site}/hdf5/")
        for n in dwd_cycle("zh", 10, 4, 30) + (dwd_cycle("zh", 10, 9, 30) if site == "boo" else []):
            put(f"dwd/sweep_vol_z/{site}/unfiltered/{n}")
        for f in ("filter_simple", "filter_polarimetric"):
            put(f"dwd/sweep_vol_v/{site}/hdf5/{f}/")
        put(f"dwd/sweep_vol_v/{site}/hdf5/index.html",
            apache_index(f"/dwd/sweep_vol_v/{site}/hdf5", ["filter_simple/", "filter_polarimetric/"]).encode())
        for n in dwd_cycle("vradh", 10, 4, 30, skip=(3, 7)) + dwd_cycle("vradh", 10, 9, 30):
            put(f"dwd/sweep_vol_v/{site}/hdf5/filter_polarimetric/{n}")
    put("dwd/sweep_vol_z/new/")
    # SHMU: just after midnight dBZ has the new day and V not yet.
    for d in ("metadata/", "skxyz/", "skjav/W/"):
        put("shmu/" + d)
    put(f"shmu/skjav/dBZ/{DAY}/{shmu_name(DAY + '000000')}")
    for product, times in (("dBZ", ("234500", "235000", "235500")), ("V", ("234000", "235000", "235500")),
                           ("ZDR", ("235500",)), ("KDP", ("235500", "235000"))):
        for hms in times:
            put(f"shmu/skjav/{product}/20240430/{shmu_name('20240430' + hms)}",
                pvol if (product, hms) == ("dBZ", "235500") else b"x")
    put("shmu/skjav/dBZ/2024-05-02/")
    # ARPA Piemonte.
    for hms, data in (("100000", b"x"), ("100500", b"x"), ("101000", knmi)):
        put(f"pie/bric/PAGZ41_C_PIEM_{DAY}{hms}.h5", data)
    put(f"pie/bric/PAGZ42_C_PIEM_{DAY}102000.h5")
    put(f"pie/bric/PAGZ41_C_PIEM_{DAY}103000.h5.gz")
    put(f"pie/bric/PAGZ41_C_PIEM_{DAY}104000.h5/")
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    return root, pvol, knmi


@pytest.fixture(scope="module")
def nginx(tree, tmp_path_factory):
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not exe:
        pytest.skip("no nginx")
    prefix = tmp_path_factory.mktemp("nginx_index")
    port = free_port()
    log = prefix / "access.log"
    (prefix / "nginx.conf").write_text(f"""
daemon off; master_process off; pid {prefix}/nginx.pid; error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{ log_format uri '$request_uri'; access_log {log} uri; client_body_temp_path {prefix};
  proxy_temp_path {prefix}; fastcgi_temp_path {prefix}; uwsgi_temp_path {prefix}; scgi_temp_path {prefix};
  server {{ listen 127.0.0.1:{port}; root {tree[0]}; location / {{ autoindex on; }} }} }}
""")
    proc = subprocess.Popen([exe, "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"http://127.0.0.1:{port}/", log
    proc.terminate()
    proc.wait()


class Served:
    def __init__(self, base, log):
        self.base, self.log = base, log

    def requests(self, fn):
        """The paths nginx logged while fn ran, and fn's result. nginx writes a request's log line
        after its answer, so a loaded machine may show it late: the log is read again until it
        has not grown for 0.2 s (3 s at most)."""
        before = len(self.log.read_text().splitlines()) if self.log.exists() else 0
        result = fn()
        lines = self.log.read_text().splitlines()
        deadline, quiet_since = time.monotonic() + 3, time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - quiet_since < 0.2:
            time.sleep(0.02)
            now = self.log.read_text().splitlines()
            if len(now) != len(lines):
                lines, quiet_since = now, time.monotonic()
        return lines[before:], result


@pytest.fixture
def served(nginx):
    return Served(*nginx)


def options(base):
    return ["--chmi", base + "chmi/", "--dwd", base + "dwd/", "--shmu", base + "shmu/", "--piemonte", base + "pie/"]


def run(served, *args):
    return served.requests(lambda: tool(*options(served.base), *args))


def run_error(served, *args):
    return served.requests(lambda: tool_error(*options(served.base), *args))


def check_identity(plan, site, stamp):
    assert plan["identity"] == f"{site}_{stamp}_p{len(plan['urls'])}_h{fnv1a64(plan['urls'])}"


def download_opens(url, tmp_path, original):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "got.h5"
    tool("volume", url, out)
    assert out.read_bytes() == original
    with h5py.File(out, "r") as f:
        assert "dataset1" in f


def test_chmi(served, tree, tmp_path):
    base = served.base + "chmi/"
    log, plans = run(served, "latest", "chmi", "brd")
    assert sorted(log) == sorted(f"/chmi/brd/{p}/hdf5/" for p in
                                 ("vol_z", "vol_v", "vol_w", "vol_u", "vol_zdr", "vol_rhohv", "vol_phidp"))
    plan = plans[0]
    z, v = base + "brd/vol_z/hdf5/", base + "brd/vol_v/hdf5/"
    assert plan["urls"] == [z + chmi_name("Z", "Z", "100500"), v + chmi_name("V", "Z", "100500"),
                            z + chmi_name("Z", "B", "100200"), v + chmi_name("V", "B", "100200")]
    assert plan["merge"] is True
    check_identity(plan, "brd", DAY + "100500")
    download_opens(plan["urls"][0], tmp_path, tree[1])
    log, recent = run(served, "recent", "chmi", "brd", "5")
    assert len(log) == 7 and [p["identity"][:18] for p in recent] == ["brd_20240501100000", "brd_20240501100500"]
    assert recent[1] == plan
    log, err = run_error(served, "latest", "chmi", "br d")
    assert err == "CHMI: invalid site id 'br d'" and log == []
    log, err = run_error(served, "latest", "chmi", "ska")
    assert err.startswith(f"CHMI file listing {base}ska/vol_v/hdf5/: ") and len(log) == 2
    log, sites = run(served, "sites", "chmi")
    assert log == ["/chmi/"]
    assert [(s["id"], s["name"]) for s in sites] == [("brd", "Brdy-Praha"), ("ska", "Skalky"), ("xyz", "XYZ")]
    assert sites[2]["latitude"] is None and abs(sites[0]["latitude"] - 49.6583) < 1e-4


def test_dwd(served, tree):
    base = served.base + "dwd/"
    log, plans = run(served, "latest", "dwd", "boo")
    assert log == ["/dwd/sweep_vol_z/boo/", "/dwd/sweep_vol_z/boo/unfiltered/", "/dwd/sweep_vol_v/boo/",
                   "/dwd/sweep_vol_v/boo/hdf5/", "/dwd/sweep_vol_v/boo/hdf5/filter_polarimetric/"]
    plan = plans[0]
    assert plan["urls"] == ([base + "sweep_vol_z/boo/unfiltered/" + n for n in dwd_cycle("zh", 10, 9, 30)] +
                            [base + "sweep_vol_v/boo/hdf5/filter_polarimetric/" + n for n in dwd_cycle("vradh", 10, 9, 30)])
    check_identity(plan, "boo", DAY + "100930")
    # The older cycle lacks velocity sweeps 03 and 07: recent frames drop it.
    log, recent = run(served, "recent", "dwd", "boo", "4")
    assert recent == plans and len(log) == 5
    # At ess that cycle is the newest: the call fails.
    log, err = run_error(served, "recent", "dwd", "ess", "4")
    assert err == ("DWD sweep_vol_v/ess: 'vradh' cycle ending 2024-05-01 10:04:30 is incomplete; missing expected "
                   "sweep indices 03, 07 (18 timestamped files inspected)")
    log, err = run_error(served, "latest", "dwd", "a.b")
    assert err == "DWD: invalid site id 'a.b'" and log == []
    log, err = run_error(served, "latest", "dwd", "nhb")
    assert err.startswith(f"DWD station dir {base}sweep_vol_z/nhb/: ") and len(log) == 1
    log, sites = run(served, "sites", "dwd")
    assert [(s["id"], s["name"]) for s in sites] == [("boo", "Boostedt"), ("ess", "Essen"), ("new", "NEW")]


def test_shmu(served, tree, tmp_path):
    base = served.base + "shmu/"
    log, recent = run(served, "recent", "shmu", "skjav", "3")
    assert log == ["/shmu/skjav/", "/shmu/skjav/dBZ/", f"/shmu/skjav/dBZ/{DAY}/", "/shmu/skjav/V/",
                   "/shmu/skjav/V/20240430/", "/shmu/skjav/dBZ/", "/shmu/skjav/dBZ/20240430/", "/shmu/skjav/V/",
                   "/shmu/skjav/W/20240430/", "/shmu/skjav/ZDR/20240430/", "/shmu/skjav/KDP/20240430/"]

    def url(product, stamp):
        return f"{base}skjav/{product}/{stamp[:8]}/{shmu_name(stamp)}"

    assert [p["urls"] for p in recent] == [
        [url("dBZ", "20240430235000"), url("V", "20240430235000"), url("KDP", "20240430235000")],
        [url(p, "20240430235500") for p in ("dBZ", "V", "ZDR", "KDP")]]
    for p in recent:
        check_identity(p, "skjav", p["urls"][0][-18:-4])
    _, latest = run(served, "latest", "shmu", "skjav")
    assert latest == recent[1:]
    download_opens(latest[0]["urls"][0], tmp_path, tree[1])
    log, err = run_error(served, "latest", "shmu", "sk/jav")
    assert err == "SHMU: invalid site id 'sk/jav'" and log == []
    log, err = run_error(served, "latest", "shmu", "skxyz")
    assert err == "SHMU site 'skxyz' is missing required product directory 'dBZ'" and log == ["/shmu/skxyz/"]
    _, sites = run(served, "sites", "shmu")
    assert [(s["id"], s["name"]) for s in sites] == [("skjav", "Malý Javorník"), ("skxyz", "SKXYZ")]


def test_piemonte(served, tree, tmp_path):
    base = served.base + "pie/bric/"
    log, plans = run(served, "latest", "arpa-piemonte", "bric")
    assert log == ["/pie/bric/"]
    name = f"PAGZ41_C_PIEM_{DAY}101000.h5"
    assert plans == [{"identity": name, "urls": [base + name], "merge": False}]
    download_opens(plans[0]["urls"][0], tmp_path, tree[2])
    _, recent = run(served, "recent", "arpa-piemonte", "bric", "2")
    assert [p["identity"] for p in recent] == [f"PAGZ41_C_PIEM_{DAY}100500.h5", name]
    log, err = run_error(served, "latest", "arpa-piemonte", "Bric")
    assert err == "ARPA Piemonte: unknown site 'Bric'" and log == []
    log, err = run_error(served, "recent", "arpa-piemonte", "sett", "1")
    assert err.startswith(f"ARPA Piemonte Monte Settepani listing {served.base}pie/sett/: ") and log == ["/pie/sett/"]
    log, sites = run(served, "sites", "arpa-piemonte")
    assert log == [] and [s["id"] for s in sites] == ["bric", "sett"]
