#!/usr/bin/env python3
"""Py-ART's region-based dealiaser on the folded sweeps written by bench/dealias_region.

Usage: dealias_region_pyart.py JOBS.jsonl DIR

The sweeps of all jobs are made ready first; then each line on standard input names a job by
its number, and the job is run and answered with "done K" on standard output once its files are
written ("skip K" when no sweep matches), so that the bench times Py-ART and its own methods on a
sweep one right after the other. Everything else printed (Py-ART's banner among it) goes to
standard error. The script ends at the end of its input.

For each job the sweep is taken from a Py-ART radar read from the same Level II file (the
sweep of the nearest fixed angle with as many rays), the folded values replace its velocity on
rays matched by azimuth, and dealias_region_based runs with the job's explicit Nyquist velocity
and a gate filter that drops only gates without a value. A file Py-ART does not read as Level II
(ODIM, CfRadial, ...) gets a one-sweep radar on the job's own rays and gates
(pyart.testing.make_empty_ppi_radar with the job's azimuths, its rays wrapping only where the
job's sweep closes the circle): the method works on the grid of values alone. Writes DIR/jobK.out.f32 (rows x gates,
NaN without a value), DIR/jobK.ms (median time of the call in milliseconds) and DIR/jobK.best
(the least time of the calls).
"""
import os
import sys

# The answers keep the standard output of their own; the rest goes to standard error.
ANSWERS = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
sys.stdout = sys.stderr

import json
import pathlib
import time

import numpy as np
import pyart


def pick_sweep(radar, job):
    best = None
    for i in range(radar.nsweeps):
        start, stop = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
        if stop - start != job["rows"]:
            continue
        vel = radar.fields["velocity"]["data"][start:stop]
        if np.ma.count(vel) == 0:
            continue
        key = (abs(float(radar.fixed_angle["data"][i]) - job["fixed_angle"]), abs(i - job["sweep"]))
        if best is None or key < best[0]:
            best = (key, i)
    return None if best is None else best[1]


def prepare(job, radars):
    """The job's sweep and whether it is a grid of the job's own (no Level II radar to take it
    from); None when the radar holds no sweep that matches the job."""
    rows, gates = job["rows"], job["gates"]
    if job["file"] not in radars:
        try:
            radars[job["file"]] = pyart.io.read_nexrad_archive(job["file"])
        except Exception:  # not Level II: the job's own grid
            radars[job["file"]] = None
    radar = radars[job["file"]]
    if radar is None:
        sweep = pyart.testing.make_empty_ppi_radar(gates, rows, 1)
        sweep.azimuth["data"] = np.asarray(job["azimuths"], dtype=np.float64)
    else:
        index = pick_sweep(radar, job)
        if index is None:
            return None
        sweep = radar.extract_sweeps([index])
    return sweep, radar is None


def run(job, ready, out_dir):
    k, rows, gates = job["job"], job["rows"], job["gates"]
    sweep, own_grid = ready
    folded = np.fromfile(out_dir / f"job{k}.in.f32", dtype=np.float32).reshape(rows, gates)
    if own_grid:
        match = np.arange(rows)  # the job's own rays, one for one (an RHI's azimuths repeat)
    else:
        # Rays matched by azimuth (nearest on the circle).
        ours = np.asarray(job["azimuths"], dtype=np.float64)
        theirs = np.asarray(sweep.azimuth["data"], dtype=np.float64)
        diff = np.abs((ours[:, None] - theirs[None, :] + 180.0) % 360.0 - 180.0)
        match = np.argmin(diff, axis=1)
    n = min(gates, sweep.ngates)
    data = np.full((sweep.nrays, sweep.ngates), np.nan, dtype=np.float32)
    data[match, :n] = folded[:, :n]
    field = {"data": np.ma.masked_invalid(data), "units": "meters_per_second"}
    sweep.add_field("velocity_folded", field, replace_existing=True)
    gf = pyart.filters.GateFilter(sweep)
    gf.exclude_masked("velocity_folded")
    gf.exclude_invalid("velocity_folded")
    wrap = {"rays_wrap_around": bool(job.get("closed", True))} if own_grid else {}
    times = []
    result = None
    for _ in range(max(1, int(job.get("runs", 1)))):
        t0 = time.perf_counter()
        result = pyart.correct.dealias_region_based(
            sweep, vel_field="velocity_folded", nyquist_vel=float(job["nyquist"]), gatefilter=gf,
            keep_original=False, **wrap)
        times.append((time.perf_counter() - t0) * 1000.0)
    out = np.ma.filled(np.ma.asarray(result["data"], dtype=np.float32), np.nan)
    back = np.full((rows, gates), np.nan, dtype=np.float32)
    back[:, :n] = out[match, :n]
    back.astype(np.float32).tofile(out_dir / f"job{k}.out.f32")
    (out_dir / f"job{k}.ms").write_text(f"{sorted(times)[len(times) // 2]:.3f}\n")
    (out_dir / f"job{k}.best").write_text(f"{min(times):.3f}\n")


def main():
    jobs_path, out_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    jobs, ready, radars = {}, {}, {}
    for line in jobs_path.read_text().splitlines():
        job = json.loads(line)
        jobs[job["job"]] = job
        ready[job["job"]] = prepare(job, radars)
    for line in sys.stdin:
        if not line.strip():
            continue
        k = int(line)
        if k in jobs and ready[k] is not None:
            run(jobs[k], ready[k], out_dir)
            ANSWERS.write(f"done {k}\n")
        else:
            ANSWERS.write(f"skip {k}\n")
        ANSWERS.flush()


if __name__ == "__main__":
    main()
