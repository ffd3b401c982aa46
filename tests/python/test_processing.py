"""The render, process and products functions of the module and their commands through `_cli`:
argument conversion and its notes, the bounds and the exception mapping, arrays that own the
image buffer, PNG files decoded by Pillow, and the command line and Python agreeing pixel for
pixel. Hostile names (an instrument "../X", a field "a/b") come from a real volume written as
ODIM_H5 and edited with h5py."""
import json
import os

import numpy as np
import pytest

from conftest import ROOT, SHARED_DATA

from mirvok_radar import _native

PIL = pytest.importorskip("PIL.Image")

KLBB = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"
PPI = SHARED_DATA / "cfradial1" / "example_cfradial_ppi.nc"
RHI = SHARED_DATA / "cfradial1" / "cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc"
N0U = SHARED_DATA / "nexrad_l3" / "KOUN_SDUS54_N0UTLX_201305202016"


def real(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


@pytest.fixture(scope="module")
def klbb():
    return _native.read(real(KLBB))


def cli(capfd, *args):
    status = _native._cli([str(a) for a in args])
    out, err = capfd.readouterr()
    return status, out, err


def png_pixels(path):
    with PIL.open(path) as im:
        assert im.format == "PNG"
        return np.asarray(im.convert("RGBA"))


def notes(e):
    return getattr(e.value, "__notes__", None)


# ---- _render ---------------------------------------------------------------------------------

def test_render_array_owns_the_image(klbb):
    a = _native._render(klbb, size=64)
    assert (a.shape, a.dtype) == ((64, 64, 4), np.uint8)
    # One reshape over the moved buffer: the flat array's base is the capsule that owns it.
    assert not a.flags.owndata and a.base.ndim == 1 and type(a.base.base).__name__ == "PyCapsule"
    assert np.shares_memory(a, a.base)
    assert a[..., 3].any()


@pytest.mark.parametrize("kwargs, error, message, note", [
    (dict(size=63), ValueError, "size must be 64..8192 and range_fraction 1..100", None),
    (dict(size=8193), ValueError, "size must be 64..8192 and range_fraction 1..100", None),
    (dict(range_fraction=0), ValueError, "size must be 64..8192 and range_fraction 1..100", None),
    (dict(range_fraction=101), ValueError, "size must be 64..8192 and range_fraction 1..100", None),
    (dict(range_fraction=256), OverflowError, "size must be 64..8192 and range_fraction 1..100", "range_fraction"),
    (dict(range_fraction=1000), OverflowError, "size must be 64..8192 and range_fraction 1..100", "range_fraction"),
    (dict(range_fraction=-1), OverflowError, "size must be 64..8192 and range_fraction 1..100", "range_fraction"),
    (dict(size=-1), OverflowError, "out of range integral type conversion attempted", "size"),
    (dict(size=2**32), OverflowError, "out of range integral type conversion attempted", "size"),
    (dict(sweep=-1), OverflowError, None, "sweep"),
    (dict(size=None), TypeError, None, "size"),
    (dict(size=64.0), TypeError, None, "size"),
    (dict(range_fraction=None), TypeError, None, "range_fraction"),
    (dict(dealias=None), TypeError, None, "dealias"),
    (dict(dealias=1), TypeError, None, "dealias"),
    (dict(field=1), TypeError, None, "field"),
    (dict(output=1), TypeError, None, "output"),
    (dict(palette=b"x.pal"), TypeError, None, "palette"),
    (dict(sweep="0"), TypeError, None, "sweep"),
    (dict(sweep=10**6), ValueError, "sweep index out of range", None),
    (dict(field="kdp"), ValueError, "no sweep has the requested field", None),
    (dict(field="kdp", sweep=0), ValueError, "requested field is not in this sweep", None),
    (dict(dealias=True), RuntimeError, "field DBZH is not a radial velocity", None),
    (dict(palette="/nonexistent/x.pal"), OSError, "/nonexistent/x.pal: No such file or directory", None),
])
def test_render_refusals(klbb, kwargs, error, message, note):
    with pytest.raises(error) as e:
        _native._render(klbb, size=kwargs.pop("size", 64), **kwargs)
    assert e.type is error
    if message is not None:
        assert str(e.value) == message
    assert notes(e) == ([f"while processing '{note}'"] if note else None)


def test_render_signature_and_arguments(klbb):
    assert _native._render.__text_signature__ == (
        "(volume, *, output=None, sweep=None, field=None, size=1024, range_fraction=94, dealias=False, palette=None)")
    with pytest.raises(TypeError):
        _native._render(klbb, None, size=64)  # everything but the volume is keyword-only
    with pytest.raises(TypeError):
        _native._render(klbb, size=64, colour="x")
    with pytest.raises(TypeError) as e:
        _native._render("volume", size=64)
    assert notes(e) == ["while processing 'volume'"]


def test_render_dealias_leaves_the_volume(klbb):
    fields = [s["fields"] for s in klbb.sweeps]
    a = _native._render(klbb, sweep=1, field="velocity", dealias=True, size=64)
    b = _native._render(klbb, sweep=1, field="velocity", size=64)
    assert a.shape == b.shape == (64, 64, 4) and not np.array_equal(a, b)
    assert [s["fields"] for s in klbb.sweeps] == fields
    with pytest.raises(RuntimeError):
        _native._render(klbb, sweep=0, dealias=True, size=64)
    assert [s["fields"] for s in klbb.sweeps] == fields


def test_render_first_field_without_reflectivity():
    v = _native.read(real(N0U))
    first = v.sweeps[0]["fields"][0]
    assert np.array_equal(_native._render(v, size=64), _native._render(v, field=first, sweep=0, size=64))


def test_render_output_replaces_and_matches_the_command_line(klbb, tmp_path, capfd):
    out = tmp_path / "py.png"
    out.write_bytes(b"old")
    a = _native._render(klbb, output=out, size=256)
    assert np.array_equal(a, _native._render(klbb, size=256))
    assert np.array_equal(png_pixels(out), a)
    cli_png = tmp_path / "cli.png"
    status, text, err = cli(capfd, "render", KLBB, "-o", cli_png, "--size", "256")
    assert (status, err) == (0, "")
    assert text.startswith(f"wrote {cli_png} (sweep 0, ") and text.endswith(" deg, DBZH)\n")
    assert np.array_equal(png_pixels(cli_png), a)
    # A palette file changes the colours, and pathlib paths are accepted.
    pal = ROOT / "testdata" / "color_table" / "velocity_kts.pal"
    c = _native._render(klbb, sweep=1, field="vel", palette=pal, size=64)
    assert not np.array_equal(c, _native._render(klbb, sweep=1, field="vel", size=64))


# An output naming a directory is refused before anything is drawn, in the words `write` uses.
@pytest.mark.parametrize("name", ["out/", "there/", "there", "out/.", "there/.."])
def test_render_output_naming_a_directory_is_refused_leaving_nothing(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "there").mkdir()
    volume = _native.read(ROOT / "testdata" / "real" / "example_cfradial_ppi.nc")
    with pytest.raises(IsADirectoryError) as e:
        _native._render(volume, output=name, size=64)
    assert str(e.value) == f"{name} names a directory: give the path of the file to write"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["there"]
    assert list((tmp_path / "there").iterdir()) == []


# ---- render through the command line ---------------------------------------------------------

@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """The CfRadial PPI sample as ODIM_H5 with instrument "../X", field "a/b" and a NaN angle."""
    h5py = pytest.importorskip("h5py")
    path = tmp_path_factory.mktemp("hostile") / "hostile.h5"
    _native._write(_native.read(real(PPI)), str(path), format="odim", site="../x")
    with h5py.File(path, "r+") as f:
        f["dataset1/data1/what"].attrs["quantity"] = b"a/b"
        f["dataset1/where"].attrs["elangle"] = float("nan")
    return path


def test_render_hostile_names_stay_inside_the_output(hostile, tmp_path, capfd):
    out = tmp_path / "deep" / "out"
    status, text, err = cli(capfd, "render", hostile, "--all-sweeps", "-o", out, "--size", "64")
    assert (status, err) == (0, "")
    written = sorted(p for p in tmp_path.rglob("*") if p.is_file())
    assert len(written) == 1 and written[0].parent == out
    name = written[0].name
    assert name.startswith("_X_") and name.endswith("_sweep00_a_b.png")
    assert text == f"wrote {written[0]} (sweep 0, - deg, a/b)\n"
    assert png_pixels(written[0]).shape == (64, 64, 4)
    v = _native.read(hostile)
    assert np.array_equal(_native._render(v, size=64, field="a/b"), png_pixels(written[0]))


def test_render_targets_and_usage_errors(klbb, tmp_path, capfd):
    real(KLBB)
    nsweeps = klbb.nsweeps
    assert cli(capfd, "render", KLBB, "-o", tmp_path / "x.png", "--sweep", "99") == (
        2, "", f"mirvok-radar: --sweep 99: the file has {nsweeps} sweep(s)\n")
    assert cli(capfd, "render", KLBB, "-o", tmp_path / "x.png", "--field", "nothing") == (
        2, "", "mirvok-radar: no sweep has a field matching `nothing`\n")
    status, _, err = cli(capfd, "render", KLBB, "-o", tmp_path / "x.png", "--field", "nothing", "--sweep", "0")
    assert status == 2 and err.startswith("mirvok-radar: sweep 0 has no field matching `nothing` (it has DBZH")
    assert cli(capfd, "render", KLBB, "-o", tmp_path / "x.png", "--sweep", "1", "--all-sweeps")[0] == 2
    status, text, err = cli(capfd, "render", KLBB, "-o", tmp_path / "one.png", "--sweep", "2", "--size", "64")
    assert (status, err) == (0, "") and text.startswith(f"wrote {tmp_path / 'one.png'} (sweep 2, ")
    plain = tmp_path / "plain"
    plain.write_text("")
    status, text, err = cli(capfd, "render", KLBB, "-o", plain, "--all-sweeps", "--size", "64")
    assert (status, text) == (1, "") and err.startswith(f"mirvok-radar: {plain}: ")
    nested = tmp_path / "a" / "b"
    status, text, err = cli(capfd, "render", KLBB, "-o", nested, "--all-sweeps", "--size", "64", "--field", "vel")
    assert (status, err) == (0, "")
    files = sorted(os.listdir(nested))
    assert len(files) == text.count("\n") > 3 and all("_VRADH.png" in f for f in files)
    assert "_sweep01_VRADH.png (sweep 1, " in text
    for f in files:
        assert PIL.open(nested / f).size == (64, 64)


def test_render_rhi_note(tmp_path, capfd):
    netCDF4 = pytest.importorskip("netCDF4")
    status, text, err = cli(capfd, "render", real(RHI), "-o", tmp_path / "rhi.png", "--size", "64")
    assert status == 0 and text.startswith(f"wrote {tmp_path / 'rhi.png'} (sweep 0, 184.00 deg, ")
    assert err == "note: sweep 0 is an RHI; it is drawn as a plan view (azimuth around, range out)\n"
    manual = tmp_path / "manual.nc"
    manual.write_bytes(RHI.read_bytes())
    with netCDF4.Dataset(manual, "r+") as d:
        d["sweep_mode"][0, :] = netCDF4.stringtochar(np.array(["manual_rhi"], dtype="S32"))[0]
    status, text, err = cli(capfd, "render", manual, "-o", tmp_path / "manual.png", "--size", "64")
    assert (status, err) == (0, "")


# ---- _process and _products ------------------------------------------------------------------

@pytest.fixture(scope="module")
def ppi():
    return _native.read(real(PPI))


def test_products_catalogue(capfd):
    text = _native._products()
    assert text == _native._products()
    catalogue = json.loads(text)
    assert len(catalogue) == 45 and json.dumps(catalogue, separators=(",", ":")) == text
    assert text.startswith('[{"id":"KDP","name":"Specific Differential Phase","scope":"sweep"},')
    assert [e["scope"] for e in catalogue] == ["sweep"] * 33 + ["column"] * 12
    assert all(list(e) == ["id", "name", "scope"] for e in catalogue)
    status, out, err = cli(capfd, "products")
    assert (status, err) == (0, "") and json.loads(out) == catalogue and out.endswith("]\n")


def test_process_inserts_into_a_copy(ppi):
    before = [s["fields"] for s in ppi.sweeps]
    out, report = _native._process(ppi, '{"products": ["cref"]}')
    assert type(out) is _native.Volume and out is not ppi
    assert [s["fields"] for s in ppi.sweeps] == before
    assert report == ('{"inserted":[[0,"CREF"]],"skipped_existing":[],"unavailable":[],"dealias_diagnostics":null,'
                      '"dealias_guard":[],"sources":[]}')
    assert _native._process(ppi, '[["CREF"]]')[1] == report
    assert out.sweeps[0]["fields"] == before[0] + ["CREF"]
    # Again on the output: skipped unless overwrite.
    assert json.loads(_native._process(out, '{"products": ["CREF"]}')[1])["skipped_existing"] == [[0, "CREF"]]
    assert json.loads(_native._process(out, '{"products": ["CREF"], "overwrite": true}')[1])["inserted"] == [[0, "CREF"]]


KEYS = ("`products`, `band`, `sweeps`, `overwrite`, `threshold_dbz`, `height_m`, `freezing_level_m`, "
        "`minus20c_level_m`, `dealias_method`, `environment`")


@pytest.mark.parametrize("options, message", [
    ("{}", "select at least one product; see `mirvok-radar products`"),
    ('[["CREF"], "q"]', "band must be s, c, or x"),
    ('{"product": ["CREF"]}', "unknown field `product`, expected one of " + KEYS + " at line 1 column 10"),
    ('{"products": ["CREF"], "products": []}', "duplicate field `products` at line 1 column 33"),
    ('{"products": ["CREF"]} x', "trailing characters at line 1 column 24"),
    ('{"products": ["CREF"], "sweeps": [1.0]}', None),
    ('{"products": ["CREF"], "sweeps": []}', "sweeps must be nonempty, unique indices within the input volume"),
    ('{"products": ["CREF"], "threshold_dbz": "1"}', None),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"products": ["CREF"], "environment": {"valid_time": "2011-05-20T10:54:08Z", "levels": []}}',
     "previous and environment require dealias_method=volume"),
    ('{"products": ["NOPE"]}', 'unknown product "NOPE"; see `mirvok-radar products`'),
])
def test_process_option_errors(ppi, options, message):
    with pytest.raises(ValueError) as e:
        _native._process(ppi, options)
    assert e.type is ValueError
    if message is not None:
        assert str(e.value) == message
    else:
        assert " at line 1 column " in str(e.value)


def test_process_arguments_and_previous(ppi):
    with pytest.raises(TypeError) as e:
        _native._process(ppi, {"products": ["CREF"]})
    assert str(e.value) == "argument 'options' must be JSON text (a str such as json.dumps(options)), not dict"
    assert notes(e) == ["while processing 'options'"]
    with pytest.raises(TypeError) as e:
        _native._process(ppi, '{"products": ["CREF"]}', previous="x")
    assert notes(e) == ["while processing 'previous'"]
    with pytest.raises(TypeError):
        _native._process(ppi)
    with pytest.raises(TypeError):
        _native._process(ppi, "{}", None, None)
    with pytest.raises(ValueError, match="^previous and environment require dealias_method=volume$"):
        _native._process(ppi, '{"products": ["CREF"]}', previous=ppi)
    assert _native._process(volume=ppi, options='{"products": ["CREF"]}', previous=None)[1].startswith('{"inserted":[[0,')


def test_process_column_product_without_an_eligible_sweep():
    rhi = _native.read(real(RHI))
    report = json.loads(_native._process(rhi, '{"products": ["ET"]}')[1])
    assert report["unavailable"] == [[None, "ET", "no eligible PPI reflectivity sweep"]]
    assert report["dealias_diagnostics"] is None


def test_a_derived_reflectivity_read_back_draws_as_reflectivity(klbb, tmp_path):
    """CREF is a reflectivity by quantity when made; read back from a file it is a field in dBZ
    of no named quantity, and must still draw with the reflectivity table: the images agree.
    ET (metres) draws the same both ways, with its generic table."""
    import mirvok_radar
    made, report = mirvok_radar.process(klbb, ["CREF", "ET"])
    assert report["inserted"] == [[1, "CREF"], [1, "ET"]]
    path, _ = mirvok_radar.write(made, tmp_path / "columns.nc", "fm301")
    back = mirvok_radar.read(path)
    images = {}
    for field in ("CREF", "ET", "DBZH"):
        for name, volume in (("made", made), ("back", back)):
            images[field, name] = mirvok_radar.render(volume, sweep=1, field=field, size=256)
        np.testing.assert_array_equal(images[field, "back"], images[field, "made"], err_msg=field)
    assert images["CREF", "back"][..., 3].any()


def test_process_reports_what_the_fold_guard_did():
    # The volume method's guard moves patches on a sweep of this clear-air volume (the method no
    # longer gives it any on the Message 1 volume below); the region and Py-ART-style methods
    # put back the folds the raw velocity of the Message 1 volume does not show, reported the same
    # way, sweep by sweep.
    kftg = _native.read(real(SHARED_DATA.parent / "more-data" / "nexrad_l2" / "Level2_KFTG_20150430_1419.ar2v"))
    report = json.loads(_native._process(kftg, '{"products": ["VRADDH"], "dealias_method": "volume"}')[1])
    guard, diagnostics = report["dealias_guard"], report["dealias_diagnostics"]
    assert guard and all(set(g) == {"sweep", "patches_moved", "gates_moved", "reverted"} for g in guard)
    assert [g["sweep"] for g in guard] == sorted({g["sweep"] for g in guard})
    assert diagnostics["guard_patches_moved"] == sum(g["patches_moved"] for g in guard) > 0
    assert diagnostics["guard_gates_moved"] == sum(g["gates_moved"] for g in guard)
    assert diagnostics["guard_reverted_tilts"] == sum(g["reverted"] for g in guard)
    msg1 = _native.read(real(SHARED_DATA / "nexrad_l2" / "example_nexrad_archive_msg1.bz2"))
    for method in ("region", "pyart"):
        report = json.loads(_native._process(msg1, json.dumps({"products": ["VRADDH"], "dealias_method": method}))[1])
        guard = report["dealias_guard"]
        assert guard and all(set(g) == {"sweep", "patches_moved", "gates_moved", "reverted"} for g in guard)
        assert [g["sweep"] for g in guard] == sorted({g["sweep"] for g in guard})
        assert all(g["gates_moved"] >= g["patches_moved"] > 0 for g in guard)
        assert report["dealias_diagnostics"] is None


@pytest.mark.parametrize("options, message", [
    ({"threshold_dbz": float("nan")}, "threshold_dbz must be a finite number, not NaN"),
    ({"height_m": float("inf")}, "height_m must be a finite number, not Infinity"),
    ({"freezing_level_m": -float("inf")}, "freezing_level_m must be a finite number, not -Infinity"),
    ({"dealias_method": "volume", "environment": {"valid_time": "2024-05-20T21:00:00Z", "levels": [[0, float("nan"), 1]]}},
     "levels must hold finite numbers, not NaN"),
])
def test_process_refuses_options_that_are_not_finite_in_their_own_words(options, message):
    """Python's json writes a float that is not finite as NaN or Infinity; the options reader
    names the option instead of stopping at a word that is no JSON value. The package's
    `process` wrote that text itself, so its message holds no place in it; the JSON-text entry
    keeps the place in the caller's text."""
    import mirvok_radar
    volume = mirvok_radar.read(ROOT / "testdata" / "real" / "example_cfradial_ppi.nc")
    text = json.dumps({"products": ["ET"], **options})
    end = text.index(message.rsplit(" ", 1)[1]) + len(message.rsplit(" ", 1)[1])
    with pytest.raises(ValueError) as e:
        mirvok_radar.process(volume, ["ET"], **options)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        _native._process(volume, text)
    assert str(e.value) == f"{message} at line 1 column {end}"


def test_command_line_refuses_values_that_are_not_finite(capfd, tmp_path):
    ppi = ROOT / "testdata" / "real" / "example_cfradial_ppi.nc"
    status, out, err = cli(capfd, "process", "--products", "ET", "--threshold-dbz", "nan", "-o", tmp_path / "o.nc", ppi)
    assert (status, out) == (2, "")
    assert err == "mirvok-radar: threshold_dbz must be finite; height_m must be finite and nonnegative\n"
    profile = tmp_path / "profile.json"
    profile.write_text('{"valid_time": "2024-05-20T21:00:00Z", "levels": [[0, Infinity, 1]]}')
    status, out, err = cli(capfd, "process", "--products", "VRADDH", "--dealias-method", "volume",
                           "--environment-profile", profile, "-o", tmp_path / "o.nc", ppi)
    assert (status, out) == (2, "")
    assert err == ("mirvok-radar: invalid environment profile: levels must hold finite numbers, not Infinity "
                   "at line 1 column 62\n")
    options = tmp_path / "section.json"
    options.write_text('{"top_m": NaN}')
    status, out, err = cli(capfd, "section", ppi, "--options", options, "-o", tmp_path / "s.json")
    assert (status, out, err) == (2, "", "mirvok-radar: top_m must be a finite number, not NaN at line 1 column 13\n")
    assert not (tmp_path / "o.nc").exists() and not (tmp_path / "s.json").exists()


KLTX = ("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
        "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
        "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775")


def test_process_report_names_the_field_each_product_was_made_from():
    """The same KLTX sweep in three formats holds three velocity fields (VEL, VG, VU): each
    product made from one of them says which, per sweep; column products have no entry."""
    import mirvok_radar
    for rel in KLTX:
        volume = mirvok_radar.read(real(SHARED_DATA / rel))
        _, report = mirvok_radar.process(volume, ["VRADDH", "AZ_SHEAR", "VEL_TEX", "REF_TEX", "CREF"])
        made = {(s["sweep"], s["product"]): (s["field"], s["input"]) for s in report["sources"]}
        assert all(list(s) == ["field", "input", "product", "sweep"] for s in report["sources"])
        velocity = {made[0, p][1] for p in ("VRADDH", "AZ_SHEAR", "VEL_TEX")}
        assert velocity == {"VEL"}, rel
        assert made[0, "VRADDH"] == ("VRADDH", "VEL") and made[0, "VEL_TEX"] == ("VEL_TEX", "VEL")
        reflectivity = made[0, "REF_TEX"][1]
        assert reflectivity in volume.sweeps[0]["fields"] and made[0, "REF_TEX"][0] == reflectivity + "_TEX"
        assert not any(p == "CREF" for _, p in made)


def kltx_copy(path, later_s=0, instrument_name=None):
    """The KLTX CfRadial 1 sweep copied to `path`, its times moved `later_s` seconds on (every
    ray time through the units of `time`, and the time coverage) and its radar renamed when
    `instrument_name` is given."""
    import datetime
    import shutil
    import netCDF4
    shutil.copyfile(real(SHARED_DATA / KLTX[0]), path)
    stamp = "%Y-%m-%dT%H:%M:%SZ"

    def moved(text):
        return (datetime.datetime.strptime(text, stamp) + datetime.timedelta(seconds=later_s)).strftime(stamp)

    with netCDF4.Dataset(path, "a") as ds:
        ds["time"].units = "seconds since " + moved(ds["time"].units.split()[-1])
        for name in ("time_coverage_start", "time_coverage_end"):
            v = ds[name]
            v[:] = netCDF4.stringtochar(np.array([moved(netCDF4.chartostring(v[:]).item())], f"S{v.shape[0]}"))
        if instrument_name is not None:
            ds.instrument_name = instrument_name
    return path


# A previous volume the volume method leaves out is said, in Python as a warning and on the
# command line on standard error; one 5 minutes earlier is used without a word.
@pytest.mark.parametrize("later_s, instrument_name, said", [
    (360, None, "the previous volume (2014-07-03T22:03:39Z) is not earlier than the volume (2014-07-03T21:57:39Z)"),
    (0, None, "the previous volume (2014-07-03T21:57:39Z) is not earlier than the volume (2014-07-03T21:57:39Z)"),
    (-901, None,
     "the previous volume (2014-07-03T21:42:38Z) is more than 900 s older than the volume (2014-07-03T21:57:39Z)"),
    (-300, "KABX", 'the previous volume (radar "KABX") is not from the radar of the volume (radar "KLTX")'),
    (-300, None, None),
])
def test_a_previous_volume_left_out_is_said(capfd, tmp_path, later_s, instrument_name, said):
    import warnings
    import mirvok_radar
    previous = kltx_copy(tmp_path / "previous.nc", later_s, instrument_name)
    expected = [] if said is None else [said + " and was not used"]
    volume = mirvok_radar.read(real(SHARED_DATA / KLTX[0]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, report = mirvok_radar.process(volume, ["VRADDH"], previous=mirvok_radar.read(previous),
                                         dealias_method="volume")
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, line) for line in expected]
    assert caught == [] or caught[0].filename == __file__
    assert report["dealias_diagnostics"]["temporal_prior_used"] is (said is None)
    assert [0, "VRADDH"] in report["inserted"]

    status, out, err = cli(capfd, "process", real(SHARED_DATA / KLTX[0]), "--products", "VRADDH", "--dealias-method",
                           "volume", "--previous", previous, "-o", tmp_path / "out.nc")
    assert (status, err) == (0, "".join(line + "\n" for line in expected))
    assert json.loads(out)["processing"]["dealias_diagnostics"]["temporal_prior_used"] is (said is None)
