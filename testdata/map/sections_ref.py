"""Reference for a vertical section (argv: folder section name class width height x0 y0 x1 y1 top
smooth) or an RHI panel (argv: folder rhi sweep-index width height top max_range), both read
against out_panel.f32; writes panel.png (ours) beside it and prints one comparison line."""
import math
import sys

import numpy as np

from common import DEG, R, R2, TWO_R, Column, compare, load
from png import write_png

F32 = np.float32
folder, kind = sys.argv[1], sys.argv[2]
vol = load(folder)
HALF_BEAM = 0.008290313946973065


def level_value(prof, cls, H, g):
    H = float(H)
    low, high = prof[0], prof[-1]
    if H <= low[0]:
        return low[3] if max(low[2] * HALF_BEAM, 300.0) >= low[0] - H else np.nan
    if H >= high[0]:
        return high[3] if high[2] * HALF_BEAM >= H - high[0] else np.nan
    P = H + R
    rho = math.sqrt(max(P * P + R2 - TWO_R * P * math.cos(g / R), 0.0))
    eps = 90.0 if rho < 1 else math.asin(min(max((P * P - R2 - rho * rho) / (TWO_R * rho), -1.0), 1.0)) * 57.29577951308232
    for k in range(len(prof) - 1):
        lo, up = prof[k], prof[k + 1]
        if not (lo[0] <= H <= up[0]):
            continue
        W, X = F32(lo[3]), F32(up[3])
        nearer = W if (up[0] - H) >= (H - lo[0]) else X
        if cls == "correlation" and min(W, X) < F32(0.97):
            return nearer
        if cls == "velocity" and abs(X - W) > F32(30):
            return nearer
        U, V = lo[1], up[1]
        if abs(V - U) < 1e-6:
            return W
        f = F32(min(max((eps - U) / (V - U), 0.0), 1.0))
        return F32(W + (X - W) * f)
    return np.nan


def smooth(v):
    h, w = v.shape
    c = v.copy()
    for i in range(h):
        for j in range(w):
            if np.isfinite(c[i, j]):
                continue
            n = [c[i, k] for k in (j - 2, j - 1, j + 1, j + 2) if 0 <= k < w and np.isfinite(c[i, k])]
            if len(n) >= 2:
                v[i, j] = F32(sum(float(x) for x in n) / len(n))
    c = v.copy()
    for i in range(h):
        for j in range(w):
            if not np.isfinite(c[i, j]):
                continue
            n = [c[i, k] for k in (j - 1, j, j + 1) if 0 <= k < w and np.isfinite(c[i, k])]
            v[i, j] = F32(sum(float(x) for x in n) / len(n))
    return v


if kind == "section":
    name, cls = sys.argv[3], sys.argv[4]
    width, height = int(sys.argv[5]), int(sys.argv[6])
    x0, y0, x1, y1, top = (F32(float(a)) for a in sys.argv[7:12])
    do_smooth = sys.argv[12] == "1"
    cols = [Column(s, vol["level2"]) for s in vol["sweeps"] if s.name == name and s.column_tilt and s.gates > 0]
    cols = [c for c in cols if c.index.ok]
    cols.sort(key=lambda c: float(c.el))
    ref = np.full((height, width), np.nan, np.float32)
    for j in range(width):
        t = F32(j) / F32(width - 1)
        x = F32(x0 + (x1 - x0) * t)
        y = F32(y0 + (y1 - y0) * t)
        g = float(F32(math.hypot(float(x), float(y)))) * 1000.0
        az = F32(F32(math.atan2(float(x), float(y))) * F32(57.29578))
        az = F32(math.fmod(az, F32(360)))
        if az < 0:
            az = F32(az + F32(360))
        prof = []
        for c in cols:
            v, h = c.sample(np.array([az]), np.array([g]))
            if np.isnan(v[0]):
                continue
            hr = h[0] + R
            slant = math.sqrt(max(hr * hr + R2 - TWO_R * hr * math.cos(g / R), 0.0))
            prof.append((h[0], float(c.el), 0.0 if slant < 1 else slant, v[0]))
        prof.sort(key=lambda p: p[0])
        if not prof:
            continue
        for i in range(height):
            H = F32((F32(1) - F32(i) / F32(height - 1)) * top)
            ref[i, j] = level_value(prof, cls, H, g)
    if do_smooth:
        ref = smooth(ref)
else:
    index = int(sys.argv[3])
    width, height = int(sys.argv[4]), int(sys.argv[5])
    top, max_range = F32(float(sys.argv[6])), F32(float(sys.argv[7]))
    s = [s for s in vol["sweeps"] if s.index == index][0]
    n = min(s.rows, len(s.el))
    rays = [(s.el[i], i) for i in range(n) if np.isfinite(s.el[i])]
    rays.sort(key=lambda r: r[0])
    els = np.array([r[0] for r in rays], np.float32)
    ref = np.full((height, width), np.nan, np.float32)
    for i in range(height):
        z = (1.0 - i / (height - 1)) * float(top)
        P = z + R
        for j in range(width):
            d = j * float(max_range) / (width - 1)
            th = d / R
            rho = math.sqrt(P * P + R2 - TWO_R * P * math.cos(th))
            eps = math.atan2(P * math.cos(th) - R, P * math.sin(th)) * 57.29577951308232
            q = (rho - s.first) / s.spacing
            if q < -0.5 or q >= s.gates - 0.5:
                continue
            gate = max(int(math.floor(q + 0.5)) if q >= 0 else 0, 0)
            k = int(np.searchsorted(els, F32(eps), "left"))
            cand = [c for c in (k - 1, k) if 0 <= c < len(rays)]
            pick = cand[0]
            if len(cand) == 2 and abs(float(els[cand[1]]) - eps) < abs(float(els[cand[0]]) - eps):
                pick = cand[1]
            if abs(float(els[pick]) - eps) > 1.0:
                continue
            ref[i, j] = s.v[rays[pick][1], gate]

ours = np.fromfile(f"{folder}/out_panel.f32", np.float32).reshape(ref.shape)
write_png(f"{folder}/panel.png", ours)
write_png(f"{folder}/panel_ref.png", ref)
compare("panel", ours, ref, 1e-6)
