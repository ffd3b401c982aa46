"""Mobile-radar ZIP archives read from a path: real DORADE and Level II members into labelled,
time-ordered volumes; ZIP files that are no such archive fall back to their first member, while
a broken mobile archive reports its own error."""
import zipfile

import pytest

import mirvok_radar
from conftest import ROOT, SHARED_DATA

KLTX = SHARED_DATA / "dorade" / "swp.1140703215739.KLTX.317.0.9_SUR_v775"
LEVEL2 = SHARED_DATA / "nexrad_l2" / "example_nexrad_archive_msg31_compressed.ar2v"
LEVEL2_GZ = SHARED_DATA / "nexrad_l2" / "KTLX19990503_235621.gz"
FIXTURES = ROOT / "testdata" / "dorade"

needs_data = pytest.mark.skipif(not (KLTX.is_file() and LEVEL2.is_file() and LEVEL2_GZ.is_file()),
                                reason="no shared data")


def archive(path, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in members:
            z.writestr(name, data)
    return path


@needs_data
def test_real_members_read_into_labelled_volumes_in_time_order(tmp_path):
    zip_path = archive(tmp_path / "field.zip", [
        ("radar\\" + KLTX.name, KLTX.read_bytes()),
        ("KTLX19990503_235621.gz", LEVEL2_GZ.read_bytes()),
        ("KATX.ar2v", LEVEL2.read_bytes()),
        ("notes/readme.txt", b"field campaign"),
    ])
    volumes = mirvok_radar.read_all(zip_path)
    assert [v.label for v in volumes] == ["KTLX19990503_235621.gz", "KATX.ar2v", "radar/" + KLTX.name]
    assert [v.source_format for v in volumes] == ["nexrad_level2", "nexrad_level2", "dorade"]
    assert volumes[2].sweeps[0]["nrays"] == 720
    assert mirvok_radar.read(zip_path, volume=2).label == "radar/" + KLTX.name


def test_generated_sweeps_of_one_radar_form_one_volume(tmp_path):
    zip_path = archive(tmp_path / "sweeps.zip", [("swp.le", (FIXTURES / "le.swp").read_bytes()),
                                                  ("swp.be", (FIXTURES / "be.swp").read_bytes())])
    volumes = mirvok_radar.read_all(zip_path)
    # Equal starts and equal fixed angles: two runs of one sweep, ordered by label.
    assert [(v.label, v.nsweeps) for v in volumes] == [("swp.be", 1), ("swp.le", 1)]


@needs_data
def test_a_zip_without_radar_members_opens_its_first_member(tmp_path):
    wrapped = archive(tmp_path / "wrapped.zip", [("volume.bin", LEVEL2.read_bytes())], zipfile.ZIP_STORED)
    v = mirvok_radar.read(wrapped)
    assert v.source_format == "nexrad_level2"
    assert v.label is None


def test_a_broken_mobile_archive_reports_its_own_error(tmp_path):
    zip_path = archive(tmp_path / "broken.zip", [("swp.be", (FIXTURES / "be.swp").read_bytes()),
                                                 ("logs/run.gz", b"\x1f\x8b\x08\x00not a gzip stream")])
    with pytest.raises(mirvok_radar.DecodeError) as e:
        mirvok_radar.read_all(zip_path)
    assert str(e.value).startswith(f"{zip_path}: invalid message at offset 0: archive member logs/run.gz: ")


def test_archive_bytes_are_read_as_a_zip_wrapper_only():
    import io
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("swp.be", (FIXTURES / "be.swp").read_bytes())
    v = mirvok_radar.read(buffer.getvalue())
    assert v.source_format == "dorade" and v.label is None
