"""_grid and _section: options texts and their messages, the result dicts (key orders, dtypes,
shapes, arrays owning the moved buffers, units looked up in the inputs), ValueError for every
failure of the operations, and the grid and section commands through `_cli` giving the same
numbers (null for NaN)."""
import json

import numpy as np
import pytest

from conftest import SHARED_DATA

from mirvok_radar import _native

KLBB = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"
PPI = SHARED_DATA / "cfradial1" / "example_cfradial_ppi.nc"
FIELD = "reflectivity_horizontal"
GRID = {"fields": [FIELD], "shape": [3, 11, 9], "limits_m": [[0, 2000], [-20000, 20000], [-16000, 16000]]}


def real(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


@pytest.fixture(scope="module")
def ppi():
    return _native.read(real(PPI))


@pytest.fixture(scope="module")
def klbb():
    return _native.read(real(KLBB))


def owns_moved_buffer(a):
    base = a.base if isinstance(a.base, np.ndarray) else a  # a reshaped array's base is the flat one
    return not a.flags.owndata and type(base.base).__name__ == "PyCapsule"


def notes(e):
    return getattr(e.value, "__notes__", None)


def test_section_defaults(klbb):
    s = _native._section(klbb, "{}")
    assert list(s) == ["field", "units", "height_m", "distance_m", "values"]
    assert (s["field"], s["units"]) == ("DBZH", "dBZ")
    assert s["height_m"].dtype == s["distance_m"].dtype == s["values"].dtype == np.float32
    assert s["values"].shape == (len(s["height_m"]), len(s["distance_m"])) == (256, 512)
    assert s["height_m"][0] == 20000 and s["height_m"][-1] == 0 and s["distance_m"][-1] == 100000
    assert np.isfinite(s["values"]).any() and np.isnan(s["values"]).any()
    assert all(owns_moved_buffer(s[k]) for k in ("height_m", "distance_m", "values"))
    assert np.shares_memory(s["values"], s["values"].base)
    assert np.array_equal(_native._section(volume=klbb, options="[]")["values"], s["values"], equal_nan=True)


@pytest.mark.parametrize("options, message", [
    ('{"field": "NOPE"}', "no field NOPE"),
    ('{"width": 1}', "section dimensions must be >=2 and total at most 4194304 samples"),
    ('{"height": 1}', "section dimensions must be >=2 and total at most 4194304 samples"),
    ('{"width": 4096, "height": 1025}', "section dimensions must be >=2 and total at most 4194304 samples"),
    ('{"end_km": [0, 0]}', "section endpoints must differ"),
    ('{"rhi_sweep": 99}', "RHI sweep index out of range"),
    ('{"rhi_sweep": 99, "field": "NOPE"}', "no field NOPE"),
    ('{"rhi_sweep": 0}', "selected sweep is not an RHI"),
    ('{"top_m": 0}', "section coordinates must be finite and heights/range positive"),
    ('{"width": -1}', "invalid value: integer `-1`, expected usize at line 1 column 12"),
    ('{"widht": 3}', "unknown field `widht`, expected one of `field`, `start_km`, `end_km`, `width`, `height`, "
                     "`top_m`, `smooth`, `rhi_sweep`, `max_range_m` at line 1 column 8"),
    ('{"width": 3, "width": 3}', "duplicate field `width` at line 1 column 20"),
    ("{} {}", "trailing characters at line 1 column 4"),
])
def test_section_errors(klbb, options, message):
    with pytest.raises(ValueError) as e:
        _native._section(klbb, options)
    assert e.type is ValueError
    assert str(e.value) == message


def test_grid_result(ppi):
    g = _native._grid([ppi], json.dumps(GRID))
    assert list(g) == ["x_m", "y_m", "z_m", "origin", "roi_m", "fields", "units"]
    assert [g[k].dtype for k in ("x_m", "y_m", "z_m")] == [np.float64] * 3
    assert (len(g["z_m"]), len(g["y_m"]), len(g["x_m"])) == (3, 11, 9)
    assert g["x_m"][0] == -16000 and g["y_m"][-1] == 20000
    assert isinstance(g["origin"], tuple) and len(g["origin"]) == 3 and all(isinstance(v, float) for v in g["origin"])
    assert g["roi_m"].dtype == np.float32 and g["roi_m"].shape == (3, 11, 9)
    assert list(g["fields"]) == list(g["units"]) == [FIELD]
    cube = g["fields"][FIELD]
    assert cube.dtype == np.float32 and cube.shape == (3, 11, 9) and np.isfinite(cube).any()
    assert g["units"][FIELD] == "dBZ"
    assert all(owns_moved_buffer(a) for a in (g["x_m"], g["roi_m"], cube))
    # A tuple works as well as a list, and the array form of the options.
    again = _native._grid((ppi,), json.dumps([GRID["fields"], GRID["shape"], GRID["limits_m"]]))
    assert np.array_equal(again["fields"][FIELD], cube, equal_nan=True)


def test_grid_units_fall_back_to_the_name_table_and_none(ppi, tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "named.h5"
    _native._write(ppi, str(path), format="odim")
    with h5py.File(path, "r+") as f:
        f["dataset1/data1/what"].attrs["quantity"] = b"MYFIELD"
    odd = _native.read(path)
    options = dict(GRID, fields=["MYFIELD"], origin=[36.49, -97.59, 300])
    units = _native._grid([odd], json.dumps(options))["units"]
    assert units == {"MYFIELD": None}


@pytest.mark.parametrize("options, message", [
    ({k: v for k, v in GRID.items() if k != "fields"}, "missing field `fields` at line 1 column 70"),
    (dict(GRID, weighting="linear"), "unknown grid weighting"),
    (dict(GRID, fields=["x"]), "ROI, x, y, z, and crs are reserved grid output names"),
    (dict(GRID, fields=["crs"]), "ROI, x, y, z, and crs are reserved grid output names"),
    (dict(GRID, fields=[]), "select at least one field, without duplicates"),
    (dict(GRID, fields=["NOPE"]), "no source has field NOPE"),
    (dict(GRID, radius_m=0), "radius_m must be finite and positive"),
    (dict(GRID, origin=[91, 0, 0]), "invalid grid origin"),
    (dict(GRID, limits_m=[[1, 0], [0, 1], [0, 1]]), "grid limits must be finite and increasing"),
    (dict(GRID, shape=[0, 2, 2]), "grid shape (0, 2, 2) has an empty dimension"),
])
def test_grid_errors(ppi, options, message):
    with pytest.raises(ValueError) as e:
        _native._grid([ppi], json.dumps(options, separators=(",", ":")))
    assert e.type is ValueError
    assert str(e.value) == message


def test_grid_arguments(ppi):
    text = json.dumps(GRID)
    with pytest.raises(ValueError) as e:
        _native._grid([], text)
    assert str(e.value) == "no radar volume to grid"
    with pytest.raises(ValueError, match="^invalid length 1, expected struct GridOptions with 6 elements at line 1 column"):
        _native._grid([ppi], json.dumps([GRID["fields"]]))
    for volumes in ("volumes", 5, [ppi, "x"]):
        with pytest.raises(TypeError) as e:
            _native._grid(volumes, text)
        assert notes(e) == ["while processing 'volumes'"]
    with pytest.raises(TypeError) as e:
        _native._grid([ppi], GRID)
    assert notes(e) == ["while processing 'options'"]
    with pytest.raises(TypeError) as e:
        _native._section("v", "{}")
    assert notes(e) == ["while processing 'volume'"]
    with pytest.raises(TypeError):
        _native._grid([ppi], text, None)
    assert _native._grid.__text_signature__ == "(volumes, options)"
    assert _native._section.__text_signature__ == "(volume, options)"


def none_for_nan(a):
    return [None if np.isnan(v) else float(v) for v in np.asarray(a, dtype=np.float64).ravel()]


def test_commands_agree_with_the_functions(ppi, tmp_path, capfd):
    options = tmp_path / "g.json"
    options.write_text(json.dumps(GRID))
    out = tmp_path / "grid.json"
    assert _native._cli(["grid", str(PPI), "--options", str(options), "-o", str(out)]) == 0
    assert capfd.readouterr() == (f"wrote {out}\n", "")
    doc = json.loads(out.read_text())
    g = _native._grid([ppi], options.read_text())
    assert doc["fields"][FIELD] == none_for_nan(g["fields"][FIELD])
    assert doc["roi_m"] == none_for_nan(g["roi_m"])
    assert [doc["x_m"], doc["y_m"], doc["z_m"]] == [list(g["x_m"]), list(g["y_m"]), list(g["z_m"])]
    assert doc["origin"] == list(g["origin"]) and doc["units"] == g["units"]

    section = tmp_path / "s.json"
    section.write_text(json.dumps({"field": FIELD, "width": 16, "height": 8, "end_km": [30, 30]}))
    out = tmp_path / "section.json"
    assert _native._cli(["section", str(PPI), "--options", str(section), "-o", str(out)]) == 0, capfd.readouterr().err
    doc = json.loads(out.read_text())
    s = _native._section(ppi, section.read_text())
    assert doc["values"] == none_for_nan(s["values"]) and doc["shape"] == list(s["values"].shape)
    assert _native._cli(["section", str(PPI), "--options", str(section), "-o", str(out)]) == 2
    assert capfd.readouterr().err == f"mirvok-radar: {out} exists (pass --force to replace it)\n"
