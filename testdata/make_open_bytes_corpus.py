#!/usr/bin/python3
"""Writes the seed corpus of the open_bytes fuzz target into testdata/open_bytes/.

Small hand-made inputs that reach each branch of sniffing, the ZIP and gzip unwrapping and the
Level II path: run `/usr/bin/python3 testdata/make_open_bytes_corpus.py` from the worktree.
"""
import gzip
import io
import pathlib
import struct
import zipfile
import zlib

OUT = pathlib.Path(__file__).resolve().parent / "open_bytes"
OUT.mkdir(exist_ok=True)

volume_header = b"AR2V0006.001" + struct.pack(">II", 17000, 3600000) + b"KTLX"
frame = bytes(12) + struct.pack(">HBBHHIHH", 1208, 0, 2, 1, 17000, 3600000, 1, 1) + bytes(2432 - 28)
level2 = volume_header + frame


def zipped(data, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        z.writestr("scan.ar2v", data)
    return buf.getvalue()


seeds = {
    "empty": b"",
    "level2_header_only": volume_header,
    "level2_one_frame": level2,
    "gzip_level2": gzip.compress(level2),
    "zip_stored": zipped(level2, zipfile.ZIP_STORED),
    "zip_deflated": zipped(gzip.compress(level2), zipfile.ZIP_DEFLATED),
    "zip_short": b"PK\x03\x04" + bytes(25),
    "zip_bad_crc": zipped(level2, zipfile.ZIP_STORED).replace(struct.pack("<I", zlib.crc32(level2)), b"\0\0\0\0", 1),
    "cdf": b"CDF\x01" + bytes(28),
    "hdf5": b"\x89HDF\r\n\x1a\n" + bytes(56),
    "dorade": b"SSWB" + struct.pack(">i", 8),
    "level3_heading": b"SDUS54 KOUN 011200\r\r\nN0QOUN\r\r\n" + struct.pack(">h", 94) + bytes(16) + b"\xff\xff" + bytes(10) + struct.pack(">h", 94),
    "ldm_record": volume_header + struct.pack(">i", -10) + b"BZh9" + bytes(6),
}
for name, data in seeds.items():
    (OUT / name).write_bytes(data)
