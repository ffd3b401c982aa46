"""Python's json.dumps of the grid document's arrays, as the mapping bench's peer.

Usage: mapping_json_dumps.py DIR RUNS. Loads the raw arrays the bench wrote, builds the same
document of Python floats (None for NaN) and times json.dumps(compact, sorted keys) alone,
the median of RUNS runs. Prints {"ms": ..., "peak_rss_mb": ..., "same_text": ...} where the
peak is this process's whole resident peak and same_text compares with the bench's document.
"""
import json
import resource
import sys
import time

import numpy as np


def floats(path, dtype):
    a = np.fromfile(path, dtype=dtype).astype(np.float64)
    return [None if v != v else v for v in a.tolist()]


def main():
    d, runs = sys.argv[1], int(sys.argv[2])
    doc = {
        "fields": {"DBZH": floats(f"{d}/DBZH.f32", np.float32)},
        "origin": floats(f"{d}/origin.f64", np.float64),
        "roi_m": floats(f"{d}/roi.f32", np.float32),
        "shape": [41, 401, 401],
        "units": {"DBZH": "dBZ"},
        "x_m": floats(f"{d}/x.f64", np.float64),
        "y_m": floats(f"{d}/y.f64", np.float64),
        "z_m": floats(f"{d}/z.f64", np.float64),
    }
    times = []
    text = ""
    for _ in range(max(runs, 1)):
        t = time.perf_counter()
        text = json.dumps(doc, separators=(",", ":"), sort_keys=True)
        times.append((time.perf_counter() - t) * 1000.0)
    times.sort()
    same = text == open(f"{d}/grid.json", encoding="utf-8").read()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"ms": round(times[len(times) // 2], 1), "peak_rss_mb": round(peak, 1), "same_text": same}))


if __name__ == "__main__":
    main()
