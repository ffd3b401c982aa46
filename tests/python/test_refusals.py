"""What a user meets when a command cannot do what was asked: process says on standard error which
products it did not make and why, and writes nothing when it made nothing (the command through
`_cli`, and the package's `process`); publish refuses a volume older than every file it keeps
before writing it (the command and `mirvok_radar.publish`)."""
import json
import pathlib
import warnings

import pytest

import mirvok_radar
from conftest import ROOT, SHARED_DATA
from mirvok_radar import _native

SMALL_L2 = ROOT / "testdata" / "real" / "example_nexrad_archive_msg31_compressed.ar2v"  # 2013
PPI = ROOT / "testdata" / "real" / "example_cfradial_ppi.nc"
KLBB = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"  # 2016
N0U = SHARED_DATA / "nexrad_l3" / "KOUN_SDUS54_N0UTLX_201305202016"
BAND = "KDP not made on sweeps 0\u201310: it needs --band s, c or x"


def shared(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def cli(capfd, *args):
    status = _native._cli([str(a) for a in args])
    out, err = capfd.readouterr()
    return status, out, err


# ---- process -------------------------------------------------------------------------------

@pytest.mark.parametrize("source, products, message", [
    (KLBB, "KDP", BAND),
    (N0U, "VRADDH", "VRADDH not made on sweep 0: it needs the Nyquist velocity, which the file does not give for "
                    "the sweep"),
])
def test_process_that_makes_nothing_fails_and_writes_nothing(capfd, tmp_path, source, products, message):
    out = tmp_path / "out.nc"
    status, stdout, err = cli(capfd, "process", "--products", products, "-o", out, shared(source))
    assert (status, stdout) == (1, "")
    assert err == f"mirvok-radar: no requested product can be made, so nothing is written: {message}\n"
    assert not out.exists()


def test_process_names_each_product_not_made_on_stderr(capfd, tmp_path):
    out = tmp_path / "out.nc"
    status, stdout, err = cli(capfd, "process", "--products", "KDP,CREF", "-o", out, shared(KLBB))
    assert status == 0 and out.exists()
    assert err == BAND + "\n"
    # The JSON report is as it was: every sweep's entry with the pipeline's reason.
    unavailable = json.loads(stdout)["processing"]["unavailable"]
    assert unavailable == [[i, "KDP", "missing source fields or radar band"] for i in range(11)]
    status, stdout, err = cli(capfd, "process", "--products", "KDP,CREF", "-o", tmp_path / "s.nc", "--strict",
                              shared(KLBB))
    assert (status, stdout) == (1, "")
    assert err == f"mirvok-radar: refused under --strict: {BAND}\n"
    assert not (tmp_path / "s.nc").exists()


def test_python_process_warns_and_refuses_naming_the_option():
    volume = mirvok_radar.read(shared(KLBB))
    with pytest.raises(ValueError) as e:
        mirvok_radar.process(volume, ["KDP"])
    assert str(e.value) == ('no requested product can be made, so nothing is written: KDP not made on sweeps '
                            '0\u201310: it needs band="s", "c" or "x"')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out, report = mirvok_radar.process(volume, ["KDP", "CREF"])
    assert [str(w.message) for w in caught] == ['KDP not made on sweeps 0\u201310: it needs band="s", "c" or "x"']
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    assert "CREF" in out.field_names and len(report["unavailable"]) == 11
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mirvok_radar.process(volume, ["CREF"])  # everything made: no warning
    # The module's own function keeps its report-only behaviour unless asked.
    _, text = _native._process(volume, '{"products": ["KDP"]}')
    assert len(json.loads(text)["unavailable"]) == 11


KEPT = "{} not made on sweep 0: the sweep already holds {}; {} replaces it"


@pytest.mark.parametrize("source, product, to", [
    (PPI, "CREF", "fm301"),  # made by the first run
    (SHARED_DATA / "odim" / "T_PAZA63_C_LFPW_20230420065041.h5", "VRADDH", "odim"),  # as an agency's own VRADDH
])
def test_process_of_a_field_the_volume_already_holds_is_not_made(capfd, tmp_path, source, product, to):
    held = tmp_path / "held"
    status, _, err = cli(capfd, "process", "--products", product, "--to", to, "-o", held, shared(source))
    assert (status, err) == (0, "")
    line = KEPT.format(product, product, "--overwrite")
    # Only that product: nothing is made, so nothing is written; --strict alike.
    for strict in ((), ("--strict",)):
        out = tmp_path / "only.nc"
        status, stdout, err = cli(capfd, "process", "--products", product, "-o", out, *strict, held)
        assert (status, stdout, out.exists()) == (1, "", False)
        assert err == f"mirvok-radar: no requested product can be made, so nothing is written: {line}\n"
    # Beside a product that is made: said on standard error, refused under --strict.
    out = tmp_path / "beside.nc"
    status, stdout, err = cli(capfd, "process", "--products", f"{product},VIL", "-o", out, held)
    assert status == 0 and err == line + "\n"
    report = json.loads(stdout)["processing"]
    assert report["skipped_existing"] == [[0, product]] and report["inserted"] == [[0, "VIL"]]
    status, stdout, err = cli(capfd, "process", "--products", f"{product},VIL", "-o", tmp_path / "s.nc", "--strict",
                              held)
    assert (status, stdout, err) == (1, "", f"mirvok-radar: refused under --strict: {line}\n")
    assert not (tmp_path / "s.nc").exists()
    # --overwrite replaces it, silently.
    status, stdout, err = cli(capfd, "process", "--products", product, "-o", tmp_path / "o.nc", "--overwrite", held)
    assert (status, err) == (0, "") and json.loads(stdout)["processing"]["inserted"][0] == [0, product]
    # The package's process: the same, with the Python spelling.
    volume = mirvok_radar.read(held)
    with pytest.raises(ValueError) as e:
        mirvok_radar.process(volume, [product])
    assert str(e.value) == ("no requested product can be made, so nothing is written: "
                            + KEPT.format(product, product, "overwrite=True"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, report = mirvok_radar.process(volume, [product, "VIL"])
    assert [str(w.message) for w in caught] == [KEPT.format(product, product, "overwrite=True")]
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    assert report["skipped_existing"] == [[0, product]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mirvok_radar.process(volume, [product], overwrite=True)


# ---- publish -------------------------------------------------------------------------------

def site_files(root):
    return sorted(p.name for p in (root / "ZZZZ").iterdir() if not p.name.startswith("."))


def test_publish_command_refuses_an_older_volume_before_writing(capfd, tmp_path):
    root = tmp_path / "R"
    status, out, err = cli(capfd, "publish", "--dir", root, "--site", "ZZZZ", "--keep", "1", shared(KLBB))
    assert (status, err) == (0, "") and "ZZZZ20160601_150" in out
    before = (root / "ZZZZ" / "dir.list").read_bytes()
    files = site_files(root)
    status, out, err = cli(capfd, "publish", "--dir", root, "--site", "ZZZZ", "--keep", "1", SMALL_L2)
    assert status == 1 and out == ""
    assert err.startswith('mirvok-radar: "ZZZZ2013') and err.endswith(
        f'_V06.ar2v" is older than the 1 newest files kept in {root / "ZZZZ"}; publishing it would delete it at once\n')
    assert (root / "ZZZZ" / "dir.list").read_bytes() == before and site_files(root) == files
    # With room for both it is published, and nothing is removed.
    status, out, err = cli(capfd, "publish", "--dir", root, "--site", "ZZZZ", "--keep", "2", SMALL_L2)
    assert status == 0 and "removed" not in out and len(site_files(root)) == 3  # two volumes and dir.list


def test_python_publish_refuses_an_older_volume_before_writing(tmp_path):
    newer, older = mirvok_radar.read(shared(KLBB)), mirvok_radar.read(SMALL_L2)
    first = mirvok_radar.publish(newer, tmp_path, site="ZZZZ", keep=1)
    before = (tmp_path / "ZZZZ" / "dir.list").read_bytes()
    with pytest.raises(RuntimeError) as e:
        older.publish(tmp_path, site="ZZZZ", keep=1)
    assert str(e.value) == (f'"ZZZZ20130717_195024_V06.ar2v" is older than the 1 newest files kept in '
                            f'{tmp_path / "ZZZZ"}; publishing it would delete it at once')
    assert (tmp_path / "ZZZZ" / "dir.list").read_bytes() == before
    assert site_files(tmp_path) == sorted([first["path"].name, "dir.list"])
    assert first["path"].exists() and isinstance(first["path"], pathlib.Path)
