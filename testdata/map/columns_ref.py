"""Reference for the twelve column fields: argv = folder, echo-top threshold, freezing level,
-20 C level, echo-base threshold, low-level height. Reads out_<NAME>.f32 and prints one
comparison line per field."""
import sys

import numpy as np

from common import Column, compare, load, nearest_gate, tilt_angle, AzIndex

folder = sys.argv[1]
thr, fl, m20, base_thr, ll_h = (np.float32(float(a)) for a in sys.argv[2:7])
vol = load(folder)
lvl2 = vol["level2"]
F32 = np.float32


def profiles(columns, base, past_end):
    """Sorted (heights, values) stacks of shape (C, R, G) for every base cell."""
    idx = AzIndex(base.s, base.s.rows)
    az = np.full(base.s.rows, np.nan, np.float32)
    az[idx.ray] = idx.az
    x = base.d
    rows, gates = base.s.rows, base.s.gates
    H = np.full((len(columns), rows, gates), np.nan)
    V = np.full((len(columns), rows, gates), np.nan, np.float32)
    for c, col in enumerate(columns):
        g = nearest_gate(col.d, x, past_end)
        r = col.index.nearest(az)
        rr, gg = np.meshgrid(r, g, indexing="ij")
        ok = (rr >= 0) & (gg >= 0)
        v = np.full((rows, gates), np.nan, np.float32)
        v[ok] = col.s.v[rr[ok], gg[ok]]
        v[~np.isfinite(v)] = np.nan
        V[c] = v
        H[c] = np.where(ok & np.isfinite(v), col.h[np.maximum(gg, 0)], np.nan)
    key = np.where(np.isnan(H), np.inf, H)
    order = np.argsort(key, axis=0, kind="stable")
    return np.take_along_axis(H, order, 0), np.take_along_axis(V, order, 0)


def z_lin(Z):
    return np.power(10.0, np.minimum(Z, F32(56)).astype(np.float64) / 10.0)


out = {}
# ---- column products on column tilts, each sweep's preferred reflectivity
cols = [Column(s, lvl2) for s in vol["sweeps"] if s.column_tilt and s.gates > 0]
cols = [c for c in cols if c.index.ok]
cand = [c for c in cols]
if cand:
    base = min(cand, key=lambda c: float(c.el))  # first on ties
    order = sorted(range(len(cols)), key=lambda i: float(cols[i].el))
    H, V = profiles([cols[i] for i in order], base, False)
    C = H.shape[0]
    shape = H.shape[1:]
    have = ~np.isnan(V)
    with np.errstate(all="ignore"):
        out["CREF"] = np.where(have.any(0), np.nanmax(np.where(have, V, -np.inf), 0), np.nan)
        def top(t):
            return np.nanmax(np.where(have & (V >= t), H, -np.inf), 0)
        et = top(thr)
        out["ET"] = np.where(np.isfinite(et), et, np.nan).astype(F32)
        et18 = top(F32(18.3)).astype(F32)
        et45 = top(F32(45.0)).astype(F32)
        total = np.zeros(shape)
        seen = np.zeros(shape, bool)
        prev_h = np.zeros(shape)
        prev_z = np.zeros(shape)
        e = 0.5714285714285714
        for k in range(C):
            hk, vk = H[k], V[k]
            m = ~np.isnan(vk)
            zk = z_lin(np.where(m, vk, 0))
            first = m & ~seen
            total = np.where(first & (hk > 0), 3.44e-6 * np.power(zk, e) * hk, total)
            nxt = m & seen
            total = np.where(nxt, total + 3.44e-6 * np.power((prev_z + zk) / 2.0, e) * np.maximum(hk - prev_h, 0.0), total)
            prev_h = np.where(m, hk, prev_h)
            prev_z = np.where(m, zk, prev_z)
            seen |= m
        vil = np.where(seen & (total > 0), total, np.nan).astype(F32)
        out["VIL"] = vil
        ok = np.isfinite(vil) & np.isfinite(et18) & (et18 > F32(1500))
        out["VILD"] = np.where(ok, F32(1000) * vil / et18, np.nan).astype(F32)
        # POH
        h0k = max(float(fl), 0.0) / 1000.0
        dl = np.where(np.isfinite(et45), et45.astype(np.float64) / 1000.0 - h0k, np.nan)
        D = [1.65, 1.8, 1.97, 2.17, 2.4, 2.7, 3.07, 3.55, 4.2, 5.0, 5.8]
        poh = np.full(shape, np.nan)
        for k in range(len(D) - 2, -1, -1):
            inside = (dl >= D[k]) & (dl <= D[k + 1])
            poh = np.where(inside, 10.0 * k + 10.0 * (dl - D[k]) / (D[k + 1] - D[k]), poh)
        poh = np.where(dl >= 5.8, 100.0, poh)
        poh = np.where(~(dl > 1.65) | ~(poh > 0), np.nan, poh)
        out["POH"] = poh.astype(F32)
        # hail
        h0 = max(float(fl), 0.0)
        b = F32(fl + F32(1.0))
        h20 = float(max(m20, b))
        wt = max(57.5 * h0 / 1000.0 - 121.0, 20.0)
        def energy(Z):
            w = np.clip((Z.astype(np.float64) - 40.0) / 10.0, 0.0, 1.0)
            return np.where(w > 0, 5e-6 * np.power(10.0, 0.084 * Z.astype(np.float64)) * w, 0.0)
        s = np.zeros(shape)
        count = np.zeros(shape, int)
        prev_h = np.zeros(shape)
        prev_e = np.zeros(shape)
        for k in range(C):
            hk, vk = H[k], V[k]
            m = ~np.isnan(vk)
            ek = energy(np.where(m, vk, 0))
            pair = m & (count > 0)
            dh = np.maximum(hk - prev_h, 0.0)
            mid = (prev_h + hk) / 2.0
            wT = np.clip((mid - h0) / (h20 - h0), 0.0, 1.0)
            add = pair & ~(hk <= h0) & (dh > 0)
            s = np.where(add, s + dh * ((prev_e + ek) / 2.0 * wT), s)
            prev_h = np.where(m, hk, prev_h)
            prev_e = np.where(m, ek, prev_e)
            count += m
        shi = 0.1 * s
        ok = (count >= 2) & (shi > 1.0)
        out["SHI"] = np.where(ok, shi, np.nan).astype(F32)
        out["MESH"] = np.where(ok, 2.54 * np.power(shi, 0.5), np.nan).astype(F32)
        posh = np.clip(29.0 * np.log(shi / wt) + 50.0, 0.0, 100.0)
        out["POSH"] = np.where(ok & (posh > 0), posh, np.nan).astype(F32)

# ---- the volume column system: lowest reflectivity name, every sweep holding it
withz = [s for s in vol["sweeps"]]
if withz:
    lowest = min(withz, key=lambda s: float(tilt_angle(s, lvl2)))
    name = lowest.name
    samplers = [Column(s, lvl2) for s in withz if s.name == name and s.spacing > 0 and s.gates > 0]
    samplers = [c for c in samplers if c.index.ok]
    base = [c for c in samplers if c.s is lowest]
    if base:
        order = sorted(range(len(samplers)), key=lambda i: float(samplers[i].el))
        H, V = profiles([samplers[i] for i in order], base[0], True)
        have = ~np.isnan(V)
        with np.errstate(all="ignore"):
            q = have & (V >= base_thr)
            eb = np.nanmin(np.where(q, H, np.inf), 0)
            et = np.nanmax(np.where(q, H, -np.inf), 0)
            out["EBASE"] = np.where(np.isfinite(eb), eb, np.nan).astype(F32)
            out["ET109"] = np.where(np.isfinite(et), et, np.nan).astype(F32)
            ok = np.isfinite(out["EBASE"]) & np.isfinite(out["ET109"])
            out["EDEPTH"] = np.where(ok, np.maximum(out["ET109"] - out["EBASE"], F32(0)), np.nan).astype(F32)
            best = np.full(H.shape[1:], -np.inf, np.float32)
            hm = np.full(H.shape[1:], np.nan)
            for k in range(H.shape[0]):
                m = have[k] & (V[k] >= best)
                best = np.where(m, V[k], best)
                hm = np.where(m, H[k], hm)
            out["HMAX"] = hm.astype(F32)
            llq = have & (H <= float(ll_h))
            ll = np.nanmax(np.where(llq, V, -np.inf), 0)
            out["LLCREF"] = np.where(np.isfinite(ll), ll, np.nan).astype(F32)

import pathlib
tol = {"VIL": 2e-6, "VILD": 4e-6, "POH": 2e-6, "SHI": 2e-6, "MESH": 2e-6, "POSH": 2e-5, "ET": 1e-7, "ET109": 1e-7,
       "EBASE": 1e-7, "EDEPTH": 1e-6, "HMAX": 1e-7}
for name, ref in out.items():
    p = pathlib.Path(folder) / f"out_{name}.f32"
    if not p.exists():
        print(name, "missing")
        continue
    compare(name, np.fromfile(p, np.float32).reshape(ref.shape), ref, tol.get(name, 0.0))
