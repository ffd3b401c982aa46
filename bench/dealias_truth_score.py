"""Usage: MIRVOK_BUILD_PYTHON=build/python python3 bench/dealias_truth_score.py [--methods region,pyart,volume,pyart-peer] [--cases] FILE.h5
Scores each dealiasing method against the dealiased velocity a file carries itself (an agency's
VRADDH beside its raw VRADH, as ODIM volumes of the Australian service hold). A gate is folded
where the agency's value differs from the raw one by more than the ray's Nyquist velocity N;
a folded gate is fixed where the method's value lies within N/2 of the agency's (the same
interval); a gate is broken where the raw value already equals the agency's (within 0.5 m/s)
and the method's lies more than N/2 from it. Errors = folded - fixed + broken. The jet's core
("jet_core", "jet_core_fixed") is the folded gates whose agency value lies beyond 1.5 N, the
strongest winds of the volume, and how many of them are fixed. "pyart-peer" is
Py-ART's dealias_region_based on each sweep (as read by `to_pyart`, with the sweep's Nyquist
velocity and a gate filter that drops only gates without a value); it needs Py-ART (the
build's pypi-venv). One JSON object per line per method, with per-sweep figures; --cases adds
the values at the gates named in CASES (sweep, rays, gates)."""
import argparse
import json
import os
import sys
import warnings

sys.path.insert(0, os.environ.get("MIRVOK_BUILD_PYTHON", "build/python"))
import numpy as np  # noqa: E402

import contextlib  # noqa: E402
import io  # noqa: E402

import mirvok_radar  # noqa: E402
from mirvok_radar import _native  # noqa: E402

with contextlib.redirect_stdout(io.StringIO()):  # Py-ART's banner
    try:
        import pyart  # noqa: F401
    except ImportError:
        pass

RAW = "velocity_horizontal"  # VRADH as `to_pyart` names it
TRUTH = "VRADDH"
# Folds Py-ART and the agency unfold alike on AU40 2018-12-20 06:12 (sweep, rays, gates): a
# patch on a sparse high tilt, two specks among unfolded gates, a sign-reversed gate in rain;
# and the edge of the jet (D), three gates of +62 … +66 beside the jet's +50 and a wind of +23.
CASES = {"A": (13, range(309, 312), range(36, 39)), "B": (10, range(303, 305), range(47, 48)),
         "C": (0, range(35, 36), range(168, 169)), "D": (6, range(83, 85), range(287, 289))}


def filled(a):
    return np.ma.filled(np.ma.asarray(a, dtype=np.float32), np.nan)


def sweeps_of(radar, name):
    out = []
    for i in range(radar.nsweeps):
        a, b = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
        out.append(filled(radar.fields[name]["data"][a:b]))
    return out


def nyquists_of(radar):
    nyq = np.asarray(radar.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
    return [nyq[radar.sweep_start_ray_index["data"][i]:radar.sweep_end_ray_index["data"][i] + 1][:, None]
            for i in range(radar.nsweeps)]


def method_sweeps(path, method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out, _ = mirvok_radar.process(_native.read(path), ["VRADDH"], dealias_method=method, overwrite=True)
    return sweeps_of(mirvok_radar.to_pyart(out), TRUTH)


def pyart_sweeps(radar):
    import pyart
    out = []
    for i in range(radar.nsweeps):
        sweep = radar.extract_sweeps([i])
        nyq = np.asarray(sweep.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
        usable = nyq[np.isfinite(nyq) & (nyq > 0)]
        gf = pyart.filters.GateFilter(sweep)
        gf.exclude_masked(RAW)
        gf.exclude_invalid(RAW)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out.append(filled(pyart.correct.dealias_region_based(
                sweep, vel_field=RAW, nyquist_vel=float(usable[0]), gatefilter=gf, keep_original=False)["data"]))
    return out


def score(raw, truth, nyq, got):
    totals = {"folded": 0, "fixed": 0, "broken": 0, "jet_core": 0, "jet_core_fixed": 0}
    per_sweep = []
    for v, t, n, o in zip(raw, truth, nyq, got):
        with np.errstate(invalid="ignore"):
            ok = np.isfinite(v) & np.isfinite(t) & np.isfinite(n) & (n > 0)
            folded = ok & (np.abs(t - v) > n)
            same = ok & (np.abs(t - v) <= 0.5)
            near = np.isfinite(o) & (np.abs(o - t) <= 0.5 * n)
            core = folded & (np.abs(t) > 1.5 * n)
        s = {"folded": int(folded.sum()), "fixed": int((folded & near).sum()), "broken": int((same & ~near & np.isfinite(o)).sum()),
             "jet_core": int(core.sum()), "jet_core_fixed": int((core & near).sum())}
        per_sweep.append(s)
        for k in totals:
            totals[k] += s[k]
    totals["errors"] = totals["folded"] - totals["fixed"] + totals["broken"]
    return totals, per_sweep


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("file")
    ap.add_argument("--methods", default="region,pyart,volume")
    ap.add_argument("--cases", action="store_true", help="values at the named cases' gates")
    args = ap.parse_args()
    radar = mirvok_radar.to_pyart(_native.read(args.file))
    raw, truth, nyq = sweeps_of(radar, RAW), sweeps_of(radar, TRUTH), nyquists_of(radar)
    for m in args.methods.split(","):
        got = pyart_sweeps(radar) if m == "pyart-peer" else method_sweeps(args.file, m)
        totals, per_sweep = score(raw, truth, nyq, got)
        line = {"file": os.path.basename(args.file), "method": m, **totals,
                "per_sweep": [[s["folded"], s["fixed"], s["broken"]] for s in per_sweep]}
        if args.cases:
            line["cases"] = {}
            for name, (s, rays, gates) in CASES.items():
                idx = np.ix_(list(rays), list(gates))
                v, t, o, n = raw[s][idx], truth[s][idx], got[s][idx], nyq[s][list(rays)]
                with np.errstate(invalid="ignore"):
                    folded = np.abs(t - v) > n
                    fixed = np.abs(o - t) <= 0.5 * n
                line["cases"][name] = {"raw": np.round(v, 1).tolist(), "truth": np.round(t, 1).tolist(),
                                       "out": np.round(o, 1).tolist(), "folded": int(folded.sum()),
                                       "fixed": int((folded & fixed).sum())}
        print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main()
