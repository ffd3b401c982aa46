#!/usr/bin/python3
"""Times mirvok_radar._native._dump(data=True) on every real file, beside Py-ART reading the
file and json.dumps of every field's data (bench/dump_pyart.py under the peer interpreter: the
PyPI venv of tools/setup.sh, or $MIRVOK_PEER_PYTHON); each runs in
a child process of its own, so the peak resident memory is that of the one call.

Run from the worktree after building:  /usr/bin/python3 bench/python_dump.py [build/python] [data dir]
Prints one JSON line per file: milliseconds, peak RSS in MiB and text length of each side.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

import peer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
peer.answer_help(__doc__)


def child(argv):
    """Runs argv; its standard output and its peak RSS in MiB (Linux reports KiB)."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    p.stdout.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, out.decode(errors="replace"), usage.ru_maxrss / 1024.0


def ours(build, path):
    """In the child: one _dump(data=True) call; prints its milliseconds and the text length."""
    sys.path.insert(0, build)
    from mirvok_radar import _native

    t0 = time.perf_counter()
    try:
        text = _native._dump(path, data=True)
    except Exception:
        print(json.dumps({"ms": -1, "chars": 0}))
        return
    print(json.dumps({"ms": (time.perf_counter() - t0) * 1000.0, "chars": len(text)}))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "python")
    data = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT.parent / "shared" / "data"
    if not data.is_dir():
        print(json.dumps({"skipped": f"{data} not found"}))
        return
    files = sorted(p for p in data.glob("*/*") if p.is_file() and p.suffix != ".md" and p.parent.name != "nexrad_l2_chunks")
    python = peer.require_peer(peer.peer_python(), "pyart")
    for path in files:
        rec = {"file": str(path.relative_to(data)), "bytes": path.stat().st_size}
        code, out, rss = child([sys.executable, __file__, "--one", build, str(path)])
        mine = json.loads(out) if code == 0 and out.strip() else {"ms": -1, "chars": 0}
        rec.update({"dump_ms": round(mine["ms"], 2), "dump_peak_rss_mib": round(rss, 1), "dump_chars": mine["chars"]})
        code, out, rss = child([python, str(ROOT / "bench" / "dump_pyart.py"), str(path)])
        lines = out.strip().splitlines()
        ms = float(lines[-1]) if code == 0 and lines else -1.0
        rec.update({"pyart_ms": round(ms, 2), "pyart_peak_rss_mib": round(rss, 1)})
        if ms > 0 and mine["ms"] > 0:
            rec["speedup"] = round(ms / mine["ms"], 1)
        print(json.dumps(rec), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        ours(sys.argv[2], sys.argv[3])
    else:
        main()
