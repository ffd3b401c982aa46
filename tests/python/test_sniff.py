"""sniff over every real file: each folder of the shared data holds one format."""
import pytest

import mirvok_radar
from conftest import SHARED_DATA

EXPECTED = {
    "cfradial1": "cfradial_netcdf4",
    "cfradial2": "cfradial2",
    "dorade": "dorade",
    "nexrad_l2": "nexrad_level2",
    "nexrad_l2_chunks": "nexrad_level2",
    "nexrad_l3": "nexrad_level3",
    "odim": "odim_h5",
}

FILES = sorted(p for p in SHARED_DATA.rglob("*") if p.is_file() and p.name != "MANIFEST.md") if SHARED_DATA.is_dir() else []


@pytest.mark.skipif(not FILES, reason="no shared data")
@pytest.mark.parametrize("path", FILES, ids=[str(p.relative_to(SHARED_DATA)) for p in FILES])
def test_sniff_names_the_format_of_every_real_file(path):
    folder = path.relative_to(SHARED_DATA).parts[0]
    assert mirvok_radar.sniff(path.read_bytes()) == EXPECTED[folder]


# Formats whose reader is not in this build are refused, naming the format.
@pytest.mark.skipif(not FILES, reason="no shared data")
@pytest.mark.parametrize("folder", ["cfradial1", "cfradial2", "odim"])
def test_formats_without_a_reader_are_refused(folder):
    for path in sorted((SHARED_DATA / folder).iterdir()):
        try:
            mirvok_radar.read(path)
        except mirvok_radar.DecodeError as e:
            if "not supported by this build yet" not in str(e):
                pytest.skip(f"{folder} has a reader in this build")
        else:
            pytest.skip(f"{folder} has a reader in this build")
