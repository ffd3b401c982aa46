"""The per-sweep derived products and the shear products of real files against an independent
NumPy implementation (sweep_oracle.py), gate by gate, and the listing rules of the derivation.
bench/sweep_products --dump runs the derivation over one sweep of a file with our reader and
writes its inputs and derived fields as raw float32 arrays."""
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import sweep_oracle as so
from conftest import SHARED_DATA

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
DUMP = BUILD / "bench" / "sweep_products"
F = np.float32

FILES = [
    ("nexrad_l2/KLBB20160601_150025_V06", "S"),
    ("nexrad_l2/KTLX19990503_235621.gz", "S"),
    ("odim/knmi_polar_volume.h5", "C"),
    ("odim/bejab.pvol.hdf", "C"),
    ("odim/T_PAZA63_C_LFPW_20230420065041.h5", "C"),
    ("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc", "S"),
    ("cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc", "X"),
    ("cfradial1/example_cfradial_ppi.nc", "X"),
]

CATALOGUE = ["KDP", "PHIF", "KDP_SD", "AH", "PIA", "REFC", "ADP", "PIDA", "ZDRC", "RATE_Z", "RATE_KDP", "RATE",
             "LWC", "HKE", "CDR", "L_RHO", "REF_TEX", "VEL_TEX", "SW_TEX", "ZDR_TEX", "RHO_TEX", "PHI_TEX",
             "KDP_TEX", "REF_GRAD_R", "VEL_GRAD_R", "MET_QI", "MET_MASK", "TDS_SCORE", "HAIL_SCORE", "TURB"]
BAND_PRODUCTS = ["KDP", "KDP_SD", "AH", "PIA", "REFC", "ADP", "PIDA", "ZDRC", "RATE_KDP", "RATE", "KDP_TEX"]

pytestmark = pytest.mark.skipif(not DUMP.exists() or not SHARED_DATA.exists(),
                                reason="needs build/bench/sweep_products and ../shared/data")


def dump_sweeps(path, band, tmp):
    """Yields (index entry, directory) for every sweep of the file, one dump at a time."""
    k = 0
    while True:
        d = tmp / f"sweep{k}"
        d.mkdir()
        subprocess.run([str(DUMP), "--dump", str(d), "--band", band, "--sweep", str(k), str(path)], check=True,
                       capture_output=True)
        lines = (d / "index.jsonl").read_text().splitlines()
        if not lines:
            return
        yield json.loads(lines[0]), d
        for f in d.iterdir():
            f.unlink()
        k += 1


def load(d, entry):
    inputs = {role: so.Input(d, desc) for role, desc in entry["inputs"].items()}
    outputs = {pid: so.Input(d, desc) for pid, desc in entry["outputs"].items()}
    shear = {pid: so.Input(d, desc) for pid, desc in entry["shear"].items()}
    az = np.fromfile(d / entry["azimuth"], dtype=np.float32)
    nyq = np.fromfile(d / entry["nyquist"], dtype=np.float32) if entry["nyquist"] else None
    return inputs, outputs, shear, az, nyq


class Derived(so.Input):
    """A field of the oracle on the layout of an input."""

    def __init__(self, like, data):  # pylint: disable=super-init-not-called
        self.__dict__.update(like.__dict__)
        self.data = data


def expected_products(entry, inputs, az, nyq):
    band = entry["band"]
    b = so.BANDS[band]
    dbz, vrad, wrad = inputs.get("DBZ"), inputs.get("VRAD"), inputs.get("WRAD")
    zdr, rho, phi, own = inputs.get("ZDR"), inputs.get("RHOHV"), inputs.get("PHIDP"), inputs.get("KDP")
    out = {}
    bundle = None
    if phi is not None and phi.rows > 0 and phi.gates > 0 and phi.usable():
        acc = lambda f: f if f is not None and f.geometry else None
        v, valid, short, measured, zlin = so.prefilter(phi, acc(rho), acc(dbz))
        bundle = so.regression(v, valid, phi.dr, band, short, measured, zlin)
    if bundle is not None:
        out["PHIF"], out["KDP"], out["KDP_SD"] = bundle[:3]
    # A KDP this derivation writes is the one its dependents read; otherwise the sweep's own.
    writes_kdp = bundle is not None and band != "U" and "KDP" not in entry["fields_before"]
    kdp = Derived(phi, bundle[1]) if writes_kdp else own if own is not None else \
        Derived(phi, bundle[1]) if bundle is not None else None
    pia = pida = None
    if bundle is not None:
        ex = so.excess(bundle[0], bundle[3], scattered=bundle[4])
        pia = Derived(phi, so.hold(so.scale_positive(ex, b["alpha"], 20.0)))
        pida = Derived(phi, so.hold(so.scale_positive(ex, b["beta"], 10.0)))
        out["PIA"], out["PIDA"] = pia.data, pida.data
    if kdp is not None:
        out["AH"] = so.scale_positive(kdp.data, b["alpha"], np.inf)
        out["ADP"] = so.scale_positive(kdp.data, b["beta"], np.inf)
        out["RATE_KDP"] = so.rate_kdp(kdp.data, band)
        out["KDP_TEX"] = so.texture(kdp, az, 0)
    for name, field, corr in (("REFC", dbz, pia), ("ZDRC", zdr, pida)):
        if field is not None and corr is not None:
            m = so.path_matched(field, corr) if corr.usable() and field.geometry else np.full(field.data.shape, np.nan, F)
            out[name] = np.where(np.isfinite(field.data) & np.isfinite(m), field.data + m, np.nan).astype(F)
    if dbz is not None:
        z = dbz.data
        out["RATE_Z"] = so.rate_z(z)
        with np.errstate(invalid="ignore", over="ignore"):
            out["LWC"] = np.where(np.isfinite(z), 0.00344 * np.power(np.power(10.0, np.minimum(z, F(56)).astype(np.float64) / 10.0), 4.0 / 7.0), np.nan).astype(F)
            w = so.clamp01((z - F(40)) / F(10))
            out["HKE"] = np.where(np.isfinite(z), np.where(w > 0, 5e-6 * np.power(10.0, 0.084 * z.astype(np.float64)) * w, 0.0), np.nan).astype(F)
        out["REF_TEX"] = so.texture(dbz, az, 0)
        out["REF_GRAD_R"] = so.grad(dbz)
    if dbz is not None and kdp is not None:
        rate = np.full(dbz.data.shape, np.nan, F)
        if dbz.geometry and kdp.geometry and dbz.rows > 0:
            z = dbz.data
            k = so.matched(dbz, kdp)
            p = so.matched(dbz, rho) if rho is not None else np.full(z.shape, np.nan, F)
            with np.errstate(invalid="ignore", over="ignore"):
                rho_ok = np.isnan(p) | (np.isfinite(p) & (p >= F(0.9)))
                use_k = np.isfinite(k) & (k >= F(0.3)) & (z >= F(35)) & rho_ok
                rk = F(b["rkdp_a"]) * np.power(np.maximum(k, F(0)), F(b["rkdp_b"]))
                rz = np.power(np.power(F(10), F(0.1) * z) / F(300), F(1) / F(1.4))
                r = np.where(use_k, rk, rz)
                r = np.where(np.isnan(r), F(300), np.minimum(r, F(300)))
            rate = np.where(np.isfinite(z), r, np.nan).astype(F)
        out["RATE"] = rate
    elif kdp is not None:
        out["RATE"] = so.rate_kdp(kdp.data, band)
    elif dbz is not None:
        out["RATE"] = so.rate_z(dbz.data)
    if zdr is not None and rho is not None and zdr.geometry and rho.geometry:
        d = zdr.data.astype(np.float64)
        p = so.matched(zdr, rho).astype(np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            q = 1.0 / np.maximum(np.power(10.0, 0.1 * d), 1e-6)
            a, bb = 1.0 + q, 2.0 * p * np.sqrt(q)
            good = np.isfinite(d) & np.isfinite(p) & (a - bb > 0) & (a + bb > 0)
            out["CDR"] = np.where(good, 10.0 * np.log10((a - bb) / (a + bb)), np.nan).astype(F)
    if rho is not None:
        with np.errstate(invalid="ignore"):
            out["L_RHO"] = np.where(np.isfinite(rho.data), -np.log10(F(1) - np.minimum(np.maximum(rho.data, F(0)), F(0.9999))), np.nan).astype(F)
        out["RHO_TEX"] = so.texture(rho, az, 0)
    if vrad is not None:
        out["VEL_TEX"] = so.texture(vrad, az, 2, nyquist=nyq)
        out["VEL_GRAD_R"] = so.grad(vrad)
    if wrad is not None:
        out["SW_TEX"] = so.texture(wrad, az, 0)
    if zdr is not None:
        out["ZDR_TEX"] = so.texture(zdr, az, 0)
    if phi is not None:
        out["PHI_TEX"] = so.texture(phi, az, 1, period=360.0)
    if rho is not None or dbz is not None:
        q, t = so.met_qi(rho, dbz)
        out["MET_QI"] = q
        if t.geometry:
            if dbz is not None and dbz.geometry:
                if dbz.usable():
                    z = so.matched(t, dbz)
                    with np.errstate(invalid="ignore"):
                        mask = np.where((q >= F(0.5)) & np.isfinite(z) & (z >= F(-10)), F(1), F(0))
                else:
                    mask = np.zeros(q.shape, F)
            else:
                mask = np.where(q >= F(0.5), F(1), F(0))
            out["MET_MASK"] = np.where(np.isfinite(q), mask, np.nan).astype(F)
    if dbz is not None and rho is not None and dbz.geometry and rho.geometry:
        z = dbz.data
        p = so.matched(dbz, rho)
        dz = so.matched(dbz, zdr) if zdr is not None else np.full(z.shape, np.nan, F)
        with np.errstate(invalid="ignore"):
            f = np.where(np.isfinite(dz), so.clamp01((F(3) - dz) / F(5)) * F(0.5) + F(0.5), F(0.75))
            s = so.clamp01((z - F(20)) / F(30)) * F(100) * so.clamp01((F(0.95) - p) * F(4)) * f
            s = np.where((z >= F(20)) & (p <= F(0.95)), s, F(0))
        out["TDS_SCORE"] = np.where(np.isfinite(z) & np.isfinite(p), s, np.nan).astype(F)
    if dbz is not None and dbz.geometry:
        z = dbz.data
        dz = so.matched(dbz, zdr) if zdr is not None else np.full(z.shape, np.nan, F)
        p = so.matched(dbz, rho) if rho is not None else np.full(z.shape, np.nan, F)
        with np.errstate(invalid="ignore"):
            a = np.where(np.isfinite(dz), so.clamp01((F(2.5) - dz) / F(3.5)) * F(0.25) + F(0.55), F(0.675))
            bb = np.where(np.isfinite(p), so.clamp01((F(0.99) - p) / F(0.12)) * F(0.2), F(0.1))
            s = np.where(z < F(45), F(0), so.clamp01((z - F(45)) / F(20)) * F(100) * (a + bb))
        out["HAIL_SCORE"] = np.where(np.isfinite(z), s, np.nan).astype(F)
    if wrad is not None:
        w = wrad.data
        if vrad is None:
            t = np.where(np.isfinite(w), np.maximum(w, F(0)), np.nan)
        else:
            tex = Derived(vrad, so.texture(vrad, az, 2, nyquist=nyq))
            if not (wrad.geometry and tex.geometry):
                t = np.full(w.shape, np.nan, F)
            elif not tex.usable():
                t = np.where(np.isfinite(w), np.maximum(w, F(0)), np.nan)
            else:
                tv = so.matched(wrad, tex)
                with np.errstate(invalid="ignore"):
                    tv = np.where(np.isfinite(tv) & (tv > 0), tv, F(0))
                t = np.where(np.isfinite(w), np.hypot(np.maximum(w, F(0)), tv), np.nan)
        out["TURB"] = t.astype(F)
    elif vrad is not None:
        out["TURB"] = so.texture(vrad, az, 2, nyquist=nyq)
    if band == "U":
        for p in BAND_PRODUCTS:
            out.pop(p, None)
    return out


def assert_gates(ours, theirs, what, rtol=2e-6, atol=0.0):
    assert ours.shape == theirs.shape, what
    nan_a, nan_b = np.isnan(ours), np.isnan(theirs)
    bad = np.flatnonzero(nan_a != nan_b)
    assert bad.size == 0, f"{what}: NaN differs at {bad.size} gates, first {np.unravel_index(bad[0], ours.shape)}: {ours.flat[bad[0]]} vs {theirs.flat[bad[0]]}"
    np.testing.assert_allclose(ours[~nan_a], theirs[~nan_a], rtol=rtol, atol=atol, err_msg=what)


@pytest.mark.parametrize("rel,band", FILES, ids=[p.split("/")[-1][:24] for p, _ in FILES])
def test_products_equal_the_numpy_oracle(rel, band, tmp_path):
    path = SHARED_DATA / rel
    if not path.exists():
        pytest.skip(f"{rel} absent")
    sweeps = 0
    for entry, d in dump_sweeps(path, band, tmp_path):
        sweeps += 1
        inputs, outputs, shear, az, nyq = load(d, entry)
        want = expected_products(entry, inputs, az, nyq)
        where = f"{rel} sweep {entry['sweep']}"
        assert set(outputs) == set(want), where
        assert entry["outcome"]["inserted"] == [p for p in CATALOGUE if p in want], where
        assert sorted(entry["outcome"]["inserted"] + entry["outcome"]["unavailable"]) == sorted(CATALOGUE), where
        for pid, field in outputs.items():
            assert_gates(field.data, want[pid], f"{where} {pid}", 1e-6, 1e-6)
        if "VRAD" in inputs:
            for name, div in (("AZSHEAR", False), ("DIVSHEAR", True)):
                assert_gates(shear[name].data, so.shear(inputs["VRAD"], az, div), f"{where} {name}", 1e-6, 1e-6)
    assert sweeps > 0


def test_shear_matches_polyfit_on_a_sample(tmp_path):
    path = SHARED_DATA / "nexrad_l2/KLBB20160601_150025_V06"
    if not path.exists():
        pytest.skip("KLBB absent")
    d = tmp_path / "d"
    d.mkdir()
    subprocess.run([str(DUMP), "--dump", str(d), "--band", "S", "--sweep", "1", str(path)], check=True,
                   capture_output=True)
    entry = json.loads((d / "index.jsonl").read_text().splitlines()[0])
    inputs, _, shear, az, _ = load(d, entry)
    vel = inputs["VRAD"]
    div = shear["DIVSHEAR"].data
    rng = np.random.default_rng(7)
    checked = 0
    for _ in range(4000):
        i, j = rng.integers(1, vel.rows - 1), rng.integers(1, vel.gates - 1)
        xs, ys = [], []
        for ii in (i - 1, i, i + 1):
            for jj in (j - 1, j, j + 1):
                if np.isfinite(vel.data[ii, jj]):
                    xs.append((jj - j) * F(vel.dr))
                    ys.append(float(vel.data[ii, jj]))
        if len(xs) < 4 or len(set(xs)) < 2:
            continue
        slope = np.polyfit(np.array(xs, dtype=np.float64), np.array(ys), 1)[0] * 1000.0
        assert div[i, j] == pytest.approx(slope, rel=1e-4, abs=1e-4)
        checked += 1
    assert checked > 100


def test_listing_rules_on_real_sweeps(tmp_path):
    path = SHARED_DATA / "nexrad_l2/KLBB20160601_150025_V06"
    if not path.exists():
        pytest.skip("KLBB absent")
    entry, _ = next(dump_sweeps(path, "S", tmp_path))
    before = entry["fields_before"]
    inserted = entry["outcome"]["inserted"]
    # New fields follow the sweep's own ones in catalogue order, named after their inputs.
    assert entry["fields_after"][:len(before)] == before
    assert entry["fields_after"][len(before):] == [entry["outputs"][p]["name"] for p in inserted]
    assert entry["outputs"]["REFC"]["name"] == entry["inputs"]["DBZ"]["name"] + "_CORR"
    assert entry["outputs"]["RATE"]["name"] == "RR"
    # Band Unknown: the band products first, then the rest.
    unknown = entry["unknown"]
    assert unknown["unavailable"][:len(BAND_PRODUCTS)] == BAND_PRODUCTS
    assert unknown["unavailable"][len(BAND_PRODUCTS):] == [p for p in entry["outcome"]["unavailable"]]
    # The derived sweep again: without overwrite everything present is skipped, with it replaced in place.
    assert entry["repeat_off"]["skipped_existing"] == inserted
    assert entry["repeat_off"]["inserted"] == []
    assert entry["repeat_off_fields"] == entry["fields_after"]
    assert entry["repeat_on"]["inserted"] == inserted
    assert entry["repeat_on_fields"] == entry["fields_after"]


# Py-ART runs in the build's PyPI venv (tools/setup.sh makes it) unless MIRVOK_PEER_PYTHON names another.
VENV_PYTHON = pathlib.Path(os.environ.get("MIRVOK_PEER_PYTHON") or BUILD / "pypi-venv" / "bin" / "python")
PEER = ROOT / "bench" / "sweep_products_pyart.py"


def pyart_available():
    if not VENV_PYTHON.exists():
        return False
    return subprocess.run([str(VENV_PYTHON), "-c", "import pyart"], capture_output=True).returncode == 0


def pyart_sweep(rel, sweep, tmp_path, *peer_args):
    """Our products of one sweep of a shared file and the Py-ART peer run over the same dump: the
    index entry, inputs and outputs (skips where the file or Py-ART is absent)."""
    path = SHARED_DATA / rel
    if not path.exists():
        pytest.skip(f"{rel} absent")
    if not pyart_available():
        pytest.skip(f"Py-ART is not installed for {VENV_PYTHON}")
    subprocess.run([str(DUMP), "--dump", str(tmp_path), "--band", "S", "--sweep", str(sweep), str(path)], check=True,
                   capture_output=True)
    subprocess.run([str(VENV_PYTHON), str(PEER), str(tmp_path / "index.jsonl"), str(tmp_path), "1", *peer_args],
                   check=True, capture_output=True)
    entry = json.loads((tmp_path / "index.jsonl").read_text().splitlines()[0])
    inputs, outputs, _, _, _ = load(tmp_path, entry)
    return entry, inputs, outputs


@pytest.mark.parametrize("rel,sweep", [("nexrad_l2/KLBB20160601_150025_V06", 0),
                                       ("nexrad_l2/KLBB20160601_150025_V06", 4),
                                       ("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc", 0)])
def test_agrees_with_pyart(rel, sweep, tmp_path):
    entry, inputs, outputs = pyart_sweep(rel, sweep, tmp_path, "--write")
    rho = inputs["RHOHV"].data
    kdp = outputs["KDP"].data
    checks = {
        # Py-ART leaves correlations between 0.9999 and 1 and below 0 as they are.
        "L_RHO": ((rho >= 0) & (rho <= F(0.9999))) | (rho >= 1),
        "CDR": np.ones(outputs["CDR"].data.shape, bool),
        "RATE_Z": np.ones(outputs["RATE_Z"].data.shape, bool),
        "RATE_KDP": kdp >= 0,
    }
    for pid, where in checks.items():
        ours = outputs[pid].data
        theirs = np.fromfile(tmp_path / f"{entry['prefix']}.pyart.{pid}.f32", dtype=np.float32).reshape(ours.shape)
        with np.errstate(invalid="ignore"):
            both = where & np.isfinite(ours) & np.isfinite(theirs) & (ours < 300)
        assert both.sum() > 1000, pid
        np.testing.assert_allclose(ours[both], theirs[both], rtol=2e-5, atol=2e-5, err_msg=pid)
        # Every gate Py-ART computes below the cap, we compute too.
        with np.errstate(invalid="ignore"):
            theirs_only = where & np.isfinite(theirs) & (theirs < 299) & ~np.isfinite(ours)
        assert theirs_only.sum() == 0, pid


@pytest.mark.parametrize("rel,sweep", [("nexrad_l2/KLBB20160601_150025_V06", 0),
                                       ("nexrad_l2/KLBB20160601_150025_V06", 6),
                                       ("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc", 0)])
def test_kdp_agrees_with_kdp_vulpiani(rel, sweep, tmp_path):
    """Where DBZH >= 20 dBZ our KDP lies within 0.5 deg/km of Py-ART's kdp_vulpiani (median
    absolute difference) and exists at nearly every gate where Py-ART has one."""
    entry, inputs, outputs = pyart_sweep(rel, sweep, tmp_path)
    ours = outputs["KDP"].data
    theirs = np.fromfile(tmp_path / f"{entry['prefix']}.pyart.KDP.f32", dtype=np.float32).reshape(ours.shape)
    z = so.matched(inputs["PHIDP"], inputs["DBZ"])
    with np.errstate(invalid="ignore"):
        strong = (z >= 20) & np.isfinite(theirs)
    both = strong & np.isfinite(ours)
    assert both.sum() > 1000
    assert both.sum() >= 0.9 * strong.sum()
    assert np.median(np.abs(ours[both] - theirs[both])) <= 0.5
    assert np.nanmax(ours) <= 14.0 and np.nanmin(ours) >= -2.0


# The S-band volumes with a differential phase field.
S_BAND_PHASE = ["nexrad_l2/KLBB20160601_150025_V06",
                "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v",
                "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
                "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
                "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775"]


def phase_sweeps(rel, tmp_path):
    """The dump of every sweep of an S-band file: (entry, inputs, outputs) of the sweeps that have
    reflectivity and a differential phase field."""
    path = SHARED_DATA / rel
    if not path.exists():
        pytest.skip(f"{rel} absent")
    subprocess.run([str(DUMP), "--dump", str(tmp_path), "--band", "S", str(path)], check=True, capture_output=True)
    out = []
    for line in (tmp_path / "index.jsonl").read_text().splitlines():
        entry = json.loads(line)
        if "PHIDP" in entry["inputs"] and "DBZ" in entry["inputs"]:
            inputs, outputs, _, _, _ = load(tmp_path, entry)
            out.append((entry, inputs, outputs))
    assert out, rel
    return out


# Clear air and light snow (Denver), kept apart from ../shared/data.
KFTG = "../more-data/nexrad_l2/Level2_KFTG_20150430_1419.ar2v"
S_BAND_VOLUMES = S_BAND_PHASE + [KFTG]
VOLUME_IDS = [p.split("/")[-1][:24] for p in S_BAND_VOLUMES]


@pytest.mark.parametrize("rel", S_BAND_VOLUMES, ids=VOLUME_IDS)
def test_corrected_reflectivity_wherever_there_is_reflectivity(rel, tmp_path):
    """Every gate with a reflectivity has a corrected one, DBZH + PIA (PIA 0 before a ray's first
    usable phase, held across gaps and past the phase field's last gate)."""
    for entry, inputs, outputs in phase_sweeps(rel, tmp_path):
        z = inputs["DBZ"].data
        corrected = outputs["REFC"].data
        has = np.isfinite(z)
        assert np.isfinite(corrected[has]).all(), f"{rel} sweep {entry['sweep']}"
        assert np.isnan(corrected[~has]).all()
        pia = so.path_matched(inputs["DBZ"], outputs["PIA"])
        np.testing.assert_allclose(corrected[has], (z + pia)[has], rtol=0, atol=1e-5)
        assert np.isfinite(outputs["PIA"].data).all() and (outputs["PIA"].data >= 0).all()


@pytest.mark.parametrize("rel", S_BAND_PHASE[:3], ids=[p.split("/")[-1][:24] for p in S_BAND_PHASE[:3]])
def test_light_echo_kdp_stays_physical(rel, tmp_path):
    """Where 20 <= DBZH < 35 dBZ (real KDP under about 0.5 deg/km at S band), on every sweep: the
    95th percentile of |KDP| is at most 2 deg/km and the median distance to Py-ART's
    kdp_vulpiani at most 0.5 deg/km."""
    sweeps = phase_sweeps(rel, tmp_path)
    if not pyart_available():
        pytest.skip(f"Py-ART is not installed for {VENV_PYTHON}")
    subprocess.run([str(VENV_PYTHON), str(PEER), str(tmp_path / "index.jsonl"), str(tmp_path), "1", "--products=KDP"],
                   check=True, capture_output=True)
    checked = 0
    for entry, inputs, outputs in sweeps:
        ours = outputs["KDP"].data
        theirs = np.fromfile(tmp_path / f"{entry['prefix']}.pyart.KDP.f32", dtype=np.float32).reshape(ours.shape)
        z = so.matched(inputs["PHIDP"], inputs["DBZ"])
        with np.errstate(invalid="ignore"):
            light = (z >= 20) & (z < 35)
        mine = np.abs(ours[light & np.isfinite(ours)])
        both = light & np.isfinite(ours) & np.isfinite(theirs)
        if mine.size < 200:
            continue
        where = f"{rel} sweep {entry['sweep']}"
        assert np.quantile(mine, 0.95) <= 2.0, where
        assert np.median(np.abs(ours[both] - theirs[both])) <= 0.5, where
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("rel", S_BAND_VOLUMES, ids=VOLUME_IDS)
def test_light_echo_kdp_of_the_whole_volume(rel, tmp_path):
    """Where 20 <= DBZH < 35 dBZ (real KDP under about 0.5 deg/km at S band) over the whole
    volume, the 95th percentile of |KDP| is at most 2 deg/km: phase that scatters like noise
    (clear air, light snow) gets no KDP."""
    light = []
    for entry, inputs, outputs in phase_sweeps(rel, tmp_path):
        kdp = outputs["KDP"].data
        z = so.matched(inputs["PHIDP"], inputs["DBZ"])
        with np.errstate(invalid="ignore"):
            light.append(np.abs(kdp[(z >= 20) & (z < 35) & np.isfinite(kdp)]))
    got = np.concatenate(light)
    if got.size:
        assert np.quantile(got, 0.95) <= 2.0, f"{rel}: {got.size} gates"


@pytest.mark.parametrize("rel", S_BAND_VOLUMES, ids=VOLUME_IDS)
def test_path_integrated_attenuation_only_accumulates(rel, tmp_path):
    """PIA and PIDA never decrease along a ray, and stay within what the ray's phase can give
    (no 360 deg lift from a noise gate taken as the unfolding anchor: 14.4 dB at S band)."""
    for entry, inputs, outputs in phase_sweeps(rel, tmp_path):
        where = f"{rel} sweep {entry['sweep']}"
        for pid in ("PIA", "PIDA"):
            p = outputs[pid].data
            assert (np.diff(p, axis=1) >= 0).all(), f"{where} {pid}"
        assert outputs["PIA"].data.max() < 6.0, where


def test_kdp_of_klbb_agrees_with_kdp_vulpiani(tmp_path):
    """Over every sweep of KLBB, where DBZH >= 20 dBZ: our KDP lies within 0.2 deg/km of Py-ART's
    kdp_vulpiani (median absolute difference) and covers at least 95 % of the gates where Py-ART
    gives one."""
    rel = "nexrad_l2/KLBB20160601_150025_V06"
    sweeps = phase_sweeps(rel, tmp_path)
    if not pyart_available():
        pytest.skip(f"Py-ART is not installed for {VENV_PYTHON}")
    subprocess.run([str(VENV_PYTHON), str(PEER), str(tmp_path / "index.jsonl"), str(tmp_path), "1", "--products=KDP"],
                   check=True, capture_output=True)
    diffs, strong, both = [], 0, 0
    for entry, inputs, outputs in sweeps:
        ours = outputs["KDP"].data
        theirs = np.fromfile(tmp_path / f"{entry['prefix']}.pyart.KDP.f32", dtype=np.float32).reshape(ours.shape)
        z = so.matched(inputs["PHIDP"], inputs["DBZ"])
        with np.errstate(invalid="ignore"):
            s = (z >= 20) & np.isfinite(theirs)
        b = s & np.isfinite(ours)
        strong += s.sum()
        both += b.sum()
        diffs.append(np.abs(ours[b] - theirs[b]))
    assert both >= 0.95 * strong, f"{both} of {strong}"
    assert np.median(np.concatenate(diffs)) <= 0.2


def test_light_snow_gives_no_rain_or_attenuation_from_phase(tmp_path):
    """KFTG (clear air and light snow, no rain on any path): phase that rises beyond what the
    reflectivity allows rain to give is no propagation, so RATE_KDP stays near what RATE_Z says at
    the same gates and PIA near 0 (before: RATE_KDP median 26.8 mm/h, 99th percentile at the 300
    mm/h cap, and 1.5 dB of PIA from clear-air phase rises)."""
    rate_kdp, rate_z, pia = [], [], 0.0
    for entry, inputs, outputs in phase_sweeps(KFTG, tmp_path):
        rk = outputs["RATE_KDP"].data
        rz = so.matched(outputs["RATE_KDP"], outputs["RATE_Z"])
        has = np.isfinite(rk) & np.isfinite(rz)
        rate_kdp.append(rk[has])
        rate_z.append(rz[has])
        pia = max(pia, float(np.nanmax(outputs["PIA"].data)))
    rk, rz = np.concatenate(rate_kdp), np.concatenate(rate_z)
    assert rk.size > 0
    assert np.median(rk) <= np.median(rz) + 0.5, (np.median(rk), np.median(rz))
    assert np.quantile(rk, 0.99) <= np.quantile(rz, 0.99) + 5.0, (np.quantile(rk, 0.99), np.quantile(rz, 0.99))
    assert pia <= 0.5
