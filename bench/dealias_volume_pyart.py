#!/usr/bin/env python3
"""Py-ART's region-based dealiaser on a folded volume written by bench/dealias_volume.

Usage: dealias_volume_pyart.py JOB.json DIR

The radar is read by Py-ART from the same Level II file; every listed sweep's folded values
(DIR/sweepK.in.f32, rows x gates, NaN without a value) replace its velocity, rays matched by
azimuth within the Py-ART sweep of the nearest fixed angle with as many rays. Then
dealias_region_based runs once on the whole radar with the job's explicit Nyquist velocity and
a gate filter that drops only gates without a value (a null Nyquist velocity in the job: each sweep's
own, as Py-ART reads it from the file). Writes DIR/sweepK.out.f32 and DIR/ms (the
median time of the call in milliseconds).
"""
import json
import pathlib
import sys
import time

import numpy as np
import pyart


def main():
    job = json.loads(pathlib.Path(sys.argv[1]).read_text())
    out_dir = pathlib.Path(sys.argv[2])
    radar = pyart.io.read_nexrad_archive(job["file"])
    vel = np.ma.filled(np.ma.asarray(radar.fields["velocity"]["data"], dtype=np.float32), np.nan)
    data = np.full(vel.shape, np.nan, dtype=np.float32)
    used = set()
    placed = []
    for s in job["sweeps"]:
        rows, gates = s["rows"], s["gates"]
        best = None
        for i in range(radar.nsweeps):
            start, stop = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
            if i in used or stop - start != rows or not np.isfinite(vel[start:stop]).any():
                continue
            key = (abs(float(radar.fixed_angle["data"][i]) - s["fixed_angle"]), abs(i - s["sweep"]))
            if best is None or key < best[0]:
                best = (key, i)
        if best is None:
            continue
        i = best[1]
        used.add(i)
        start = radar.sweep_start_ray_index["data"][i]
        folded = np.fromfile(out_dir / f"sweep{s['sweep']}.in.f32", dtype=np.float32).reshape(rows, gates)
        n = min(gates, radar.ngates)
        data[start:start + rows, :n] = folded[:, :n]
        placed.append((s, start, n))
    radar.add_field("velocity_folded", {"data": np.ma.masked_invalid(data), "units": "meters_per_second"},
                    replace_existing=True)
    gf = pyart.filters.GateFilter(radar)
    gf.exclude_invalid("velocity_folded")
    # A null Nyquist velocity: each sweep's own, from the file.
    nyquist = None if job["nyquist"] is None else float(job["nyquist"])
    times = []
    result = None
    for _ in range(max(1, int(job.get("runs", 1)))):
        t0 = time.perf_counter()
        result = pyart.correct.dealias_region_based(
            radar, vel_field="velocity_folded", nyquist_vel=nyquist, gatefilter=gf, keep_original=False)
        times.append((time.perf_counter() - t0) * 1000.0)
    out = np.ma.filled(np.ma.asarray(result["data"], dtype=np.float32), np.nan)
    for s, start, n in placed:
        back = np.full((s["rows"], s["gates"]), np.nan, dtype=np.float32)
        back[:, :n] = out[start:start + s["rows"], :n]
        back.tofile(out_dir / f"sweep{s['sweep']}.out.f32")
    (out_dir / "ms").write_text(f"{sorted(times)[len(times) // 2]:.3f}\n")


if __name__ == "__main__":
    main()
