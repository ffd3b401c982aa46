"""Writes the small DORADE sweep files the reader's tests decode, and what they must decode to.

Run from this folder: python3 make_fixtures.py. It writes
  be.swp   big-endian sweep, uncompressed
  le.swp   the same sweep little-endian
  hrd.swp  big-endian, its 16-bit moment HRD run-length coded (runs of bad data, literal runs,
           the end marker) instead of stored plainly
  ship.swp big-endian sweep of a ship-borne radar as research vessels record it: the radar
           descriptor's position is 0/0 while every ray's ASIB holds the ship's track, and two
           pairs of parameters share their 8-character names (RATE_CSU as 2-byte codes and as
           floats, RHOHV_NN as 1-byte and as 2-byte codes), each with its own description
  ship_cut_*.swp  ship.swp cut short the ways a transfer cuts a file, each an incomplete sweep
           except the last: _rays before the last ray's RYIB (3 of the 4 rays the SWIB declares),
           _boundary on the block boundary after the last ray's second RDAT, _header 5 bytes into
           the third RDAT's 8-byte header, _inside 20 bytes into that block (the last ray lacks
           two of its four parameters in all three), _end before the closing NULL block (whole)
  fixtures.txt  one line per gate: "FILE FIELD RAY GATE VALUE" (VALUE "nan" for no data)
  corpus/  the three files again, as the seed corpus of the decoder's fuzz target, with two
           damaged copies: cut.swp (its first three quarters) and bad_length.swp (a PARM whose
           length word says 4)

Each file: COMM, SSWB, VOLD, RADD, four PARM (DBZ 2-byte scale 100, VEL 1-byte scale 2 bias 1,
SNR 4-byte integer scale 10, NCP 4-byte float), CSFD (6 cells from 1000 m every 500 m), CFAC,
SWIB, then four rays (RYIB, ASIB, one RDAT per moment; the second ray lacks NCP, the third ray's
VEL row is 4 cells long), SEDS and a NULL block. Values are chosen to be exact in binary.
"""
import os
import struct

NAMES = ["be.swp", "le.swp", "hrd.swp"]
CELLS = 6
RAYS = 4
BAD16 = -32768


def block(order, ident, body):
    return ident + struct.pack(order + "i", 8 + len(body)) + body


def text(s, n):
    return s.encode().ljust(n, b"\0")


def dbz_code(ray, gate):
    return BAD16 if (ray == 1 and gate >= 3) else ray * 100 + gate * 25 - 300


def vel_code(ray, gate):
    return -128 if (ray, gate) == (0, 2) else gate * 3 - ray * 5


def snr_code(ray, gate):
    return -999 if gate == 5 else ray * 40 + gate * 10


def ncp_value(ray, gate):
    return -9999.0 if (ray, gate) == (3, 0) else 0.25 * gate + 0.125 * ray


def hrd_words(codes):
    """HRD run-length coding: runs of bad codes, literal runs with the top bit set, end marker 1."""
    words, i = [], 0
    while i < len(codes):
        j = i
        if codes[i] == BAD16:
            while j < len(codes) and codes[j] == BAD16:
                j += 1
            words.append(j - i)
        else:
            while j < len(codes) and codes[j] != BAD16:
                j += 1
            words.append(0x8000 | (j - i))
            words.extend(c & 0xFFFF for c in codes[i:j])
        i = j
    words.append(1)
    return words


def sweep(order, hrd):
    p = lambda fmt, *v: struct.pack(order + fmt, *v)
    start = 1623760200  # 2021-06-15T12:30:00Z
    out = block(order, b"COMM", text("generated test sweep", 40))
    # A 200-byte SSWB keeps its double-precision times 4 bytes further on, at 48.
    out += block(order, b"SSWB", p("7i", 0, start, start + 4, 0, 0, start, 4) + text("TESTRAD", 8) + bytes(4)
                 + p("2d", start + 0.5, start + 4.0) + bytes(200 - 64))
    out += block(order, b"VOLD", p("hhi", 1, 7, 0) + text("GENPROJ", 20) + p("6h", 2021, 6, 15, 12, 30, 0)
                 + text("F1", 8) + text("LAB", 8) + p("4h", 2021, 6, 15, 1))
    radd = text("TESTRAD", 8) + p("8f", 70.0, 250.0, -110.0, 0.0, 44.0, 0.0, 1.0, 1.0) + p("hh", 0, 1)
    radd += p("3f", 12.0, 0.0, 0.0) + p("4h", 4, 4, 1 if hrd else 0, 0) + p("2f", 0.0, 0.0)
    radd += p("5f", -97.5, 35.25, 0.375, 26.5, 150.0) + p("hh", 1, 1) + p("5f", 2.75, 0, 0, 0, 0)
    radd += p("5f", 1.0, 0, 0, 0, 0)
    out += block(order, b"RADD", radd)
    for name, fmt, scale, bias, bad in [("DBZ", 2, 100.0, 0.0, BAD16), ("VEL", 1, 2.0, 1.0, -128),
                                        ("SNR", 3, 10.0, 0.0, -999), ("NCP", 4, 1.0, 0.0, -9999)]:
        body = text(name, 8) + text(name + " test moment", 40) + text("u", 8)
        body += p("hhfhhhh", 0, 0, 1.0, 150, 0, 32, fmt) + text("", 8) + p("3fi", 0.0, scale, bias, bad)
        body += bytes(200 - 104) + p("iff", CELLS, 1000.0, 500.0)
        out += block(order, b"PARM", body)
    out += block(order, b"CSFD", p("if8f8h", 1, 1000.0, 500.0, *([0.0] * 7), CELLS, *([0] * 7)))
    out += block(order, b"CFAC", bytes(64))
    out += block(order, b"SWIB", text("TESTRAD", 8) + p("ii", 2, RAYS) + p("3f", 0.0, 360.0, 1.5) + p("i", 0))
    for ray in range(RAYS):
        out += block(order, b"RYIB", p("ii4h", 2, 166, 12, 30, ray, 250 * ray) + p("4f", 90.0 * ray, 1.5, 250.0, 18.0)
                     + p("i", 0))
        out += block(order, b"ASIB", p("18f", -97.5, 35.25, 0.375, *([0.0] * 15)))
        dbz = [dbz_code(ray, g) for g in range(CELLS)]
        payload = p(f"{len(hrd_words(dbz))}H", *hrd_words(dbz)) if hrd else p(f"{CELLS}h", *dbz)
        out += block(order, b"RDAT", text("DBZ", 8) + payload)
        vel_cells = 4 if ray == 2 else CELLS
        out += block(order, b"RDAT", text("VEL", 8) + p(f"{vel_cells}b", *[vel_code(ray, g) for g in range(vel_cells)]))
        out += block(order, b"RDAT", text("SNR", 8) + p(f"{CELLS}i", *[snr_code(ray, g) for g in range(CELLS)]))
        if ray != 1:
            out += block(order, b"RDAT", text("NCP", 8) + p(f"{CELLS}f", *[ncp_value(ray, g) for g in range(CELLS)]))
    out += block(order, b"SEDS", b"generated\n")
    out += b"NULL" + p("i", 0)
    return out


SHIP_PARAMS = [  # name, description, binary format, scale, bad data, code of (ray, gate)
    ("RATE_CSU", "rain rate CSU blended", 2, 100.0, BAD16, lambda r, g: r * 50 + g * 10),
    ("RHOHV_NN", "copolar correlation NN", 1, 100.0, -128, lambda r, g: 90 + g - r),
    ("RATE_CSU", "rain rate CSU HIDRO", 4, 1.0, -9999, lambda r, g: 0.5 * g + r),
    ("RHOHV_NN", "copolar correlation NN QC", 2, 1000.0, BAD16, lambda r, g: 900 + 10 * g + r),
]
# The field each parameter must become: a repeated name gets the suffix _2.
SHIP_FIELDS = ["RATE_CSU", "RHOHV_NN", "RATE_CSU_2", "RHOHV_NN_2"]


def ship_track(ray):
    """ASIB longitude, latitude (degrees) and altitude MSL (km) of a ray: the ship moves."""
    return -120.5 + 0.0625 * ray, 10.25 + 0.125 * ray, 0.015625


def ship_sweep():
    order = ">"
    p = lambda fmt, *v: struct.pack(order + fmt, *v)
    out = block(order, b"VOLD", p("hhi", 1, 7, 0) + text("SHIPPROJ", 20) + p("6h", 2021, 6, 15, 12, 30, 0)
                + text("S1", 8) + text("LAB", 8) + p("4h", 2021, 6, 15, 1))
    # radar_type 5 (ship); the fixed position stays 0/0 as the ship's recorder writes it.
    radd = text("SHIPRAD", 8) + p("8f", 70.0, 250.0, -110.0, 0.0, 44.0, 0.0, 1.0, 1.0) + p("hh", 5, 1)
    radd += p("3f", 12.0, 0.0, 0.0) + p("4h", len(SHIP_PARAMS), len(SHIP_PARAMS), 0, 0) + p("2f", 0.0, 0.0)
    radd += p("5f", 0.0, 0.0, 0.0, 26.5, 150.0) + p("hh", 1, 1) + p("5f", 2.75, 0, 0, 0, 0)
    radd += p("5f", 1.0, 0, 0, 0, 0)
    out += block(order, b"RADD", radd)
    for name, desc, fmt, scale, bad, _ in SHIP_PARAMS:
        body = text(name, 8) + text(desc, 40) + text("u", 8)
        body += p("hhfhhhh", 0, 0, 1.0, 150, 0, 32, fmt) + text("", 8) + p("3fi", 0.0, scale, 0.0, bad)
        body += bytes(200 - 104) + p("iff", CELLS, 1000.0, 500.0)
        out += block(order, b"PARM", body)
    out += block(order, b"CSFD", p("if8f8h", 1, 1000.0, 500.0, *([0.0] * 7), CELLS, *([0] * 7)))
    out += block(order, b"SWIB", text("SHIPRAD", 8) + p("ii", 1, RAYS) + p("3f", 0.0, 360.0, 0.5) + p("i", 0))
    packing = {1: "b", 2: "h", 4: "f"}
    for ray in range(RAYS):
        out += block(order, b"RYIB", p("ii4h", 1, 166, 12, 30, ray, 0) + p("4f", 90.0 * ray, 0.5, 250.0, 18.0)
                     + p("i", 0))
        lon, lat, alt = ship_track(ray)
        out += block(order, b"ASIB", p("18f", lon, lat, alt, *([0.0] * 15)))
        for name, _, fmt, _, _, code in SHIP_PARAMS:
            out += block(order, b"RDAT", text(name, 8) + p(f"{CELLS}{packing[fmt]}", *[code(ray, g) for g in range(CELLS)]))
    out += b"NULL" + p("i", 0)
    return out


def block_ends(data, order=">"):
    """(identifier, end offset) of every block of a sweep file up to its closing NULL, in file order."""
    out, pos = [], 0
    while len(data) - pos >= 8:
        length = struct.unpack(order + "i", data[pos + 4:pos + 8])[0]
        if length < 8:
            break
        pos += length
        out.append((data[pos - length:pos - length + 4], pos))
    return out


def ship_cuts(data):
    ends = block_ends(data)
    last_ryib = max(i for i, (ident, _) in enumerate(ends) if ident == b"RYIB")
    before_last_ray = ends[last_ryib - 1][1]
    second_rdat = ends[last_ryib + 3][1]  # RYIB, ASIB, RDAT, RDAT
    assert ends[last_ryib + 3][0] == b"RDAT" and data[ends[-1][1]:] == b"NULL" + bytes(4)
    return {"ship_cut_rays.swp": data[:before_last_ray], "ship_cut_boundary.swp": data[:second_rdat],
            "ship_cut_header.swp": data[:second_rdat + 5], "ship_cut_inside.swp": data[:second_rdat + 20],
            "ship_cut_end.swp": data[:ends[-1][1]]}


def ship_expected():
    lines = []
    for ray in range(RAYS):
        for g in range(CELLS):
            for field, (_, _, _, scale, _, code) in zip(SHIP_FIELDS, SHIP_PARAMS):
                lines.append((field, ray, g, repr(code(ray, g) / scale)))
    return lines


def expected():
    lines = []
    for ray in range(RAYS):
        for g in range(CELLS):
            c = dbz_code(ray, g)
            lines.append(("DBZ", ray, g, "nan" if c == BAD16 else repr(c / 100.0)))
            c = vel_code(ray, g) if not (ray == 2 and g >= 4) else None
            lines.append(("VEL", ray, g, "nan" if c in (None, -128) else repr((c - 1.0) / 2.0)))
            c = snr_code(ray, g)
            lines.append(("SNR", ray, g, "nan" if c == -999 else repr(c / 10.0)))
            v = ncp_value(ray, g)
            lines.append(("NCP", ray, g, "nan" if ray == 1 or v == -9999.0 else repr(v)))
    return lines


def main():
    files = {"be.swp": sweep(">", False), "le.swp": sweep("<", False), "hrd.swp": sweep(">", True),
             "ship.swp": ship_sweep()}
    os.makedirs("corpus", exist_ok=True)
    for name, data in files.items():
        for path in (name, os.path.join("corpus", name)):
            with open(path, "wb") as f:
                f.write(data)
    for name, data in ship_cuts(files["ship.swp"]).items():
        with open(name, "wb") as f:
            f.write(data)
    be = files["be.swp"]
    damaged = {"cut.swp": be[:len(be) * 3 // 4], "bad_length.swp": be.replace(b"PARM\0\0\0\xd4", b"PARM\0\0\0\x04", 1)}
    for name, data in damaged.items():
        with open(os.path.join("corpus", name), "wb") as f:
            f.write(data)
    with open("fixtures.txt", "w") as f:
        for name in NAMES:
            for field, ray, gate, value in expected():
                f.write(f"{name} {field} {ray} {gate} {value}\n")
        for field, ray, gate, value in ship_expected():
            f.write(f"ship.swp {field} {ray} {gate} {value}\n")


if __name__ == "__main__":
    main()
