"""The Level II metadata record of real files against MetPy's Level2File."""
import math

import numpy as np
import pytest

import mirvok_radar
from conftest import SHARED_DATA

L2 = SHARED_DATA / "nexrad_l2"
FILES = sorted(L2.iterdir()) if L2.is_dir() else []
KEPT = ["rda_status", "performance", "vcp", "adaptation", "clutter_filter_map", "bypass_map",
        "clutter_censor_zones", "prf"]


def nexrad(path):
    return mirvok_radar.read(path).format_metadata["nexrad"]


@pytest.mark.skipif(not FILES, reason="no shared data")
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_metadata_matches_metpy(path):
    metpy_io = pytest.importorskip("metpy.io")
    ref = metpy_io.Level2File(str(path))
    m = nexrad(path)
    assert m["@type"] == "NexradMetadata"
    assert set(m) == {"@type", "volume_header_time", "build", "errors", "per_sweep_elevation_data", *KEPT}

    vcp_info = getattr(ref, "vcp_info", None)
    if vcp_info is None:
        assert m["vcp"] is None
    else:
        assert m["vcp"]["pattern_number"] == vcp_info.num
        ours = [c["elevation_angle_deg"] for c in m["vcp"]["cuts"]]
        assert np.array_equal(np.float32(ours), np.float32([e.el_angle for e in vcp_info.els]))

    status = ref.rda_status[0] if isinstance(ref.rda_status, list) else ref.rda_status
    if m["build"] is None:
        assert status is None or float(status.rda_build) == 0.0
    else:
        assert math.isclose(m["build"]["RdaBuild"] / 100, float(status.rda_build))
        assert "Orda" in m["rda_status"]

    rda = getattr(ref, "rda", None)
    if not rda:
        assert m["adaptation"] is None
    else:
        ad = m["adaptation"]
        assert ad["@type"] == "RdaAdaptationData"
        for key in ["slatdeg", "slatmin", "slondeg", "slonmin"]:
            assert ad[key] == rda[key.upper()], key
        for key in ["slatsec", "slonsec"]:
            assert np.float32(ad[key]) == np.float32(rda[key.upper()]), key


@pytest.mark.skipif(not FILES, reason="no shared data")
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_metadata_holds_the_decoded_messages(path):
    m = nexrad(path)
    # The compressed example is a real volume cut down after its first 120 radials: it says so.
    cut = path.name == "example_nexrad_archive_msg31_compressed.ar2v"
    assert m["errors"] == (["incomplete volume: sweep 0 has no end-of-elevation radial"] if cut else [])
    assert m["rda_status"] is not None and m["volume_header_time"].endswith("Z")
    if m["per_sweep_elevation_data"] is not None:
        sweeps = m["per_sweep_elevation_data"]
        assert [s["sweep_index"] for s in sweeps] == list(range(len(sweeps)))
        assert all(s["@type"] == "SweepElevationData" for s in sweeps)
    # Records of the same message type come out with the same keys, from one field list.
    if m["vcp"] is not None:
        keys = {frozenset(c) for c in m["vcp"]["cuts"]}
        assert len(keys) == 1 and "doppler_sectors" in next(iter(keys))
