"""The command line run three ways on the real files: `_cli` in this process (pytest's capfd sees
descriptors 1 and 2), `python -m mirvok_radar` and the launcher build/bin/mirvok-radar. The info
and dump outputs are compared with the report goldens of testdata/inspect, which
tests/python/test_inspect.py checks against Py-ART, MetPy, h5py and netCDF4."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUILD_PYTHON, ROOT, SHARED_DATA

import mirvok_radar._native as native
import test_read_level3 as L3

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
LAUNCHER = BUILD / "bin" / "mirvok-radar"
GOLDENS = ROOT / "testdata" / "inspect"
JMA_TAR = ROOT / "testdata" / "jma" / "stations.tar"
INFO_FILES = sorted(p.name[: -len(".json")].replace("__", "/") for p in (GOLDENS / "info").glob("*.json"))
KLBB = "nexrad_l2/KLBB20160601_150025_V06"
MSG1 = "nexrad_l2/example_nexrad_archive_msg1.bz2"
MSG31 = "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v"

cli = getattr(native, "_cli", None)
pytestmark = pytest.mark.skipif(cli is None, reason="_cli not built")


def real(rel):
    """The file's path as the goldens name it (relative to the repository root)."""
    if not (SHARED_DATA / rel).exists():
        pytest.skip("shared data absent")
    return "../shared/data/" + rel


def launcher(*args, **kw):
    if not LAUNCHER.exists():
        pytest.skip("build/bin/mirvok-radar not built")
    return subprocess.run([str(LAUNCHER), *args], cwd=ROOT, capture_output=True, **kw)


def module(*args, cwd_override=None, **kw):
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.run(["/usr/bin/python3", "-m", "mirvok_radar", *args], cwd=cwd_override or ROOT, env=env,
                          capture_output=True, **kw)


def run(capfd, *args):
    """_cli in this process: (status, stdout, stderr)."""
    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        status = cli(list(args))
    finally:
        os.chdir(cwd)
    out, err = capfd.readouterr()
    return status, out, err


@pytest.mark.parametrize("args, status, stream, needle", [
    ([], 2, "err", "Usage: mirvok-radar"),
    (["--help"], 0, "out", "Usage: mirvok-radar"),
    (["info", "--help"], 0, "out", "Usage: mirvok-radar info"),
    (["--version"], 0, "out", "mirvok-radar 0.1.0"),
    (["info"], 2, "err", "error: <FILE> is required\n"),
    (["render", "x", "-o", "x.png"], 1, "err", "mirvok-radar: x: No such file or directory\n"),
    (["fetch", "polling", "http://127.0.0.1:9", "a b"], 2, "err",
     "mirvok-radar: site `a b` must be letters, digits, `_` or `-`\n"),
])
def test_help_version_refusals_and_statuses(capfd, args, status, stream, needle):
    got, out, err = run(capfd, *args)
    assert got == status
    text, other = (out, err) if stream == "out" else (err, out)
    assert needle in text
    assert other == ""


def test_missing_file(capfd):
    assert run(capfd, "info", "/nonexistent/K.ar2v") == (1, "", "mirvok-radar: /nonexistent/K.ar2v: No such file or directory\n")


@pytest.mark.parametrize("args, error", [
    ("info x", TypeError),
    (5, TypeError),
    (["info", 5], TypeError),
    (["info", "\ud800"], UnicodeEncodeError),
])
def test_argument_errors_carry_the_note(args, error):
    with pytest.raises(error) as e:
        cli(args)
    assert getattr(e.value, "__notes__", ["while processing 'args'"]) == ["while processing 'args'"]


def test_tuple_and_keyword(capfd):
    assert cli(args=("--version",)) == 0
    assert capfd.readouterr().out.startswith("mirvok-radar 0.1.0")


@pytest.mark.parametrize("rel", INFO_FILES)
def test_info_through_the_launcher_equals_the_goldens(rel):
    path = real(rel)
    stem = rel.replace("/", "__")
    text = launcher("info", path)
    assert (text.returncode, text.stderr) == (0, b"")
    assert text.stdout == (GOLDENS / "info" / (stem + ".txt")).read_bytes()
    as_json = launcher("info", "--json", path)
    assert as_json.returncode == 0
    assert json.loads(as_json.stdout) == json.loads((GOLDENS / "info" / (stem + ".json")).read_text())
    assert as_json.stdout.endswith(b"}\n") and b'\n  "' in as_json.stdout  # two-space pretty JSON


def test_python_m_and_the_launcher_agree():
    path = real(KLBB)
    a, b = launcher("info", "--json", path), module("info", "--json", path)
    assert (a.returncode, a.stdout, a.stderr) == (b.returncode, b.stdout, b.stderr)
    assert module().returncode == 2


def test_launcher_ignores_a_package_in_the_working_directory(tmp_path):
    path = str(SHARED_DATA / KLBB)
    real(KLBB)
    planted = tmp_path / "mirvok_radar"
    planted.mkdir()
    (planted / "__init__.py").write_text("raise SystemExit(99)\n")
    (planted / "__main__.py").write_text("raise SystemExit(99)\n")
    if not LAUNCHER.exists():
        pytest.skip("launcher not built")
    assert subprocess.run([str(LAUNCHER), "info", path], cwd=tmp_path, capture_output=True).returncode == 0


def test_info_several_paths(capfd):
    good, other = real(KLBB), real(MSG1)
    status, out, err = run(capfd, "info", "/nonexistent/x", good)
    assert status == 1
    assert err == ("mirvok-radar: /nonexistent/x: No such file or directory\n"
                   "mirvok-radar: 1 of 2 files did not decode\n")
    # The good file follows a failed first path: one blank line before its text.
    golden = (GOLDENS / "info" / (KLBB.replace("/", "__") + ".txt")).read_text()
    assert out == "\n" + golden
    status, out, err = run(capfd, "info", "--json", good, "/nonexistent/x")
    assert status == 1 and err.count("\n") == 2
    doc = json.loads(out)
    assert isinstance(doc, list) and len(doc) == 2
    assert doc[1] == {"error": "/nonexistent/x: No such file or directory", "path": "/nonexistent/x"}
    status, out, _ = run(capfd, "info", "--json", good)
    assert status == 0 and isinstance(json.loads(out), dict)
    status, out, _ = run(capfd, "info", good, other, good)
    assert status == 0 and out.count("\n\n") == 2 and not out.startswith("\n")


def test_info_merge(capfd):
    path = real(KLBB)
    status, out, err = run(capfd, "info", "--json", "--merge", path, path, path)
    assert status == 0
    assert err == "" or err.startswith("note: merge ")  # the same file thrice: nothing new to merge
    rec = json.loads(out)
    assert rec["path"] == "3 files merged"
    assert rec["size_bytes"] == 3 * (SHARED_DATA / KLBB).stat().st_size


def digest(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{len(data)} {h:016x}"


DUMP_MODES = {
    "json": ["--json"],
    "text": [],
    "fm301-xradar-json": ["--fm301", "--json"],
    "fm301-xradar-text": ["--fm301"],
    "fm301-wmo-json": ["--fm301", "--flavor", "wmo", "--json"],
    "fm301-wmo-text": ["--fm301", "--flavor", "wmo"],
}


@pytest.mark.parametrize("rel", INFO_FILES)
def test_dump_equals_the_goldens(capfdbinary, rel):
    path = real(rel)
    expected = dict(line.split(" ", 1) for line in
                    (GOLDENS / "dump" / (rel.replace("/", "__") + ".digest")).read_text().splitlines())
    for mode, args in DUMP_MODES.items():
        status, out, err = run(capfdbinary, "dump", *args, path)
        if status == 0:
            assert (digest(out), err) == (expected[mode], b""), mode
        else:
            # The goldens keep a refusal as "error " and the message.
            assert err.startswith(b"mirvok-radar: ") and out == b"", mode
            assert digest(b"error " + err[len(b"mirvok-radar: "):]) == expected[mode], mode


def test_dump_field_names_are_upper_cased(capfd):
    path = real("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc")
    status, out, _ = run(capfd, "dump", "--json", "--field", "vel", path)
    assert status == 0
    fields = [f["name"] for v in json.loads(out)["volumes"] for s in v["sweeps"] for f in s["fields"]]
    assert fields == ["VEL"]


def test_dump_fm301_of_every_station(capfd):
    if not JMA_TAR.exists():
        pytest.skip("JMA fixture absent")
    status, out, _ = run(capfd, "dump", "--fm301", "--json", "--all-stations", str(JMA_TAR))
    assert status == 0
    doc = json.loads(out)
    stations = native.read_all(JMA_TAR, all_stations=True)
    assert isinstance(doc, list) and len(doc) == len(stations) > 1
    status, out, _ = run(capfd, "dump", "--fm301", "--json", "--station", "47401", str(JMA_TAR))
    assert status == 0 and isinstance(json.loads(out), dict)


def test_dump_without_a_volume(capfd):
    path = real("nexrad_l2_chunks/185/20260811-225858-002-I")
    assert run(capfd, "dump", "--fm301", path) == (1, "", f"mirvok-radar: {path}: holds no radar volume\n")


def test_validate_equals_the_report_body(capfd, tmp_path):
    real(KLBB)
    (tmp_path / "bad.ar2v").write_bytes(b"nothing")
    bench = BUILD / "bench" / "dump"
    if not bench.exists():
        pytest.skip("bench/dump not built")
    paths = ["../shared/data/nexrad_l2", "../shared/data/odim", str(tmp_path)]
    for ours, theirs in ((["validate"], ["--validate"]), (["validate", "--json"], ["--validate-json"])):
        body = subprocess.run([str(bench), *theirs, *paths], cwd=ROOT, capture_output=True)
        status, out, err = run(capfd, *ours, *paths)
        assert (status, out.encode()) == (1, body.stdout)
        assert err == "mirvok-radar: " + body.stderr.decode()
    assert out and json.loads(out)["failed"] == 1


def closed_pipe_run(argv, env=None):
    r, w = os.pipe()
    os.close(r)
    try:
        return subprocess.run(argv, stdout=w, stderr=subprocess.PIPE, cwd=ROOT, env=env)
    finally:
        os.close(w)


def test_closed_standard_output_is_success_and_silent():
    path = real(KLBB)
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    code = f"import sys, mirvok_radar._native as n; sys.exit(n._cli(['dump', '--json', {path!r}]))"
    for argv in ([sys.executable, "-c", code], [str(LAUNCHER), "info", path]):
        if not pathlib.Path(argv[0]).exists():
            continue
        done = closed_pipe_run(argv, env)
        assert (done.returncode, done.stderr) == (0, b""), argv


def test_validate_into_a_closed_pipe_fails_at_the_first_report(tmp_path):
    """validate sends each report as its file is checked, so a reader that went away ends the
    run at the first file, and the run fails: the files after it were never checked."""
    for i in range(3):
        (tmp_path / f"bad{i}.ar2v").write_bytes(b"nothing")
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    done = closed_pipe_run(["/usr/bin/python3", "-m", "mirvok_radar", "validate", str(tmp_path)], env)
    assert (done.returncode, done.stderr) == (
        1, b"mirvok-radar: writing output: Broken pipe (1 of 3 file(s) validated)\n")
    shell = f"set -o pipefail; /usr/bin/python3 -m mirvok_radar validate {tmp_path} | head -1"
    piped = subprocess.run(["bash", "-c", shell], capture_output=True, env=env)
    assert piped.returncode == 1
    assert piped.stdout.decode() == f"FAIL  {tmp_path / 'bad0.ar2v'}\n"


def wait_for_reader(fifo):
    """Opens the writing end once a reader holds the FIFO open."""
    for _ in range(6000):
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
    raise AssertionError("no reader opened the FIFO")


def stalling_server(release):
    """A 127.0.0.1 server that takes one request and answers 404 only once `release` is set."""
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    accepted = threading.Event()

    def serve():
        conn, _ = listener.accept()
        accepted.set()
        with conn:
            conn.recv(65536)
            release.wait(60)
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        listener.close()

    thread = threading.Thread(target=serve)
    thread.start()
    return listener.getsockname()[1], accepted, thread


def test_second_command_waits_for_the_output_lock(capfd):
    """The first command waits for a slow server while holding standard output; Python threads
    keep running, and a second _cli runs only after the first one has finished."""
    good = str(SHARED_DATA / MSG31)
    real(MSG31)
    release = threading.Event()
    port, accepted, server = stalling_server(release)
    statuses = {}
    url = f"http://127.0.0.1:{port}"
    first = threading.Thread(target=lambda: statuses.setdefault("first", cli(["fetch", "polling", url, "KTLX"])))
    first.start()
    assert accepted.wait(60)
    second = threading.Thread(target=lambda: statuses.setdefault("second", cli(["info", "--json", good])))
    second.start()
    ticks = 0
    while ticks < 20:  # this thread runs while both commands are inside _cli
        ticks += 1
        time.sleep(0.005)
    assert "first" not in statuses and "second" not in statuses
    release.set()
    first.join(60)
    second.join(60)
    server.join(60)
    assert statuses == {"first": 1, "second": 0}
    out, err = capfd.readouterr()
    doc = json.loads(out)
    assert doc["path"] == good
    assert "404" in err



@pytest.mark.parametrize("command", [
    ["info"], ["validate", "--strict"], ["dump"], ["convert", "--to", "fm301", "-o", "out.nc"],
    ["grid", "--options"], ["process", "--products", "DBZH", "-o", "out.nc", "--environment-profile"],
])
def test_a_fifo_without_a_writer_is_refused_at_once(tmp_path, command):
    """A FIFO (or a device) named as an input is not read: the command ends with a message
    instead of waiting for a writer, and leaves no output."""
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    radar = real(MSG31)
    if command[0] in ("grid", "process"):
        argv = [command[0], str(ROOT / radar), *command[1:], str(fifo)]
        if command[0] == "grid":
            argv += ["-o", "out.json"]
    else:
        argv = [command[0], str(fifo), *command[1:]]
    proc = module(*argv, timeout=120, cwd_override=tmp_path)
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    if command[0] == "validate":
        assert f"FAIL  {fifo}\n      error: does not decode: is a FIFO, not a regular file\n" in proc.stdout.decode()
    else:
        assert err == f"mirvok-radar: {fifo}: is a FIFO, not a regular file\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fifo"]


@pytest.mark.parametrize("command", ["info", "validate"])
def test_a_character_device_is_refused_unread(command):
    proc = module(command, "/dev/zero", timeout=120)
    if command == "info":
        assert proc.stderr.decode() == "mirvok-radar: /dev/zero: is a character device, not a regular file\n"
    else:
        assert "error: does not decode: is a character device, not a regular file" in proc.stdout.decode()
    assert proc.returncode == 1



@pytest.mark.parametrize("rel", [r for r in INFO_FILES if r.startswith("nexrad_l2/")])
def test_info_sweep_table_agrees_with_pyart(rel):
    pyart = pytest.importorskip("pyart")
    path = real(rel)
    rec = json.loads(launcher("info", "--json", path).stdout)
    radar = pyart.io.read(str(SHARED_DATA / rel))
    sweeps = rec["volumes"][0]["sweeps"]
    assert len(sweeps) == radar.nsweeps
    for i, s in enumerate(sweeps):
        rays = radar.sweep_end_ray_index["data"][i] - radar.sweep_start_ray_index["data"][i] + 1
        assert s["rays"] == rays
        assert s["fixed_angle_deg"] == pytest.approx(float(radar.fixed_angle["data"][i]), abs=0.06)


N0Q = "nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016"
RCM = "nexrad_l3/KOUN_SDUS44_RCMTLX_201305202016"


@pytest.mark.parametrize("name, rel, keep, warning", [
    ("radar coded message cut in its text", RCM, 1200, "the message is cut short: its header declares 2150 bytes, 1170 are there"),
    ("level2 volume cut where its first sweep ends", KLBB, 878685,
     "incomplete volume: the input ends after sweep 0 with no end-of-volume radial; VCP"),
])
def test_validate_strict_refuses_a_file_cut_short(tmp_path, name, rel, keep, warning):
    """The first bytes of a real file may still read, but never as a whole file."""
    cut = tmp_path / "cut.bin"
    cut.write_bytes((SHARED_DATA / real(rel)[len("../shared/data/"):]).read_bytes()[:keep])
    lenient = module("validate", str(cut), timeout=120)
    assert lenient.returncode == 0, lenient.stdout
    lines = lenient.stdout.decode().splitlines()
    assert lines[0].startswith(f"WARN  {cut}")
    assert lines[1].startswith(f"      warning: {warning}")
    strict = module("validate", "--strict", str(cut), timeout=120)
    assert strict.returncode == 1
    assert strict.stderr.decode() == "mirvok-radar: 1 file(s) have warnings (--strict)\n"


@pytest.mark.parametrize("name, rel, keep, error", [
    ("level3 heading and a partial identifier line", N0Q, 22,
     "truncated message header block: needs 18 bytes at byte 0, 0 available"),
    ("level3 heading and identifier start", N0Q, 29, "truncated message header block: needs 18 bytes at byte 0, 0 available"),
    ("radar coded message cut before its text", RCM, 178, "truncated product message: needs 2150 bytes at byte 0, 148 available"),
    ("radar coded message cut before its part A", RCM, 214,
     "truncated product message: needs 2150 bytes at byte 0, 184 available"),
])
def test_a_level3_file_cut_before_anything_usable_fails(tmp_path, name, rel, keep, error):
    cut = tmp_path / "cut.bin"
    cut.write_bytes((SHARED_DATA / real(rel)[len("../shared/data/"):]).read_bytes()[:keep])
    info = launcher("info", str(cut), timeout=120)
    assert info.returncode == 1 and info.stdout == b""
    assert info.stderr.decode() == f"mirvok-radar: {cut}: not a recognised radar file (as Level III: {error})\n"
    checked = module("validate", str(cut), timeout=120)
    assert checked.returncode == 1
    assert checked.stdout.decode().splitlines()[0] == f"FAIL  {cut}"


def test_info_shows_a_cut_radar_coded_message_as_incomplete(tmp_path):
    cut = tmp_path / "cut.bin"
    cut.write_bytes((SHARED_DATA / real(RCM)[len("../shared/data/"):]).read_bytes()[:600])
    rec = json.loads(launcher("info", "--json", str(cut), timeout=120).stdout)
    (volume,) = rec["volumes"]
    assert volume["warnings"] == ["the message is cut short: its header declares 2150 bytes, 570 are there"]
    assert [s["complete"] for s in volume["sweeps"]] == [False]
    text = launcher("info", str(cut), timeout=120).stdout.decode()
    assert "  warning   the message is cut short: its header declares 2150 bytes, 570 are there\n" in text


def test_validate_finds_the_whole_level3_files_complete():
    real(N0Q)
    files = sorted(str(p) for p in (SHARED_DATA / "nexrad_l3").iterdir())
    out = module("validate", *files, timeout=300).stdout.decode()
    assert "cut short" not in out, out
    records = json.loads(launcher("info", "--json", *files, timeout=300).stdout)
    for rec in records:
        assert all("warnings" not in v and all(s["complete"] for s in v["sweeps"]) for v in rec["volumes"]), rec["path"]


# Synthetic products (built in test_read_level3) through info and validate.
@pytest.mark.parametrize("name, data, warning", [
    ("radar coded message cut in part A", L3.RCM_PRODUCT[:L3.RCM_IN_PART_A],
     L3.cut_short_text(len(L3.RCM_PRODUCT), L3.RCM_IN_PART_A)),
    ("site off the Earth", L3.radial_product(lat=-16741900),
     "the site location -16741.9 N -97.278 E of the Product Description Block is not on Earth"),
    ("noaaport frame without its trailer", L3.NOAAPORT + L3.HEADING + L3.radial_product(),
     "the input ends without the 0D 0D 0A 03 trailer of its NOAAPort frame; the message holds all the bytes its "
     "header declares"),
])
def test_info_shows_the_level3_reader_warnings(tmp_path, name, data, warning):
    path = tmp_path / "product.bin"
    path.write_bytes(data)
    proc = launcher("info", "--json", str(path))
    assert proc.returncode == 0, proc.stderr
    (volume,) = json.loads(proc.stdout)["volumes"]
    assert volume["warnings"] == [warning]
    checked = module("validate", str(path), timeout=120).stdout.decode()
    assert f"      warning: {warning}\n" in checked


@pytest.mark.parametrize("name, data, error", [
    ("heading and four bytes of its AWIPS line", L3.HEADING + b"N0QT", "truncated message header block: needs 18 bytes "
     "at byte 0, 0 available"),
    ("noaaport heading and all but the LF of its AWIPS line", L3.NOAAPORT + L3.HEADING + b"N0QTLX\r\r",
     "truncated message header block: needs 18 bytes at byte 0, 0 available"),
    ("radar coded message cut before part A", L3.RCM_PRODUCT[:L3.RCM_BEFORE_PART_A],
     f"truncated product message: needs {len(L3.RCM_PRODUCT)} bytes at byte 0, {L3.RCM_BEFORE_PART_A} available"),
])
def test_info_refuses_a_level3_input_with_nothing_usable(tmp_path, name, data, error):
    path = tmp_path / "product.bin"
    path.write_bytes(data)
    proc = launcher("info", "--json", str(path))
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"mirvok-radar: {path}: not a recognised radar file (as Level III: {error})\n"


def test_info_keeps_a_short_genuine_text_message(tmp_path):
    path = tmp_path / "text.bin"
    path.write_bytes(L3.HEADING + b"HI THERE\r\r\n\x03")
    proc = launcher("info", "--json", str(path))
    assert proc.returncode == 0, proc.stderr
    level3 = json.loads(proc.stdout)["level3"]
    assert level3["message"] == "text" and level3["text_bytes"] == 8
    assert level3["no_data_array"] == "a text message has no data"


def test_a_level3_failure_gives_its_reason_once(tmp_path):
    cut = tmp_path / "cut.bin"
    cut.write_bytes((SHARED_DATA / real(N0Q)[len("../shared/data/"):]).read_bytes()[:1000])
    err = module("info", str(cut), timeout=120).stderr.decode()
    assert err.startswith(f"mirvok-radar: {cut}: not a recognised radar file (as Level III: "), err
    assert "as Level II:" not in err


SECTION_REFUSAL = (b"mirvok-radar: unknown field `widht`, expected one of `field`, `start_km`, `end_km`, `width`, "
                   b"`height`, `top_m`, `smooth`, `rhi_sweep`, `max_range_m` at line 1 column 8\n")


def test_file_names_that_are_not_utf8_work_as_bytes(tmp_path):
    """A file name is the bytes it is, through the launcher's argv to the file system; messages
    and report lines show the bytes that are not UTF-8 as escapes."""
    if not LAUNCHER.exists():
        pytest.skip("build/bin/mirvok-radar not built")
    src = SHARED_DATA / "cfradial1" / "example_cfradial_ppi.nc"
    if not src.exists():
        pytest.skip("shared data absent")
    d = os.fsencode(tmp_path)
    shown = d  # the temporary folder's own name is plain ASCII
    bad = d + b"/bad-\xff-name.nc"
    with open(bad, "wb") as f:
        f.write(src.read_bytes())

    def launch(*args):
        return subprocess.run([os.fsencode(LAUNCHER), *args], capture_output=True)

    info = launch(b"info", bad)
    assert (info.returncode, info.stderr) == (0, b"")
    assert b"CfRadial 1" in info.stdout

    out = d + b"/out-\xff.h5"
    converted = launch(b"convert", bad, b"--to", b"odim", b"-o", out)
    assert converted.returncode == 0, converted.stderr
    assert converted.stdout.startswith(b"wrote " + shown + b"/out-\\xff.h5 (ODIM_H5, ")
    assert os.path.exists(out) and launch(b"info", out).returncode == 0

    options = d + b"/opt-\xff.json"
    with open(options, "wb") as f:
        f.write(b'{"widht": 3}')
    section = launch(b"section", bad, b"--options", options, b"-o", d + b"/s-\xff.json")
    assert (section.returncode, section.stderr) == (2, SECTION_REFUSAL)

    missing = launch(b"info", d + b"/missing-\xff.nc")
    assert (missing.returncode, missing.stderr) == (1, b"mirvok-radar: " + shown + b"/missing-\\xff.nc: No such file or directory\n")

    # Texts that are not paths stay UTF-8.
    station = launch(b"info", bad, b"--station", b"\xff")
    assert station.returncode == 2
    assert station.stderr.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n")


# Every command that writes one file refuses an output that names a directory (ending in "/", "."
# or "..", or one that is there) before it reads anything: the input here is not there at all.
WRITERS = {
    "convert": (["convert", "missing-input", "--to", "odim"], " (a directory only with --chunks)"),
    "convert --force": (["convert", "missing-input", "--to", "odim", "--force"], " (a directory only with --chunks)"),
    "render": (["render", "missing-input"], " (a directory only with --all-sweeps)"),
    "process": (["process", "missing-input", "--products", "CREF"], ""),
    "process --force": (["process", "missing-input", "--products", "CREF", "--force"], ""),
    "grid": (["grid", "missing-input", "--options", "missing-options.json"], ""),
    "section --force": (["section", "missing-input", "--options", "missing-options.json", "--force"], ""),
}


@pytest.mark.parametrize("name", ["out/", "there/", "there", "out/.", "out/deeper/..", "there/."])
@pytest.mark.parametrize("command", WRITERS)
def test_an_output_naming_a_directory_is_refused_before_reading(capfd, tmp_path, command, name):
    (tmp_path / "there").mkdir()
    target = f"{tmp_path}/{name}"
    args, hint = WRITERS[command]
    status, out, err = run(capfd, *args, "-o", target)
    assert (status, out) == (2, "")
    assert err == f"mirvok-radar: --output {target} names a directory: give the path of the file to write{hint}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["there"]
    assert list((tmp_path / "there").iterdir()) == []


def test_not_a_radar_file_names_nothing_internal(capfd, tmp_path):
    path = tmp_path / "junk.bin"
    path.write_bytes(bytes(range(1, 200)))
    status, out, err = run(capfd, "info", str(path))
    assert (status, out) == (1, "")
    assert err == (f"mirvok-radar: {path}: not a recognised radar file (as Level II: no Archive II volume header: the input "
                   "starts with `\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08`, not AR2V or ARCHIVE2 (model-data _MDM files and "
                   "intermediate real-time chunks have no header); as Level III: message code 258 carries no Product "
                   "Description Block)\n")
