"""Real-time chunks and polling directories written by build/bench/level2_write from the real
files in ../shared/data/nexrad_l2: chunks shaped like ../shared/data/nexrad_l2_chunks/185 that
join into a volume MetPy reads, and a polling directory served over loopback HTTP and read back
through its dir.list."""
import concurrent.futures
import os
import pathlib
import re
import socket
import struct
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
WRITER = BUILD / "bench" / "level2_write"
SOURCES = sorted(p for p in (SHARED_DATA / "nexrad_l2").glob("*") if p.is_file() and p.suffix != ".md")
KEY = re.compile(r"^\d{8}-\d{6}-(\d{3})-([SIE])$")


def need_writer():
    if not SOURCES:
        pytest.skip("shared data absent")
    if not WRITER.exists():
        pytest.skip(f"{WRITER} is not built")


def run_writer(*args, check=True):
    return subprocess.run([str(WRITER), "--write-only", *map(str, args)], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def chunk_dir(tmp_path_factory):
    need_writer()
    out = tmp_path_factory.mktemp("chunks")
    run_writer("--chunks", out, *SOURCES)
    return out


def control_words(path):
    """The control words of the LDM records a chunk holds (after the volume header of a start chunk)."""
    data = path.read_bytes()
    at = 24 if path.name.endswith("S") else 0
    words = []
    while at < len(data):
        (word,) = struct.unpack(">i", data[at:at + 4])
        words.append(word)
        at += 4 + abs(word)
    assert at == len(data), path
    return words


def check_chunk_set(paths):
    words = [control_words(p) for p in paths]
    assert all(len(w) == 1 for w in words)  # one whole LDM record per chunk
    assert [w[0] < 0 for w in words] == [False] * (len(words) - 1) + [True]


def test_chunks_are_shaped_like_real_ones(chunk_dir):
    real_dir = SHARED_DATA / "nexrad_l2_chunks" / "185"
    real = sorted(p.name for p in real_dir.iterdir())
    assert all(KEY.match(n) for n in real)
    check_chunk_set([real_dir / n for n in real])
    volumes = sorted(v for source in chunk_dir.iterdir() for v in source.iterdir())
    assert len(volumes) == len(SOURCES)
    for folder in volumes:
        names = sorted(p.name for p in folder.iterdir())
        keys = [KEY.match(n) for n in names]
        assert all(keys), names
        assert [int(k.group(1)) for k in keys] == list(range(1, len(names) + 1))
        kinds = "".join(k.group(2) for k in keys)
        assert kinds == "S" + "I" * (len(names) - 2) + "E"
        first = (folder / names[0]).read_bytes()
        assert first.startswith(b"AR2V0006.")
        check_chunk_set([folder / n for n in names])


def test_joined_chunks_open_in_metpy(chunk_dir, tmp_path):
    level2 = pytest.importorskip("metpy.io").Level2File
    for folder in sorted(v for source in chunk_dir.iterdir() for v in source.iterdir()):
        joined = tmp_path / f"{folder.parent.name}.ar2v"
        joined.write_bytes(b"".join(p.read_bytes() for p in sorted(folder.iterdir())))
        f = level2(str(joined))
        assert len(f.sweeps) > 0 and all(len(s) > 0 for s in f.sweeps)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def served(tmp_path):
    need_writer()
    root = tmp_path / "poll"
    root.mkdir()
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", str(root)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            urllib.request.urlopen(base + "/", timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    yield root, base
    server.terminate()
    server.wait(timeout=10)


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def listing(base, site):
    lines = fetch(f"{base}/{site}/dir.list").decode().splitlines()
    return [(int(size), name) for size, name in (line.split(" ", 1) for line in lines)]


def test_polling_directory_served_over_http(served):
    root, base = served
    ktlx = [s for s in SOURCES if "msg1" in s.name or s.name.startswith("KTLX")]
    run_writer("--publish", root, "--keep", "1", *SOURCES)
    config = fetch(base + "/config.cfg").decode()
    assert config.startswith("ListFile: dir.list\n")
    assert sorted(re.findall(r"^Site: (\w+)$", config, re.M)) == ["KATX", "KLBB", "KTLX"]
    assert sorted(re.findall(r"^Site: (\w+)$", fetch(base + "/grlevel2.cfg").decode(), re.M)) == ["KATX", "KLBB", "KTLX"]
    # Two KTLX volumes with keep 1: the older one (1999) fell out and its file is gone.
    assert len(ktlx) == 2
    entries = listing(base, "KTLX")
    assert [n for _, n in entries] == ["KTLX20030101_000921_V06.ar2v"]
    assert not (root / "KTLX" / "KTLX19990503_235621_V06.ar2v").exists()
    level2 = pytest.importorskip("metpy.io").Level2File
    for site in ("KATX", "KLBB", "KTLX"):
        for size, name in listing(base, site):
            body = fetch(f"{base}/{site}/{name}")
            assert len(body) == size
            path = root / site / name
            assert len(level2(str(path)).sweeps) > 0
    # Publishing the older volume again would delete it at once: refused, nothing changes.
    before = (root / "KTLX" / "dir.list").read_bytes()
    older = [s for s in ktlx if s.name.startswith("KTLX1999")]
    refused = run_writer("--publish", root, "--keep", "1", *older, check=False)
    assert refused.returncode != 0 and "is older than the 1 newest files kept" in refused.stderr
    assert (root / "KTLX" / "dir.list").read_bytes() == before
    assert not (root / "KTLX" / "KTLX19990503_235621_V06.ar2v").exists()


def test_racing_publishers_never_mix_dir_list(served):
    root, base = served
    ktlx = [s for s in SOURCES if "msg1" in s.name or s.name.startswith("KTLX")]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda _: run_writer("--publish", root, "--keep", "5", *ktlx), range(4)))
    entries = listing(base, "KTLX")
    assert 1 <= len(entries) <= 2
    for size, name in entries:
        assert (root / "KTLX" / name).stat().st_size == size
    assert not [p for p in (root / "KTLX").iterdir() if p.name.startswith(".")]
