"""Brute-force gate × cell gridder: argv = folder holding params.txt, v<k>/ volume dumps and
out_<weighting>.f32 / roi.f32 from our gridder. Every gate is placed by the beam model and the
azimuthal equidistant projection, then every cell of its index window within its radius is
weighted, gates in volume, sweep, ray and gate order. Prints one comparison line per output;
with pyproj present, also checks the projection formulas against "+proj=aeqd +R=6370997"."""
import math
import pathlib
import sys

import numpy as np

from common import compare, load

F32 = np.float32
KE = 8494666.666666666
SPHERE = 6370997.0
DEG = math.pi / 180.0
folder = pathlib.Path(sys.argv[1])

P = {}
for line in (folder / "params.txt").read_text().splitlines():
    parts = line.split()
    P[parts[0]] = parts[1:]
nz, ny, nx = (int(v) for v in P["shape"])
lim = [float(v) for v in P["limits"]]
vols = [load(folder / f"v{k}") for k in range(int(P["volumes"][0]))]
fz, fy, fx = (F32(float(v)) for v in P["factors"])
roi_kind = P["roi"][0]
roi_args = [F32(float(v)) for v in P["roi"][1:]]


def fwd(lat0, lon0, lat, lon):
    p0, p, dl = lat0 * DEG, np.asarray(lat) * DEG, (np.asarray(lon) - lon0) * DEG
    cc = np.clip(math.sin(p0) * np.sin(p) + math.cos(p0) * np.cos(p) * np.cos(dl), -1.0, 1.0)
    c = np.arccos(cc)
    with np.errstate(invalid="ignore", divide="ignore"):
        k = np.where(c == 0, SPHERE, SPHERE * c / np.sin(c))
    return k * np.cos(p) * np.sin(dl), k * (math.cos(p0) * np.sin(p) - math.sin(p0) * np.cos(p) * np.cos(dl))


def inv(lat0, lon0, x, y):
    rho = np.sqrt(x * x + y * y)
    c = rho / SPHERE
    ps = lat0 * DEG
    with np.errstate(invalid="ignore", divide="ignore"):
        lat = np.arcsin(np.cos(c) * math.sin(ps) + y * np.sin(c) * math.cos(ps) / rho)
        lon = lon0 * DEG + np.arctan2(x * np.sin(c), rho * math.cos(ps) * np.cos(c) - y * math.sin(ps) * np.sin(c))
    lon = lon / DEG
    lon = np.where(lon > 180, lon - 360, lon)
    lon = np.where(lon < -180, lon + 360, lon)
    lat = np.where(rho == 0, lat0, lat / DEG)
    lon = np.where(rho == 0, lon0, lon)
    return lat, lon


project = len(vols) > 1 or P["origin"][0] != "none"
if P["origin"][0] != "none":
    origin = [float(v) for v in P["origin"]]
else:
    origin = list(vols[0]["site"])
    if any(math.isnan(v) for v in origin[:2]):
        origin = [math.nan, math.nan, origin[2] if not math.isnan(origin[2]) else 0.0]
offsets = []
if project:
    for v in vols:
        la, lo, al = v["site"]
        x, y = fwd(origin[0], origin[1], la, lo)
        offsets.append((F32(al - origin[2]), F32(y), F32(x)))
else:
    offsets.append((F32(0), F32(0), F32(0)))
beam_factor = F32(0)
if roi_kind == "beam":
    beam_factor = F32(math.tan(float(F32(roi_args[3] * roi_args[4] * F32(math.pi))) / 180.0))


def radius(z, y, x):
    if roi_kind == "constant":
        return np.full(np.shape(z), roi_args[0], F32)
    best = np.full(np.shape(z), F32(1e9), F32)
    for oz, oy, ox in offsets:
        zs, ys, xs, _, _, mn = roi_args
        dz, dy, dx = zs * (z - oz), ys * (y - oy), xs * (x - ox)
        s = (dz * dz + dy * dy + dx * dx).astype(F32)
        cand = (float(beam_factor) * np.sqrt(s.astype(np.float64))).astype(F32)
        cand = np.fmax(cand, mn)
        best = np.where(np.isnan(cand), best, np.minimum(best, cand))
    return best.astype(F32)


axes = []
for a, n in enumerate((nz, ny, nx)):
    lo, hi = lim[2 * a], lim[2 * a + 1]
    d = F32(0) if n == 1 else F32((hi - lo) / (n - 1))
    axes.append((F32(lo), d, n))

# gates in order
gz, gy, gx, gv = [], [], [], []
for v in vols:
    la, lo, al = v["site"]
    for s in v["sweeps"]:
        rows = min(s.rows, len(s.az), len(s.el))
        absent = set(int(a) for a in s.absent)
        r = s.first + np.arange(s.gates, dtype=np.float64) * s.spacing
        for ray in range(rows):
            if ray in absent:
                continue
            vals = s.v[ray]
            keep = np.isfinite(vals)
            if not keep.any():
                continue
            e = np.float64(s.el[ray]) * DEG
            az = np.float64(s.az[ray]) * DEG
            rr = r[keep]
            h = np.sqrt(rr * rr + KE * KE + 2.0 * rr * KE * math.sin(e)) - KE
            sg = KE * np.arcsin(rr * math.cos(e) / (KE + h))
            x, y = sg * math.sin(az), sg * math.cos(az)
            if project:
                lat, lon = inv(la, lo, x, y)
                x, y = fwd(origin[0], origin[1], lat, lon)
            alt = al if project else (al if not math.isnan(al) else origin[2])
            gz.append((h + alt - origin[2]).astype(F32))
            gy.append(np.asarray(y).astype(F32))
            gx.append(np.asarray(x).astype(F32))
            gv.append(vals[keep])
gz, gy, gx, gv = (np.concatenate(a) if a else np.zeros(0, F32) for a in (gz, gy, gx, gv))
groi = radius(gz, gy, gx)
ok = np.isfinite(gz) & np.isfinite(gy) & np.isfinite(gx) & np.isfinite(groi)


def window(c, r, axis):
    lo_, d, n = axis
    if d == 0:
        return np.zeros(c.shape, np.int64), np.zeros(c.shape, np.int64), np.ones(c.shape, bool)
    g = (c - lo_).astype(F32)
    with np.errstate(invalid="ignore"):
        a = np.ceil(((g - r).astype(F32) / d).astype(F32))
        b = np.floor(((g + r).astype(F32) / d).astype(F32))
    a = np.nan_to_num(a, nan=0.0, posinf=2**62, neginf=-2**62).astype(np.int64)
    b = np.nan_to_num(b, nan=0.0, posinf=2**62, neginf=-2**62).astype(np.int64)
    a = np.maximum(a, 0)
    good = ~(a > n - 1) & ~(b < 0)
    return a, np.minimum(b, n - 1), good


wins = [window(c, groi, ax) for c, ax in zip((gz, gy, gx), axes)]
ok &= wins[0][2] & wins[1][2] & wins[2][2]
idx = np.nonzero(ok)[0]
cz = (np.arange(nz, dtype=F32) * axes[0][1]).astype(F32)
cy = (np.arange(ny, dtype=F32) * axes[1][1]).astype(F32)
cx = (np.arange(nx, dtype=F32) * axes[2][1]).astype(F32)

for weighting in P["weightings"]:
    ssum = np.zeros((nz, ny, nx), F32)
    wsum = np.zeros((nz, ny, nx), F32)
    best = np.full((nz, ny, nx), np.inf, F32)
    for i in idx:
        z0, z1 = wins[0][0][i], wins[0][1][i] + 1
        y0, y1 = wins[1][0][i], wins[1][1][i] + 1
        x0, x1 = wins[2][0][i], wins[2][1][i] + 1
        dz = (cz[z0:z1] - F32(gz[i] - axes[0][0])).astype(F32)
        dy = (cy[y0:y1] - F32(gy[i] - axes[1][0])).astype(F32)
        dx = (cx[x0:x1] - F32(gx[i] - axes[2][0])).astype(F32)
        tz = (fz * (dz * dz))[:, None, None]
        ty = (fy * (dy * dy))[None, :, None]
        tx = (fx * (dx * dx))[None, None, :]
        d2 = ((tz + ty).astype(F32) + tx).astype(F32)
        R = groi[i]
        r2 = F32(R * R)
        v = gv[i]
        sl = (slice(z0, z1), slice(y0, y1), slice(x0, x1))
        if weighting == "nearest":
            take = (d2 < r2) & (d2 < best[sl])
            best[sl] = np.where(take, d2, best[sl])
            wsum[sl] = np.where(take, F32(1), wsum[sl])
            ssum[sl] = np.where(take, v, ssum[sl])
            continue
        inside = ~(d2 > r2)
        if weighting == "barnes2":
            q = (d2 / F32(r2 / F32(4))).astype(F32)
            w = (np.exp(-q.astype(np.float64)) + 0.00001).astype(F32)
        elif weighting == "barnes":
            q = (d2 / F32(F32(2) * r2)).astype(F32)
            w = (np.exp(-q.astype(np.float64)) + 0.00001).astype(F32)
        else:
            w = ((r2 - d2).astype(F32) / (r2 + d2).astype(F32)).astype(F32)
        ssum[sl] = np.where(inside, (ssum[sl] + (v * w).astype(F32)).astype(F32), ssum[sl])
        wsum[sl] = np.where(inside, (wsum[sl] + w).astype(F32), wsum[sl])
    with np.errstate(invalid="ignore", divide="ignore"):
        ref = np.where(wsum == 0, np.nan, ssum / wsum).astype(F32)
    ours = np.fromfile(folder / f"out_{weighting}.f32", F32).reshape(ref.shape)
    compare(weighting, ours, ref, 0.0 if weighting == "nearest" else 2e-6)

zz, yy, xx = np.meshgrid(axes[0][0] + cz, axes[1][0] + cy, axes[2][0] + cx, indexing="ij")
compare("roi", np.fromfile(folder / "roi.f32", F32).reshape(nz, ny, nx),
        radius(zz.astype(F32), yy.astype(F32), xx.astype(F32)), 0.0)

proj = folder / "proj.f64"
if proj.exists():
    try:
        import pyproj
    except ImportError:
        print("pyproj absent")
        sys.exit(0)
    a = np.fromfile(proj, np.float64).reshape(-1, 6)  # lat0 lon0 lat lon x y
    worst = 0.0
    for lat0, lon0, lat, lon, x, y in a:
        t = pyproj.Proj(f"+proj=aeqd +R=6370997 +lat_0={float(lat0)!r} +lon_0={float(lon0)!r}")
        px, py = t(lon, lat)
        worst = max(worst, abs(px - x), abs(py - y))
        la, lo = t(x, y, inverse=True)
        worst = max(worst, abs(la - lon) * 1e5, abs(lo - lat) * 1e5)
    print("pyproj cells", len(a), "values", len(a), "nan_mismatch 0 value_mismatch", int(worst > 1e-3), "max_diff", worst)
