"""An independent NumPy implementation of the per-sweep derived products and the shear products,
over the input arrays that bench/sweep_products --dump writes (rows x gates float32, NaN where a
gate holds no value). Arithmetic follows the product rules step for step: float32 where the rules
work in single precision, float64 where they work in double, sums in gate order."""
import numpy as np

F = np.float32
NAN = F(np.nan)
# a fit whose measured phase scatters about its line by more than this (RMS, deg) is noise: the
# gate keeps its PHIF but gets no KDP, and that PHIF takes no part in the excess phase
MAX_SCATTER = 12.5
# a fit whose phase rise beyond what rain of its reflectivity allows exceeds this many times the
# scatter of its measured phase gets no KDP; within it, KDP is limited to that bound
EXCESS_SCATTER = np.float64(F(3.0) * np.sqrt(F(2.0)))

BANDS = {
    "U": dict(alpha=np.nan, beta=np.nan, kdp_min=-np.inf, kdp_max=np.inf, rkdp_a=np.nan, rkdp_b=np.nan, kdp_per_z=F(np.inf)),
    "S": dict(alpha=0.04, beta=0.004, kdp_min=-2.0, kdp_max=14.0, rkdp_a=50.7, rkdp_b=0.85, kdp_per_z=F(1.5e-3)),
    "C": dict(alpha=0.08, beta=0.03, kdp_min=-2.0, kdp_max=20.0, rkdp_a=29.7, rkdp_b=0.85, kdp_per_z=F(2.8e-3)),
    "X": dict(alpha=0.28, beta=0.04, kdp_min=-2.0, kdp_max=40.0, rkdp_a=15.81, rkdp_b=0.7992, kdp_per_z=F(4.7e-3)),
}


class Input:
    def __init__(self, directory, desc):
        self.name = desc["name"]
        self.rows, self.gates = desc["rows"], desc["gates"]
        self.data = np.fromfile(directory / desc["file"], dtype=np.float32).reshape(self.rows, self.gates)
        self.geometry = desc["geometry"]
        self.r0 = np.nan if desc["r0"] is None else float(desc["r0"])
        self.dr = np.nan if desc["dr"] is None else float(desc["dr"])

    def usable(self):
        return self.geometry and np.isfinite(self.dr) and self.dr > 0


def round_away(x):
    x = np.asarray(x, dtype=np.float64)
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def matched(first, second, rows=None):
    """second's values at the gates of first (same row, nearest range within 0.55 gate)."""
    rows = first.rows if rows is None else rows
    out = np.full((rows, first.gates), np.nan, dtype=np.float32)
    if second is None or not first.geometry or not second.usable():
        return out
    g = np.arange(first.gates, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        x = (g * first.dr + first.r0 - second.r0) / second.dr
        k = round_away(x)
        ok = np.isfinite(x) & (k >= 0) & (k < second.gates) & (np.abs(x - k) <= 0.55)
    kk = np.where(ok, k, 0).astype(np.int64)
    n = min(rows, second.rows)
    vals = second.data[:n][:, kk]
    vals[:, ~ok] = np.nan
    out[:n] = vals
    return out


def path_matched(first, second):
    """A path quantity of second (PIA, PIDA) at the gates of first: matched as above, 0 before
    second's first gate and second's last gate past its end."""
    out = np.full((first.rows, first.gates), np.nan, dtype=np.float32)
    if second is None or not first.geometry or not second.usable() or second.gates == 0:
        return out
    g = np.arange(first.gates, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        x = (g * first.dr + first.r0 - second.r0) / second.dr
        k = round_away(x)
        ok = np.isfinite(x) & (k >= 0) & (k < second.gates) & (np.abs(x - k) <= 0.55)
        before = ~ok & np.isfinite(x) & (x < 0)
        past = ~ok & np.isfinite(x) & (x >= second.gates - 0.5)
    kk = np.where(ok, k, np.where(past, second.gates - 1, 0)).astype(np.int64)
    n = min(first.rows, second.rows)
    vals = second.data[:n][:, kk]
    vals[:, before] = 0.0
    vals[:, ~(ok | before | past)] = np.nan
    out[:n] = vals
    return out


def hold(path):
    """0 before each ray's first finite gate, the last finite value over gaps and past the end."""
    fin = np.isfinite(path)
    idx = np.maximum.accumulate(np.where(fin, np.arange(path.shape[1]), -1), axis=1)
    v = np.take_along_axis(path, np.maximum(idx, 0), axis=1)
    return np.where(idx >= 0, v, F(0)).astype(np.float32)


def median_last(a, count):
    """Median over the last axis of arrays whose missing entries are NaN (sorted last)."""
    s = np.sort(a, axis=-1)
    c = np.maximum(count, 1)
    lo = np.take_along_axis(s, ((c - 1) // 2)[..., None], axis=-1)[..., 0]
    hi = np.take_along_axis(s, (c // 2)[..., None], axis=-1)[..., 0]
    return (lo + hi) / s.dtype.type(2)


def windows(a, half, fill=np.nan):
    pad = np.full(a.shape[:-1] + (half,), fill, dtype=a.dtype)
    p = np.concatenate([pad, a, pad], axis=-1)
    return np.lib.stride_tricks.sliding_window_view(p, 2 * half + 1, axis=-1)


# ---- phase ----

def prefilter(phi, rho, dbz):
    v = phi.data.copy()
    valid = np.isfinite(v)
    rng = phi.r0 + np.arange(phi.gates, dtype=np.float64) * phi.dr
    for acc, lim in ((rho, F(0.8)), (dbz, F(-10.0))):
        if acc is None or not acc.usable():
            continue
        with np.errstate(invalid="ignore"):
            m = (rng - acc.r0) / acc.dr
            k = round_away(m)
            ok = np.isfinite(m) & (k >= 0) & (k < acc.gates) & (np.abs(m - k) <= 0.55)
        kk = np.where(ok, k, 0).astype(np.int64)
        a = np.full(v.shape, np.nan, dtype=np.float32)
        n = min(phi.rows, acc.rows)
        a[:n] = acc.data[:n][:, kk]
        a[:, ~ok] = np.nan
        with np.errstate(invalid="ignore"):
            reject = ~np.isnan(a) & (~np.isfinite(a) | (a < lim))
        valid &= ~reject
    v[~valid] = np.nan
    # gates whose gate-to-gate phase noise within +-3 gates exceeds 20 deg: the population std of
    # the steps between successive finite values (each within half of 360) over sqrt(2)
    win = windows(v.astype(np.float64), 3)
    steps = np.zeros(v.shape, np.int64)
    s1 = np.zeros(v.shape)
    s2 = np.zeros(v.shape)
    prev = np.full(v.shape, np.nan)
    for k in range(win.shape[-1]):
        x = win[..., k]
        fin = np.isfinite(x)
        step = fin & np.isfinite(prev)
        with np.errstate(invalid="ignore"):
            d = x - prev
            d = d - 360.0 * round_away(d / 360.0)
        d = np.where(step, d, 0.0)
        s1 += d
        s2 += d * d
        steps += step
        prev = np.where(fin, x, prev)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s1 / steps
        sd = np.sqrt(np.maximum(s2 / steps - mean * mean, 0.0))
    scattered = np.isfinite(v) & (steps >= 2) & (sd / np.sqrt(2.0) > 20.0)
    valid &= ~scattered
    v[scattered] = np.nan
    # the standard fit window where reflectivity reaches 40 dBZ, the light-echo one elsewhere
    short = None
    zlin = None
    if dbz is not None:
        z = np.full(v.shape, np.nan, dtype=np.float32)
        if dbz.usable():
            with np.errstate(invalid="ignore"):
                m = (rng - dbz.r0) / dbz.dr
                k = round_away(m)
                ok = np.isfinite(m) & (k >= 0) & (k < dbz.gates) & (np.abs(m - k) <= 0.55)
            kk = np.where(ok, k, 0).astype(np.int64)
            n = min(phi.rows, dbz.rows)
            z[:n] = dbz.data[:n][:, kk]
            z[:, ~ok] = np.nan
        with np.errstate(invalid="ignore"):
            short = np.isfinite(z) & (z >= F(40.0))
            # linear reflectivity (mm^6 m^-3) of the gate, in single precision
            zlin = np.where(np.isfinite(z), np.power(F(10.0), (F(0.1) * z).astype(F)), np.nan).astype(F)
    # unfolding, period 360: each value into the period nearest the median of the ray's last 7
    # unfolded values, across gaps of any length (the first value of a ray is kept)
    period = F(360.0)
    K = 7
    rows = v.shape[0]
    last = np.full((rows, K), np.nan, dtype=np.float32)
    count = np.zeros(rows, dtype=np.int64)
    for j in range(v.shape[1]):
        x = v[:, j]
        fin = np.isfinite(x)
        do = fin & (count > 0)
        c = np.minimum(count, K)
        ref = median_last(last, c).astype(np.float32)
        q = ((x - ref) / period).astype(np.float32)
        k = round_away(np.where(do, q, 0)).astype(np.float32)
        x = np.where(do, x - period * k, x).astype(np.float32)
        v[:, j] = x
        slot = count % K
        last[fin, slot[fin]] = x[fin]
        count += fin
    measured = np.where(valid, v, np.nan).astype(np.float32)
    # gap filling
    n = v.shape[1]
    if n >= 3:
        for r in range(v.shape[0]):
            row = v[r]
            fin = np.isfinite(row)
            j = 0
            while j < n:
                if fin[j]:
                    j += 1
                    continue
                k = j
                while k < n and not fin[k]:
                    k += 1
                L = k - j
                if j > 0 and k < n and L <= 2:
                    u, t = row[j - 1], row[k]
                    for l in range(L):
                        row[j + l] = u + (t - u) * F(l + 1) / F(L + 1)
                j = k
    # despiking, half window 3, factor 3
    win = windows(v, 3)
    cnt = np.isfinite(win).sum(axis=-1)
    med = median_last(win, cnt)
    dev = np.abs(win - med[..., None])
    s = F(1.4826) * median_last(dev, cnt)
    off = np.abs(v - med)
    with np.errstate(invalid="ignore"):
        spike = np.where(s > F(1e-4), off > s * F(3.0), off > F(3.0)) & np.isfinite(v)
    v = np.where(spike, med, v).astype(np.float32)
    return v, valid, short, measured, zlin


def window_gates(dr, km=3.0):
    lo, hi = 7, 41
    d = F(dr / 1000.0)
    if not (np.isfinite(d) and d > 0):
        return lo if lo % 2 else lo + 1
    q = float(round_away(max(F(km), d) / d))
    w = hi if q >= hi else lo if q <= lo else int(q)
    if w % 2 == 0:
        w = w + 1 if w < hi else w - 1
    return w


def regression(v, valid, dr, band, short=None, measured=None, zlin=None, share=0.5, segments=True,
               max_scatter=MAX_SCATTER):
    """PHIF, KDP, its error, the gates whose phase rise is no propagation and those whose phase
    scatters too much for a KDP: gates flagged short fit over 3 km, the others over 8 km (all
    over 3 km without flags)."""
    h = window_gates(dr) // 2
    kw = dict(share=share, segments=segments, measured=measured, max_scatter=max_scatter, zlin=zlin)
    out = fixed_window_regression(v, valid, dr, band, h, **kw)
    light = max(window_gates(dr, 8.0) // 2, h)
    if short is None or light == h:
        return out
    wide = fixed_window_regression(v, valid, dr, band, light, **kw)
    return tuple(np.where(short, a, b).astype(a.dtype) for a, b in zip(out, wide))


def fixed_window_regression(v, valid, dr, band, h, chunk=48, share=0.5, segments=True, measured=None,
                            max_scatter=None, zlin=None):
    rows, n = v.shape
    d = dr / 1000.0
    b = BANDS[band]
    phif = np.full(v.shape, np.nan, dtype=np.float32)
    kdp = np.full(v.shape, np.nan, dtype=np.float32)
    se = np.full(v.shape, np.nan, dtype=np.float32)
    noprop = np.zeros(v.shape, dtype=bool)
    scattered = np.zeros(v.shape, dtype=bool)
    offs = np.arange(-h, h + 1, dtype=np.float64) * d
    for r0 in range(0, rows, chunk):
        vv = v[r0:r0 + chunk].astype(np.float64)
        Y = windows(vv, h)
        M = np.isfinite(Y)
        if segments:
            # only the run of finite phase that holds the gate: a longer gap breaks the record
            fin = np.isfinite(vv)
            start = fin & ~np.concatenate([np.zeros((fin.shape[0], 1), bool), fin[:, :-1]], axis=1)
            seg = np.where(fin, np.cumsum(start, axis=1), -1).astype(np.float64)
            S = windows(seg, h, fill=-1.0)
            M &= (S == seg[..., None]) | ~fin[..., None]
            Y = np.where(M, Y, np.nan)
        X = np.broadcast_to(offs, Y.shape)
        N = M.sum(axis=-1)
        # the window clipped to the ray must hold phase on at least half of its gates
        j = np.arange(n)
        extent = np.minimum(j + h, n - 1) - np.maximum(j - h, 0) + 1
        elig = valid[r0:r0 + chunk] & (N >= 5) & (N >= 2) & (N >= share * extent)
        Y0 = np.where(M, Y, 0.0)
        W = M.astype(np.float64)
        active = elig.copy()
        ok = elig.copy()
        A = np.zeros(N.shape)
        B = np.zeros(N.shape)

        def fit(W):
            S = np.zeros(N.shape); Sx = np.zeros(N.shape); Sy = np.zeros(N.shape)
            Sxx = np.zeros(N.shape); Sxy = np.zeros(N.shape)
            for k in range(2 * h + 1):
                w, x, y = W[..., k], X[..., k], Y0[..., k]
                S += w; Sx += w * x; Sy += w * y; Sxx += w * x * x; Sxy += w * x * y
            D = S * Sxx - Sx * Sx
            with np.errstate(invalid="ignore", divide="ignore"):
                bb = (S * Sxy - Sx * Sy) / D
                aa = (Sy - Sx * bb) / S
            good = (S > 0) & np.isfinite(D) & (np.abs(D) > 1e-12) & np.isfinite(aa) & np.isfinite(bb)
            return aa, bb, good

        for _ in range(3):
            aa, bb, good = fit(W)
            fail = active & ~good
            ok &= ~fail
            active &= good
            A = np.where(active, aa, A)
            B = np.where(active, bb, B)
            R = np.where(M, Y0 - (A[..., None] + B[..., None] * X), np.nan)
            m = median_last(R, N)
            s = 1.4826 * median_last(np.where(M, np.abs(R - m[..., None]), np.nan), N)
            stop = ~((s > 1e-8) & np.isfinite(s))
            cs = 1.5 * s
            with np.errstate(invalid="ignore", divide="ignore"):
                nw = np.where(np.abs(R) <= cs[..., None], 1.0, cs[..., None] / np.abs(R))
            upd = active & ~stop
            W = np.where(upd[..., None] & M, nw, W)
            active = upd
        sl = slice(r0, r0 + chunk)
        rms = np.full(N.shape, np.nan)
        noisy = np.zeros(N.shape, dtype=bool)
        if measured is not None:
            # the measured phase of the fit's gates about the fitted line: RMS of its residuals
            Ym = np.where(M, windows(measured[sl].astype(np.float64), h), np.nan)
            fm = np.isfinite(Ym)
            with np.errstate(invalid="ignore"):
                rr = np.where(fm, Ym - (A[..., None] + B[..., None] * X), 0.0)
                cm = fm.sum(axis=-1)
                rms = np.where(cm > 0, np.sqrt((rr * rr).sum(axis=-1) / np.maximum(cm, 1)), np.nan)
            if max_scatter is not None:
                noisy = ok & (cm > 0) & (rms > max_scatter)
        A = np.where(ok, A, np.nan)
        phif[sl] = np.where(ok, A, np.nan).astype(np.float32)
        scattered[sl] = noisy
        k = B / 2.0
        fk = ok & ~noisy & np.isfinite(k)
        # the most KDP rain of the fit gates' mean linear reflectivity gives
        allowed = np.full(N.shape, np.inf)
        if zlin is not None and np.isfinite(b["kdp_per_z"]):
            Zw = np.where(M, windows(zlin[sl].astype(np.float64), h), np.nan)
            fz = np.isfinite(Zw)
            cz = fz.sum(axis=-1)
            with np.errstate(invalid="ignore", divide="ignore"):
                allowed = np.where(cz > 0, np.float64(b["kdp_per_z"]) * np.where(fz, Zw, 0.0).sum(axis=-1) / cz, np.inf)
        with np.errstate(invalid="ignore"):
            flagged = fk & (np.abs(k) > allowed)
            span = np.where(M, X, -np.inf).max(axis=-1) - np.where(M, X, np.inf).min(axis=-1)
            beyond = 2.0 * (np.abs(k) - allowed) * span
            drop = flagged & (beyond > EXCESS_SCATTER * np.where(np.isfinite(rms), rms, 0.0))
            k = np.where(flagged, np.clip(k, -allowed, allowed), k)
        noprop[sl] = flagged
        keep = fk & ~drop & (k >= np.float64(F(b["kdp_min"]))) & (k <= np.float64(F(b["kdp_max"])))
        kdp[sl] = np.where(keep, k, np.nan).astype(np.float32)
        sw = np.zeros(N.shape); swx = np.zeros(N.shape); ssr = np.zeros(N.shape)
        Wm = np.where(M, W, 0.0)
        for kk in range(2 * h + 1):
            w, x, y = Wm[..., kk], X[..., kk], Y0[..., kk]
            sw += w; swx += w * x
            rr = y - A - B * x
            ssr += np.where(M[..., kk], w * rr * rr, 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = swx / sw
            sxx = np.zeros(N.shape)
            for kk in range(2 * h + 1):
                sxx += Wm[..., kk] * (X[..., kk] - mean) * (X[..., kk] - mean)
            dof = np.maximum(N - 2, 1).astype(np.float64)
            e = 0.5 * np.sqrt(np.maximum(ssr / dof / sxx, 0.0))
        se[sl] = np.where(keep & (sxx > 1e-12), e, np.nan).astype(np.float32)
    return phif, kdp, se, noprop, scattered


def isotonic(y):
    """The non-decreasing sequence nearest to y in least squares (pool adjacent violators), in
    float64, with the pooled means as the running sums divided by the counts."""
    sums, counts = [], []
    for x in y:
        sums.append(float(x)); counts.append(1)
        while len(sums) > 1 and sums[-2] / counts[-2] > sums[-1] / counts[-1]:
            s_, c_ = sums.pop(), counts.pop()
            sums[-1] += s_; counts[-1] += c_
    return np.repeat([a / c for a, c in zip(sums, counts)], counts)


def excess(phif, noprop=None, gates=20, scattered=None):
    """PHIF minus the median of each ray's first `gates` finite gates, wherever they lie, made
    non-decreasing along the ray (isotonic) and then never negative. The PHIF of gates whose phase
    scatters too much for a KDP is left out, then the phase steps between finite gates that have
    a gate of no propagation on them, either end included, are taken out."""
    if scattered is not None:
        phif = np.where(scattered, np.nan, phif).astype(np.float32)
    if noprop is not None:
        phif = phif.copy()
        for r in range(phif.shape[0]):
            removed, previous, have, crossed = 0.0, 0.0, False, False
            for i in range(phif.shape[1]):
                crossed = crossed or bool(noprop[r, i])
                x = phif[r, i]
                if not np.isfinite(x):
                    continue
                m = float(x)
                if have and crossed:
                    removed += m - previous
                previous, have, crossed = m, True, bool(noprop[r, i])
                phif[r, i] = F(m - removed)
    n = max(gates, 1)
    fin = np.isfinite(phif)
    rank = np.cumsum(fin, axis=1)
    lead = np.where(fin & (rank <= n), phif, np.nan)
    cnt = np.minimum(fin.sum(axis=1), n)
    sysp = median_last(lead, cnt)
    sysp = np.where(cnt > 0, sysp, np.nan).astype(np.float32)
    out = np.full(phif.shape, np.nan, dtype=np.float32)
    for r in range(phif.shape[0]):
        if cnt[r] == 0:
            continue
        m = fin[r]
        d = (phif[r, m] - sysp[r]).astype(np.float32)
        out[r, m] = np.maximum(isotonic(d).astype(np.float32), F(0))
    return out


def scale_positive(v, factor, cap):
    with np.errstate(invalid="ignore"):
        p = (np.maximum(v, F(0)) * F(factor)).astype(np.float32)
        r = np.where(np.isnan(p), F(cap), np.minimum(p, F(cap)))
    return np.where(np.isfinite(v), r, np.nan).astype(np.float32)


# ---- rain ----

def rate_z(z, cap=300.0, a=300.0, b=1.4):
    with np.errstate(invalid="ignore", over="ignore"):
        p = np.power(F(10.0), F(0.1) * z) / F(a)
        r = np.power(np.maximum(p, F(0)), F(1.0) / F(b))
        r = np.where(np.isnan(r), F(cap), np.minimum(r, F(cap)))
    return np.where(np.isfinite(z), r, np.nan).astype(np.float32)


def rate_kdp(k, band, cap=300.0):
    b = BANDS[band]
    with np.errstate(invalid="ignore", over="ignore"):
        r = F(b["rkdp_a"]) * np.power(np.maximum(k, F(0)), F(b["rkdp_b"]))
        r = np.where(np.isnan(r), F(cap), np.minimum(r, F(cap)))
    return np.where(np.isfinite(k), r, np.nan).astype(np.float32)


# ---- textures ----

def neighbourhood(az, rows, half=1):
    n = min(rows, len(az))
    a = np.fmod(az[:n].astype(np.float32), F(360.0))
    a = np.where(a < 0, a + F(360.0), a).astype(np.float32)
    a = np.where(a >= F(360.0), F(0), a)
    order = np.argsort(a, kind="stable")
    closed = False
    if n >= 180:
        s = a[order]
        gap = max(F(360.0) - s[-1] + s[0], np.max(np.diff(s)) if n > 1 else F(0))
        closed = gap <= F(10.0)
    pos = np.full(rows, -1)
    pos[order] = np.arange(n)
    nb = np.full((rows, 2 * half + 1), -1)
    for r in range(rows):
        p = pos[r]
        if p < 0:
            continue
        for i, q in enumerate(range(p - half, p + half + 1)):
            if closed:
                nb[r, i] = order[q % n]
            elif 0 <= q < n:
                nb[r, i] = order[q]
    return nb


def texture(inp, az, mode, period=None, nyquist=None, min_count=5):
    v = inp.data
    rows, n = v.shape
    nb = neighbourhood(az, rows)
    padded = np.concatenate([v, np.full((1, n), np.nan, dtype=np.float32)])
    idx = np.where(nb < 0, rows, nb)
    win = windows(padded[idx], 2)  # rows, 3, gates, 5
    win = np.moveaxis(win, 1, 2).reshape(rows, n, -1)  # ray slot major, then gate
    fin = np.isfinite(win)
    cnt = fin.sum(axis=-1)
    if mode != 0:
        if mode == 1:
            P = np.full(rows, F(period))
        else:
            P = np.full(rows, np.nan, dtype=np.float32)
            if nyquist is not None:
                m = min(rows, len(nyquist))
                P[:m] = F(2.0) * np.abs(nyquist[:m])
        usable = np.isfinite(P) & (P > 0)
        first = np.take_along_axis(win, np.argmax(fin, axis=-1)[..., None], axis=-1)[..., 0]
        c = np.where(np.isfinite(v), v, first).astype(np.float32)
        Pr = P[:, None, None]
        with np.errstate(invalid="ignore"):
            m = np.fmod(win - c[..., None] + Pr / F(2), Pr).astype(np.float32)
            m = np.where(m < 0, m + Pr, m).astype(np.float32)
            u = (m - Pr / F(2) + c[..., None]).astype(np.float32)
        win = np.where(usable[:, None, None], u, win)
    w64 = np.where(fin, win.astype(np.float64), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = w64.sum(axis=-1) / cnt
        ss = np.where(fin, (w64 - mean[..., None]) ** 2, 0.0).sum(axis=-1)
        t = np.sqrt(np.maximum(ss / cnt, 0.0)).astype(np.float32)
    return np.where((cnt >= min_count) & (nb >= 0).any(axis=1)[:, None], t, np.nan).astype(np.float32)


# ---- per gate ----

def clamp01(x):
    return np.minimum(np.maximum(x, F(0)), F(1)).astype(np.float32)


def grad(inp):
    out = np.full(inp.data.shape, np.nan, dtype=np.float32)
    ds = F(inp.dr / 1000.0) if inp.geometry else NAN
    if not (np.isfinite(ds) and ds > 0) or inp.rows == 0 or inp.gates < 2:
        return out
    v = inp.data
    n = inp.gates
    c = np.isfinite(v)
    for g in range(n):
        L = np.full(v.shape[0], -1)
        R = np.full(v.shape[0], -1)
        if g >= 2:
            L = np.where(c[:, g - 2], g - 2, L)
        if g >= 1:
            L = np.where(c[:, g - 1], g - 1, L)
        if g + 2 < n:
            R = np.where(c[:, g + 2], g + 2, R)
        if g + 1 < n:
            R = np.where(c[:, g + 1], g + 1, R)
        rows = np.arange(v.shape[0])
        vl = v[rows, np.maximum(L, 0)]
        vr = v[rows, np.maximum(R, 0)]
        vg = v[:, g]
        with np.errstate(invalid="ignore", divide="ignore"):
            both = (vr - vl) / (F(1) * (R - L).astype(np.float32) * ds)
            fwd = (vr - vg) / ((R - g).astype(np.float32) * ds)
            bwd = (vg - vl) / ((g - L).astype(np.float32) * ds)
        res = np.where((L >= 0) & (R >= 0), both,
                       np.where((R >= 0) & c[:, g], fwd, np.where((L >= 0) & c[:, g], bwd, np.nan)))
        out[:, g] = np.where(np.isfinite(res), res, np.nan)
    return out


def met_qi(rho, dbz):
    t = rho if rho is not None else dbz
    p = matched(t, rho) if rho is not None else np.full(t.data.shape, np.nan, np.float32)
    z = matched(t, dbz) if dbz is not None else np.full(t.data.shape, np.nan, np.float32)
    hp, hz = np.isfinite(p), np.isfinite(z)
    with np.errstate(invalid="ignore"):
        qp = clamp01((p - F(0.7)) / F(0.3))
        qz = clamp01((z + F(10)) / F(20))
    q = np.where(hp & hz, F(0.75) * qp + F(0.25) * qz, np.where(hp, qp, np.where(hz, qz, np.nan)))
    return q.astype(np.float32), t


def shear(vel, az, divergence):
    v = vel.data
    rows, n = v.shape
    out = np.full(v.shape, np.nan, dtype=np.float32)
    r0 = F(vel.r0) if vel.geometry else NAN
    dr = F(vel.dr) if vel.geometry else NAN
    a = np.full(rows, np.nan, dtype=np.float32)
    m = min(rows, len(az))
    aa = np.fmod(az[:m].astype(np.float32), F(360))
    a[:m] = np.where(aa < 0, aa + F(360), aa)
    rj = (r0 + np.arange(n, dtype=np.float32) * dr).astype(np.float32)
    cnt = np.zeros(v.shape); sx = np.zeros(v.shape); sy = np.zeros(v.shape)
    sxx = np.zeros(v.shape); sxy = np.zeros(v.shape)
    for di in (-1, 0, 1):
        ii = np.arange(rows) + di
        okr = (ii >= 0) & (ii < rows)
        iic = np.clip(ii, 0, rows - 1)
        okr &= np.isfinite(a[iic])
        d = (a[iic].astype(np.float64) - a.astype(np.float64)) * np.pi / 180.0
        d = np.where(d > np.pi, d - 2 * np.pi, d)
        d = np.where(d < -np.pi, d + 2 * np.pi, d)
        for dj in (-1, 0, 1):
            jj = np.arange(n) + dj
            okg = (jj >= 0) & (jj < n)
            jjc = np.clip(jj, 0, n - 1)
            val = v[iic][:, jjc]
            use = okr[:, None] & okg[None, :] & np.isfinite(val)
            if divergence:
                x = np.broadcast_to(dj * np.float64(dr), v.shape)
            else:
                x = d[:, None] * rj.astype(np.float64)[None, :]
            y = np.where(use, val.astype(np.float64), 0.0)
            x = np.where(use, x, 0.0)
            cnt += use; sx += x; sy += y; sxx += x * x; sxy += x * y
    D = cnt * sxx - sx * sx
    with np.errstate(invalid="ignore", divide="ignore"):
        slope = ((cnt * sxy - sx * sy) / D).astype(np.float32) * F(1000)
    ok = (cnt >= 4) & (np.abs(D) >= 1e-6) & np.isfinite(a)[:, None] & (rj > 0)[None, :]
    out[ok] = slope[ok]
    return out
