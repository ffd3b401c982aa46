"""The fetch command (run by bench/fetch_cli with its data-access settings pointed at loopback)
against moto in server mode, seeded by testdata/fetch/seed_store.py, and against the scriptable
server of tests/tools serving a polling directory made by our publish command. Oracles: boto3's
listings, the chunk files joined with cat, MetPy's Level2File and our reader on the volumes."""
import datetime
import importlib.util
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ROOT, SHARED_DATA

boto3 = pytest.importorskip("boto3")
moto_server = pytest.importorskip("moto.server")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bench" / "fetch_cli"
LAUNCHER = BUILD / "bin" / "mirvok-radar"
TODAY = datetime.datetime.now(datetime.timezone.utc).date()
CHUNKS_185 = SHARED_DATA / "nexrad_l2_chunks" / "185"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not CHUNKS_185.is_dir(), reason="no fetch_cli or shared data")

spec = importlib.util.spec_from_file_location("seed_store", ROOT / "testdata" / "fetch" / "seed_store.py")
seed_store = importlib.util.module_from_spec(spec)
spec.loader.exec_module(seed_store)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def moto():
    port = free_port()
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      aws_access_key_id="test", aws_secret_access_key="test")
    put = seed_store.seed(s3, TODAY, SHARED_DATA)
    yield port, s3, put
    server.stop()


def run(port, *words):
    settings = [f"bucket_base_template=http://{{bucket}}.localhost:{port}",
                f"level2_archive_bucket={seed_store.LEVEL2}", f"level3_archive_bucket={seed_store.LEVEL3}",
                f"realtime_chunk_bucket={seed_store.CHUNKS}", f"ord_archive_base=http://127.0.0.1:{port}/ord-archive",
                f"ord_live_base=http://127.0.0.1:{port}/ord-live"]
    argv = [str(TOOL)]
    for s in settings:
        argv += ["--set", s]
    return subprocess.run(argv + [str(w) for w in words], capture_output=True, text=True, timeout=120)


def ok(port, *words):
    out = run(port, *words)
    assert out.returncode == 0, out.stderr
    return out.stdout


def boto_keys(s3, bucket, prefix):
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        keys += [(o["Key"], o["Size"]) for o in page.get("Contents", [])]
    return keys


def listing(text):
    return [(int(line.split()[0]), line.split()[1]) for line in text.splitlines()]


def test_level2_day_listing_and_nearest_volumes(moto, tmp_path):
    port, s3, put = moto
    day = f"{TODAY:%Y-%m-%d}"
    # --list without --time: the whole day as boto3 lists it, without "_MDM" and empty keys, whatever --count says.
    expected = [(size, key.rsplit("/", 1)[1]) for key, size in boto_keys(s3, seed_store.LEVEL2, f"{TODAY:%Y/%m/%d}/KLBB/")
                if size and not key.endswith("_MDM")]
    assert listing(ok(port, "level2", "klbb", "--date", day, "--list", "-n", "1")) == expected
    assert expected[-1][1] == "KLBB_notime_V06"
    # --time: the two volumes nearest 01:30 (00:00 and 02:07), fetched in key order.
    out = ok(port, "level2", "KLBB", "--date", day, "--time", "01:30", "-n", "2", "-o", tmp_path)
    chosen = [key for key, _ in put["level2"][:2]]
    names = [k.rsplit("/", 1)[1] for k in chosen]
    assert out == "".join(f"wrote {tmp_path / n} ({human(put['level2'][i][1].stat().st_size)})\n" for i, n in enumerate(names))
    for (key, source), n in zip(put["level2"][:2], names):
        assert (tmp_path / n).read_bytes() == source.read_bytes()
    # A rerun keeps the files (same inode: never rewritten) and says "have".
    inodes = [(tmp_path / n).stat().st_ino for n in names]
    again = ok(port, "level2", "KLBB", "--date", day, "--time", "01:30", "-n", "2", "-o", tmp_path)
    assert again.splitlines() == [f"have  {tmp_path / n} ({human(p.stat().st_size)})" for n, (_, p) in zip(names, put["level2"])]
    assert [(tmp_path / n).stat().st_ino for n in names] == inodes
    # Without --date: the newest, oldest first.
    newest = listing(ok(port, "level2", "KLBB", "-n", "2", "--list"))
    assert [n for _, n in newest] == [expected[-2][1], expected[-1][1]]


def human(n):
    if n < 1000:
        return f"{n} B"
    v, units = n / 1000, ["kB", "MB", "GB", "TB"]
    u = 0
    while v >= 1000 and u < 3:
        v, u = v / 1000, u + 1
    return f"{v:.2f} {units[u]}" if v < 10 else f"{v:.1f} {units[u]}" if v < 100 else f"{v:.0f} {units[u]}"


def test_level2_key_ending_in_dots_is_refused(moto, tmp_path):
    port, *_ = moto
    before = TODAY - datetime.timedelta(days=30)
    out = run(port, "level2", "KLBB", "--date", f"{before:%Y-%m-%d}", "-o", tmp_path)
    assert out.returncode == 1
    assert out.stderr.strip().endswith("/KLBB/..: `..` is not a safe file name")
    assert list(tmp_path.iterdir()) == []


def test_level3_paged_day_equals_boto3(moto, tmp_path):
    port, s3, put = moto
    day = f"{TODAY:%Y-%m-%d}"
    expected = [(size, key) for key, size in boto_keys(s3, seed_store.LEVEL3, f"TLX_N0Q_{TODAY:%Y_%m_%d}_")]
    assert len(expected) == seed_store.LEVEL3_KEYS
    assert listing(ok(port, "level3", "ktlx", "n0q", "--date", day, "--list")) == expected
    # The product nearest 00:01 (00:01:18) and its neighbours, in key order; the real bytes arrive.
    out = ok(port, "level3", "KTLX", "N0Q", "--date", day, "--time", "00:01", "-n", "3", "-o", tmp_path)
    assert [line.split()[1] for line in out.splitlines()] == [str(tmp_path / k) for k in put["level3"][:3]]
    products = sorted((SHARED_DATA / "nexrad_l3").iterdir())
    assert (tmp_path / put["level3"][1]).read_bytes() == products[1].read_bytes()


def decode_checks(path, site):
    """The volume decodes in our reader and in MetPy's Level2File: same site, time and sweeps."""
    sys.path.insert(0, str(BUILD / "python"))
    native = pytest.importorskip("mirvok_radar._native")
    ours = native.read(str(path))
    metpy_io = pytest.importorskip("metpy.io")
    theirs = metpy_io.Level2File(str(path))
    assert len(theirs.sweeps) == ours.nsweeps >= 1
    assert theirs.stid.decode() == ours.instrument_name == site
    # MetPy takes the volume header's time, rounded up to the second here.
    assert abs((theirs.dt - ours.time_reference.replace(tzinfo=None)).total_seconds()) <= 1


def test_chunks_assembled_volume_equals_its_chunks(moto, tmp_path):
    port, s3, put = moto
    files = put["chunks"]
    header = ok(port, "chunks", "tord", "--list").splitlines()
    total = sum(p.stat().st_size for p in files)
    assert header[0] == f"TORD volume 185 started 2026-08-11T22:58:58Z: 49 chunk(s), {human(total)}, complete"
    assert header[1:] == [f"{p.stat().st_size:>10}  {kind}  TORD/185/{p.name}"
                          for p, kind in zip(files, ["start"] + ["intermediate"] * 47 + ["end"])]
    out = ok(port, "chunks", "TORD", "--keep-chunks", "-o", tmp_path)
    volume = tmp_path / "TORD20260811_225858_V06"
    kept = tmp_path / "TORD_185_20260811_225858"
    assert out.splitlines()[-2:] == [f"wrote {volume} ({human(total)})", f"chunks in {kept}"]
    joined = subprocess.run(["cat", *map(str, files)], capture_output=True, check=True).stdout
    assert volume.read_bytes() == joined
    assert sorted(p.name for p in kept.iterdir()) == [p.name for p in files]
    assert all((kept / p.name).read_bytes() == p.read_bytes() for p in files)
    decode_checks(volume, "TORD")


def test_chunks_without_end_are_a_part_volume(moto, tmp_path):
    port, _, put = moto
    files = [p for p in put["chunks"] if not p.name.endswith("-E")]
    out = ok(port, "chunks", "KOKC", "-o", tmp_path)
    assert out.splitlines()[0].endswith(f": 48 chunk(s), {human(sum(p.stat().st_size for p in files))}, in progress")
    part = tmp_path / "KOKC20260811_225858_V06.part"
    assert part.read_bytes() == b"".join(p.read_bytes() for p in files)


def test_chunks_of_our_writer_as_volume_7(moto, tmp_path):
    port, s3, _ = moto
    if not LAUNCHER.exists():
        pytest.skip("no launcher")
    source = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"
    made = tmp_path / "made"
    done = subprocess.run([str(LAUNCHER), "convert", "--to", "level2", "--chunks", "-o", str(made), str(source)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    written = sorted(p for p in made.rglob("*") if p.is_file())
    assert len(written) >= 2
    for p in written:
        s3.put_object(Bucket=seed_store.CHUNKS, Key=f"KABX/7/{p.name}", Body=p.read_bytes(), ACL="public-read")
    out = ok(port, "chunks", "KABX", "--keep-chunks", "-o", tmp_path / "got")
    stamp = written[0].name[:15].replace("-", "_")
    kept = tmp_path / "got" / f"KABX_007_{stamp}"
    assert out.splitlines()[-1] == f"chunks in {kept}"
    assert sorted(p.name for p in kept.iterdir()) == [p.name for p in written]
    volume = tmp_path / "got" / f"KABX{stamp}_V06"
    assert volume.read_bytes() == b"".join(p.read_bytes() for p in written)
    decode_checks(volume, "KLBB")


# --- polling servers: the tests/tools server over a published directory -------------------

@pytest.fixture(scope="module")
def polling(tmp_path_factory):
    if not LAUNCHER.exists():
        pytest.skip("no launcher")
    root = tmp_path_factory.mktemp("polling")
    volumes = [SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06",
               SHARED_DATA / "nexrad_l2" / "example_nexrad_archive_msg31_compressed.ar2v"]
    for v in volumes:
        done = subprocess.run([str(LAUNCHER), "publish", "--dir", str(root), "--site", "KLBB", str(v)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    port_file = root.parent / f"{root.name}.port"
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "tools" / "http_server.py"), str(root), str(port_file)])
    for _ in range(100):
        if port_file.exists():
            break
        time.sleep(0.05)
    port = int(port_file.read_text())
    yield f"http://127.0.0.1:{port}", root
    proc.terminate()
    proc.wait()


def control(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(base + path, data=data, method="POST" if data is not None else "GET")) as r:
        return json.loads(r.read()) if path == "/__log" else None


def dir_list(root):
    return [line.split() for line in (root / "KLBB" / "dir.list").read_text().splitlines()]


def test_polling_sites_volumes_and_have(polling, tmp_path):
    base, root = polling
    control(base, "/__faults", {})
    control(base, "/__clear", {})
    assert ok(0, "polling", base) == "KLBB\n"
    assert [e["path"] for e in control(base, "/__log")] == ["/config.cfg"]
    entries = dir_list(root)
    names = [n for _, n in entries]
    out = ok(0, "polling", base, "KLBB", "-n", "5", "--interval-ms", "250", "-o", tmp_path)
    assert out.splitlines() == [f"wrote {tmp_path / 'KLBB' / n} ({human(int(s))})" for s, n in entries]
    for n in names:
        assert (tmp_path / "KLBB" / n).read_bytes() == (root / "KLBB" / n).read_bytes()
    control(base, "/__clear", {})
    again = ok(0, "polling", base, "KLBB", "-n", "1", "-o", tmp_path)
    assert again == f"have  {tmp_path / 'KLBB' / names[-1]}\n"
    assert [e["path"] for e in control(base, "/__log")] == ["/KLBB/dir.list"]


def test_polling_requests_keep_the_interval(polling, tmp_path):
    base, root = polling
    control(base, "/__faults", {"*": {"delay_ms": 20}})
    control(base, "/__clear", {})
    ok(0, "polling", base, "KLBB", "-n", "2", "--interval-ms", "300", "-o", tmp_path)
    times = [e["t"] for e in control(base, "/__log")]
    assert len(times) == 3
    # Requests start the interval apart; their arrival here varies by a few milliseconds.
    assert all(b - a >= 0.28 for a, b in zip(times, times[1:])), times
    control(base, "/__faults", {})


def test_polling_faults(polling, tmp_path):
    base, root = polling
    (size, name), = dir_list(root)[-1:]
    volume = f"/KLBB/{name}"
    # A body that changed size since dir.list: written as served, with the note.
    control(base, "/__faults", {volume: {"wrong_size": 1000}})
    out = ok(0, "polling", base, "KLBB", "-o", tmp_path / "a")
    assert out.splitlines()[-1] == f"note: dir.list said {size} bytes; the file had changed to 1000"
    rows = [({"/KLBB/dir.list": {"status": 404}}, f"{base}/KLBB/dir.list"),
            ({volume: {"status": 500}}, f"{base}{volume}: "),
            ({volume: {"short": 100}}, f"{base}{volume}: ")]
    for faults, message in rows:
        control(base, "/__faults", faults)
        got = run(0, "polling", base, "KLBB", "-o", tmp_path / "b")
        assert got.returncode == 1 and message in got.stderr, (faults, got.stderr)
    assert not (tmp_path / "b" / "KLBB" / name).exists()
    # A site of other characters: a usage error before any request.
    control(base, "/__faults", {})
    control(base, "/__clear", {})
    bad = run(0, "polling", base, "KL BB", "-o", tmp_path)
    assert bad.returncode == 2 and "site `KL BB` must be letters, digits, `_` or `-`" in bad.stderr
    assert control(base, "/__log") == []


# --- international providers --------------------------------------------------------------

def test_intl_table_and_unknown_provider(moto):
    port, *_ = moto
    table = ok(port, "intl").splitlines()
    assert table[0] == f"{'provider':<16} {'name':<28} {'country':<14} {'sites':>5}  recent  archive"
    ids = [row.split()[0] for row in table[1:]]
    assert "ord" in ids and table[1 + ids.index("ord")].endswith("  yes")
    bad = run(port, "intl", "NoSuch", "x")
    assert bad.returncode == 2
    assert bad.stderr == f"mirvok-radar: unknown provider `NoSuch` (known: {', '.join(ids)})\n"


def test_intl_archive_nearest_frames(moto, tmp_path):
    port, s3, _ = moto
    s3.create_bucket(Bucket="ord-archive")
    day = datetime.datetime(2025, 1, 15, tzinfo=datetime.timezone.utc)
    keys = []
    for m in range(-10, 24 * 60, 5):
        t = day + datetime.timedelta(minutes=m)
        keys.append(f"{t:%Y/%m/%d}/BE/bejab/PVOL/bejab@{t:%Y%m%dT%H%M}@0.5@DBZH_VRADH.h5")
    for k in keys:
        s3.put_object(Bucket="ord-archive", Key=k, Body=b"v", ACL="public-read")
    out = ok(port, "intl", "ORD", "bejab", "--date", "2025-01-15", "--time", "12:01", "-n", "3", "--list")
    frames = [line for line in out.splitlines() if line.startswith("frame ")]
    assert [f.split(" (")[1].split(")")[0] for f in frames] == [
        "2025-01-15T11:55:00Z", "2025-01-15T12:00:00Z", "2025-01-15T12:05:00Z"]
    assert all(f.endswith(": 1 part(s)") for f in frames)
    # Downloaded: one file per frame under its own name, "have" on a rerun.
    got = ok(port, "intl", "ord", "bejab", "--date", "2025-01-15", "--time", "00:00", "-o", tmp_path)
    name = "bejab@20250115T0000@0.5@DBZH_VRADH.h5"
    assert got.splitlines()[-1] == f"wrote {tmp_path / name} (1 B)"
    again = ok(port, "intl", "ord", "bejab", "--date", "2025-01-15", "--time", "00:00", "-o", tmp_path)
    assert again.splitlines()[-1] == f"have  {tmp_path / name}"
