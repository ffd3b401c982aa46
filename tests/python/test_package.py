"""The Python package over the module: DataTrees against xradar, Radars against Py-ART, the
writing, processing, mapping, dump and fetch functions, and the optional peers."""
import functools
import json
import pathlib
import pydoc
import subprocess
import sys

import numpy as np
import pytest

import mirvok_radar
from conftest import SHARED_DATA
from mirvok_radar import _pyart
from mirvok_radar._tree import field_values, take_codes

REAL = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "real"
SMALL_L2 = REAL / "example_nexrad_archive_msg31_compressed.ar2v"
KLTX1 = "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"


def shared(name):
    path = SHARED_DATA / name
    if not path.exists():
        pytest.skip(f"{path} is absent")
    return path


# ---- the layout of a field-backed variable ------------------------------------------------

def mapped(data, nrays, out_gates, rows=None, start=0, stride=1, fill=0):
    data = np.asarray(data)
    gates = data.shape[-1] if data.ndim == 2 else len(data)
    return {"data": data, "rows": None if rows is None else np.asarray(rows, np.uint32), "start": start,
            "stride": stride, "native_gates": gates, "out_gates": out_gates, "nrays": nrays,
            "fill": data.dtype.type(fill), "zero_copy": rows is None and start == 0 and stride in (0, 1)
            and gates == out_gates}


F = 9  # the fill code of the cases below
LAYOUTS = [
    ("identity", mapped([[1, 2, 3]], 1, 3), [[1, 2, 3]]),
    ("stride 2 from gate 1 on 8 gates", mapped([[1, 2, 3]], 1, 8, start=1, stride=2, fill=F),
     [[F, 1, 1, 2, 2, 3, 3, F]]),
    ("last repetition cut off at 6 gates", mapped([[1, 2, 3]], 1, 6, start=1, stride=2, fill=F),
     [[F, 1, 1, 2, 2, 3]]),
    ("start past the range", mapped([[1, 2, 3]], 1, 8, start=8, fill=F), [[F] * 8]),
    ("stride 0 as 1", mapped([[1, 2, 3]], 1, 4, stride=0, fill=F), [[1, 2, 3, F]]),
    ("ray order", mapped([[1], [2], [3]], 3, 1, rows=[2, 0, 1]), [[3], [1], [2]]),
    ("order shorter than the rays", mapped([[1], [2], [3]], 3, 1, rows=[1], fill=F), [[2], [F], [F]]),
    ("order past the stored rows", mapped([[1], [2]], 2, 1, rows=[5, 0], fill=F), [[F], [1]]),
    ("fewer stored rows than rays", mapped([[1, 2]], 2, 2, fill=F), [[1, 2], [F, F]]),
]


@pytest.mark.parametrize("var, expected", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_field_layout(var, expected):
    out = field_values(var)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == var["data"].dtype


@pytest.mark.parametrize("dtype", [np.uint8, np.int32], ids=["code tables", "decoded first"])
@pytest.mark.parametrize("var, expected", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_pyart_pieces_place_the_stored_gates_as_the_layout_does(var, expected, dtype):
    # The piece hands the stored gates over with the layout's start and stride, not laid out.
    var = dict(var, data=var["data"].astype(dtype), fill=dtype(var["fill"]), attrs=[("_FillValue", dtype(var["fill"]))])
    nrays, gates = int(var["nrays"]), int(var["out_gates"])
    piece, _ = _pyart._piece(var, 0, 0, 1, gates, {})
    data, mask = np.empty((nrays, gates), np.float32), np.empty((nrays, gates), bool)
    mirvok_radar._native._field_planes(data, mask, FILL, [piece])
    codes = np.asarray(expected)
    np.testing.assert_array_equal(mask, codes == var["fill"])
    np.testing.assert_array_equal(data, np.where(codes == var["fill"], FILL, codes).astype(np.float32))


# ---- decoding codes through a table of every code's value --------------------------------

RNG = np.random.default_rng(7)
CODES8 = RNG.integers(0, 256, (37, 300), dtype=np.uint8)
CODES16 = RNG.integers(0, 65536, (5, 700), dtype=np.uint16)
TAKES = [
    ("8-bit codes, float32 values", RNG.random(256, dtype=np.float32), CODES8),
    ("16-bit codes, float64 values", RNG.random(65536), CODES16),
    ("8-bit codes, mask table", RNG.random(256) < 0.5, CODES8),
    ("16-bit codes, int16 values", RNG.integers(-500, 500, 65536, dtype=np.int16), CODES16),
    ("every other gate of a block", RNG.random(256, dtype=np.float32), CODES8[3:30, 7::2]),
    ("transposed codes", RNG.random(256, dtype=np.float32), CODES8.T),
    ("reversed rows", RNG.random(65536, dtype=np.float32), CODES16[::-1]),
    ("one ray", RNG.random(256, dtype=np.float32), CODES8[4]),
    ("no gates", RNG.random(256, dtype=np.float32), CODES8[:, :0]),
    ("times", np.datetime64("2014-07-03T21:57:39", "ns") + np.arange(256).astype("m8[s]"), CODES8),
]


@pytest.mark.parametrize("table, codes", [c[1:] for c in TAKES], ids=[c[0] for c in TAKES])
def test_take_codes_equals_numpy_indexing(table, codes):
    out = take_codes(table, codes)
    assert out.dtype == table.dtype and out.shape == codes.shape
    np.testing.assert_array_equal(out, table[codes])
    # Into a block of a larger plane: the block gets the values, nothing around it is written.
    plane = np.full((codes.shape[0] + 2, codes.shape[-1] + 3) if codes.ndim == 2 else (codes.shape[0] + 3,),
                    table[0], dtype=table.dtype)
    before = plane.copy()
    block = plane[1:-1, 2:-1] if codes.ndim == 2 else plane[2:-1]
    take_codes(table, codes, block)
    np.testing.assert_array_equal(block, table[codes])
    block[...] = before[1:-1, 2:-1] if codes.ndim == 2 else before[2:-1]
    np.testing.assert_array_equal(plane, before)


BAD_TAKES = [
    ("32-bit codes", np.zeros(256, np.float32), np.zeros((2, 2), np.uint32), np.zeros((2, 2), np.float32),
     "_take_codes: the codes must be 8- or 16-bit unsigned integers"),
    ("signed codes", np.zeros(256, np.float32), np.zeros((2, 2), np.int8), np.zeros((2, 2), np.float32),
     "_take_codes: the codes must be 8- or 16-bit unsigned integers"),
    ("table short of a code", np.zeros(255, np.float32), np.zeros((2, 2), np.uint8), np.zeros((2, 2), np.float32),
     "_take_codes: the table must hold 256 values of 1, 2, 4 or 8 bytes, one per code"),
    ("8-bit table for 16-bit codes", np.zeros(256, np.float32), np.zeros((2, 2), np.uint16),
     np.zeros((2, 2), np.float32), "_take_codes: the table must hold 65536 values of 1, 2, 4 or 8 bytes, one per code"),
    ("out of another shape", np.zeros(256, np.float32), np.zeros((2, 2), np.uint8), np.zeros((2, 3), np.float32),
     "_take_codes: out must have the shape of the codes (at most 2 dimensions) and the table's type"),
    ("out of another type", np.zeros(256, np.float32), np.zeros((2, 2), np.uint8), np.zeros((2, 2), np.int32),
     "_take_codes: out must have the shape of the codes (at most 2 dimensions) and the table's type"),
    ("three dimensions", np.zeros(256, np.float32), np.zeros((2, 2, 2), np.uint8), np.zeros((2, 2, 2), np.float32),
     "_take_codes: out must have the shape of the codes (at most 2 dimensions) and the table's type"),
]


@pytest.mark.parametrize("table, codes, out, text", [c[1:] for c in BAD_TAKES], ids=[c[0] for c in BAD_TAKES])
def test_take_codes_refuses_what_it_cannot_gather(table, codes, out, text):
    with pytest.raises(ValueError) as err:
        mirvok_radar._native._take_codes(table, codes, out)
    assert str(err.value) == text
    assert not out.any()


def test_take_codes_writes_only_writable_arrays():
    out = np.zeros((2, 2), np.float32)
    out.flags.writeable = False
    # NumPy refuses the writable buffer itself ("buffer source array is read-only").
    with pytest.raises(ValueError, match="read-only"):
        mirvok_radar._native._take_codes(np.ones(256, np.float32), np.zeros((2, 2), np.uint8), out)
    assert not out.any()


# ---- a field's planes for to_pyart ---------------------------------------------------------

FILL = np.float32(-9999.0)
TABLE8 = (RNG.random(256, dtype=np.float32), RNG.random(256) < 0.3)
TABLE16 = (RNG.random(65536, dtype=np.float32), RNG.random(65536) < 0.3)
CODES16 = RNG.integers(0, 65536, size=(5, 7), dtype=np.uint16)
DENSE = (RNG.random((3, 4), dtype=np.float32), RNG.random((3, 4)) < 0.5)


def linear_runs(v, m, repeat, n):
    """The first n gates of rows v (masked where m) with each gate on a run of `repeat` gates,
    interpolated linearly between the middles of neighbouring runs: gate i of run j lies
    d = |2i + 1 - repeat| / (2 repeat) runs from the middle of run j towards the run on that
    side, and mixes with it unless either is masked, or the neighbour is absent or cut short
    by n; a cut-short run keeps its value."""
    out = np.repeat(v, repeat, axis=1)[:, :n].copy()
    whole = n // repeat
    g = np.arange(n)
    j, i = g // repeat, g % repeat
    side = 2 * i + 1 - repeat
    other = np.where(side < 0, j - 1, j + 1)
    d = np.abs(side) / (2 * repeat)
    there = (j < whole) & (side != 0) & (other >= 0) & (other < whole)
    other = np.clip(other, 0, max(v.shape[1] - 1, 0))
    if v.shape[1]:
        mixes = there & ~m[:, j] & ~m[:, other]
        mixed = ((1 - d) * v[:, j].astype(np.float64) + d * v[:, other]).astype(np.float32)
        out[mixes] = mixed[mixes]
    return out


def planes_oracle(shape, pieces, linear=False):
    """The planes `_field_planes` fills, made with NumPy indexing."""
    data, mask = np.full(shape, FILL, np.float32), np.ones(shape, bool)
    for row, source, first, repeat, end, values, masks, pad in pieces:
        v, m = (source, masks) if values is None else (values[source], masks[source])
        repeat = min(repeat, shape[1])  # as many repetitions as the row can hold
        n = min(end - first, v.shape[1] * repeat)
        v, m = (linear_runs(v, m, repeat, n) if linear and repeat > 1 else np.repeat(v, repeat, axis=1)[:, :n],
                np.repeat(m, repeat, axis=1)[:, :n])
        rows = slice(row, row + source.shape[0])
        data[rows], mask[rows] = FILL, True
        if values is not None and pad is not None:
            data[rows, first:end], mask[rows, first:end] = values[pad], masks[pad]
        data[rows, first:first + n], mask[rows, first:first + n] = v, m
    return data, mask


# (case, plane shape, pieces: (first row, source, first gate, repeat, end gate, value table, mask table, pad code))
PLANES = [
    ("8-bit codes on the whole plane", (6, 11), [(0, CODES8[:6, :11], 0, 1, 11, *TABLE8, None)]),
    ("padded beyond the stored gates", (8, 20), [(1, CODES8[:5, :9], 2, 1, 17, *TABLE8, 7)]),
    ("16-bit codes repeated, the last cut off", (7, 18), [(2, CODES16, 1, 3, 17, *TABLE16, 3)]),
    ("strided codes", (6, 9), [(0, CODES8[::2, ::3][:6, :9], 0, 1, 9, *TABLE8, None)]),
    ("float values and their mask", (5, 10), [(1, DENSE[0], 2, 2, 9, None, DENSE[1], None)]),
    ("sweeps one after another, rows left over", (12, 14),
     [(0, CODES8[:3, :14], 0, 1, 14, *TABLE8, None), (3, CODES16[:4], 0, 2, 14, *TABLE16, 0),
      (8, DENSE[0], 0, 1, 4, None, DENSE[1], None)]),
    ("a later piece replaces an earlier one", (4, 6),
     [(0, CODES8[:4, :6], 0, 1, 6, *TABLE8, None), (1, CODES8[4:6, :3], 1, 1, 4, *TABLE8, None)]),
    ("no pieces", (3, 5), []),
    ("one gate repeated past the end", (3, 8), [(0, CODES8[:3, :2], 3, 2**62, 8, *TABLE8, None)]),
    ("runs of four, the last cut short", (6, 30), [(0, CODES8[:6, :8], 1, 4, 27, *TABLE8, 5)]),
    ("runs of three, short of the end", (5, 20), [(0, CODES8[:5, :4], 2, 3, 20, *TABLE8, None)]),
]


@pytest.mark.parametrize("linear", [False, True], ids=["repeated", "linear"])
@pytest.mark.parametrize("shape, pieces", [c[1:] for c in PLANES], ids=[c[0] for c in PLANES])
def test_field_planes_equal_numpy_indexing(shape, pieces, linear):
    # Every element is written: the planes start out holding neither the fill nor any value.
    data, mask = np.full(shape, np.nan, np.float32), np.zeros(shape, bool)
    mask[::2] = True
    mirvok_radar._native._field_planes(data, mask, FILL, list(pieces), linear)
    want_data, want_mask = planes_oracle(shape, pieces, linear)
    np.testing.assert_array_equal(data, want_data)
    np.testing.assert_array_equal(mask, want_mask)


M8 = None  # a masked gate below
# (case, source row (None masked), first gate, repeat, end gate, the linear plane row).
LINEAR_ROWS = [
    # A TDWR 300 m cut on 150 m: each gate twice, the last once; the cut-short last gate keeps
    # its value and lends none.
    ("runs of two, the last cut short", [0, 8, 16, 24], 0, 2, 7, [0, 2, 6, 10, 14, 16, 24]),
    # Message 1 reflectivity on 250 m: the gate beside a masked one keeps its value.
    ("runs of four beside a masked gate", [0, 8, M8, 16], 0, 4, 16,
     [0, 0, 1, 3, 5, 7, 8, 8, M8, M8, M8, M8, 16, 16, 16, 16]),
    ("runs of three: the middle gate is the run's", [0, 6, 12], 1, 3, 10, [M8, 0, 0, 2, 4, 6, 8, 10, 12, 12]),
]


@pytest.mark.parametrize("row, first, repeat, end, expected", [c[1:] for c in LINEAR_ROWS],
                         ids=[c[0] for c in LINEAR_ROWS])
def test_field_planes_interpolate_runs_between_their_middles(row, first, repeat, end, expected):
    values = np.array([[FILL if v is None else v for v in row]], np.float32)
    masks = np.array([[v is None for v in row]])
    data, mask = np.zeros((1, len(expected)), np.float32), np.zeros((1, len(expected)), bool)
    mirvok_radar._native._field_planes(data, mask, FILL, [(0, values, first, repeat, end, None, masks, None)], True)
    np.testing.assert_array_equal(mask[0], [v is None for v in expected])
    np.testing.assert_array_equal(data[0], [FILL if v is None else v for v in expected])


PLANE = (np.zeros((4, 6), np.float32), np.zeros((4, 6), bool))
BAD_PLANES = [
    ("float64 values plane", (np.zeros((4, 6)), PLANE[1]), [],
     "_field_planes: the planes must be a float32 and a bool array of one 2-dimensional shape"),
    ("planes of two shapes", (PLANE[0], np.zeros((4, 5), bool)), [],
     "_field_planes: the planes must be a float32 and a bool array of one 2-dimensional shape"),
    ("rows past the planes", PLANE, [(2, CODES8[:3, :6], 0, 1, 6, *TABLE8, None)],
     "_field_planes: a piece's rows fall outside the planes"),
    ("end gate past the planes", PLANE, [(0, CODES8[:3, :6], 0, 1, 7, *TABLE8, None)],
     "_field_planes: a piece needs 0 <= first_gate <= end_gate <= the planes' gates and repeat >= 1"),
    ("first gate after the end gate", PLANE, [(0, CODES8[:3, :6], 4, 1, 3, *TABLE8, None)],
     "_field_planes: a piece needs 0 <= first_gate <= end_gate <= the planes' gates and repeat >= 1"),
    ("no repetition", PLANE, [(0, CODES8[:3, :6], 0, 0, 6, *TABLE8, None)],
     "_field_planes: a piece needs 0 <= first_gate <= end_gate <= the planes' gates and repeat >= 1"),
    ("signed codes", PLANE, [(0, CODES8[:3, :6].view(np.int8), 0, 1, 6, *TABLE8, None)],
     "_field_planes: the codes must be 8- or 16-bit unsigned integers"),
    ("8-bit tables for 16-bit codes", PLANE, [(0, CODES16[:3, :6], 0, 1, 6, *TABLE8, None)],
     "_field_planes: the tables must hold 65536 float32 values and 65536 bools, one per code"),
    ("pad code outside the table", PLANE, [(0, CODES8[:3, :5], 0, 1, 6, *TABLE8, 256)],
     "_field_planes: the pad code is not a code of the table"),
    ("values without a mask of their shape", PLANE, [(0, DENSE[0], 0, 1, 4, None, DENSE[1][:2], None)],
     "_field_planes: a piece without tables needs float32 values and a bool mask of one shape"),
]


@pytest.mark.parametrize("planes, pieces, text", [c[1:] for c in BAD_PLANES], ids=[c[0] for c in BAD_PLANES])
def test_field_planes_refuse_what_they_cannot_fill(planes, pieces, text):
    data, mask = (p.copy() for p in planes)
    with pytest.raises(ValueError) as err:
        mirvok_radar._native._field_planes(data, mask, FILL, pieces)
    assert str(err.value) == text
    assert not data.any() and not mask.any()


def test_identity_layout_is_the_stored_buffer():
    tree = mirvok_radar._native._open_tree(SMALL_L2, first_dim="time")
    fields = [v for g in tree["tree"]["children"] for v in g["variables"] if v["kind"] == "field"]
    assert fields and all(field_values(v) is v["data"] for v in fields if v["zero_copy"])


# ---- DataTrees against xradar -------------------------------------------------------------

# (case, our file, xradar opener, tree options, xradar's file): DORADE is checked against its
# CfRadial 1 twin; xradar keeps a CfRadial 2 file's rays in time order. xradar drops the one
# cut-down sweep of example_nexrad_archive_msg31_compressed.ar2v and fails on Message 1 volumes.
XRADAR = [
    ("level2 KLBB", "nexrad_l2/KLBB20160601_150025_V06", "open_nexradlevel2_datatree", {}, None),
    ("odim knmi", "odim/knmi_polar_volume.h5", "open_odim_datatree", {}, None),
    ("odim bejab", "odim/bejab.pvol.hdf", "open_odim_datatree", {}, None),
    ("cfradial1 ppi", "cfradial1/example_cfradial_ppi.nc", "open_cfradial1_datatree", {}, None),
    ("cfradial1 KLTX", KLTX1, "open_cfradial1_datatree", {}, None),
    ("cfradial2 KLTX", "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
     "open_cfradial2_datatree", {"first_dim": "time"}, None),
    ("dorade KLTX", "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775", "open_cfradial1_datatree", {}, KLTX1),
]


CORE_COORDS = {"time", "range", "azimuth", "elevation", "latitude", "longitude", "altitude"}


def sweep_names(tree):
    return sorted((k for k in tree.children if k.startswith("sweep_")), key=lambda k: int(k.split("_")[1]))


def assert_same_fields(ours, theirs, raw, label):
    """Gate by gate after decoding; where only ours is NaN, the stored code is undetect."""
    a = np.asarray(ours.values, dtype=np.float64)
    b = np.asarray(theirs.values, dtype=np.float64)
    assert a.shape == b.shape, label
    only_ours = np.isnan(a) & ~np.isnan(b)
    if only_ours.any():
        undetect = raw.attrs.get("_Undetect", raw.encoding.get("missing_value"))
        assert undetect is not None, label
        assert np.all(raw.values[only_ours] == undetect), label
    both = ~np.isnan(a) & ~np.isnan(b)
    assert np.array_equal(np.isnan(a) & ~only_ours, np.isnan(b)), label
    np.testing.assert_allclose(a[both], b[both], rtol=1e-5, atol=1e-4, err_msg=label)


@pytest.mark.parametrize("ours, opener, options, twin", [c[1:] for c in XRADAR], ids=[c[0] for c in XRADAR])
def test_open_and_to_datatree_match_xradar(ours, opener, options, twin):
    xradar = pytest.importorskip("xradar")
    path = shared(ours)
    theirs = getattr(xradar.io, opener)(str(shared(twin or ours)))
    opened = mirvok_radar.open(path, **options)
    converted = mirvok_radar.read(path).to_datatree(**options)
    raw = mirvok_radar.open(path, decode=False, **options)
    assert sweep_names(opened) == sweep_names(converted) == sweep_names(theirs)
    if twin is None:
        assert set(theirs.children) <= set(opened.children)
    for name in sweep_names(theirs):
        mine, peer = opened[name].to_dataset(), theirs[name].to_dataset()
        assert set(peer.coords) & CORE_COORDS <= set(mine.coords) if twin else set(peer.coords) <= set(mine.coords)
        for coord in ("time", "range", "azimuth", "elevation"):
            assert mine[coord].dims == peer[coord].dims, (name, coord)
        np.testing.assert_allclose(mine["range"].values, peer["range"].values, atol=0.5)
        np.testing.assert_allclose(mine["azimuth"].values, peer["azimuth"].values, atol=0.01)
        assert (np.abs(mine["time"].values - peer["time"].values) <= np.timedelta64(1, "ms")).all()
        # The DORADE sweep spells "REF_s3" of its CfRadial 1 twin as "REF-s3".
        ours_of = {v.replace("-", "_") if twin else v: v for v in mine.data_vars}
        fields = [v for v in peer.data_vars if peer[v].dims[-1:] == ("range",)]
        assert set(fields) <= set(ours_of), name
        for field in fields:
            own = ours_of[field]
            assert_same_fields(mine[own], peer[field], raw[name].to_dataset()[own], f"{name}/{field}")
            np.testing.assert_array_equal(converted[name][own].values, mine[own].values)


# ---- Radars against Py-ART ---------------------------------------------------------------

# (case, our file, Py-ART reader, Py-ART's file); Py-ART's ODIM_H5 reader refuses the KNMI file.
PYART = [
    ("level2 msg31", "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v", "io.read_nexrad_archive", None),
    ("level2 KLBB", "nexrad_l2/KLBB20160601_150025_V06", "io.read_nexrad_archive", None),
    ("level2 msg1", "nexrad_l2/example_nexrad_archive_msg1.bz2", "io.read_nexrad_archive", None),
    # A TDWR volume (real-time chunks, joined): its first cut on 300 m gates, the others on 150 m.
    ("level2 TDWR chunks", "nexrad_l2_chunks/185", "io.read_nexrad_archive", None),
    ("odim bejab", "odim/bejab.pvol.hdf", "aux_io.read_odim_h5", None),
    ("odim Meteo-France", "odim/T_PAZA63_C_LFPW_20230420065041.h5", "aux_io.read_odim_h5", None),
    ("cfradial1 ppi", "cfradial1/example_cfradial_ppi.nc", "io.read_cfradial", None),
    ("cfradial1 KLTX", KLTX1, "io.read_cfradial", None),
    ("dorade KLTX", "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775", "io.read_cfradial", KLTX1),
]
# Py-ART rounds the cut angles of a Message 1 volume to 0.1 degree; the volume keeps them as recorded.
ANGLE_TOLERANCE = {"nexrad_l2/example_nexrad_archive_msg1.bz2": 0.05}
# Py-ART places a TDWR at its own table's site (TORD 41.7712 N -87.8363 E, 226.8 m); the volume
# keeps the VOL block's (41.797 N -87.858 E, 226 m).
SITE_TOLERANCE = {"nexrad_l2_chunks/185": (0.03, 1.0)}
# Py-ART turns its TDWR site table's heights from feet into metres in place at every read, so only
# the first read in a process gives TORD's 744 ft; the later ones are compared with that.
PYART_TDWR_ALTITUDE = {"nexrad_l2_chunks/185": 744 * 0.3048}


def assert_same_angles(a, b, atol, label):
    """Equal as angles: Py-ART gives some azimuths in -180..180."""
    np.testing.assert_allclose((np.asarray(a, np.float64) - np.asarray(b, np.float64) + 180) % 360 - 180, 0,
                               atol=atol, err_msg=label)


# Py-ART's Level II reader interpolates the coarse gates of TDWR cuts and Message 1 reflectivity
# by default (linear_interp=True) and repeats them with linear_interp=False: both are compared.
PYART_MODES = [(case, linear) for case in PYART
               for linear in ((True, False) if case[2] == "io.read_nexrad_archive" else (True,))]


@pytest.mark.parametrize("ours, reader, twin, linear_interp", [c[1:] + (li,) for c, li in PYART_MODES],
                         ids=[c[0] + ("" if c[2] != "io.read_nexrad_archive" else " linear" if li else " repeated")
                              for c, li in PYART_MODES])
def test_to_pyart_matches_pyart(ours, reader, twin, linear_interp, tmp_path):
    pyart = pytest.importorskip("pyart")
    path = shared(ours)
    if path.is_dir():  # a real-time chunk series: one file of its chunks in order
        joined = tmp_path / "joined.ar2v"
        joined.write_bytes(b"".join(p.read_bytes() for p in sorted(path.iterdir())))
        path = joined
    options = {"linear_interp": linear_interp} if reader == "io.read_nexrad_archive" else {}
    theirs = functools.reduce(getattr, reader.split("."), pyart)(str(shared(twin) if twin else path), **options)
    volume = mirvok_radar.read(path)
    mine = volume.to_pyart() if linear_interp else volume.to_pyart(linear_interp=False)
    assert isinstance(mine, pyart.core.Radar)
    assert (mine.nsweeps, mine.nrays, mine.ngates) == (theirs.nsweeps, theirs.nrays, theirs.ngates)
    for key in ("sweep_start_ray_index", "sweep_end_ray_index"):
        np.testing.assert_array_equal(getattr(mine, key)["data"], getattr(theirs, key)["data"], err_msg=key)
    assert_same_angles(mine.fixed_angle["data"], theirs.fixed_angle["data"], ANGLE_TOLERANCE.get(ours, 0.01),
                       "fixed_angle")
    for key in ("azimuth", "elevation"):
        assert_same_angles(getattr(mine, key)["data"], getattr(theirs, key)["data"], 0.01, key)
    for key in ("latitude", "longitude", "altitude"):
        if getattr(volume, key) is None:  # Message 1 names no site: NaN, where Py-ART says 0
            assert np.isnan(getattr(mine, key)["data"]).all(), key
            continue
        degrees, metres = SITE_TOLERANCE.get(ours, (0.01, 0.01))
        want = getattr(theirs, key)["data"]
        if key == "altitude" and ours in PYART_TDWR_ALTITUDE:
            want = np.full_like(want, PYART_TDWR_ALTITUDE[ours])
        np.testing.assert_allclose(getattr(mine, key)["data"], want, atol=metres if key == "altitude" else degrees,
                                   err_msg=key)
    np.testing.assert_allclose(mine.range["data"], theirs.range["data"], atol=0.5)
    if theirs.instrument_parameters and "nyquist_velocity" in theirs.instrument_parameters:
        if "nyquist_velocity" not in (mine.instrument_parameters or {}):
            # A volume without a Nyquist velocity (the TDWR radials hold 0): 0 throughout in Py-ART.
            assert not np.ma.filled(theirs.instrument_parameters["nyquist_velocity"]["data"], 0).any()
        else:
            a = mine.instrument_parameters["nyquist_velocity"]["data"]
            b = np.ma.filled(theirs.instrument_parameters["nyquist_velocity"]["data"], 0)
            # A surveillance cut has no Nyquist velocity: NaN here, 0 in Py-ART.
            assert (b[np.isnan(a)] == 0).all()
            np.testing.assert_allclose(a[~np.isnan(a)], b[~np.isnan(a)], atol=0.01)
    # The DORADE twin names its fields as the CfRadial 1 file does, "REF-s3" for "REF_s3".
    ours_of = {name: name for name in theirs.fields}
    if twin:
        ours_of = {fm301.replace("-", "_"): entry["reader"] for fm301, entry in volume._tree()["pyart_names"].items()}
    gates = min(mine.ngates, theirs.ngates)
    assert {ours_of.get(name) for name in theirs.fields} <= set(mine.fields)
    for name in theirs.fields:
        a = np.ma.masked_invalid(mine.fields[ours_of[name]]["data"][:, :gates])
        b = np.ma.masked_invalid(np.ma.asarray(theirs.fields[name]["data"], dtype=np.float32)[:, :gates])
        np.testing.assert_array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b), err_msg=name)
        np.testing.assert_allclose(a.compressed(), b.compressed(), rtol=1e-5, atol=1e-4, err_msg=name)
    assert volume.nsweeps == mine.nsweeps  # the volume stays usable


def test_pyart_field_names_follow_the_tree():
    pytest.importorskip("pyart")
    volume = mirvok_radar.read(SMALL_L2)
    tree = volume._tree()
    config = volume.to_pyart(field_names="config")
    reader = volume.to_pyart()
    assert sorted(config.fields) == sorted(e["config"] for e in tree["pyart_names"].values())
    assert sorted(reader.fields) == sorted(e["reader"] for e in tree["pyart_names"].values())


@functools.cache
def level2_fixtures():
    """testdata/level2/make_fixtures.py, whose frames and Message 31 radials build the volumes below."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("level2_fixtures", REAL.parent / "level2" / "make_fixtures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def assert_reads_as_pyart(volume, path, pyart):
    """`volume.to_pyart` equals Py-ART's Level II reader of `path` gate for gate, with and without
    `linear_interp`: the same range, masks and values of every field."""
    for linear in (False, True):
        mine = volume.to_pyart(linear_interp=linear)
        theirs = pyart.io.read_nexrad_archive(str(path), linear_interp=linear)
        np.testing.assert_allclose(mine.range["data"], theirs.range["data"])
        for name in theirs.fields:
            label = f"{name}, linear_interp={linear}"
            a, b = mine.fields[name]["data"], theirs.fields[name]["data"]
            np.testing.assert_array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b), err_msg=label)
            np.testing.assert_array_equal(a.compressed(), b.compressed(), err_msg=label)


def spaced_volume(cuts):
    """A TDWR (AR2V0008) volume of 4-radial cuts, each cut a list of (moment, gates, first gate
    centre in m, spacing in m); ray r of cut s holds code 2 + (40 s + 7 r + 3 g) % 250 at gate g."""
    mf = level2_fixtures()
    out = b"AR2V0008." + mf.volume_header(b"TDAL")[9:] + mf.frame(5, mf.vcp_body([0.3 + s for s in range(len(cuts))]))
    for s, moments in enumerate(cuts):
        for r in range(4):
            status = (3 if s == 0 else 0) if r == 0 else 1 if r < 3 else (4 if s == len(cuts) - 1 else 2)
            blocks = [mf.moment_block(name, n, first, spacing, 8, 2.0, 66.0,
                                      [2 + (40 * s + 7 * r + 3 * g) % 250 for g in range(n)])
                      for name, n, first, spacing in moments]
            body = mf.m31_body(r * 90.0, 0.3 + s, status, s + 1, r, t=4 * s + r, moments=blocks,
                               position=(32.926, -96.968), heights=(189, 189))
            out += mf.frame(31, body, fixed=False, seq=4 * s + r + 1)
    return out


def dbz(s, r, gates):
    """The reflectivity of ray r of cut s at its gates (see `spaced_volume`)."""
    return [(2 + (40 * s + 7 * r + 3 * g) % 250 - 66) / 2 for g in gates]


M = None  # a masked gate
# (case, cuts, expected range of the volume in m, expected reflectivity of ray 0 of each cut).
SPACINGS = [
    # Py-ART's reader: each 300 m gate twice from the first, the last once.
    ("300 m cut, then 150 m", [[(b"REF", 4, 0, 300)], [(b"REF", 6, 0, 150), (b"VEL", 6, 0, 150)]],
     150 * np.arange(7), [dbz(0, 0, [0, 0, 1, 1, 2, 2, 3]), dbz(1, 0, range(6)) + [M]]),
    ("150 m cut, then 300 m", [[(b"REF", 6, 0, 150)], [(b"REF", 5, 0, 300)]],
     150 * np.arange(9), [dbz(0, 0, range(6)) + [M] * 3, dbz(1, 0, [0, 0, 1, 1, 2, 2, 3, 3, 4])]),
    # Gate edges on the finer gates: each 500 m gate covers two 250 m gates.
    ("500 m gates, edges on the 250 m gates", [[(b"REF", 3, 2250, 500)], [(b"REF", 4, 2125, 250)]],
     2125 + 250 * np.arange(6), [dbz(0, 0, [0, 0, 1, 1, 2, 2]), dbz(1, 0, range(4)) + [M] * 2]),
    ("300 m cut starting 300 m out", [[(b"REF", 3, 300, 300)], [(b"REF", 3, 0, 150)]],
     150 * np.arange(7), [[M, M] + dbz(0, 0, [0, 0, 1, 1, 2]), dbz(1, 0, range(3)) + [M] * 4]),
    ("150 m cut starting 300 m out", [[(b"REF", 3, 0, 300)], [(b"REF", 3, 300, 150)]],
     150 * np.arange(5), [dbz(0, 0, [0, 0, 1, 1, 2]), [M, M] + dbz(1, 0, range(3))]),
    # Three 150 m gates in each 450 m gate: the first, centred at 0 m, reaches back to -225 m.
    ("450 m gates on 150 m", [[(b"REF", 2, 0, 450)], [(b"REF", 3, 0, 150)]],
     150 * np.arange(-1, 5), [dbz(0, 0, [0, 0, 0, 1, 1, 1]), [M] + dbz(1, 0, range(3)) + [M, M]]),
]


@pytest.mark.parametrize("cuts, expected_range, expected", [c[1:] for c in SPACINGS], ids=[c[0] for c in SPACINGS])
def test_to_pyart_lays_every_gate_spacing_on_one_range(cuts, expected_range, expected, tmp_path):
    pyart = pytest.importorskip("pyart")
    path = tmp_path / "spaced.ar2v"
    path.write_bytes(spaced_volume(cuts))
    volume = mirvok_radar.read(path)
    radar = volume.to_pyart(linear_interp=False)
    np.testing.assert_allclose(radar.range["data"], expected_range)
    refl = radar.fields["reflectivity"]["data"]
    for s, row in enumerate(expected):
        ray = radar.sweep_start_ray_index["data"][s]
        np.testing.assert_array_equal(np.ma.getmaskarray(refl[ray]), [v is None for v in row], err_msg=f"cut {s}")
        np.testing.assert_allclose(refl[ray].compressed(), [v for v in row if v is not None], err_msg=f"cut {s}")
    # Py-ART's reader lays only cuts that start at the same range on one range, gate for gate
    # equal, its coarse gates repeated or interpolated.
    if len({m[2] for cut in cuts for m in cut}) == 1 and {m[3] for cut in cuts for m in cut} == {150, 300}:
        assert_reads_as_pyart(volume, path, pyart)


# Message 1 reflectivity on 1 km gates from 0 m beside 250 m Doppler gates from -375 m: each
# reflectivity gate covers four Doppler gates. Codes 2, 10, 0 (below threshold), 50, 60, 70:
# -32, -28, masked, -8, -3 and 2 dBZ.
M1_REF = [2, 10, 0, 50, 60, 70]
M1_LINEAR = [-32, -32, -31.5, -30.5, -29.5, -28.5, -28, -28, M, M, M, M, -8, -8, -7.375, -6.125,
             -4.875, -3.625, -2.375, -1.125, 0.125, 1.375, 2, 2]


def test_to_pyart_interpolates_message1_reflectivity_as_pyart(tmp_path):
    pyart = pytest.importorskip("pyart")
    mf = level2_fixtures()
    path = tmp_path / "m1.ar2v"
    path.write_bytes(mf.volume_header() + b"".join(
        mf.frame(1, mf.m1_body(code, status, 1, r, ref=M1_REF, doppler_gates=24))
        for r, (code, status) in enumerate([(0, 3), (8192, 1), (16384, 4)])))
    volume = mirvok_radar.read(path)
    assert_reads_as_pyart(volume, path, pyart)
    refl = volume.to_pyart().fields["reflectivity"]["data"][0]
    np.testing.assert_array_equal(np.ma.getmaskarray(refl), [v is None for v in M1_LINEAR])
    np.testing.assert_array_equal(refl.compressed(), [v for v in M1_LINEAR if v is not None])


@pytest.mark.parametrize("cuts", [[[(b"REF", 4, 0, 250)], [(b"REF", 4, 0, 150)]],
                                  [[(b"REF", 4, 100, 300)], [(b"REF", 4, 0, 150)]]],
                         ids=["250 m beside 150 m", "300 m gates off the 150 m ones"])
def test_to_pyart_refuses_ranges_no_common_spacing_holds(cuts, tmp_path):
    pytest.importorskip("pyart")
    path = tmp_path / "spaced.ar2v"
    path.write_bytes(spaced_volume(cuts))
    volume = mirvok_radar.read(path)
    with pytest.raises(ValueError, match="^to_pyart: the sweeps' range coordinates do not fall on one range"):
        volume.to_pyart()
    assert volume.nsweeps == 2


# ---- writing ------------------------------------------------------------------------------

def test_forwarding_methods_write_and_read_back(tmp_path):
    volume = mirvok_radar.read(SMALL_L2)
    target, report = volume.write(tmp_path / "out.nc", "cfradial1")
    assert target == tmp_path / "out.nc" and isinstance(report, tuple)
    data, _ = volume.to_bytes("odim", gzip=True)
    assert data[:2] == b"\x1f\x8b"
    for copy in (mirvok_radar.read(target), mirvok_radar.read(data)):
        assert [s["nrays"] for s in copy.sweeps] == [s["nrays"] for s in volume.sweeps]
    with pytest.raises(FileExistsError, match="pass overwrite=True"):
        mirvok_radar.write(volume, target, "cfradial1")
    published = volume.publish(tmp_path / "polling", site="KXYZ")
    assert list(published) == ["site", "path", "dir_list", "removed", "left_out", "notes"]
    assert published["path"].exists()
    chunks, _ = mirvok_radar.write_chunks(volume, site="KXYZ")
    kinds = "".join(kind for _, kind, _, _ in chunks)
    assert kinds[0] == "S" and kinds[-1] == "E" and set(kinds[1:-1]) <= {"I"}


# ---- processing, mapping, dump -----------------------------------------------------------

def test_processing_and_mapping_functions(tmp_path):
    volume = mirvok_radar.read(SMALL_L2)
    catalogue = mirvok_radar.products()
    assert len(catalogue) == 45 and catalogue[0] == {"id": "KDP", "name": "Specific Differential Phase",
                                                     "scope": "sweep"}
    processed, report = mirvok_radar.process(volume, ["kdp"], band="s")
    assert list(report) == ["inserted", "skipped_existing", "unavailable", "dealias_diagnostics", "dealias_guard",
                            "sources"]
    assert [f for _, f in report["inserted"]] and "KDP" in processed.field_names
    with pytest.raises(ValueError, match="select at least one product"):
        mirvok_radar.process(volume)
    with pytest.raises(TypeError, match="'product'"):
        mirvok_radar.process(volume, product=["KDP"])
    image = mirvok_radar.render(volume, tmp_path / "ppi.png", size=128)
    assert image.shape == (128, 128, 4) and image.dtype == np.uint8
    assert (tmp_path / "ppi.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    cut = mirvok_radar.section(volume, width=16, height=8, end_km=(50, 0))
    assert cut["values"].shape == (len(cut["height_m"]), len(cut["distance_m"])) == (8, 16)
    out = mirvok_radar.grid(volume, "DBZH", (3, 8, 8), ((0, 6000), (-50000, 50000), (-50000, 50000)))
    assert out["fields"]["DBZH"].shape == out["roi_m"].shape == (3, 8, 8)
    assert list(out["fields"]) == list(out["units"])
    document = mirvok_radar.dump(SMALL_L2.read_bytes())
    assert document["path"] == "<bytes>" and document["size_bytes"] == SMALL_L2.stat().st_size


def test_grid_as_dataset():
    pytest.importorskip("xarray")
    volume = mirvok_radar.read(SMALL_L2)
    ds = mirvok_radar.grid([volume], ["DBZH"], (2, 4, 5), ((0, 3000), (-2e4, 2e4), (-3e4, 3e4)), dataset=True)
    assert ds["DBZH"].dims == ("z", "y", "x") and ds.sizes == {"z": 2, "y": 4, "x": 5}
    assert ds.attrs["grid_mapping_name"] == "azimuthal_equidistant"
    assert ds.attrs["origin_latitude"] == pytest.approx(volume.latitude)


PUBLIC = ["open", "to_datatree", "to_pyart", "write", "to_bytes", "publish", "write_chunks", "dump", "products",
          "process", "render", "grid", "section", "level2_objects", "recent_level2_objects", "level3_objects",
          "recent_level3_objects", "realtime_volume", "fetch_bytes", "nexrad_sites", "polling_sites",
          "polling_dir_list", "polling_file_url", "intl_providers", "intl_sites", "intl_frames",
          "intl_archive_day", "intl_archive_nearest"]


@pytest.mark.parametrize("name", PUBLIC)
def test_public_functions_say_what_they_take_and_return(name):
    func = getattr(mirvok_radar, name)
    assert name in mirvok_radar.__all__
    text = pydoc.render_doc(func, renderer=pydoc.plaintext)
    assert func.__doc__ and len(func.__doc__.split()) >= 8 and "(" in text.splitlines()[2]


def test_fetch_names_reach_the_module():
    sites = mirvok_radar.nexrad_sites()
    assert len(sites) == 208 and {"id", "name", "latitude", "longitude"} <= set(sites[0])
    with pytest.raises(ValueError, match='^date "2024-13-01" is not YYYY-MM-DD'):
        mirvok_radar.level2_objects("KTLX", "2024-13-01")


# ---- optional peers ----------------------------------------------------------------------

CALLS = [
    ("open", "xarray", lambda: mirvok_radar.open(SMALL_L2), "mirvok_radar.open needs the xarray package: "
     "pip install xarray"),
    ("to_datatree", "xarray", lambda: mirvok_radar.read(SMALL_L2).to_datatree(),
     "mirvok_radar.to_datatree needs the xarray package: pip install xarray"),
    ("to_pyart", "pyart", lambda: mirvok_radar.read(SMALL_L2).to_pyart(),
     "mirvok_radar.to_pyart needs the pyart package: pip install arm_pyart"),
]


@pytest.mark.parametrize("module, call, message", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_a_missing_peer_names_the_package(monkeypatch, module, call, message):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError) as err:
        call()
    assert str(err.value) == message


def test_import_loads_no_peer():
    """`import mirvok_radar` imports neither the peers nor NumPy: they load on first use."""
    code = ("import sys, mirvok_radar; "
            "print(sorted(m for m in ('xarray', 'pyart', 'numpy', 'json') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": str(pathlib.Path(mirvok_radar.__file__).parents[1])})
    assert out.stdout == "[]\n"


# ---- the README's Python section ---------------------------------------------------------

def test_readme_python_section_runs(tmp_path, monkeypatch):
    """The README's Python example, run from a scratch folder on the repository's own files."""
    pytest.importorskip("xarray")
    pytest.importorskip("pyart")
    root = pathlib.Path(__file__).resolve().parents[2]
    section = (root / "README.md").read_text().split("\n## Python", 1)[1].split("\n## ", 1)[0]
    snippet = section.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    exec(compile(snippet.replace('"testdata/', f'"{root}/testdata/'), "README.md", "exec"),
         {"__name__": "readme"})
