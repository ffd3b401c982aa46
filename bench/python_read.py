#!/usr/bin/python3
"""Times mirvok_radar.read and mirvok_radar._native._open_tree on every real Level II file.

Run from the worktree after building:  /usr/bin/python3 bench/python_read.py [build/python] [data dir]
Prints one JSON line per file: the median of 5 runs of each call, in milliseconds.
"""
import json
import pathlib
import statistics
import sys
import time

import peer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
peer.answer_help(__doc__)
sys.path.insert(0, sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "python"))
DATA = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT.parent / "shared" / "data" / "nexrad_l2"

import mirvok_radar  # noqa: E402
from mirvok_radar import _native  # noqa: E402

RUNS = 5


def median_ms(fn):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def main():
    if not DATA.is_dir():
        print(json.dumps({"skipped": f"{DATA} not found"}))
        return
    for path in sorted(DATA.iterdir()):
        v = mirvok_radar.read(path)
        rec = {
            "file": path.name,
            "bytes": path.stat().st_size,
            "sweeps": v.nsweeps,
            "read_ms": round(median_ms(lambda: mirvok_radar.read(path)), 2),
        }
        try:
            rec["open_tree_ms"] = round(median_ms(lambda: _native._open_tree(path)), 2)
        except NotImplementedError as e:
            rec["open_tree_ms"] = None
            rec["note"] = str(e)
        print(json.dumps(rec), flush=True)


if __name__ == "__main__":
    main()
