"""Level III inputs through mirvok_radar.read: every real data product decodes into a volume,
graphic products and messages without a data array say so, damaged products give the Level III
reader's own error."""
import struct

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


# Small Level III products built here: a message header declaring the product's length, a Product
# Description Block at KTLX's site, and a body at byte 120 (symbology offset 60 halfwords).
HEADING = b"SDUS54 KOUN 011200\r\r\n"
NOAAPORT = b"\x01\r\r\n976 \r\r\n"


def product(code, body, lat=35333, lon=-97278, length=None, sym=60):
    size = 120 + len(body)
    head = struct.pack(">hHiIhhH", code, 15846, 73254, size if length is None else length, 1, 0, 3)
    pdb = struct.pack(">hiihhHHhHHIHI", -1, lat, lon, 1277, code, 2, 12, 1, 28, 15846, 73003, 15846, 73254)
    pdb += bytes(106 - 18 - len(pdb)) + struct.pack(">BBIII", 0, 0, sym, 0, 0)
    return head + pdb + body


def radial_product(**kw):
    radials = b"".join(struct.pack(">Hhh", 2, start, 10) + bytes([20, 30]) for start in (0, 10))
    packet = struct.pack(">HHHhhHH", 16, 0, 2, 0, 0, 1000, 2) + radials
    layer = struct.pack(">hI", -1, len(packet)) + packet
    return product(94, struct.pack(">hhIH", -1, 1, 10 + len(layer), 1) + layer, **kw)


RCM_TEXT = b"1234 ROBUU KTLX /NEXRAA KTLX 2005132017 /NI3: AAA1, ABC12B, KAA5 /ENDAA /ENDALL"
RCM_PRODUCT = product(74, RCM_TEXT)
RCM_IN_PART_A = 120 + RCM_TEXT.index(b"ABC12B")
RCM_BEFORE_PART_A = 120 + RCM_TEXT.index(b"/NEXRAA")


def cut_short_text(declared, present):
    return f"the message is cut short: its header declares {declared} bytes, {present} are there"


def test_whole_synthetic_products_read_without_warnings():
    for data in (radial_product(), RCM_PRODUCT, HEADING + b"N0QOUN\r\r\n" + radial_product()):
        volume = mirvok_radar.read(data)
        assert volume.complete is True and volume.warnings == []


@pytest.mark.parametrize("framing", [HEADING, NOAAPORT + HEADING], ids=["wmo", "noaaport"])
@pytest.mark.parametrize("n", range(1, 9))
def test_a_heading_and_the_start_of_its_awips_line_holds_no_product(framing, n):
    data = framing + b"N0QTLX\r\r\n"[:n]
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert "as Level III: truncated message header block: needs 18 bytes at byte 0, 0 available" in str(e.value)


@pytest.mark.parametrize("body", [b"HI THERE\r\r\n\x03", b"OK\r\r\n\x03", b"ABCDEFG"])
def test_a_short_genuine_text_stays_a_text_message(body):
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(HEADING + body)
    assert str(e.value).startswith("input: a Level III product with no data array to read (a text message has no data)")


def test_a_cut_radar_coded_message_is_incomplete_or_refused():
    volume = mirvok_radar.read(RCM_PRODUCT[:RCM_IN_PART_A])
    assert volume.complete is False
    assert volume.warnings == [cut_short_text(len(RCM_PRODUCT), RCM_IN_PART_A)]
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(RCM_PRODUCT[:RCM_BEFORE_PART_A])
    assert (f"as Level III: truncated product message: needs {len(RCM_PRODUCT)} bytes at byte 0, "
            f"{RCM_BEFORE_PART_A} available") in str(e.value)


def test_a_product_shorter_than_its_declared_length_says_so():
    data = radial_product(length=len(radial_product()) + 40)
    volume = mirvok_radar.read(data)
    assert volume.warnings == [cut_short_text(len(data) + 40, len(data))]


@pytest.mark.parametrize("lat, lon, shown", [(-16741900, -97278, "-16741.9 N -97.278 E"),
                                             (35333, -200000, "35.333 N -200 E")])
def test_a_site_off_the_earth_is_a_warning(lat, lon, shown):
    volume = mirvok_radar.read(radial_product(lat=lat, lon=lon))
    assert volume.warnings == [f"the site location {shown} of the Product Description Block is not on Earth"]


REAL_RCM = L3_DIR / "KOUN_SDUS44_RCMTLX_201305202016"
REAL_N0Q = L3_DIR / "KOUN_SDUS54_N0QTLX_201305202016"
REAL_FFC = L3_DIR / "Level3_FFC_N0Q_20140407_1805.nids"


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path", L3_FILES, ids=lambda p: p.name)
def test_real_products_read_whole_without_warnings(path):
    if isinstance(EXPECTED[path.name], str):
        pytest.skip("no data array")
    volume = mirvok_radar.read(path)
    assert volume.complete is True and volume.warnings == []


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("keep", [250, 600, 1000, 2000])
def test_a_real_radar_coded_message_cut_in_its_text_is_incomplete(keep):
    volume = mirvok_radar.read(REAL_RCM.read_bytes()[:keep])
    assert volume.complete is False
    assert volume.warnings == [cut_short_text(2150, keep - 30)]


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path, keep", [(REAL_RCM, 178), (REAL_RCM, 214)]
                         + [(REAL_N0Q, n) for n in range(22, 30)] + [(REAL_FFC, n) for n in range(33, 41)])
def test_real_products_cut_early_are_refused(path, keep):
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(path.read_bytes()[:keep])
    assert "as Level III: truncated" in str(e.value)
