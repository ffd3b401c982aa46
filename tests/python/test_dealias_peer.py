"""The Py-ART-style dealiasing method beside Py-ART's `dealias_region_based` on every shared file
with radial velocity: on each sweep where Py-ART's output jumps no more often than the raw
velocity, where the two differ (by more than 0.5 m/s, or in which gates have a value) ours comes
out rougher than Py-ART's on at most 1 % of the sweep's valid gates: more than the ray's Nyquist
velocity farther from the median of its valued 3 x 3 neighbours than Py-ART's value lies from
theirs. The method departs from Py-ART on purpose (its guard puts back folds the raw values do
not show, specks whose fold the data show plainly step), so the gates it moves are not counted
as agreeing; a wrong move makes the output rougher and is counted whatever the method reports.
On the shared AU40 volume, whose agency's dealiased velocity is the truth, the agency agrees with
our value more often than with Py-ART's where the two differ. Py-ART runs on our own reading of
the sweep (`to_pyart`), with the sweep's Nyquist velocity and a gate filter that drops only gates
without a value. The jump count is the guard's: gates more than the ray's Nyquist velocity from
the median of their valued 3 x 3 neighbours (at least two; rays wrap on a sweep that closes the
circle)."""
import warnings

import numpy as np
import pytest

from conftest import SHARED_DATA

import mirvok_radar
from mirvok_radar import _native

pyart = pytest.importorskip("pyart")

FILES = [
    "nexrad_l2/KLBB20160601_150025_V06",
    "nexrad_l2/KTLX19990503_235621.gz",
    "nexrad_l2/example_nexrad_archive_msg1.bz2",
    "odim/T_PAZA63_C_LFPW_20230420065041.h5",
    "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
    "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
    "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
]
OURS = ("corrected_velocity", "VRADDH")
RAW = ("velocity", "velocity_horizontal", "VEL")


def closed(az):
    """Last ray beside the first, and the rays turn half a circle or more on the way."""
    n = len(az)
    if n < 8 or not (np.isfinite(az[0]) and np.isfinite(az[-1])):
        return False
    gap = min((az[0] - az[-1]) % 360.0, (az[-1] - az[0]) % 360.0)
    steps = np.diff(az) % 360.0
    return gap <= 3 * 360.0 / n and np.nansum(np.minimum(steps, 360.0 - steps)) >= 180.0


def neighbours(v, wrap):
    """The eight neighbours of every gate, NaN off the grid (rays wrapping when `wrap`)."""
    rows, gates = v.shape
    pad = np.full((rows + 2, gates + 2), np.nan, np.float32)
    pad[1:-1, 1:-1] = v
    if wrap and rows > 1:
        pad[0, 1:-1], pad[-1, 1:-1] = v[-1], v[0]
    return np.stack([pad[1 + dr:rows + 1 + dr, 1 + dg:gates + 1 + dg]
                     for dr in (-1, 0, 1) for dg in (-1, 0, 1) if dr or dg])


def off_median(v, wrap):
    """How far each gate lies from the median of its valued neighbours (0 without any)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN windows
        median = np.nanmedian(neighbours(v, wrap), axis=0)
    return np.nan_to_num(np.abs(v - median), nan=0.0)


def jumps(v, nyquist, wrap):
    near = neighbours(v, wrap)
    n = np.broadcast_to(nyquist[:, None], v.shape)
    with np.errstate(all="ignore"):
        judged = np.isfinite(v) & (np.isfinite(near).sum(axis=0) >= 2) & np.isfinite(n) & (n > 0)
        # A gate none of whose neighbours lies farther than N from it cannot jump.
        judged &= (np.abs(near - v) > n).any(axis=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN windows
        median = np.nanmedian(near[:, judged], axis=0)
    return int((np.abs(v[judged] - median) > n[judged]).sum())


def filled(a):
    return np.ma.filled(np.ma.asarray(a, dtype=np.float32), np.nan)


def pyart_dealiased(sweep, raw_name):
    nyquist = np.asarray(sweep.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
    usable = nyquist[np.isfinite(nyquist) & (nyquist > 0)]
    gf = pyart.filters.GateFilter(sweep)
    gf.exclude_masked(raw_name)
    gf.exclude_invalid(raw_name)
    return filled(pyart.correct.dealias_region_based(
        sweep, vel_field=raw_name, nyquist_vel=float(usable[0]), gatefilter=gf, keep_original=False)["data"])


@pytest.mark.parametrize("name", FILES)
def test_pyart_style_equals_pyart_where_pyart_is_no_rougher(name):
    path = SHARED_DATA / name
    if not path.exists():
        pytest.skip("shared data absent")
    out, report = mirvok_radar.process(_native.read(str(path)), ["VRADDH"], dealias_method="pyart")
    assert all(not g["reverted"] for g in report["dealias_guard"])
    radar = mirvok_radar.to_pyart(out)
    ours_name = next(n for n in OURS if n in radar.fields)
    raw_name = next(n for n in RAW if n in radar.fields)
    compared = 0
    for i in range(radar.nsweeps):
        start, stop = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
        ours = filled(radar.fields[ours_name]["data"][start:stop])
        if not np.isfinite(ours).any():
            continue
        sweep = radar.extract_sweeps([i])
        raw = filled(sweep.fields[raw_name]["data"])
        nyquist = np.asarray(sweep.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
        theirs = pyart_dealiased(sweep, raw_name)
        wrap = closed(np.asarray(sweep.azimuth["data"], dtype=np.float64) % 360.0)
        if jumps(theirs, nyquist, wrap) > jumps(raw, nyquist, wrap):
            continue
        valid = np.isfinite(raw)
        same = (np.isfinite(ours) == np.isfinite(theirs)) & ~(np.abs(np.nan_to_num(ours) - np.nan_to_num(theirs)) > 0.5)
        with np.errstate(invalid="ignore"):
            rougher = valid & ~same & (off_median(ours, wrap) > off_median(theirs, wrap) + nyquist[:, None])
        assert rougher.sum() <= 0.01 * valid.sum(), f"sweep {i}: {rougher.sum()} of {valid.sum()} gates rougher than Py-ART's"
        compared += 1
    assert compared > 0


def test_pyart_style_departs_from_pyart_towards_the_agency_truth():
    path = SHARED_DATA.parent / "more-data" / "odim" / "40_20181220_061230.pvol.h5"
    if not path.exists():
        pytest.skip("shared data absent")
    truth = mirvok_radar.to_pyart(_native.read(str(path)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out, _ = mirvok_radar.process(_native.read(str(path)), ["VRADDH"], dealias_method="pyart", overwrite=True)
    radar = mirvok_radar.to_pyart(out)
    ours_right = theirs_right = 0
    for i in range(radar.nsweeps):
        start, stop = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i] + 1
        ours = filled(radar.fields["VRADDH"]["data"][start:stop])
        agency = filled(truth.fields["VRADDH"]["data"][start:stop])
        sweep = truth.extract_sweeps([i])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = pyart_dealiased(sweep, "velocity_horizontal")
        n = np.asarray(sweep.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)[:, None]
        with np.errstate(invalid="ignore"):
            differ = np.isfinite(ours) & np.isfinite(theirs) & np.isfinite(agency) & (np.abs(ours - theirs) > 0.5 * n)
            ours_right += int((differ & (np.abs(ours - agency) <= 0.5 * n)).sum())
            theirs_right += int((differ & (np.abs(theirs - agency) <= 0.5 * n)).sum())
    assert ours_right > theirs_right > 0


# Folds of the shared AU40 06:12 volume that its agency and Py-ART unfold alike (sweep, rays and
# gates as `to_pyart` orders them): a patch of five gates at +29 … +38 among gates of −37 … −39 on
# the sparse 32° tilt (A); two gates of +33 and +38 among −20 … −36 at 13.3° (B); one gate of −36
# between +22 and +35 in rain at 0.5° (C). The edge of the jet at 4.2° (D): +62 / +66 / +62
# (raw −16 / −12 / −16, N = 39) beside the jet's +50 and a wind of +23.
AU40_CASES = {"A": (13, slice(309, 312), slice(36, 39)), "B": (10, slice(303, 305), slice(47, 48)),
              "C": (0, slice(35, 36), slice(168, 169)), "D": (6, slice(83, 85), slice(287, 289))}
METHODS = ("region", "pyart", "volume")
# What each method does not unfold yet: strict expected failures, so that a fix shows.
AU40_LEFT = {("region", "A"), ("volume", "A"), ("region", "D"), ("volume", "D")}


@pytest.fixture(scope="module")
def au40():
    path = SHARED_DATA.parent / "more-data" / "odim" / "40_20181220_061230.pvol.h5"
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def au40_read_and_dealiased(path, method):
    """The volume as `to_pyart` gives it, and dealiased by `method`."""
    truth = mirvok_radar.to_pyart(_native.read(str(path)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out, _ = mirvok_radar.process(_native.read(str(path)), ["VRADDH"], dealias_method=method, overwrite=True)
    return truth, mirvok_radar.to_pyart(out)


@pytest.fixture(scope="module")
def au40_by(au40):
    """au40_read_and_dealiased for a method, made once per method for the module's tests."""
    made = {}

    def get(method):
        if method not in made:
            made[method] = au40_read_and_dealiased(au40, method)
        return made[method]

    return get


@pytest.mark.parametrize("method,case", [
    pytest.param(m, c, marks=pytest.mark.xfail(strict=True, reason=f"{m} does not unfold case {c} yet"))
    if (m, c) in AU40_LEFT else pytest.param(m, c) for m in METHODS for c in AU40_CASES])
def test_au40_folds_the_data_decide_are_unfolded(au40_by, method, case):
    truth, radar = au40_by(method)
    nyquist = np.asarray(truth.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)
    sweep, rays, gates = AU40_CASES[case]
    start = truth.sweep_start_ray_index["data"][sweep]
    rows = slice(start + rays.start, start + rays.stop)
    raw = filled(truth.fields["velocity_horizontal"]["data"][rows, gates])
    agency = filled(truth.fields["VRADDH"]["data"][rows, gates])
    ours = filled(radar.fields["VRADDH"]["data"][rows, gates])
    n = nyquist[rows][:, None]
    with np.errstate(invalid="ignore"):
        folded = np.abs(agency - raw) > n
        fixed = np.abs(ours - agency) <= 0.5 * n
    assert folded.any()
    assert np.all(fixed[folded]), f"{method} leaves case {case}: {ours[folded]} against {agency[folded]}"


@pytest.mark.parametrize("method", METHODS)
def test_au40_noise_is_not_lifted_far_beyond_the_interval(au40_by, method):
    # Gates the agency keeps raw that a method puts more than 1.5 N from zero: noise clusters
    # moved by a whole interval (sweep 1, ray 7: raw +38.8 / +2.0 / +34.9 came out of the region
    # method as +116.8 / +80.0 / +112.9, and 92 such gates in all).
    truth, radar = au40_by(method)
    raw = filled(truth.fields["velocity_horizontal"]["data"])
    agency = filled(truth.fields["VRADDH"]["data"])
    ours = filled(radar.fields["VRADDH"]["data"])
    n = np.asarray(truth.instrument_parameters["nyquist_velocity"]["data"], dtype=np.float32)[:, None]
    with np.errstate(invalid="ignore"):
        lifted = (np.abs(agency - raw) <= 0.5) & (np.abs(ours) > 1.5 * n)
    assert int(lifted.sum()) <= 20
    ray = truth.sweep_start_ray_index["data"][1] + 7
    np.testing.assert_allclose(raw[ray, 102:105], [38.8, 2.0, 34.9], atol=0.05)
    np.testing.assert_allclose(ours[ray, 102:105], raw[ray, 102:105], atol=0.1)
