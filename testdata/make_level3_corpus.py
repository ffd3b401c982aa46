#!/usr/bin/python3
"""Writes the seed corpus of the level3_decode fuzz target into testdata/level3_decode/.

Small hand-made Level III messages that reach each framing (bare, WMO heading with AWIPS line,
NOAAPort start and sequence, zlib frames with a control block, text), the General Status
Message, the three blocks, bzip2 bodies and every packet kind, plus cut-short copies of some:
run `/usr/bin/python3 testdata/make_level3_corpus.py` from the worktree.
"""
import bz2
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent / "level3_decode"
OUT.mkdir(exist_ok=True)


def be(fmt, *v):
    return struct.pack(">" + fmt, *v)


def head(code, sym=60, graph=0, tab=0):
    h = be("hHiIhhH", code, 15846, 73254, 0, 1, 0, 3)
    d = be("hiihhHHhH", -1, 35333, -97278, 1277, code, 2, 12, 1, 28) + be("HIHI", 15846, 73003, 15846, 73254)
    d += bytes(106 - 18 - len(d)) + be("BBIII", 0, 0, sym, graph, tab)
    return h + d


def layers(*ls):
    body = b"".join(be("hI", -1, len(l)) + l for l in ls)
    return be("hhIH", -1, 1, 10 + len(body), len(ls)) + body


def pkt(code, body):
    return be("HH", code, len(body)) + body


radial16 = be("HHHhhHH", 16, 0, 4, 0, 0, 1000, 2) + be("Hhh", 4, 0, 10) + bytes([1, 2, 3, 4]) + be("Hhh", 2, 10, 10) + bytes([5, 6])
radial_af1f = be("HHHhhHH", 0xAF1F, 0, 10, 0, 0, 1000, 1) + be("Hhh", 1, 0, 10) + bytes([0xF3, 0x21])
raster_ba0f = be("HHH6hHH", 0xBA0F, 0x8000, 0xC0, 1, 1, 1, 1, 1, 1, 2, 2) + be("H", 2) + bytes([0x31, 0x22]) + be("H", 1) + bytes([0x55])
precip17 = be("HHHHH", 17, 0, 0, 4, 1) + be("H", 4) + bytes([2, 1, 2, 3])
raster33 = be("H4hHH", 33, 0, 0, 1, 1, 3, 1) + be("H", 3) + bytes([1, 2, 3])
grid32 = be("HH", 32, 1) + be("H", 1) + bytes([0x41])
text8 = pkt(8, be("Hhh", 5, 10, 20) + b"KTLX\xb0")
vectors10 = pkt(10, be("H", 3) + be("4h", 0, 0, 10, 10))
vectors6 = pkt(6, be("4h", 0, 0, 5, 5))
wind4 = pkt(4, be("5h", 1, 2, 3, 4, 5))
storm15 = pkt(15, be("hh", 1, 2) + b"A0")
trend21 = pkt(21, b"A0" + be("hh", 1, 2) + be("h", 1) + bytes([2, 1]) + be("hh", 10, 20))
times22 = pkt(22, bytes([2, 1]) + be("hh", 100, 200))
scit23 = pkt(23, pkt(12, be("hh", 3, 4)) + pkt(2, be("hh", 1, 1) + b"x"))
contour = be("HHH", 0x0802, 2, 5) + be("HHhhH", 0x0E03, 0x8000, 1, 2, 4) + be("hh", 3, 4) + pkt(0x3501, be("4h", 1, 2, 3, 4))
irm = be("H5f", 30, 1.0, 2.0, 3.0, 4.0, 5.0) + be("HH", 31, 3)
unknown = be("H", 27) + b"\x01\x02"


def xdr_str(s):
    return be("I", len(s)) + s + bytes(-len(s) % 4)


generic = (xdr_str(b"DPR") + xdr_str(b"Digital rate") + be("iiI", 176, 1, 1369081105) + xdr_str(b"KTLX")
           + be("fffIIfiiiiii", 35.3, -97.2, 389.0, 1369081003, 0, 0.5, 28, 2, 12, 1, 0, 0)
           + be("ii", 1, 1) + xdr_str(b"p") + xdr_str(b"a=1")
           + be("ii", 3, 3) + be("II", 1, 1) + xdr_str(b"rate") + be("ff", 250.0, 125.0) + be("i", 0)
           + be("ii", 1, 1) + be("fffi", 0.0, 0.5, 1.0, 2) + xdr_str(b"type=ushort") + be("Iii", 2, 7, 9)
           + be("II", 1, 2) + be("ii", 1, 1) + be("i", 4) + be("i", 0) + be("i", 0) + xdr_str(b"type=float") + be("I4f", 4, 1, 2, 3, 4)
           + be("II", 1, 6) + be("i", 0) + be("ii", 1, 1) + be("II", 1, 4) + be("i", 0) + xdr_str(b"note"))
generic28 = be("HHI", 28, 0, len(generic)) + generic

heading = b"SDUS54 KOUN 011200\r\r\nN0QOUN\r\r\n"
seeds = {}
seeds["radial16"] = head(94) + layers(radial16)
seeds["radial_af1f_and_overlays"] = head(19) + layers(radial_af1f, text8 + vectors10 + vectors6 + wind4 + storm15, scit23 + contour + irm + unknown)
seeds["rasters"] = head(37) + layers(raster_ba0f + precip17 + raster33 + grid32)
seeds["generic"] = head(176) + layers(generic28)
seeds["heading_awips"] = heading + seeds["radial16"] + b"\r\r\n\x03"
seeds["noaaport"] = b"\x01\r\r\n976 \r\r\n" + heading + seeds["rasters"]
ccb = bytes([0x40, 0x0C]) + bytes(22)
stream = ccb + heading + seeds["radial_af1f_and_overlays"]
seeds["zlib_frames"] = heading + zlib.compress(stream[:100]) + zlib.compress(stream[100:])
seeds["text"] = b"NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nAdministrative message\r\r\n\x03"
seeds["bzip2_body"] = head(99) + bz2.compress(layers(radial16))
gsm = be("hHiIhhH", 2, 15846, 100, 200, 1, 0, 2) + be("hHHHHH", -1, 178, 2, 0, 212, 14) + bytes(200)
seeds["general_status"] = gsm
tab_pages = be("hH", -1, 1) + be("H", 3) + b"ABC" + be("H", 0) + be("h", -1)
seeds["tabular_block"] = head(48, 60, 0, 60 + (len(layers(wind4)) // 2)) + layers(wind4)
seeds["tabular_block"] += be("hhI", -1, 3, 128 + len(tab_pages)) + head(48, 0, 0, 0) + tab_pages
seeds["graphic_page"] = head(58, 0, 60, 0) + be("hhIH", -1, 2, 0, 1) + be("HH", 1, len(text8)) + text8
seeds["standalone_cell_trend"] = head(62, 60, 60 + (len(tab_pages) + 1) // 2 + 1, 0) + tab_pages + b"\0" + trend21
rcm = b"1234 ROBUU KTLX 20161\r\n/NEXRAA KTLX 2005132017 OPER /MDPCPN /NI12: AAA1, ABC12B /MT620:QKH /ENDAA\r\n" \
      b"/NEXRBB KTLX 2005132017 050D270015,VADNA /ENDBB /NEXRCC KTLX 2005132017 /NTVS1: TVS01AAA /ENDCC /ENDALL"
seeds["radar_coded_message"] = head(74) + rcm
for name in ("radial16", "generic", "zlib_frames", "tabular_block"):
    seeds[name + "_cut"] = seeds[name][: len(seeds[name]) * 2 // 3]
for name, data in seeds.items():
    (OUT / name).write_bytes(data)
