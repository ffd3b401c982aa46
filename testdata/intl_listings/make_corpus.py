#!/usr/bin/env python3
"""Writes the seed corpus of the intl_listings fuzz target: a selector byte (0 S3-style page,
1 directory index, 2 ORD site code line and keys, one a line, 3 KAIA answer, 4 Lombardia index,
5 ANM index) and the document. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent
PAGE = ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>b</Name><IsTruncated>TRUE</IsTruncated>'
        '<Contents><Key>2025/01/15/BE/behel/PVOL/behel@20250115T1205@0.5_1.5@DBZH_VRADH.h5</Key><Size>1</Size></Contents>'
        '<CommonPrefixes><Prefix>2025/01/15/IS/isx2/</Prefix></CommonPrefixes>'
        '<CommonPrefixes><Prefix>2025/01/15/FR/frxyz/</Prefix></CommonPrefixes></ListBucketResult>')
INDEX = ('<html><body><pre><a href="../">../</a>\r\n<a href="sub/">sub/</a> <a href=file.h5>f</a>'
         "<a href='x&amp;y/'>x</a><a href=\"&#x41;&#65;&lt\"><a href=\"?C=N;O=D\"><a href=\"unclosed></pre>")
KEYS = "\n".join(["behel"] + [
    f"2025/01/15/BE/behel/{kind}/behel@20250115T12{m:02}@{scans}@{moments}.h5"
    for m in (0, 5, 10) for kind in ("PVOL", "SCAN")
    for scans, moments in (("0.5", "DBZH"), ("0.5", "VRADH"), ("0.5_1.5", "TH_DBZH"), ("abc", "WRADH"))
] + ["junk", "behel@20250115T12@x@y.h5"])
KAIA = ('{"nextBookmark":"b","documents":[{"id":1,"metadata":{"Timestamp":"2024-05-01T10:00:00+02:00",'
        '"RMTitle":null},"fileMetadata":[{"id":2,"name":"x.txt"},{"id":3,"name":"v.h5"}]},'
        '[4,{"Timestamp":"2024-05-01T10:00:00Z","RMTitle":"t"},[[5,null]]],{"id":6}]}')
LOMBARDIA = "".join(f'<a href="Desio.20240501T1000{m}0Z_{p}.h5.gz">x</a>' for m in "05" for p in
                    ("DBZH", "VRADH", "TH", "CLASS", "DBZH_x")) + '<a href="Desio.2024050T100000Z_DBZH.h5.gz">'
ANM = "".join(f'<a href="BAR_20240501{h:02}000000{p}.hdf">x</a>' for h in (9, 10, 11) for p in
              ("dBZ", "V", "ZDR", "KDP", "RhoHV", "dBR")) + '<a href="BAR_20241301100000dBZ.hdf">'
SEEDS = {
    "kaia": b"\x03" + KAIA.encode(),
    "kaia_duplicate": b'\x03{"documents":[{"id":1,"id":1}]}',
    "lombardia": b"\x04" + LOMBARDIA.encode(),
    "anm": b"\x05" + ANM.encode(),
    "page": b"\x00" + PAGE.encode(),
    "page_missing_key": b"\x00<r><Contents><Size>1</Size></Contents></r>",
    "page_text_record": b"\x00<r><Contents>a.h5</Contents></r>",
    "index": b"\x01" + INDEX.encode(),
    "index_ampersands": b"\x01<a href='" + b"&" * 4096 + b";'>",
    "ord_keys": b"\x02" + KEYS.encode(),
}
for name, data in SEEDS.items():
    (HERE / name).write_bytes(data)
