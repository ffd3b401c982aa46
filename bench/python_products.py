#!/usr/bin/env python3
"""Times _render and _grid of mirvok_radar._native beside Py-ART in the same run, on KLBB.

Run from the worktree after building, with the PyPI venv that tools/setup.sh makes (it has Py-ART):
  build/pypi-venv/bin/python bench/python_products.py [build/python] [KLBB file]
Prints one JSON line per case, the median of the runs of each side in milliseconds:
  render: _render of the lowest sweep's reflectivity at 1024 px written as a PNG file, beside
          Py-ART's RadarDisplay.plot of the same sweep saved as a 1024 x 1024 PNG file;
  grid:   _grid of the reflectivity on a 1 km grid (0-15 km up, 300 km across, Barnes2, 1500 m
          radius of influence), beside pyart.map.grid_from_radars with the same grid.
Reading the file is not timed on either side.
"""
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
import warnings

import peer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
peer.answer_help(__doc__)
sys.path.insert(0, sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "python"))
KLBB = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT.parent / "shared" / "data" / "nexrad_l2" / "KLBB20160601_150025_V06"

import numpy as np  # noqa: E402

from mirvok_radar import _native  # noqa: E402

warnings.filterwarnings("ignore")

SIZE = 1024
SHAPE = (16, 301, 301)
LIMITS = ((0.0, 15000.0), (-150000.0, 150000.0), (-150000.0, 150000.0))
RADIUS_M = 1500.0


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def line(case, ours, theirs, **extra):
    print(json.dumps({"case": case, "mirvok_ms": round(ours, 2), "pyart_ms": round(theirs, 2),
                      "speedup": round(theirs / ours, 1), "goal": 20, **extra}), flush=True)


def main():
    if not KLBB.is_file():
        print(json.dumps({"skipped": f"{KLBB} not found"}))
        return
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pyart

    volume = _native.read(KLBB)
    radar = pyart.io.read_nexrad_archive(str(KLBB))

    # Both sides write their PNG file into the same directory, in memory where /dev/shm exists.
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        png = os.path.join(tmp, "klbb.png")
        ours = median_ms(lambda: _native._render(volume, sweep=0, size=SIZE, output=png), 7)
        theirs_png = os.path.join(tmp, "pyart.png")

        def pyart_png():
            fig = plt.figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
            display = pyart.graph.RadarDisplay(radar)
            display.plot("reflectivity", 0, fig=fig, colorbar_flag=False, title_flag=False, axislabels_flag=False)
            fig.savefig(theirs_png, format="png", dpi=100)
            plt.close(fig)

        theirs = median_ms(pyart_png, 3)
        line("render", ours, theirs, size=SIZE)

    if not hasattr(_native, "_grid"):
        print(json.dumps({"case": "grid", "skipped": "_grid not built"}))
        return
    options = json.dumps({"fields": ["DBZH"], "shape": list(SHAPE), "limits_m": [list(l) for l in LIMITS],
                          "weighting": "barnes2", "radius_m": RADIUS_M})
    grid = _native._grid([volume], options)
    ours = median_ms(lambda: _native._grid([volume], options), 5)

    def pyart_grid():
        return pyart.map.grid_from_radars((radar,), grid_shape=SHAPE, grid_limits=LIMITS, fields=["reflectivity"],
                                          weighting_function="Barnes2", gridding_algo="map_gates_to_grid",
                                          roi_func="constant", constant_roi=RADIUS_M)

    theirs = median_ms(pyart_grid, 1)
    theirs_grid = pyart_grid()
    ref = np.ma.filled(theirs_grid.fields["reflectivity"]["data"].astype(np.float32), np.nan)
    mine = grid["fields"]["DBZH"]
    both = np.isfinite(ref) & np.isfinite(mine)
    line("grid", ours, theirs, shape=list(SHAPE), cells_both=int(both.sum()),
         median_abs_diff_dbz=round(float(np.median(np.abs(ref[both] - mine[both]))), 3) if both.any() else None)


if __name__ == "__main__":
    main()
