"""Reads the arrays a map test wrote (volume.txt and the s<i>_*.f32 files) and holds the beam
geometry, azimuth and gate rules the column products, sections and panels are defined by,
written again in NumPy as the reference."""
import math
import pathlib

import numpy as np

R = 8494666.666666666
R2 = 72159361777777.77
TWO_R = 16989333.333333332
DEG = 0.017453292519943295


class SweepArrays:
    pass


def load(folder):
    folder = pathlib.Path(folder)
    vol = {"sweeps": []}
    for line in (folder / "volume.txt").read_text().splitlines():
        parts = line.split()
        if parts[0] == "volume":
            vol["level2"] = parts[1] == "1"
            vol["site"] = tuple(float(p) for p in parts[2:5])
        else:
            s = SweepArrays()
            s.index = int(parts[1])
            s.fixed = np.float32(float(parts[2]))
            s.column_tilt = parts[3] == "1"
            s.rows, s.gates = int(parts[4]), int(parts[5])
            s.first, s.spacing = float(parts[6]), float(parts[7])
            s.name = parts[8]
            p = f"s{s.index}"
            s.az = np.fromfile(folder / f"{p}_az.f32", np.float32)
            s.el = np.fromfile(folder / f"{p}_el.f32", np.float32)
            s.v = np.fromfile(folder / f"{p}_v.f32", np.float32).reshape(s.rows, s.gates)
            s.absent = np.fromfile(folder / f"{p}_absent.u32", np.uint32)
            vol["sweeps"].append(s)
    return vol


def tilt_angle(s, level2):
    if level2 and len(s.el) > 0:
        return s.el[0]
    return s.fixed


def beam(first, spacing, gates, el):
    r = first + np.arange(gates, dtype=np.float64) * spacing
    e = np.float64(el) * DEG
    h = np.sqrt(r * r + R2 + TWO_R * r * np.sin(e)) - R
    d = R * np.arcsin(r * np.cos(e) / (R + h))
    return h, d


def reduce_az(a):
    r = np.fmod(a.astype(np.float32), np.float32(360))
    return np.where(r < 0, r + np.float32(360), r).astype(np.float32)


class AzIndex:
    def __init__(self, s, rows):
        n = min(rows, len(s.az))
        idx = np.arange(n)
        a = s.az[:n]
        keep = np.isfinite(a)
        self.ok = bool(keep.any())
        if not self.ok:
            return
        az = reduce_az(a[keep])
        order = np.argsort(az, kind="stable")
        self.az = az[order]
        self.ray = idx[keep][order]
        d = np.diff(self.az.astype(np.float64))
        gaps = list(d[d > 0]) + [float(self.az[0]) + 360.0 - float(self.az[-1])]
        self.reach = np.float32(1.5 * float(np.median(np.array(gaps))))

    def nearest(self, a):
        """Ray per query azimuth (float32 array), -1 where none."""
        a = a.astype(np.float32)
        L = len(self.az)
        i = np.searchsorted(self.az, a, "left")
        exact = (i < L) & (self.az[np.minimum(i, L - 1)] == a)
        lower = np.where(i == 0, L - 1, i - 1)
        upper = np.where(i == L, 0, i)

        def dist(n):
            with np.errstate(invalid="ignore"):
                r = np.fmod(self.az[n] - a, np.float32(360)).astype(np.float32)
                r = np.where(r < 0, r + np.float32(360), r).astype(np.float32)
                m = np.minimum(r, np.float32(360) - r)
            return np.where(np.isnan(m), r, m)

        dl, du = dist(lower), dist(upper)
        up = du < dl
        pick = np.where(up, upper, lower)
        d = np.where(up, du, dl)
        ok = d <= self.reach
        pick = np.where(exact, np.minimum(i, L - 1), pick)
        ok = ok | exact
        out = np.where(ok, self.ray[pick], -1)
        return np.where(np.isfinite(a), out, -1)


def nearest_gate(g, x, past_end):
    n = len(g)
    x = np.asarray(x, np.float64)
    if n == 0:
        return np.full(x.shape, -1)
    half = 0.0 if n == 1 else (g[1] - g[0]) / 2.0
    if past_end:
        half = abs(half)
    last = g[-1] + half if past_end else g[-1]
    ok = ~(x > last) & ~(x < g[0] - half) & ~np.isnan(x)
    i = np.searchsorted(g, x, "left")
    exact = (i < n) & (g[np.minimum(i, n - 1)] == x)
    lo = np.clip(i - 1, 0, n - 1)
    hi = np.clip(i, 0, n - 1)
    pick = np.where(x - g[lo] <= g[hi] - x, lo, hi)
    pick = np.where(i == 0, 0, np.where(i == n, n - 1, pick))
    pick = np.where(exact, np.minimum(i, n - 1), pick)
    return np.where(ok, pick, -1)


class Column:
    """One tilt prepared for sampling."""

    def __init__(self, s, level2):
        self.s = s
        self.el = tilt_angle(s, level2)
        self.index = AzIndex(s, s.rows)
        self.h, self.d = beam(s.first, s.spacing, s.gates, self.el)

    def sample(self, az, x, past_end=False):
        """Values and heights at the points (az[k], x[k]); NaN where there is no sample."""
        g = nearest_gate(self.d, x, past_end)
        r = self.index.nearest(np.asarray(az, np.float32))
        ok = (g >= 0) & (r >= 0)
        v = np.full(np.shape(x), np.nan, np.float32)
        v[ok] = self.s.v[r[ok], g[ok]]
        v[~np.isfinite(v)] = np.nan
        h = np.where(ok, self.h[np.maximum(g, 0)], np.nan)
        return v, h


def compare(name, ours, ref, rtol=0.0):
    ours = np.asarray(ours, np.float32)
    ref = np.asarray(ref, np.float32)
    nan_o, nan_r = np.isnan(ours), np.isnan(ref)
    bad = nan_o != nan_r
    both = ~nan_o & ~nan_r
    diff = np.abs(ours[both].astype(np.float64) - ref[both].astype(np.float64))
    tol = rtol * np.abs(ref[both].astype(np.float64))
    off = int((diff > tol).sum())
    print(name, "cells", ours.size, "values", int(both.sum()), "nan_mismatch", int(bad.sum()), "value_mismatch", off,
          "max_diff", float(diff.max()) if diff.size else 0.0)
