#!/usr/bin/env python3
"""Writes the seed corpus of the data_listings fuzz target: a selector byte (0 S3 page,
1 dir.list, 2 config.cfg, 3 a key or time text) and the document. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent
PAGE = ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>b</Name>'
        '<Contents><Key>2024/05/01/KTLX/KTLX20240501_123456_V06</Key><LastModified>2024-05-01T12:34:56.000Z'
        '</LastModified><Size>123</Size><ETag>"x"</ETag></Contents>'
        '<Contents><Key>TLX_N0B_2024_05_01_12_30_15</Key><Size>0</Size></Contents>'
        '<CommonPrefixes><Prefix>KTLX/7/</Prefix></CommonPrefixes>'
        '<NextContinuationToken>a&amp;b</NextContinuationToken></ListBucketResult>')
SEEDS = {
    "page": b"\x00" + PAGE.encode(),
    "page_missing_size": b"\x00<r><Contents><Key>a</Key></Contents></r>",
    "page_cut": b"\x00" + PAGE.encode()[:120],
    "dir_list": b"\x01\xef\xbb\xbf12345 KTLX20240501_123000_V06.ar2v\r\n7 con.ar2v\n-5 x\n\n9\ta b\n",
    "config": b"\x02ListFile: dir.list\nSite: KTLX\nSITE: ktlx\nSite:\nsite: a:b\n",
    "l2_key": b"\x03KTLX20241231_235959_V06",
    "l3_key": b"\x03x/TLX_N0B_2024_05_01_12_30_15",
    "rfc3339": b"\x032024-05-01T12:34:56.5+02:00",
}
for name, data in SEEDS.items():
    (HERE / name).write_bytes(data)
