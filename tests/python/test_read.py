"""Reading from Python: sources, errors, sniffing, the Volume class, merging and the tree export."""
import bz2
import gc
import gzip
import io
import pathlib
import zipfile

import pytest

import mirvok_radar
import mirvok_radar._native as native
from conftest import SHARED_DATA

L2_DIR = SHARED_DATA / "nexrad_l2"
L2_FILES = sorted(L2_DIR.iterdir()) if L2_DIR.is_dir() else []
CHUNK_DIR = SHARED_DATA / "nexrad_l2_chunks" / "185"


def level2_reader_built():
    try:
        native.read(b"AR2V0006.")
    except mirvok_radar.DecodeError as e:
        return "NEXRAD Level II files are not supported by this build yet" not in str(e)
    return True


needs_level2 = pytest.mark.skipif(not L2_FILES or not level2_reader_built(),
                                  reason="needs ../shared/data and the Level II reader")


def test_all_lists_the_reading_names_in_registration_order():
    names = list(native.__all__)
    assert names[6:13] == ["Volume", "_dump", "read", "read_all", "merge", "split_scan_cycles", "sniff"]
    assert names.index("_open_tree") + 1 == names.index("pyart_field_name")
    writing = ["_write", "_to_bytes", "_publish", "_write_chunks", "writers", "_require_writer", "publisher_available"]
    start = names.index("_write")
    assert start > names.index("pyart_field_name") and names[start:start + 7] == writing


def test_volume_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        native.Volume()
    assert native.Volume.__module__ == "mirvok_radar"
    assert native.Volume.__doc__.startswith("A decoded radar volume, held natively.")
    assert all(len(line) < 72 for line in native.Volume.__doc__.splitlines())


@pytest.mark.parametrize("fn, signature", [
    (native.read, "(source, *, station=None, volume=0)"),
    (native.read_all, "(source, *, station=None, all_stations=False)"),
    (native.sniff, "(data)"),
    (native.merge, "(volumes)"),
    (native.split_scan_cycles, "(volume)"),
    (native.pyart_field_name, '(name, mode="config", source_format="unknown")'),
])
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature
    assert fn.__module__ == "mirvok_radar._native"


class FsPathBytes:
    def __fspath__(self):
        return b"scan.bin"


@pytest.mark.parametrize("source, exc, text", [
    (b"", native.DecodeError, "not a recognised radar file (as Level II:"),
    ("missing.bin", FileNotFoundError, "missing.bin:"),
    (".", native.DecodeError, ". is a directory, not a radar file"),
    (5, TypeError, "expected a path (str or os.PathLike) or the file's bytes, got int"),
    (FsPathBytes(), TypeError, "byte-string paths are not supported; pass a str or pathlib.Path"),
])
def test_source_errors(source, exc, text):
    with pytest.raises(exc) as info:
        native.read(source)
    assert str(info.value).startswith(text)


def test_numpy_array_source_is_refused_by_type_name():
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match="ndarray"):
        native.read(np.zeros(4, dtype=np.uint8))


def test_argument_conversions_name_the_argument():
    with pytest.raises(TypeError, match="station"):
        native.read(b"", station=5)
    with pytest.raises(TypeError, match="volume"):
        native.read(b"", volume=None)
    with pytest.raises(OverflowError, match="volume"):
        native.read(b"", volume=-1)
    with pytest.raises(TypeError, match="all_stations"):
        native.read_all(b"", all_stations=1)


def test_sniff():
    assert native.sniff(b"") == "nexrad_level2"
    assert native.sniff(b"CDF\x01") == "cfradial"
    assert native.sniff(data=b"\x89HDF\r\n\x1a\n" + bytes(64)) == "odim_h5"
    with pytest.raises(TypeError, match="data"):
        native.sniff(bytearray(b"CDF\x01"))


def test_zip_wrapper_errors_reach_python():
    with pytest.raises(native.DecodeError, match="not a ZIP local-file record"):
        native.read(b"PK\x03\x04" + bytes(25))


def test_pyart_field_name():
    assert native.pyart_field_name("DBZH") == "reflectivity"
    assert native.pyart_field_name("DBZH", "reader", "no-such-format") == native.pyart_field_name(
        "DBZH", "reader", "unknown")
    with pytest.raises(ValueError, match='mode must be "config" or "reader", not "CONFIG"'):
        native.pyart_field_name("DBZH", mode="CONFIG")


@pytest.mark.parametrize("kwargs, text", [
    ({"flavor": "XRADAR"}, 'flavor must be "xradar" or "wmo", not "XRADAR"'),
    ({"flavor": "wmo"}, 'flavor="wmo" needs first_dim="time": an FM301 time coordinate must be monotonic'),
    ({"first_dim": "x"}, 'first_dim must be "auto" or "time", not "x"'),
    ({"passthrough": "some"}, 'passthrough must be "flavor" or "all", not "some"'),
])
def test_open_tree_refuses_options_before_touching_the_source(kwargs, text):
    with pytest.raises(ValueError) as info:
        native._open_tree("missing.bin", **kwargs)
    assert str(info.value) == text


# ---- real Level II files

def wrapped(path, how):
    # One wrapper of each kind is removed, so a file that is already compressed as a whole is
    # wrapped in its decompressed form.
    data = path.read_bytes()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    elif data[:3] == b"BZh":
        data = bz2.decompress(data)
    if how == "gzip":
        return gzip.compress(data, compresslevel=1)
    if how == "bzip2":
        return bz2.compress(data, compresslevel=1)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr(path.name, data)
    return buf.getvalue()


@pytest.fixture(scope="module")
def plain_volumes():
    return {p.name: native.read(p) for p in L2_FILES}


@needs_level2
@pytest.mark.parametrize("path", L2_FILES, ids=lambda p: p.name)
def test_level2_files_read_with_metadata(path, plain_volumes):
    v = plain_volumes[path.name]
    assert isinstance(v, native.Volume)
    assert v.source_format == "nexrad_level2"
    assert v.format_name == "NEXRAD Level II"
    assert len(v) == v.nsweeps == len(v.sweeps) > 0
    assert v.has_level2_metadata
    assert list(v.format_metadata) == ["nexrad"]
    record = v.format_metadata["nexrad"]
    assert record["@type"] == "NexradMetadata"
    assert set(record) == {"@type", "volume_header_time", "rda_status", "performance", "vcp", "adaptation",
                           "clutter_filter_map", "bypass_map", "clutter_censor_zones", "prf",
                           "per_sweep_elevation_data", "build", "errors"}
    assert list(record) == sorted(record)
    assert v.time_reference.utcoffset().total_seconds() == 0
    assert [s["index"] for s in v.sweeps] == list(range(v.nsweeps))
    assert repr(v).startswith("<mirvok_radar.Volume NEXRAD Level II ")
    assert v.field_names


@needs_level2
@pytest.mark.parametrize("how", ["gzip", "bzip2", "zip"])
@pytest.mark.parametrize("path", L2_FILES, ids=lambda p: p.name)
def test_wrapped_level2_files_give_the_same_sweeps(path, how, plain_volumes):
    v = native.read(wrapped(path, how))
    ref = plain_volumes[path.name]
    assert v.sweeps == ref.sweeps
    assert v.field_names == ref.field_names
    assert v.time_reference == ref.time_reference


@needs_level2
def test_volume_getters_give_plain_python_values():
    v = native.read(L2_DIR / "KLBB20160601_150025_V06")
    assert v.instrument_name == "KLBB"
    assert isinstance(v.latitude, float) and isinstance(v.longitude, float) and isinstance(v.altitude, float)
    assert v.vcp is None or isinstance(v.vcp, int)
    start, end = v.time_coverage
    assert start <= end and start.tzinfo is not None
    s = v.sweeps[0]
    assert list(s) == ["index", "fixed_angle", "sweep_mode", "nrays", "ngates", "range_start", "gate_spacing",
                       "fields", "complete"]
    assert s["sweep_mode"] == "azimuth_surveillance" and s["nrays"] > 0
    assert v.complete is True and all(sw["complete"] is True for sw in v.sweeps)
    assert v.source_format == "nexrad_level2" and v.label is None
    with pytest.raises(AttributeError):
        v.nsweeps = 3


@needs_level2
def test_sources_agree_and_paths_set_the_source():
    path = L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v"
    data = path.read_bytes()
    by_kind = [native.read(x) for x in (data, bytearray(data), memoryview(data), path, str(path))]
    for v in by_kind[1:]:
        assert v.sweeps == by_kind[0].sweeps
        assert v.time_reference == by_kind[0].time_reference
    assert [len(native.read_all(x)) for x in (data, path)] == [1, 1]
    with pytest.raises(IndexError, match="^input: volume 1 requested, but the input holds 1 volume"):
        native.read(data, volume=1)


@needs_level2
def test_merge_and_split_work_on_copies():
    v = native.read(L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v")
    before = v.sweeps
    m = native.merge([v])
    assert m is not v and m.format_metadata is None and m.label is None
    assert m.nsweeps == v.nsweeps
    parts = native.split_scan_cycles(v)
    assert len(parts) >= 1
    if len(parts) == 1:
        assert parts[0].has_level2_metadata
    assert v.sweeps == before and v.has_level2_metadata
    for bad in ("abc", 5, [v, 1]):
        with pytest.raises(TypeError, match="volumes"):
            native.merge(bad)
    with pytest.raises(ValueError, match="^merge needs at least one volume$"):
        native.merge([])
    with pytest.raises(TypeError, match="volume"):
        native.split_scan_cycles("x")


def chunk_files():
    return sorted(CHUNK_DIR.iterdir()) if CHUNK_DIR.is_dir() else []


@needs_level2
@pytest.mark.skipif(not chunk_files(), reason="needs the real-time chunks")
def test_later_chunks_are_summarised_as_records():
    later = [p for p in chunk_files() if not p.name.endswith("-S")][:3]
    for p in later:
        with pytest.raises(native.DecodeError) as info:
            native.read(p)
        text = str(info.value)
        assert text.startswith(f"{p}: Level II records (")
        assert text.endswith("message(s)) but no complete volume, for example a real-time chunk other than the first")


# ---- the FM301 tree export

def fm301_built():
    return "not supported by this build yet" not in (native._open_tree.__doc__ or "") and _tree_probe()


def _tree_probe():
    if not L2_FILES or not level2_reader_built():
        return False
    try:
        native._open_tree(L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v")
    except NotImplementedError:
        return False
    return True


needs_tree = pytest.mark.skipif(not fm301_built(), reason="needs the Level II reader and the FM301 tree builder")


def walk(group):
    yield group
    for c in group["children"]:
        yield from walk(c)


@needs_tree
def test_open_tree_moves_field_buffers_into_numpy():
    np = pytest.importorskip("numpy")
    path = L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v"
    ref = native.read(path)
    t = native._open_tree(path)
    assert list(t) == ["tree", "source_format", "format_name", "label", "pyart_names", "warnings", "flavor"]
    assert t["source_format"] == "nexrad_level2" and t["flavor"] == "xradar"
    assert list(t["pyart_names"]) == ref.field_names
    fields = [v for g in walk(t["tree"]) for v in g["variables"] if v.get("kind") == "field"]
    assert fields
    arrays = {id(v["data"]): v["data"] for v in fields}
    for a in arrays.values():
        assert isinstance(a, np.ndarray) and a.flags.writeable
        assert a.dtype in (np.uint8, np.uint16, np.int8, np.int16, np.int32, np.float32, np.float64)
        others = [b for b in arrays.values() if b is not a]
        assert not any(np.shares_memory(a, b) for b in others)
    for v in fields:
        if v["data"].ndim == 2:
            assert v["data"].shape[1] == v["native_gates"]
        assert v["zero_copy"] == (v["rows"] is None and v["start"] == 0 and v["native_gates"] == v["out_gates"]
                                  and v["stride"] == 1)
    # Hold one array, drop everything else: its values stay readable, its buffer still owned.
    keep = fields[0]["data"]
    expected = keep.copy()
    del t, fields, arrays, v
    gc.collect()
    assert np.array_equal(keep, expected, equal_nan=keep.dtype.kind == "f")
    base = keep.base
    while getattr(base, "base", None) is not None:
        base = base.base
    assert type(base).__name__ == "PyCapsule"


@needs_tree
def test_volume_tree_copies_and_leaves_the_volume_usable():
    v = native.read(L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v")
    before = (v.sweeps, v.field_names, v.format_metadata)
    with pytest.raises(ValueError, match="monotonic"):
        v._tree(flavor="wmo")
    t = v._tree(flavor="fm301", first_dim="time")
    assert t["flavor"] == "wmo"
    t2 = v._tree()
    assert t2["format_name"] == "NEXRAD Level II"
    assert (v.sweeps, v.field_names, v.format_metadata) == before


@needs_level2
def test_forwarding_methods_call_the_package(monkeypatch):
    v = native.read(L2_DIR / "example_nexrad_archive_msg31_compressed.ar2v")
    monkeypatch.delattr(mirvok_radar, "write")
    with pytest.raises(AttributeError):
        v.write("out.ar2v", "level2")
    calls = []
    monkeypatch.setattr(mirvok_radar, "to_bytes", lambda vol, format, **options: calls.append((vol, format, options)),
                        raising=False)
    v.to_bytes("fm301", compress=True)
    v.to_bytes(format="odim")
    assert calls == [(v, "fm301", {"compress": True}), (v, "odim", {})]
    with pytest.raises(TypeError):
        v.to_bytes()
    assert native.Volume.write.__text_signature__ == "($self, path, format, **options)"


@needs_level2
def test_repr_shows_a_question_mark_for_an_unnamed_instrument(plain_volumes):
    v = plain_volumes["KTLX19990503_235621.gz"]
    if v.instrument_name:
        pytest.skip("this reader names the instrument")
    assert repr(v).startswith("<mirvok_radar.Volume NEXRAD Level II ? 1999-05-03T23:56:21Z: 16 sweep(s), fields ")


@needs_tree
def test_tree_value_types_follow_the_conversion_rules():
    np = pytest.importorskip("numpy")
    t = native._open_tree(L2_DIR / "KLBB20160601_150025_V06")
    seen = {"scalar": 0, "attr": 0, "array": 0}
    for g in walk(t["tree"]):
        assert [type(d) for d in g["dims"]] == [tuple] * len(g["dims"])
        for v in g["variables"]:
            for name, value in v["attrs"] + g["attrs"]:
                seen["attr"] += 1
                # 64-bit integers and floats are plain Python numbers in attributes.
                assert not isinstance(value, (np.int64, np.uint64, np.float64)), (v["name"], name)
            if v["kind"] == "scalar":
                seen["scalar"] += 1
                assert isinstance(v["data"], np.generic)
            elif v["kind"] == "array":
                seen["array"] += 1
                assert isinstance(v["data"], (np.ndarray, list))
            elif v["kind"] == "field":
                assert isinstance(v["fill"], np.generic) and v["fill"].dtype == v["data"].dtype
                if v["data"].dtype.kind == "f":
                    assert v["range_folded"] is None
    assert seen["attr"] and seen["array"]
    # Every variable of one sweep that shares a ray order shares one array object.
    for g in walk(t["tree"]):
        rows = [v["rows"] for v in g["variables"] if v.get("kind") == "field" and v["rows"] is not None]
        assert len({id(r) for r in rows}) <= 1
