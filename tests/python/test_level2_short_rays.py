"""A Level II sweep whose rays hold fewer gates than their fields (testdata/level2/m31_short.ar2v,
made by testdata/level2/make_fixtures.py): the gates past a ray's last gate are no data (the
field's fill code), not below threshold, in the tree, in a CfRadial 1 file read by netCDF4-python,
in Py-ART's masks and after a Level II round trip; the ray's own codes stay as they were."""
import pathlib

import numpy as np
import pytest

import mirvok_radar
import mirvok_radar._native as native
from conftest import ROOT

FIXTURE = ROOT / "testdata" / "level2" / "m31_short.ar2v"

# name: (gates each ray holds, code of gate g of ray r = base + step * r + g, fill code, dtype)
# In every ray gate 1 holds 0 (below threshold) and gate 2 holds 1 (range folded).
FIELDS = {
    "DBZH": ((16, 20, 12, 20), 10, 20, 256, np.uint16),
    "PHIDP": ((10, 6, 10, 10), 1000, 100, 65536, np.int32),
}


def expected_codes(name, gates):
    own, base, step, fill, _ = FIELDS[name]
    out = np.full((len(own), gates), fill, dtype=np.int64)
    for r, n in enumerate(own):
        out[r, :n] = [{1: 0, 2: 1}.get(g, base + step * r + g) for g in range(n)]
    return out


def tree_fields(tree):
    out = {}
    stack = [tree]
    while stack:
        g = stack.pop()
        stack.extend(g["children"].values() if isinstance(g["children"], dict) else g["children"])
        out.update({v["name"]: v for v in g["variables"] if v.get("kind") == "field"})
    return out


def check_tree(source):
    fields = tree_fields(native._open_tree(source)["tree"])
    for name, (own, _, _, fill, dtype) in FIELDS.items():
        v = fields[name]
        attrs = dict(v["attrs"])
        assert (attrs["_FillValue"], attrs["_Undetect"], v["fill"], v["undetect"]) == (fill, 0, fill, 0), name
        assert v["data"].dtype == dtype, name
        assert np.array_equal(v["data"], expected_codes(name, max(own))), name


def test_gates_past_a_rays_end_hold_the_fill_code_in_the_tree():
    check_tree(FIXTURE)


def test_level2_round_trip_keeps_each_ray_as_long_as_it_was(tmp_path):
    path, _ = mirvok_radar.read(FIXTURE).write(tmp_path / "short.ar2v", "level2")
    check_tree(pathlib.Path(path))


def test_cfradial1_file_holds_the_fill_value_past_a_rays_end(tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    path, _ = mirvok_radar.read(FIXTURE).write(tmp_path / "short.nc", "cfradial1")
    with netCDF4.Dataset(path) as ds:
        gates = ds.dimensions["range"].size
        for name, (own, _, _, fill, _) in FIELDS.items():
            var = ds[name]
            assert (var.getncattr("_FillValue"), var.getncattr("_Undetect")) == (fill, 0), name
            var.set_auto_maskandscale(False)
            assert np.array_equal(var[:], expected_codes(name, gates)), name
            var.set_auto_maskandscale(True)
            past_end = np.arange(gates)[None, :] >= np.array(own)[:, None]
            # Masked: the fill code, the undetect code (also the "missing_value") and the folded
            # code below "valid_range"; every other gate of a ray is a value.
            in_ray_flags = np.isin(np.arange(gates), (1, 2))[None, :]
            assert np.array_equal(np.ma.getmaskarray(var[:]), past_end | in_ray_flags), name


def test_pyart_masks_the_gates_past_a_rays_end():
    pytest.importorskip("pyart")
    radar = mirvok_radar.read(FIXTURE).to_pyart()
    data = radar.fields["reflectivity"]["data"]
    own = np.array(FIELDS["DBZH"][0])
    past_end = np.arange(data.shape[1])[None, :] >= own[:, None]
    assert np.ma.getmaskarray(data)[past_end].all()
    assert not np.ma.getmaskarray(data)[:, 0].any()
