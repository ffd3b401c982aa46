"""A scriptable HTTP/1.1 server on 127.0.0.1 for the tests: serves the files below a root
folder, with per-path fault switches, and logs every request.

Run: python3 http_server.py ROOT PORT_FILE [LOG_FILE]
  Prints nothing; writes the chosen port into PORT_FILE once it listens. Every request is
  appended to LOG_FILE (when given) as one JSON line {"method", "path", "t"} (t: monotonic
  seconds), and kept in memory for GET /__log.

Control (JSON bodies, all under /__):
  POST /__faults  {"PATH": {"status": 404 | 500, "delay_ms": N, "short": N, "wrong_size": N,
                   "overlong": N}, ...} replaces the switches. "short": N declares the whole length
                   but sends only N bytes and closes; "wrong_size": N declares and sends the file cut
                   or padded to N bytes; "overlong": N sends N bytes beyond the file under a
                   Content-Length that counts them. "*" as PATH applies to every path.
  POST /__clear   forgets the log.
  GET  /__log     the log as a JSON array.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

STATE = {"faults": {}, "log": []}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_file = None

    def log_message(self, *args):  # quiet
        pass

    def _send(self, status, body=b"", content_type="application/octet-stream", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _control(self):
        path = urlsplit(self.path).path
        if path == "/__log":
            with LOCK:
                self._send(200, json.dumps(STATE["log"]).encode(), "application/json")
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK:
            if path == "/__faults":
                STATE["faults"] = json.loads(body or b"{}")
            elif path == "/__clear":
                STATE["log"].clear()
            else:
                self._send(404, b"unknown control")
                return
        self._send(200, b"ok", "text/plain")

    def _serve(self):
        path = unquote(urlsplit(self.path).path)
        if path.startswith("/__"):
            self._control()
            return
        entry = {"method": self.command, "path": path, "t": time.monotonic()}
        with LOCK:
            STATE["log"].append(entry)
            fault = dict(STATE["faults"].get("*", {}))
            fault.update(STATE["faults"].get(path, {}))
            if self.log_file:
                with open(self.log_file, "a") as f:
                    f.write(json.dumps(entry) + "\n")
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000)
        if fault.get("status"):
            self._send(int(fault["status"]), f"status {fault['status']}\n".encode(), "text/plain")
            return
        local = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not local.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(local):
            self._send(404, b"not found\n", "text/plain")
            return
        with open(local, "rb") as f:
            data = f.read()
        if "short" in fault:
            self._send(200, data[: int(fault["short"])], length=len(data))
            self.close_connection = True
            return
        if "wrong_size" in fault:
            n = int(fault["wrong_size"])
            data = data[:n] + b"\0" * max(0, n - len(data))
        if "overlong" in fault:
            data = data + b"\0" * int(fault["overlong"])
        self._send(200, data)

    do_GET = _serve
    do_HEAD = _serve
    do_POST = _serve


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    Handler.root = root
    Handler.log_file = sys.argv[3] if len(sys.argv) > 3 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
