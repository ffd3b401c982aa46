"""Level III inputs through mirvok_radar.read: every real data product decodes into a volume,
graphic products and messages without a data array say so, damaged products give the Level III
reader's own error."""
import pytest

import mirvok_radar
from conftest import SHARED_DATA

L3_DIR = SHARED_DATA / "nexrad_l3"
L3_FILES = sorted(L3_DIR.iterdir()) if L3_DIR.is_dir() else []


EXPECTED = {
    "KOUN_SDUS34_NVWTLX_201305202016": "the product has no radial, raster or generic data array",
    "KOUN_SDUS44_RCMTLX_201305202016": ("RCM", "TLX"),
    "KOUN_SDUS54_N0QTLX_201305202016": ("DBZH", "TLX"),
    "KOUN_SDUS54_N0UTLX_201305202016": ("VRADH", "TLX"),
    "KOUN_SDUS74_EETTLX_201305202016": ("EET", "TLX"),
    "KOUN_SDUS84_DPRTLX_201305202016": ("RR", "KTLX"),
    "Level3_FFC_N0Q_20140407_1805.nids": ("DBZH", "FFC"),
    "example_nexrad_level3_msg163": ("KDP", "BMX"),
}


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path", L3_FILES, ids=lambda p: p.name)
def test_real_products_read_into_volumes_or_say_why_not(path):
    assert mirvok_radar.sniff(path.read_bytes()) == "nexrad_level3"
    expected = EXPECTED[path.name]
    if isinstance(expected, str):
        with pytest.raises(mirvok_radar.DecodeError) as e:
            mirvok_radar.read(path)
        assert str(e.value) == (f"{path}: a Level III product with no data array to read ({expected}); "
                                "mirvok_radar.dump() gives its packets and tables")
        return
    volume = mirvok_radar.read(path)
    text = repr(volume)
    assert "NEXRAD Level III" in text and f"fields {expected[0]}" in text and f" {expected[1]} " in text


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
def test_a_cut_product_gives_the_level3_error():
    data = (L3_DIR / "KOUN_SDUS34_NVWTLX_201305202016").read_bytes()[:3000]
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert "truncated symbology layer: needs" in str(e.value)


GSM = bytes.fromhex("0002") + bytes(14) + bytes.fromhex("0002ffff") + b"\x00\x52" + bytes(100)


@pytest.mark.parametrize("data, reason", [
    (b"NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nhello\r\r\n\x03", "a text message has no data"),
    (GSM, "a General Status Message has no data"),
])
def test_messages_without_a_product_give_their_reason(data, reason, tmp_path):
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert str(e.value) == (f"input: a Level III product with no data array to read ({reason}); "
                            "mirvok_radar.dump() gives its packets and tables")
    path = tmp_path / "gsm.bin"
    path.write_bytes(data)
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(path)
    assert str(e.value).startswith(f"{path}: a Level III product with no data array to read ({reason})")


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
def test_level3_volumes_carry_no_level2_metadata():
    volume = mirvok_radar.read(L3_DIR / "KOUN_SDUS54_N0QTLX_201305202016")
    assert volume.source_format == "nexrad_level3"
    assert volume.has_level2_metadata is False and volume.format_metadata is None
    assert volume.sweeps[0]["fields"] == ["DBZH"]


def _tree_field(path):
    """The one field of the first sweep decoded to float64 (NaN where the coding marks no value),
    with the ray azimuths, from the FM301 tree."""
    np = pytest.importorskip("numpy")
    sweep = mirvok_radar._open_tree(str(path))["tree"]["children"][0]
    var = {v["name"]: v for v in sweep["variables"]}
    field = next(v for v in sweep["variables"] if v["dims"] == ["azimuth", "range"])
    attrs = dict(field["attrs"])
    codes = field["data"]
    if field.get("rows") is not None:  # stored rows, taken in the sweep's ray order
        codes = codes[field["rows"]]
    if codes.dtype.kind == "f":
        values = codes.astype(float)
    else:
        values = codes * float(attrs.get("scale_factor", 1.0)) + float(attrs.get("add_offset", 0.0))
        bad = np.zeros(codes.shape, bool)
        for key in ("_FillValue", "_Undetect"):
            if key in attrs:
                bad |= codes == attrs[key]
        for flag in np.atleast_1d(attrs.get("flag_values", [])):
            bad |= codes == flag
        if "valid_range" in attrs:
            lo, hi = attrs["valid_range"]
            bad |= (codes < lo) | (codes > hi)
        values = np.where(bad, np.nan, values)
    return field["name"], var["azimuth"]["data"], values


def _sorted_rows(rows, azimuths):
    np = pytest.importorskip("numpy")
    order = np.argsort(np.asarray(azimuths) % 360.0, kind="stable")
    return np.asarray(rows, dtype=float)[order]


VOLUME_FILES = [p for p in L3_FILES if "NVW" not in p.name and "RCM" not in p.name]


@pytest.mark.skipif(not VOLUME_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path", VOLUME_FILES, ids=lambda p: p.name)
def test_gate_values_equal_metpy(path):
    np = pytest.importorskip("numpy")
    nexrad = pytest.importorskip("metpy.io")
    m = nexrad.Level3File(str(path))
    packet = m.sym_block[0][0]
    name, azimuths, ours = _tree_field(path)
    if "components" in packet:
        comps = packet["components"]
        comp = comps[0] if isinstance(comps, list) else comps
        rows = [np.ravel(np.asarray(m.map_data(np.asarray(r.data)), dtype=float)) for r in comp.radials]
        centres = [r.azimuth + r.width / 2 for r in comp.radials]
    else:
        mapped = m.map_data(np.asarray(packet["data"]))
        mapped = np.asarray(mapped[0] if isinstance(mapped, list) or np.ndim(mapped) == 3 else mapped, dtype=float)
        rows = mapped
        centres = [(s + e) / 2 if e >= s else (s + e + 360) / 2 for s, e in zip(packet["start_az"], packet["end_az"])]
    theirs = _sorted_rows(np.ma.filled(np.ma.masked_invalid(np.asarray(rows, dtype=float)), np.nan), centres)
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(np.sort(azimuths), np.sort(np.asarray(centres) % 360.0), atol=1e-3)
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6, equal_nan=True)


@pytest.mark.skipif(not VOLUME_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path", VOLUME_FILES, ids=lambda p: p.name)
def test_gate_values_equal_pyart(path):
    np = pytest.importorskip("numpy")
    pyart = pytest.importorskip("pyart")
    radar = pyart.io.read_nexrad_level3(str(path))
    if not radar.fields:
        pytest.skip(f"Py-ART reads no field from product {radar.metadata.get('product_code', '')}")
    (field,) = radar.fields.values()
    theirs = np.ma.filled(np.ma.masked_invalid(np.ma.asarray(field["data"], dtype=float)), np.nan)
    theirs = _sorted_rows(theirs, radar.azimuth["data"])
    _, azimuths, ours = _tree_field(path)
    assert ours.shape == theirs.shape
    # Py-ART's azimuths are the radials' start angles, ours their centres: the same order. Py-ART
    # also masks the rate 0 of product 176, which MetPy and this reader keep as a value.
    has = np.isfinite(theirs)
    np.testing.assert_allclose(ours[has], theirs[has], rtol=1e-5, atol=1e-5)
    assert not np.isfinite(theirs[np.isnan(ours)]).any()
