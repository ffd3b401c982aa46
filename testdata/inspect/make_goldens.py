"""Writes the golden info records and text forms (and the dump goldens when asked) of the real
files in ../shared/data, using the built bench programs:

    python3 testdata/inspect/make_goldens.py [BUILD_DIR]

Run from the repository root. The goldens are checked against Py-ART, MetPy, h5py and netCDF4
by tests/python/test_inspect.py; the C++ tests compare the reports with them byte for byte.
"""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "testdata" / "inspect"
FILES = [
    "nexrad_l2/KLBB20160601_150025_V06",
    "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v",
    "nexrad_l2/example_nexrad_archive_msg1.bz2",
    "nexrad_l2/KTLX19990503_235621.gz",
    "nexrad_l2_chunks/185/20260811-225858-001-S",
    "nexrad_l2_chunks/185/20260811-225858-002-I",
    "nexrad_l2_chunks/185/20260811-225858-049-E",
    "nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016",
    "nexrad_l3/KOUN_SDUS54_N0UTLX_201305202016",
    "nexrad_l3/KOUN_SDUS84_DPRTLX_201305202016",
    "nexrad_l3/KOUN_SDUS34_NVWTLX_201305202016",
    "nexrad_l3/KOUN_SDUS44_RCMTLX_201305202016",
    "nexrad_l3/KOUN_SDUS74_EETTLX_201305202016",
    "nexrad_l3/Level3_FFC_N0Q_20140407_1805.nids",
    "nexrad_l3/example_nexrad_level3_msg163",
    "odim/knmi_polar_volume.h5",
    "odim/bejab.pvol.hdf",
    "odim/T_PAZA63_C_LFPW_20230420065041.h5",
    "cfradial1/example_cfradial_ppi.nc",
    "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
    "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
    "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
    "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775",
]


# Dump outputs checked by digest (FNV-1a 64 over the bytes, as the C++ test computes it); the
# whole text is kept as well when it is small.
DUMP_MODES = [
    ("json", ["--json"]),
    ("text", ["--text"]),
    ("fm301-xradar-json", ["--fm301", "xradar", "json"]),
    ("fm301-xradar-text", ["--fm301", "xradar", "text"]),
    ("fm301-wmo-json", ["--fm301", "wmo", "json"]),
    ("fm301-wmo-text", ["--fm301", "wmo", "text"]),
]
KEEP_WHOLE = 32768


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def golden_name(rel):
    return rel.replace("/", "__")


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    info = build / "bench" / "info_report"
    (OUT / "info").mkdir(parents=True, exist_ok=True)
    for rel in FILES:
        path = "../shared/data/" + rel
        for mode, suffix in (("--record", ".json"), ("--text", ".txt")):
            out = subprocess.run([str(info), mode, path], cwd=ROOT, check=True, capture_output=True).stdout
            (OUT / "info" / (golden_name(rel) + suffix)).write_bytes(out)
    dump = build / "bench" / "dump"
    (OUT / "dump").mkdir(parents=True, exist_ok=True)
    for rel in FILES:
        path = "../shared/data/" + rel
        lines = []
        for mode, args in DUMP_MODES:
            run = subprocess.run([str(dump), *args, path], cwd=ROOT, capture_output=True)
            out = run.stdout if run.returncode == 0 else b"error " + run.stderr
            lines.append(f"{mode} {len(out)} {fnv1a64(out):016x}\n")
            if len(out) <= KEEP_WHOLE and mode in ("json", "text"):
                (OUT / "dump" / f"{golden_name(rel)}.{mode}").write_bytes(out)
        (OUT / "dump" / (golden_name(rel) + ".digest")).write_text("".join(lines))


if __name__ == "__main__":
    main()
