#!/usr/bin/env python3
"""Py-ART's counterparts of the derived products on the sweeps that bench/sweep_products dumps.

Usage: sweep_products_pyart.py JOBS.jsonl DIR RUNS [--write] [--products=P,...]

Each job line is an entry of the dump index. For every input the sweep holds, a one-sweep Py-ART
radar is made on that input's gates (pyart.testing.make_empty_ppi_radar, with the dumped
azimuths, ranges and Nyquist velocities) and the function runs on it:
  KDP       pyart.retrieve.kdp_vulpiani on PHIDP (band of the job)
  VEL_TEX   pyart.retrieve.calculate_velocity_texture on VRAD
  L_RHO     pyart.retrieve.compute_l on RHOHV
  CDR       pyart.retrieve.compute_cdr on ZDR and RHOHV (same gates)
  RATE_Z    pyart.retrieve.est_rain_rate_z, Z = 300 R^1.4 turned into R = alpha Z^beta
  RATE_KDP  pyart.retrieve.est_rain_rate_kdp on our KDP output, R = a KDP^b of the band
Writes DIR/pyart_ms.txt ("file|sweep|product ms" per line, the median of RUNS calls), without
--write DIR/PREFIX.pyart.KDP.f32 (kdp_vulpiani on the phase gates, NaN where masked), and with
--write DIR/PREFIX.pyart.PRODUCT.f32 for the per-gate products only (VEL_TEX is another
algorithm, timed but not compared). --products= with a comma-separated list runs only those
products (an empty list runs all).
"""
import json
import pathlib
import sys
import time
import warnings

import numpy as np
import pyart

warnings.filterwarnings("ignore")

RKDP = {"S": (50.7, 0.85), "C": (29.7, 0.85), "X": (15.81, 0.7992)}
NAMES = {"DBZ": "reflectivity", "VRAD": "velocity", "ZDR": "differential_reflectivity",
         "RHOHV": "cross_correlation_ratio", "PHIDP": "differential_phase", "KDPIN": "specific_differential_phase"}


def radar_for(directory, entry, desc):
    rows, gates = desc["rows"], desc["gates"]
    radar = pyart.testing.make_empty_ppi_radar(gates, rows, 1)
    radar.range["data"] = (desc["r0"] + np.arange(gates) * desc["dr"]).astype(np.float32)
    az = np.fromfile(directory / entry["azimuth"], dtype=np.float32)
    a = np.zeros(rows, dtype=np.float32)
    a[:min(rows, az.size)] = az[:rows]
    radar.azimuth["data"] = a
    if entry["nyquist"]:
        nyq = np.fromfile(directory / entry["nyquist"], dtype=np.float32)
        n = np.full(rows, nyq[0] if nyq.size else 0.0, dtype=np.float32)
        n[:min(rows, nyq.size)] = nyq[:rows]
        radar.instrument_parameters = {"nyquist_velocity": {"data": n}}
    return radar


def add(radar, name, data):
    radar.add_field(name, {"data": np.ma.masked_invalid(data), "units": ""}, replace_existing=True)


def load(directory, desc):
    return np.fromfile(directory / desc["file"], dtype=np.float32).reshape(desc["rows"], desc["gates"])


def timed(runs, f):
    t, out = [], None
    for _ in range(runs):
        a = time.perf_counter()
        out = f()
        t.append((time.perf_counter() - a) * 1000.0)
    return float(np.median(t)), out


def as_array(field):
    d = field["data"] if isinstance(field, dict) else field
    return np.ma.filled(np.ma.masked_invalid(np.ma.asarray(d, dtype=np.float64)), np.nan).astype(np.float32)


def main():
    jobs, directory, runs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
    write = "--write" in sys.argv[4:]
    only = set()
    for a in sys.argv[4:]:
        if a.startswith("--products="):
            only = {p for p in a[len("--products="):].split(",") if p}

    def wanted(product):
        return not only or product in only
    lines = []
    for line in jobs.read_text().splitlines():
        e = json.loads(line)
        ins, band, key = e["inputs"], e["band"], f"{e['file']}|{e['sweep']}|"
        results = {}
        if "PHIDP" in ins and band in RKDP and not write and wanted("KDP"):
            r = radar_for(directory, e, ins["PHIDP"])
            add(r, NAMES["PHIDP"], load(directory, ins["PHIDP"]))
            ms, out = timed(runs, lambda: pyart.retrieve.kdp_vulpiani(r, psidp_field=NAMES["PHIDP"], band=band))
            results["KDP"] = (ms, out[0])
            # bench/sweep_products compares our KDP with this one gate by gate.
            as_array(out[0]).tofile(directory / f"{e['prefix']}.pyart.KDP.f32")
        if "VRAD" in ins and e["nyquist"] and not write and wanted("VEL_TEX"):
            r = radar_for(directory, e, ins["VRAD"])
            add(r, NAMES["VRAD"], load(directory, ins["VRAD"]))
            ms, out = timed(runs, lambda: pyart.retrieve.calculate_velocity_texture(
                r, vel_field=NAMES["VRAD"], check_nyq_uniform=False))
            results["VEL_TEX"] = (ms, out)
        if "RHOHV" in ins:
            r = radar_for(directory, e, ins["RHOHV"])
            add(r, NAMES["RHOHV"], load(directory, ins["RHOHV"]))
            if wanted("L_RHO"):
                ms, out = timed(runs, lambda: pyart.retrieve.compute_l(r, rhohv_field=NAMES["RHOHV"]))
                results["L_RHO"] = (ms, out)
            if wanted("CDR") and "ZDR" in ins and ins["ZDR"]["gates"] == ins["RHOHV"]["gates"] and ins["ZDR"]["rows"] == ins["RHOHV"]["rows"]:
                # compute_l clipped the correlations in place: give CDR the measured ones again.
                add(r, NAMES["RHOHV"], load(directory, ins["RHOHV"]))
                add(r, NAMES["ZDR"], load(directory, ins["ZDR"]))
                ms, out = timed(runs, lambda: pyart.retrieve.compute_cdr(
                    r, rhohv_field=NAMES["RHOHV"], zdr_field=NAMES["ZDR"]))
                results["CDR"] = (ms, out)
        if "DBZ" in ins and wanted("RATE_Z"):
            r = radar_for(directory, e, ins["DBZ"])
            add(r, NAMES["DBZ"], load(directory, ins["DBZ"]))
            alpha, beta = 300.0 ** (-1.0 / 1.4), 1.0 / 1.4
            ms, out = timed(runs, lambda: pyart.retrieve.est_rain_rate_z(
                r, alpha=alpha, beta=beta, refl_field=NAMES["DBZ"]))
            results["RATE_Z"] = (ms, out)
        if "KDP" in e["outputs"] and band in RKDP and wanted("RATE_KDP"):
            desc = e["outputs"]["KDP"]
            r = radar_for(directory, e, desc)
            add(r, NAMES["KDPIN"], load(directory, desc))
            a, b = RKDP[band]
            ms, out = timed(runs, lambda: pyart.retrieve.est_rain_rate_kdp(
                r, alpha=a, beta=b, kdp_field=NAMES["KDPIN"]))
            results["RATE_KDP"] = (ms, out)
        for product, (ms, out) in results.items():
            lines.append(f"{key}{product} {ms:.3f}")
            if write:
                as_array(out).tofile(directory / f"{e['prefix']}.pyart.{product}.f32")
    (directory / "pyart_ms.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
