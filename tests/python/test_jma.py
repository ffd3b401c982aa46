"""JMA radar tar archives from Python: one volume per station, the station and all_stations
options, labels, and gate values checked against the generator that wrote the archive."""
import datetime
import gzip
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

import mirvok_radar
import mirvok_radar._native as native

JMA_DIR = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "jma"
TAR = JMA_DIR / "stations.tar"
sys.path.insert(0, str(JMA_DIR))
import make_jma_tar as gen  # noqa: E402

UTC = datetime.timezone.utc


def test_all_stations_gives_one_labelled_volume_per_station():
    volumes = native.read_all(TAR, all_stations=True)
    assert [v.label for v in volumes] == ["ABCD", "KSN", "TKY"]
    assert [v.instrument_name for v in volumes] == ["ABCD", "KSN", "TKY"]
    assert {v.source_format for v in volumes} == {"jma_grib2"}
    abcd = volumes[0]
    assert [round(s["fixed_angle"], 4) for s in abcd.sweeps] == [0.3, 0.3, 1.7]
    assert [s["index"] for s in abcd.sweeps] == [0, 1, 2]
    assert abcd.time_reference == datetime.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)
    # The second member starts at 12:10 and observes for 300 s.
    assert abcd.time_coverage == (datetime.datetime(2024, 5, 1, 12, 0, tzinfo=UTC),
                                  datetime.datetime(2024, 5, 1, 12, 15, tzinfo=UTC))
    assert abcd.latitude == pytest.approx(43.0) and abcd.longitude == pytest.approx(141.0)
    assert volumes[2].altitude is None
    assert abcd.sweeps[0]["nrays"] == gen.RADIALS and abcd.sweeps[0]["ngates"] == gen.GATES


@pytest.mark.parametrize("station, label", [("rs47950", "KSN"), (" tky ", "TKY"), ("47401", "ABCD"), ("abcd", "ABCD")])
def test_station_picks_one_station(station, label):
    v = native.read(TAR, station=station)
    assert v.label == label
    assert [x.label for x in native.read_all(TAR, station=station)] == [label]


def test_without_a_station_the_first_decodable_station_is_read():
    v = native.read(TAR)
    assert v.instrument_name == "ABCD" and v.nsweeps == 3
    assert v.label is None
    assert [x.instrument_name for x in native.read_all(TAR)] == ["ABCD"]


def test_sniff_and_wrapped_archives():
    assert mirvok_radar.sniff(TAR.read_bytes()) == "jma_grib2_tar"
    assert mirvok_radar.sniff((JMA_DIR / "corpus" / "readme_first.tar").read_bytes()) == "nexrad_level2"
    # Behind a gzip wrapper the router unwraps the tar and reads its first decodable station.
    assert native.read(gzip.compress(TAR.read_bytes())).instrument_name == "ABCD"


def test_bytes_and_paths_read_alike():
    from_bytes = native.read_all(TAR.read_bytes(), all_stations=True)
    assert [v.label for v in from_bytes] == ["ABCD", "KSN", "TKY"]
    assert native.read(TAR.read_bytes(), station="KSN").nsweeps == 1


def test_station_errors():
    with pytest.raises(mirvok_radar.DecodeError) as e:
        native.read(TAR, station="Rs47401")
    assert str(e.value) == f"{TAR}: no JMA station matched site filter 'Rs47401' (4 GRIB2 members)"
    with pytest.raises(TypeError):
        native.read_all(TAR, all_stations=1)
    with pytest.raises(IndexError):
        native.read(TAR, station="ABCD", volume=1)


def test_gate_values_match_the_generated_levels():
    np = pytest.importorskip("numpy")
    tree = native._open_tree(TAR, station="ABCD")["tree"]
    # Sweep 0 is the first member's 0.3-degree sweep, packed from levels of seed 2.
    sweep = tree["children"][0]
    data = next(v["data"] for v in sweep["variables"] if v["name"] == "DBZH")
    want = np.array([np.nan if gen.level_value(k) is None else gen.level_value(k)
                     for k in gen.gate_levels(2)], dtype=np.float32).reshape(gen.RADIALS, gen.GATES)
    np.testing.assert_array_equal(np.asarray(data, dtype=np.float32), want)
    prt = next(v["data"] for v in sweep["variables"] if v["name"] == "prt")
    assert np.isnan(prt[0]), "a PRF of 0 reads as missing"
    assert prt[1] == pytest.approx(1 / 800.0)


def test_fixture_is_current():
    assert subprocess.run([sys.executable, str(JMA_DIR / "make_jma_tar.py"), "--check"]).returncode == 0


@pytest.mark.skipif(shutil.which("grib_get") is None, reason="needs grib_get (libeccodes-tools)")
def test_members_frame_as_grib2_for_eccodes(tmp_path):
    keys = "editionNumber,centre,dataDate,dataTime,numberOfDataPoints,gridDefinitionTemplateNumber"
    with tarfile.open(TAR) as tar:
        members = [m for m in tar.getmembers() if m.isfile()]
        assert len(members) == len(gen.MEMBERS)
        for m, (name, _, when, _) in zip(members, gen.MEMBERS):
            assert m.name == name
            path = tmp_path / "member.grib2"
            path.write_bytes(tar.extractfile(m).read())
            # The JMA grid template is unknown to eccodes; it still frames the message and reads
            # the identification section.
            out = subprocess.run(["grib_get", "-f", "-p", keys, str(path)], capture_output=True, text=True).stdout
            year, month, day, hour, minute, _ = when
            first = out.splitlines()[0].split()
            assert first == ["2", "rjtd", f"{year:04}{month:02}{day:02}", f"{hour:02}{minute:02}",
                             str(gen.GATES * gen.RADIALS), "50120"]
