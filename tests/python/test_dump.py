"""The dump and validate reports of the real files against Py-ART's field arrays and NumPy's
statistics, the FM301 tree text against its JSON, and validate's JSON through Python's json."""
import json
import os
import pathlib
import subprocess

import pytest

from conftest import ROOT, SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", ROOT / "build"))
DUMP = BUILD / "bench" / "dump"
PYART_NAMES = {"DBZH": "reflectivity", "VRADH": "velocity", "WRADH": "spectrum_width", "ZDR": "differential_reflectivity",
               "PHIDP": "differential_phase", "RHOHV": "cross_correlation_ratio"}
GATE_FILES = [
    "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v",
    "cfradial1/example_cfradial_ppi.nc",
    "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
    "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
]
ALL_FILES = sorted(p.stem.replace("__", "/") for p in (ROOT / "testdata" / "inspect" / "dump").glob("*.digest"))


def dump(*args):
    if not DUMP.exists():
        pytest.skip("bench/dump not built")
    return subprocess.run([str(DUMP), *args], cwd=ROOT, capture_output=True, check=False)


def real(rel):
    if not (SHARED_DATA / rel).exists():
        pytest.skip("shared data absent")
    return "../shared/data/" + rel


@pytest.mark.parametrize("rel", GATE_FILES)
def test_gates_and_statistics_agree_with_pyart_and_numpy(rel):
    pyart = pytest.importorskip("pyart")
    np = pytest.importorskip("numpy")
    path = real(rel)
    doc = json.loads(dump("--data", path).stdout)
    radar = pyart.io.read(str(SHARED_DATA / rel))
    rng = radar.range["data"]
    spacing = float(rng[1] - rng[0])
    checked = 0
    for s, sweep in enumerate(doc["volumes"][0]["sweeps"]):
        start = radar.sweep_start_ray_index["data"][s]
        for f in sweep["fields"]:
            name = PYART_NAMES.get(f["name"], f["name"]) if rel.startswith("nexrad") else f["name"]
            if name not in radar.fields:
                continue
            ours = np.array([[np.nan if g is None else g for g in row] for row in f["data"]], dtype=np.float64)
            offset = int(round((f["native_range"]["first_center_m"] - float(rng[0])) / spacing))
            theirs = np.ma.masked_invalid(radar.fields[name]["data"][start:start + ours.shape[0],
                                                                      offset:offset + ours.shape[1]])
            np.testing.assert_array_equal(np.isnan(ours), np.ma.getmaskarray(theirs), err_msg=f["name"])
            valid = ~np.isnan(ours)
            np.testing.assert_allclose(ours[valid], theirs.data[valid].astype(np.float64), rtol=1e-6, atol=1e-5,
                                       err_msg=f["name"])
            stats = f["stats"]
            assert stats["values"] == int(valid.sum())
            if valid.any():
                as32 = ours[valid].astype(np.float32)
                assert stats["min"] == float(as32.min())
                assert stats["max"] == float(as32.max())
                assert stats["mean"] == pytest.approx(float(as32.astype(np.float64).mean()), rel=1e-12)
            checked += 1
    assert checked > 0


def shown(text):
    """Control characters (not TAB) as the text forms show them: \\x1b."""
    return "".join(f"\\x{ord(c):02x}" if (ord(c) < 0x20 and c != "\t") or 0x80 <= ord(c) < 0xA0 else c for c in text)


def text_of_group(g, indent=0):
    """The CDL-like text of a group value, as the FM301 tree text lays it out."""
    p = "  " * indent

    def inline(v):
        if isinstance(v, str):
            return shown(v)
        if isinstance(v, list):
            return "[" + ", ".join(inline(e) for e in v) + "]"
        return json.dumps(v, separators=(",", ":"))

    lines = [f"{p}group: {g['name']} {{"]
    if g["dimensions"]:
        lines.append(p + "  dimensions:")
        lines += [f"{p}    {k} = {v} ;" for k, v in sorted(g["dimensions"].items())]
    if g["variables"]:
        lines.append(p + "  variables:")
        for v in g["variables"]:
            dims = f"({', '.join(v['dims'])})" if v["dims"] else ""
            value = f" = {inline(v['value'])}" if "value" in v else ""
            lines.append(f"{p}    {v['dtype']} {v['name']}{dims}{value} ;")
            lines += [f"{p}      {v['name']}:{k} = {inline(a)} ;" for k, a in sorted(v["attrs"].items())]
    if g["attrs"]:
        lines.append(p + "  // group attributes:")
        lines += [f"{p}    :{k} = {inline(a)} ;" for k, a in sorted(g["attrs"].items())]
    text = "\n".join(lines) + "\n"
    for c in g["groups"]:
        text += text_of_group(c, indent + 1)
    return text + p + "}\n"


@pytest.mark.parametrize("flavor", ["xradar", "wmo"])
@pytest.mark.parametrize("rel", ALL_FILES)
def test_fm301_text_and_json_agree(rel, flavor):
    path = real(rel)
    as_json = dump("--fm301", flavor, "json", path)
    as_text = dump("--fm301", flavor, "text", path)
    if as_json.returncode != 0:
        assert as_text.returncode == as_json.returncode
        return
    value = json.loads(as_json.stdout)
    groups = value if isinstance(value, list) else [value]
    text = "".join(text_of_group(g) for g in groups)
    assert as_text.stdout.decode() == text


def test_validate_json_reads_in_python(tmp_path):
    real("nexrad_l2/KLBB20160601_150025_V06")
    (tmp_path / "bad.ar2v").write_bytes(b"nothing")
    run = dump("--validate", "../shared/data/nexrad_l2", "../shared/data/odim", str(tmp_path))
    assert run.returncode == 1
    assert run.stdout.decode().splitlines()[-1] == "8 file(s): 4 ok, 3 with warnings, 1 failed"
    run = dump("--validate-json", "../shared/data/nexrad_l2", "../shared/data/odim", str(tmp_path))
    assert run.returncode == 1
    doc = json.loads(run.stdout)
    assert (doc["ok"], doc["warnings"], doc["failed"]) == (4, 3, 1)
    bad = doc["files"][-1]
    assert bad["status"] == "FAIL" and bad["format"] is None and bad["summary"] is None
    assert bad["errors"][0].startswith("does not decode: ")
    assert [f["status"] for f in doc["files"][:4]] == ["OK", "WARN", "WARN", "WARN"]
