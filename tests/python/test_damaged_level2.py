"""Damaged copies of real Level II files: errors say what happened and where; no data is dropped
silently; only input that really ends gives a shorter volume, with the cut named."""
import bz2
import gzip
import importlib.util
import struct

import pytest

import mirvok_radar
from conftest import ROOT, SHARED_DATA

L2 = SHARED_DATA / "nexrad_l2"
KLBB = L2 / "KLBB20160601_150025_V06"
KTLX = L2 / "KTLX19990503_235621.gz"
pytestmark = pytest.mark.skipif(not (KLBB.is_file() and KTLX.is_file()), reason="no shared data")


def _drops_tool():
    spec = importlib.util.spec_from_file_location("level2_drops", ROOT / "tools" / "level2_drops.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ldm_records = _drops_tool().ldm_records  # (offset, length) of each LDM record


def with_record(data, rec, payload):
    p, n = rec
    comp = bz2.compress(payload)
    return data[:p] + struct.pack(">i", len(comp)) + comp + data[p + 4 + n:]


def frame(i):
    return 24 + 2432 * i


def with_gates(record, gates):
    """The record with the gate count of the first data moment block of its first radial set."""
    body = 12 + 16
    n = struct.unpack(">H", record[body + 30:body + 32])[0]
    for i in range(n):
        ptr = struct.unpack(">I", record[body + 32 + 4 * i:body + 36 + 4 * i])[0]
        if record[body + ptr:body + ptr + 1] == b"D":
            at = body + ptr + 8
            return record[:at] + struct.pack(">H", gates) + record[at + 2:]
    raise AssertionError("no data moment block")


def damaged():
    k = KLBB.read_bytes()
    recs = ldm_records(k)
    r17 = bz2.decompress(k[recs[17][0] + 4:recs[17][0] + 4 + recs[17][1]])
    p5, n5 = recs[5]
    d = gzip.decompress(KTLX.read_bytes())
    return [
        ("byte count off by one", k[:p5] + struct.pack(">i", n5 + 1) + k[p5 + 4:],
         f"unsupported or corrupt compression wrapper: LDM record 6 at offset {p5 + 4 + n5 + 1} is not a bzip2 stream"),
        ("message size 0xFFFF in record 17", with_record(k, recs[17], r17[:12] + b"\xff\xff" + r17[14:]),
         "in LDM record 17 (at byte 1778965 of the input) with more records or messages after it"),
        ("file cut inside the second record", k[:recs[1][0] + 4 + recs[1][1] // 2],
         f"truncated LDM record 1 at offset {recs[1][0]}: need {recs[1][1]} bytes, have {recs[1][1] // 2}"),
        ("message size 0 in the middle of a Message 1 file", d[:frame(500) + 12] + b"\0\0" + d[frame(500) + 14:],
         "invalid message at offset 1216036: message size 0 at frame 500 with 13028196 more bytes of messages "
         "after it"),
        ("a moment block with too many gates", with_record(k, recs[1], with_gates(
            bz2.decompress(k[recs[1][0] + 4:recs[1][0] + 4 + recs[1][1]]), 32768)),
         "decode limit exceeded: message 31 moment block declares 32768 gates per radial (limit 16384)"),
        ("metadata record twice", k[:24] + k[24:28 + recs[0][1]] + k[24:],
         "message size 0 in LDM record 1 (at byte 7404 of the input) with more records or messages after it"),
        ("message size smaller than its header", d[:frame(500) + 12] + b"\0\2" + d[frame(500) + 14:],
         "invalid message at offset 1216036: message size is smaller than message header"),
    ]


@pytest.mark.parametrize("case", range(7))
def test_damage_in_the_middle_is_a_decode_error_that_says_where(case):
    label, data, text = damaged()[case]
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(data)
    assert text in str(e.value), label
    assert "no complete volume" not in str(e.value)


@pytest.mark.parametrize("name,cut", [("KLBB", 0.75), ("KTLX", 0.5)])
def test_input_that_really_ends_gives_the_shorter_volume_with_the_cut_named(name, cut):
    data = KLBB.read_bytes() if name == "KLBB" else gzip.decompress(KTLX.read_bytes())
    whole = mirvok_radar.read(data)
    v = mirvok_radar.read(data[:int(len(data) * cut)])
    assert 0 < v.nsweeps < whole.nsweeps
    errors = v.format_metadata["nexrad"]["errors"]
    assert len(errors) == 2 and errors[0].startswith("the input ends inside a record: truncated ")
    # The partial volume says so: in the errors, on the volume and on its last sweep.
    assert errors[1] == f"incomplete volume: the input ends inside sweep {v.nsweeps - 1}"
    assert whole.complete is True and v.complete is False
    assert [s["complete"] for s in v.sweeps] == [True] * (v.nsweeps - 1) + [False]


@pytest.mark.parametrize("after", ["nothing", "zeros", "part of a metadata frame", "the metadata record"])
def test_a_header_without_a_complete_volume_is_refused(after):
    k = KLBB.read_bytes()
    p, n = ldm_records(k)[0]
    record = bz2.decompress(k[p + 4:p + 4 + n])
    rest = {"nothing": b"", "zeros": bytes(1000), "part of a metadata frame": record[:1000],
            "the metadata record": record}[after]
    # Without any message after the header (nothing, empty frames) there is no volume at all.
    reason = "no message follows the volume header" if after in ("nothing", "zeros") else "but no complete volume"
    with pytest.raises(mirvok_radar.DecodeError, match=reason):
        mirvok_radar.read(k[:24] + rest)


MSG1_BZ2 = L2 / "example_nexrad_archive_msg1.bz2"


@pytest.mark.skipif(not MSG1_BZ2.is_file(), reason="no shared data")
@pytest.mark.parametrize("where,text", [
    ("middle", "block crc mismatch (bzip2 data at input byte 4, decoded stream offset 0)"),
    ("end", "stream crc mismatch (bzip2 data at input byte 121823, decoded stream offset 6250264)"),
])
def test_a_damaged_whole_file_bzip2_wrapper_says_where(where, text):
    # The file is one bzip2 block (its runs of zeros shrink to fit one) and the stream's end.
    data = bytearray(MSG1_BZ2.read_bytes())
    data[len(data) // 2 if where == "middle" else len(data) - 3] ^= 0x55
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read(bytes(data))
    assert str(e.value).endswith("whole-file bzip2 radar payload: bzip2: " + text)
