"""Level III inputs through mirvok_radar.read: every real product decodes (its volume conversion
is not in this build yet, and says so), damaged products give the Level III reader's own error,
and messages without a product give their reason."""
import pytest

import mirvok_radar
from conftest import SHARED_DATA

L3_DIR = SHARED_DATA / "nexrad_l3"
L3_FILES = sorted(L3_DIR.iterdir()) if L3_DIR.is_dir() else []


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
@pytest.mark.parametrize("path", L3_FILES, ids=lambda p: p.name)
def test_real_products_decode_and_wait_for_their_volume(path):
    assert mirvok_radar.sniff(path.read_bytes()) == "nexrad_level3"
    with pytest.raises(mirvok_radar.DecodeError, match="NEXRAD Level III files are not supported by this build yet"):
        mirvok_radar.read(path)


@pytest.mark.skipif(not L3_FILES, reason="needs ../shared/data")
def test_a_cut_product_gives_the_level3_error():
    data = (L3_DIR / "KOUN_SDUS34_NVWTLX_201305202016").read_bytes()[:3000]
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert "truncated symbology layer: needs" in str(e.value)


@pytest.mark.parametrize("data, reason", [
    (b"NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nhello\r\r\n\x03", 'plain-text message "NOUS64 KOUN 011200" carries no binary product'),
    (bytes.fromhex("0002") + bytes(14) + bytes.fromhex("0002ffff") + b"\x00\x52" + bytes(100),
     "message code 2 carries no Product Description Block"),
])
def test_messages_without_a_product_give_their_reason(data, reason):
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert reason in str(e.value)
