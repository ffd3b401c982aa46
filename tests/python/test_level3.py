"""Level III products decoded by build/bench/level3_dump, compared with MetPy's Level3File reading
of the same files: message header, description block, times, packet counts, radial dimensions,
angles and data levels, generic radials and tabular pages."""
import datetime
import json
import os
import pathlib
import subprocess

import pytest

from conftest import ROOT, SHARED_DATA

L3_DIR = SHARED_DATA / "nexrad_l3"
L3_FILES = sorted(L3_DIR.iterdir()) if L3_DIR.is_dir() else []
DUMP = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build")) / "bench" / "level3_dump"

pytestmark = pytest.mark.skipif(not L3_FILES or not DUMP.exists(),
                                reason="needs ../shared/data and build/bench/level3_dump")


@pytest.fixture(scope="module")
def dumps():
    out = subprocess.run([str(DUMP), *map(str, L3_FILES)], check=True, capture_output=True, text=True).stdout
    return {pathlib.Path(d["file"]).name: d for d in map(json.loads, out.splitlines())}


@pytest.fixture(scope="module")
def metpy_files():
    nexrad = pytest.importorskip("metpy.io")
    return {p.name: nexrad.Level3File(str(p)) for p in L3_FILES}


def names():
    return [p.name for p in L3_FILES]


@pytest.mark.parametrize("name", names())
def test_headers_and_description_equal_metpy(name, dumps, metpy_files):
    d, m = dumps[name], metpy_files[name]
    assert d["kind"] == "product"
    h = m.header
    assert d["header"] == [h.code, h.date, h.time, h.msg_len, h.src_id, h.dest_id, h.num_blks]
    pd = m.prod_desc
    assert round(d["latitude_deg"] * 1000) == pd.lat and round(d["longitude_deg"] * 1000) == pd.lon
    assert (d["height_ft"], d["product_code"], d["operational_mode"], d["vcp"]) == (pd.height, pd.prod_code, pd.op_mode, pd.vcp)
    assert (d["sequence_number"], d["volume_scan_number"], d["elevation_number"]) == (pd.seq_num, pd.vol_num, pd.el_num)
    assert (d["version"], d["spot_blank"]) == (pd.version, pd.spot_blank)
    assert d["offsets"] == [pd.sym_off, pd.graph_off, pd.tab_off]
    as_i16 = [v - 65536 if v >= 32768 else v for v in d["halfwords"]]
    assert as_i16[30:46] == [getattr(pd, f"thr{k}") for k in range(1, 17)]
    assert as_i16[26] == pd.dep1 and as_i16[27] == pd.dep2 and as_i16[29] == pd.dep3
    assert as_i16[46:53] == [getattr(pd, f"dep{k}") for k in range(4, 11)]
    for ours, theirs in ((d["volume_scan_time"], m.metadata["vol_time"]), (d["generation_time"], m.metadata["prod_time"])):
        assert datetime.datetime.fromisoformat(ours) == theirs


@pytest.mark.parametrize("name", names())
def test_packets_equal_metpy(name, dumps, metpy_files):
    d, m = dumps[name], metpy_files[name]
    layers = getattr(m, "sym_block", None) or []
    assert [len(layer) for layer in d.get("layers", [])] == [len(layer) for layer in layers]
    for ours_layer, their_layer in zip(d.get("layers", []), layers):
        for ours, theirs in zip(ours_layer, their_layer):
            if ours["kind"] == "Radial":
                assert ours["radials"] == len(theirs["data"]) and ours["bins"] == len(theirs["data"][0])
                assert ours["first_bin"] == theirs["first"]
                assert ours["scale_factor"] == round(theirs["gate_scale"] * 1000)
                assert [a / 10 for a in ours["start_angles"]] == pytest.approx(list(theirs["start_az"]))
                ends = [(a + w) / 10 for a, w in zip(ours["start_angles"], ours["delta_angles"])]
                assert ends == pytest.approx(list(theirs["end_az"]))
                assert ours["levels_sum"] == sum(int(v) for row in theirs["data"] for v in row)
            elif ours["kind"] == "Generic":
                assert (ours["name"], ours["description"]) == (theirs["name"], theirs["description"])
                assert (ours["product_code"], ours["product_type"]) == (theirs["code"], theirs["type"])
                assert (ours["generation_time"], ours["volume_time"]) == (theirs["prod_time"], theirs["vol_time"])
                assert ours["radar_name"] == theirs["radar_name"]
                comps = theirs["components"]
                comps = comps if isinstance(comps, list) else [comps]
                assert len(ours["components"]) == len(comps)
                for oc, tc in zip(ours["components"], comps):
                    assert oc["radials"] == len(tc.radials)
                    assert oc["values"] == sum(len(r.data) for r in tc.radials)
                    assert oc["values_sum"] == sum(sum(r.data) for r in tc.radials)
                    assert oc["bin_size"] == tc.gate_width and oc["first_azimuth"] == tc.radials[0].azimuth
            elif ours["kind"] == "Text":
                assert ours["text"] == theirs["text"]


@pytest.mark.parametrize("name", names())
def test_tabular_pages_equal_metpy(name, dumps, metpy_files):
    d, m = dumps[name], metpy_files[name]
    if hasattr(m, "tab_pages"):
        assert d["tabular_layout"] == "Block"
        assert ["\n".join(page) for page in d["tabular_pages"]] == m.tab_pages
    elif hasattr(m, "rcm_ref"):
        assert d["tabular_layout"] == "RadarCodedMessage"
        text = "".join(d["tabular_pages"][0])
        assert m.rcm_ref.strip() in text and m.rcm_remarks.strip()[:60] in text
    else:
        assert "tabular_layout" not in d


@pytest.mark.parametrize("name", names())
def test_data_levels_equal_metpy(name, dumps, metpy_files):
    np = pytest.importorskip("numpy")
    d, m = dumps[name], metpy_files[name]
    if "level_values" not in d:
        return
    ours = np.array([np.nan if v is None else v for v in d["level_values"]])
    codes = np.arange(256)
    try:
        theirs = m.map_data(codes)
    except IndexError as e:  # MetPy's table ends at the product's highest code ("... with size N")
        codes = np.arange(int(str(e).rsplit(" ", 1)[1]))
        theirs = m.map_data(codes)
    theirs = np.asarray(theirs)
    if theirs.ndim == 2:  # echo tops: the values and the topped flags
        theirs, topped = theirs
        assert [int(c) for c in codes[2:] if topped[c]] == d["level_topped"]
    theirs = np.ma.filled(np.asarray(theirs, dtype=float), np.nan)
    np.testing.assert_allclose(ours[: len(codes)], theirs, rtol=1e-6, equal_nan=True)
