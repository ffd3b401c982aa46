"""The static file server from outside: build/bench/serve_bench --serve runs the serve command on
127.0.0.1 port 0 over a small fixture tree; http.client, urllib, curl, wrk, headless Chromium and
raw sockets talk to it, and python3 -m http.server serves the same tree as the peer."""
import http.client
import os
import pathlib
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

from conftest import ROOT

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
SERVER = BUILD / "bench" / "serve_bench"

pytestmark = pytest.mark.skipif(not SERVER.exists(), reason="serve_bench is not built")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("serve")
    root = base / "root"
    outside = base / "outside"
    (root / "sub").mkdir(parents=True)
    outside.mkdir()
    (outside / "secret.txt").write_text("OUTSIDE\n")
    (root / "a.txt").write_text("alpha\n")
    (root / "b.json").write_text('{"b": 1}\n')
    (root / ".hidden").write_text("hidden\n")
    (root / "sub" / "inner.txt").write_text("inner\n")
    (root / "a b&c.txt").write_text("spaced\n")
    (root / "KTLX20260101_000000_V06.AR2V.GZ").write_bytes(b"\x1f\x8b\x08\x00")
    (root / "json").write_text("{}")
    (root / "dir.list").write_text("a.txt\n")
    (root / os.fsdecode(b"\xff.bin")).write_bytes(b"bad name")
    (root / "link_in.bin").symlink_to("a.txt")
    (root / "link_out.txt").symlink_to(outside / "secret.txt")
    (root / "dir_out").symlink_to(outside)
    os.mkfifo(root / "fifo")
    (root / "publish").mkdir()
    (root / "publish" / "dangling").symlink_to(base / "gone")
    (root / "5mb.bin").write_bytes(bytes(range(256)) * (5 * 4096))
    return root


# Every server started and not yet stopped, so that a test that fails half-way leaves none
# running after it.
RUNNING = []


@pytest.fixture(autouse=True)
def no_server_left_running():
    started = len(RUNNING)
    yield
    while len(RUNNING) > started:
        proc = RUNNING.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)


class Server:
    def __init__(self, root, *extra, preexec_fn=None):
        # The log goes to a file: a pipe nobody reads would fill and hold the server's threads.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [str(SERVER), "--serve", str(root), "--bind", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, stderr=self.log, preexec_fn=preexec_fn)
        RUNNING.append(self.proc)
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"serving (.*) at http://(127\.0\.0\.1):(\d+)/ \(Ctrl\+C to stop\)\n", line)
        assert m, line
        self.served = m.group(1)
        self.port = int(m.group(3))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.communicate(timeout=30)
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


@pytest.fixture(scope="module")
def server(tree):
    s = Server(tree, "--max-connections", "64")
    yield s
    s.stop()


def get(server, method, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def raw(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def status_of(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else None


def test_start_line_names_the_resolved_directory(tree, server):
    assert server.served == str(tree.resolve())


@pytest.mark.parametrize("path,ctype,body", [
    ("/a.txt", "text/plain; charset=utf-8", b"alpha\n"),
    ("/b.json", "application/json", b'{"b": 1}\n'),
    ("/json", "application/json", b"{}"),
    ("/dir.list", "text/plain; charset=utf-8", b"a.txt\n"),
    ("/KTLX20260101_000000_V06.AR2V.GZ", "application/gzip", b"\x1f\x8b\x08\x00"),
    ("/link_in.bin", "text/plain; charset=utf-8", b"alpha\n"),
    ("/a%20b%26c.txt", "text/plain; charset=utf-8", b"spaced\n"),
    ("/sub/inner.txt", "text/plain; charset=utf-8", b"inner\n"),
])
def test_files_with_their_types(server, path, ctype, body):
    r, got = get(server, "GET", path)
    assert r.status == 200
    assert r.getheader("Content-Type") == ctype
    assert r.getheader("Content-Length") == str(len(body))
    assert r.getheader("Connection") == "close"
    assert r.getheader("Server") == "mirvok-radar"
    assert r.getheader("Cache-Control") == "no-cache"
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", r.getheader("Last-Modified"))
    assert got == body
    h, nothing = get(server, "HEAD", path)
    assert nothing == b""
    assert h.getheaders() == r.getheaders()


def test_head_on_the_wire_equals_get_without_body(server):
    for path in ["/a.txt", "/", "/sub", "/missing", "/.hidden"]:
        g = raw(server.port, f"GET {path} HTTP/1.1\r\n\r\n".encode())
        h = raw(server.port, f"HEAD {path} HTTP/1.1\r\n\r\n".encode())
        head, _, _ = g.partition(b"\r\n\r\n")
        assert h == head + b"\r\n\r\n"


def test_index_and_redirect_through_urllib(server):
    with urllib.request.urlopen(server.url("/sub"), timeout=10) as r:
        assert r.url == server.url("/sub/")
        page = r.read().decode()
    assert page.startswith("<html>\r\n<head><title>Index of /sub/</title></head>")
    assert '<a href="inner.txt">inner.txt</a>' in page
    r, body = get(server, "GET", "/")
    page = body.decode()
    assert r.getheader("Content-Type") == "text/html; charset=utf-8"
    assert page.index('href="sub/"') < page.index('href="a.txt"') < page.index('href="b.json"')
    assert ".hidden" not in page
    assert '<a href="a%20b%26c.txt">a b&amp;c.txt</a>' in page
    assert '<a href="%EF%BF%BD.bin">\ufffd.bin</a>' in page


@pytest.mark.parametrize("path,location", [
    ("/sub", "/sub/"), ("/sub?x=1", "/sub/"), ("//sub", "/sub/"), ("/./sub", "/sub/"), ("/publish", "/publish/")])
def test_redirects_stay_on_this_host(server, path, location):
    r, body = get(server, "GET", path)
    assert r.status == 301
    assert r.getheader("Location") == location
    assert body == b"301 Moved Permanently: moved\n"


# At least fifty hostile requests, sent as raw bytes.
BATTERY = [
    (b"GET /../etc/passwd HTTP/1.1\r\n\r\n", 403),
    (b"GET /%2e%2e/x HTTP/1.1\r\n\r\n", 403),
    (b"GET /%2E%2E/%2E%2E/etc/passwd HTTP/1.1\r\n\r\n", 403),
    (b"GET /sub/../../etc/passwd HTTP/1.1\r\n\r\n", 403),
    (b"GET /sub/%2e%2e/a.txt HTTP/1.1\r\n\r\n", 403),
    (b"GET /a%2Fb HTTP/1.1\r\n\r\n", 403),
    (b"GET /sub%2Finner.txt HTTP/1.1\r\n\r\n", 403),
    (b"GET /a%5Cb HTTP/1.1\r\n\r\n", 403),
    (b"GET /a\\b HTTP/1.1\r\n\r\n", 403),
    (b"GET /..\\..\\etc HTTP/1.1\r\n\r\n", 403),
    (b"GET /a%00b HTTP/1.1\r\n\r\n", 403),
    (b"GET /a.txt%00.png HTTP/1.1\r\n\r\n", 403),
    (b"GET /c:/windows HTTP/1.1\r\n\r\n", 403),
    (b"GET /.git/config HTTP/1.1\r\n\r\n", 403),
    (b"GET /.hidden HTTP/1.1\r\n\r\n", 403),
    (b"GET /%2ehidden HTTP/1.1\r\n\r\n", 403),
    (b"GET /... HTTP/1.1\r\n\r\n", 403),
    (b"GET /link_out.txt HTTP/1.1\r\n\r\n", 403),
    (b"GET /dir_out/ HTTP/1.1\r\n\r\n", 403),
    (b"GET /dir_out/secret.txt HTTP/1.1\r\n\r\n", 403),
    (b"GET /dir_out HTTP/1.1\r\n\r\n", 403),
    (b"GET /fifo HTTP/1.1\r\n\r\n", 403),
    (b"HEAD /fifo HTTP/1.1\r\n\r\n", 403),
    (b"GET /%C0%AE HTTP/1.1\r\n\r\n", 400),
    (b"GET /%C0%AE%C0%AE/etc/passwd HTTP/1.1\r\n\r\n", 400),
    (b"GET /%C3 HTTP/1.1\r\n\r\n", 400),
    (b"GET /%FF.bin HTTP/1.1\r\n\r\n", 400),
    (b"GET /a%zz HTTP/1.1\r\n\r\n", 400),
    (b"GET /a% HTTP/1.1\r\n\r\n", 400),
    (b"GET /%2 HTTP/1.1\r\n\r\n", 400),
    (b"GET * HTTP/1.1\r\n\r\n", 400),
    (b"GET HTTP/1.1\r\n\r\n", 400),
    (b"GET\r\n\r\n", 400),
    (b"GET http://evil.example/a.txt HTTP/1.1\r\n\r\n", 400),
    (b"GET a.txt HTTP/1.1\r\n\r\n", 400),
    (b"GET ?/a.txt HTTP/1.1\r\n\r\n", 400),
    (b"GET /%252e%252e/a.txt HTTP/1.1\r\n\r\n", 404),
    (b"GET /%252e HTTP/1.1\r\n\r\n", 404),
    (b"GET /publish/dangling HTTP/1.1\r\n\r\n", 404),
    (b"GET /missing HTTP/1.1\r\n\r\n", 404),
    (b"GET /a.txt/x HTTP/1.1\r\n\r\n", 404),
    (b"get /a.txt HTTP/1.1\r\n\r\n", 405),
    (b"POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405),
    (b"PUT /a.txt HTTP/1.1\r\n\r\n", 405),
    (b"DELETE /a.txt HTTP/1.1\r\n\r\n", 405),
    (b"OPTIONS * HTTP/1.1\r\n\r\n", 405),
    (b"\r\n", 405),
    (b"\n", 405),
    (b"GET /\xff HTTP/1.1\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\nX: \xc3\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\nX-A: " + b"a" * 16400 + b"\r\n\r\n", 400),
    (b"GET /a.txt HTTP/1.1\r\n", 400),  # the client's side ends before the empty line
    (b"GET //sub HTTP/1.1\r\n\r\n", 301),
    (b"GET //example.com HTTP/1.1\r\n\r\n", 404),
    (b"GET /a.txt HTTP/1.1\nHost: x\n\n", 200),
    (b"GET\t/a.txt\tHTTP/1.1\r\n\r\n", 200),
    (b"GET /a.txt?../../etc/passwd HTTP/1.1\r\n\r\n", 200),
    (b"GET /a.txt#/../../x HTTP/1.1\r\n\r\n", 200),
    (b"GET /a.txt/ HTTP/1.1\r\n\r\n", 200),
]


def test_hostile_battery(server):
    assert len(BATTERY) >= 50
    for request, status in BATTERY:
        if request.endswith(b"HTTP/1.1\r\n") and not request.endswith(b"\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                got = s.recv(65536)
        else:
            got = raw(server.port, request)
        assert status_of(got) == status, (request[:80], got[:200])
        assert b"OUTSIDE" not in got
        if status == 301:
            assert b"\r\nLocation: /sub/\r\n" in got


def test_fifo_is_refused_quickly(server):
    start = time.monotonic()
    r, body = get(server, "GET", "/fifo")
    assert r.status == 403 and body == b"403 Forbidden: /fifo\n"
    assert time.monotonic() - start < 5


def test_large_file_matches_the_peer(tree, server):
    port = free_port()
    peer = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", str(tree),
                             str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        for path in ["/5mb.bin", "/a.txt", "/b.json", "/sub/inner.txt", "/a%20b%26c.txt"]:
            _, ours = get(server, "GET", path)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
                assert ours == r.read(), path
    finally:
        peer.terminate()
        peer.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is absent")
def test_curl(server):
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", server.url("/sub")], capture_output=True,
                         check=True).stdout.decode()
    assert out.startswith("HTTP/1.1 301 Moved Permanently\r\n")
    assert "\r\nLocation: /sub/\r\n" in out
    out = subprocess.run(["curl", "-s", "-I", server.url("/KTLX20260101_000000_V06.AR2V.GZ")], capture_output=True,
                         check=True).stdout.decode()
    assert "\r\nContent-Type: application/gzip\r\n" in out and "\r\nContent-Length: 4\r\n" in out
    out = subprocess.run(["curl", "-s", "--path-as-is", "-D", "-", server.url("/../dir_out/secret.txt")],
                         capture_output=True, check=True).stdout.decode()
    assert out.startswith("HTTP/1.1 403 Forbidden\r\n") and "OUTSIDE" not in out
    out = subprocess.run(["curl", "-s", "-L", server.url("//sub")], capture_output=True, check=True).stdout.decode()
    assert "Index of /sub/" in out


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is absent")
def test_wrk_close_connections(server):
    for c in (8, 32, 100, 200):
        out = subprocess.run(["wrk", "-t2", f"-c{c}", "-d1s", "-H", "Connection: close", server.url("/a.txt")],
                             capture_output=True, text=True, timeout=60).stdout
        assert re.search(r"Requests/sec:\s+[0-9.]+", out), out
        assert "Non-2xx" not in out, out
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        if errors:
            assert int(errors.group(2)) == 0 and int(errors.group(3)) == 0, out
    r, body = get(server, "GET", "/a.txt")
    assert r.status == 200 and body == b"alpha\n"


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(chromium() is None, reason="chromium is absent")
def test_chromium_reads_the_indexes(server, tmp_path):
    def dom(path):
        return subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}",
                               "--dump-dom", server.url(path)], capture_output=True, text=True, timeout=120).stdout
    root = dom("/")
    assert "<h1>Index of /</h1>" in root and 'href="sub/"' in root
    sub = dom("/sub")
    assert "<h1>Index of /sub/</h1>" in sub and 'href="inner.txt"' in sub


def test_max_requests_and_log_lines(tree):
    s = Server(tree, "--max-requests", "2")
    assert raw(s.port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"alpha\n")
    assert status_of(raw(s.port, b"GET /a\x1b]0;pwned\x07 HTTP/1.1\r\n\r\n")) == 404
    assert s.proc.wait(timeout=30) == 0
    log = s.stop()
    lines = log.splitlines()
    assert re.fullmatch(r"127\.0\.0\.1:\d+ GET /a\.txt 200 6", lines[0]), log
    assert re.fullmatch(r"127\.0\.0\.1:\d+ GET /a\\x1b\]0;pwned\\x07 404 \d+", lines[1]), log
    assert "\x1b" not in log


def test_listen_failures(tree):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = subprocess.run([str(SERVER), "--serve", str(tree), "--bind", f"127.0.0.1:{port}"], capture_output=True,
                           text=True, timeout=30)
    assert p.returncode == 1
    assert p.stderr == f"mirvok-radar: cannot listen on 127.0.0.1:{port}: Address already in use\n"
    p = subprocess.run([str(SERVER), "--serve", str(tree / "a.txt")], capture_output=True, text=True, timeout=30)
    assert p.returncode == 1
    assert p.stderr == f"mirvok-radar: {tree / 'a.txt'}: {tree.resolve() / 'a.txt'} is not a directory\n"


def test_slow_and_silent_clients_get_408(tree):
    s = Server(tree, "--read-ms", "300", "--head-ms", "900", "--max-requests", "2")
    assert raw(s.port, b"").endswith(b"408 Request Timeout: the request head was not sent in time\n")
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.settimeout(0.1)
        got = b""
        for _ in range(100):
            try:
                got = c.recv(65536)
                break
            except socket.timeout:
                c.sendall(b"G")
        c.settimeout(10)
        while chunk := c.recv(65536):
            got += chunk
    assert got.startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    assert s.proc.wait(timeout=30) == 0
    assert s.stop() == ""


def test_survives_a_flood_under_a_low_descriptor_limit(tree):
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    s = Server(tree, "--max-connections", "64", "--read-ms", "2000", "--head-ms", "4000", preexec_fn=low_limit)
    results = []
    lock = threading.Lock()

    def client():
        try:
            got = raw(s.port, b"GET /a.txt HTTP/1.1\r\n\r\n", timeout=30)
        except OSError as e:
            got = repr(e).encode()
        with lock:
            results.append(got)

    threads = [threading.Thread(target=client) for _ in range(150)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    served = sum(1 for r in results if r.endswith(b"\r\n\r\nalpha\n"))
    assert served > 0
    # Still accepting once the flood is over.
    assert raw(s.port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"alpha\n")
    log = s.stop()
    failures = [line for line in log.splitlines() if line.startswith("serve: accept failed: ")]
    assert len(failures) <= 10, log[-2000:]


def test_a_burst_of_complete_requests_gets_200_or_503(tree):
    """600 connections opened at once, each sending its whole request as soon as it is connected:
    every one is answered 200 or 503 (never 408), within a bounded time."""
    count = 600
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    s = Server(tree)
    request = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    sel = selectors.DefaultSelector()
    answers = {}
    try:
        for i in range(count):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", s.port))
            sel.register(c, selectors.EVENT_WRITE, [i, b""])
        deadline = time.monotonic() + 60
        while len(answers) < count and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1):
                c, state = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    error = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        answers[state[0]] = f"connect failed: {os.strerror(error)}".encode()
                        sel.unregister(c)
                        c.close()
                        continue
                    assert c.send(request) == len(request)
                    sel.modify(c, selectors.EVENT_READ, state)
                    continue
                try:
                    chunk = c.recv(65536)
                except ConnectionError as e:
                    chunk, state[1] = b"", state[1] + repr(e).encode()
                if chunk:
                    state[1] += chunk
                    continue
                answers[state[0]] = state[1]
                sel.unregister(c)
                c.close()
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        log = s.stop()
    assert len(answers) == count, f"{count - len(answers)} connections got no answer in time"
    statuses = {}
    for got in answers.values():
        status = status_of(got)
        statuses[status] = statuses.get(status, 0) + 1
        if status == 200:
            assert got.endswith(b"\r\n\r\nalpha\n")
        elif status == 503:
            assert got.endswith((b"\r\n\r\n503 Service Unavailable: the server is busy\n",
                                 b"\r\n\r\n503 Service Unavailable: too many connections are still sending their "
                                 b"request heads\n",
                                 b"\r\n\r\n503 Service Unavailable: too many requests from this address\n"))
    assert set(statuses) <= {200, 503}, statuses
    assert statuses.get(200, 0) > 0, statuses
    assert "accept failed" not in log


def non_reader(port, source="127.0.0.1"):
    """A client with a small receive buffer that sends a complete GET for /big.bin and reads nothing."""
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.bind((source, 0))
    c.settimeout(5)
    c.connect(("127.0.0.1", port))
    c.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
    return c


def peek_status(c):
    """The status of the answer waiting on the connection, read without taking it."""
    got = b""
    while len(got) < 12:
        got = c.recv(12, socket.MSG_PEEK)
        if not got:
            return None
        if len(got) < 12:
            time.sleep(0.01)
    return status_of(got)


def test_clients_that_never_read_hold_only_their_share(tmp_path):
    """32 connections from one address ask for a large file and never read: they hold a quarter of
    the 32 slots and the rest are answered 503 at once; another address is served at once, and
    the first address's 33rd connection is answered 503 at once."""
    (tmp_path / "a.txt").write_text("alpha\n")
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(64 << 20)
    s = Server(tmp_path, "--max-connections", "32")
    clients = []
    try:
        clients = [non_reader(s.port) for _ in range(32)]
        statuses = [peek_status(c) for c in clients]
        assert statuses.count(200) == 8 and statuses.count(503) == 24, statuses
        for c, status in zip(clients, statuses):
            if status == 503:
                got = c.recv(4096, socket.MSG_PEEK)
                assert got.endswith(b"\r\n\r\n503 Service Unavailable: too many requests from this address\n")

        start = time.monotonic()
        with socket.socket() as other:
            other.bind(("127.0.0.2", 0))
            other.settimeout(5)
            other.connect(("127.0.0.1", s.port))
            other.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
            got = b""
            while chunk := other.recv(65536):
                got += chunk
        assert time.monotonic() - start < 1, time.monotonic() - start
        assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\nalpha\n")

        start = time.monotonic()
        last = non_reader(s.port)
        clients.append(last)
        assert peek_status(last) == 503
        assert time.monotonic() - start < 1, time.monotonic() - start
        # The 8 that hold their slots are still unfinished.
        assert [peek_status(c) for c in clients[:32]] == statuses
    finally:
        for c in clients:
            c.close()
        s.stop()
