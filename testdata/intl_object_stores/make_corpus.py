#!/usr/bin/env python3
"""Writes the seed corpus of the intl_object_stores fuzz target: a selector byte (even: an
S3-style page, odd: keys one a line) and the document. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent
PREFIX = "resources/radar_volumen_hochficht-v1-5min/filelisting/"
FMI_PAGE = ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated>'
            + "".join(f"<CommonPrefixes><Prefix>{p}</Prefix></CommonPrefixes>"
                      for p in ("2025/01/15/fivim/", "2025/01/15/fiika//", "///", "fixyz", "2025/01/15/fivim/"))
            + "".join(f"<Contents><Key>2025/01/15/fianj/2025011512{m:02}_fianj_PVOL.h5{x}</Key></Contents>"
                      for m in (0, 5) for x in ("", ".tmp"))
            + "</ListBucketResult>")
GEO_PAGE = ('<ListBucketResult><IsTruncated>false</IsTruncated>'
            + "".join(f"<Contents><Key>{PREFIX}WXRHOF_2025011512{m:02}.hdf{x}</Key></Contents>"
                      for m in (0, 5, 5, 10) for x in ("", ".sha256"))
            + "<Contents><Key>WXRHOF_.hdf</Key></Contents></ListBucketResult>")
KEYS = "\n".join([f"{PREFIX}WXRHOF_202501151200.hdf", "r/odd & #1+2 x.txt", "a?b=c", "\xe9t\xe9/WXRHOF_x.hdf",
                  "x_fianj_PVOL.h5/readme", "", "WXRHOF_.hdf"])
SEEDS = {
    "fmi_page": b"\x00" + FMI_PAGE.encode(),
    "geosphere_page": b"\x02" + GEO_PAGE.encode(),
    "start_keys": b"\x01" + KEYS.encode(),
}
for name, data in SEEDS.items():
    (HERE / name).write_bytes(data)
