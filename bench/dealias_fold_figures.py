"""Per file and dealiasing method: the gates whose dealiased velocity lies beyond twice the ray's
Nyquist velocity, and the gates moved out of their raw interval (dealiased minus raw more than
the Nyquist velocity), summed over the sweeps and on the sweep with the most of them. A file's own
dealiased velocity (an agency's VRADDH) is replaced by the method's.
Usage: MIRVOK_BUILD_PYTHON=build/python python3 bench/dealias_fold_figures.py [--methods region,pyart,volume] FILE...
One JSON object per line per (file, method)."""
import json
import os
import sys
import warnings

sys.path.insert(0, os.environ.get("MIRVOK_BUILD_PYTHON", "build/python"))
import numpy as np  # noqa: E402

import mirvok_radar  # noqa: E402
from mirvok_radar import _native  # noqa: E402

RAW = ("velocity", "velocity_horizontal", "VEL", "VRADH", "VRAD")
OURS = ("corrected_velocity", "VRADDH")


def filled(a):
    return np.ma.filled(np.ma.asarray(a, dtype=np.float32), np.nan)


def figures(path, method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out, report = mirvok_radar.process(_native.read(path), ["VRADDH"], dealias_method=method, overwrite=True)
        except ValueError:  # no sweep with velocity
            return None
    radar = mirvok_radar.to_pyart(out)
    ours = next((n for n in OURS if n in radar.fields), None)
    raw = next((n for n in RAW if n in radar.fields), None)
    if ours is None or raw is None:
        return None
    nyq = np.asarray(radar.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
    beyond = moved = 0
    worst = (0, None)
    for i in range(radar.nsweeps):
        a, b = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
        o = filled(radar.fields[ours]["data"][a:b])
        v = filled(radar.fields[raw]["data"][a:b])
        n = nyq[a:b][:, None]
        with np.errstate(invalid="ignore"):
            ok = np.isfinite(o) & np.isfinite(v) & np.isfinite(n) & (n > 0)
            far = int((ok & (np.abs(o) > 2 * n)).sum())
            off = int((ok & (np.abs(o - v) > n)).sum())
        beyond += far
        moved += off
        if far > worst[0]:
            worst = (far, i)
    return {"file": os.path.basename(path), "method": method, "beyond_2n": beyond, "moved": moved,
            "worst_sweep": worst[1], "worst_beyond_2n": worst[0], "guard": report["dealias_guard"]}


def main(argv):
    methods = ["region", "pyart", "volume"]
    files = []
    it = iter(argv)
    for a in it:
        if a == "--methods":
            methods = next(it).split(",")
        else:
            files.append(a)
    for f in files:
        for m in methods:
            r = figures(f, m)
            if r is not None:
                r["guard"] = len(r["guard"])
                print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
