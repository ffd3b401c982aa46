#!/usr/bin/env python3
"""Writes small JMA radar tar archives of GRIB2 edition-2 members, byte by byte.

Each member is one GRIB2 message: indicator, identification, local use, a polar grid
(template 3.50120), then per sweep a product section (4.51022), run-length packing with level
values (5.200), no bitmap (indicator 255) and the packed data (7.200), and "7777".

    python3 testdata/jma/make_jma_tar.py            # rewrites the files below
    python3 testdata/jma/make_jma_tar.py --check    # fails when a file differs

Outputs (all in testdata/jma/):
  stations.tar      three stations; station ABCD (number 47401) has two members ten minutes
                    apart, the first with sweeps at 1.7 and 0.3 degrees, the second at 0.3
  member_abcd.bin   the first ABCD member alone (for GRIB2 tools)
  corpus/           seeds of the fuzz target of the tar and GRIB2 decoders
The tests import this module to know the values every gate must decode to.
"""
import io
import os
import pathlib
import struct
import sys
import tarfile

HERE = pathlib.Path(__file__).resolve().parent

GATES = 24
RADIALS = 36
MAX_LEVEL = 20  # MVL: levels 1..20 carry values, level 0 is "no value"
DECIMAL_SCALE = 1
BITS = 8


def section(number, payload):
    return struct.pack(">IB", 5 + len(payload), number) + payload


def sign_magnitude(value, bits):
    if value < 0:
        return (1 << (bits - 1)) | (-value)
    return value


def identification(when, centre=34, sub_centre=0):
    year, month, day, hour, minute, second = when
    return section(1, struct.pack(">HHBBBHBBBBBBB", centre, sub_centre, 2, 1, 0, year, month, day, hour, minute,
                                  second, 0, 1))


def local_use(payload):
    return section(2, payload)


def grid(gates=GATES, radials=RADIALS, spacing_mm=500000, first_mm=0, scanning_mode=0, start_az_cdeg=50,
         centre=(36_000_000, 140_000_000)):
    lat, lon = centre
    body = struct.pack(">BIBBHIIIIIIBH", 0, gates * radials, 0, 0, 50120, gates, radials,
                       sign_magnitude(lat, 32), sign_magnitude(lon, 32), spacing_mm, first_mm, scanning_mode,
                       start_az_cdeg)
    return section(3, body)


def product(station, elevation_cdeg, radials=RADIALS, category=15, number=1, start_offset=0, end_offset=300,
            radial_elevations=None, radial_prfs=None, frequency_khz=5_300_000):
    sid, snum, lat_udeg, lon_udeg, alt_dm = station
    body = struct.pack(">HHBBBBBIIH4sH", 0, 51022, category, number, 0, 1, 13,
                       sign_magnitude(lat_udeg, 32), lon_udeg,
                       0xFFFF if alt_dm is None else sign_magnitude(alt_dm, 16),
                       sid.encode().ljust(4, b"\0"), snum)
    body += struct.pack(">HIBBBBBHB", 0xFFFF, frequency_khz, 0, 1, 0x85, 1, 1,
                        sign_magnitude(elevation_cdeg, 16), 2)
    body += struct.pack(">HHHHHB", 8000, 6000, 0xFFFF, sign_magnitude(start_offset, 16),
                        sign_magnitude(end_offset, 16), 0xFF)
    body += (500).to_bytes(3, "big") + struct.pack(">H", 10)
    for x in range(radials):
        el = 0xFFFF if radial_elevations is None else sign_magnitude(radial_elevations[x], 16)
        prf = 0xFFFF if radial_prfs is None else radial_prfs[x]
        body += struct.pack(">HH", el, prf)
    return section(4, body)


def level_raw(k):
    """The stored 16-bit value of level k: 5 k - 10 dBZ in tenths, sign-magnitude."""
    return sign_magnitude(50 * k - 100, 16)


def level_value(k):
    """What level k decodes to (None for level 0, which has no value)."""
    if k == 0:
        return None
    import numpy as np
    scale = np.float32(1.0) / np.float32(10.0 ** DECIMAL_SCALE)
    return float(np.float32(sign_magnitude_to_int(level_raw(k))) * scale)


def sign_magnitude_to_int(raw):
    return -(raw & 0x7FFF) if raw & 0x8000 else raw


def representation(points, max_level_used=MAX_LEVEL, levels=MAX_LEVEL, bits=BITS):
    body = struct.pack(">IHBHHB", points, 200, bits, max_level_used, levels, DECIMAL_SCALE)
    body += b"".join(struct.pack(">H", level_raw(k)) for k in range(1, levels + 1))
    return section(5, body)


def bitmap():
    return section(6, bytes([255]))


def run_length(levels, max_level_used=MAX_LEVEL, bits=BITS):
    """Packs level numbers: each run is its level then base-B digits of (length - 1)."""
    g = max_level_used + 1
    radix = (1 << bits) - g
    values = []
    i = 0
    while i < len(levels):
        j = i
        while j < len(levels) and levels[j] == levels[i]:
            j += 1
        values.append(levels[i])
        extra = j - i - 1
        while extra > 0:
            values.append(g + extra % radix)
            extra //= radix
        i = j
    assert bits == 8
    return bytes(values)


def gate_levels(seed, gates=GATES, radials=RADIALS):
    """Level numbers in stream order (radial by radial): runs of four gates, zeros at the far end."""
    out = []
    for r in range(radials):
        for g in range(gates):
            out.append(0 if g >= gates - 4 else (seed + r + g // 4) % (MAX_LEVEL + 1))
    return out


def data(levels):
    return section(7, run_length(levels))


def message(sections, discipline=0):
    body = b"".join(sections) + b"7777"
    return b"GRIB" + b"\0\0" + bytes([discipline, 2]) + struct.pack(">Q", 16 + len(body)) + body


STATIONS = {
    "ABCD": ("ABCD", 47401, 43_000_000, 141_000_000, 1234),
    "KSN": ("KSN", 47950, 35_100_000, 136_200_000, -5),
    "TKY": ("TKY", 47695, 35_700_000, 139_700_000, None),
}


def member(station, when, sweeps, local=b"\x01\x02\x03"):
    """sweeps: list of (elevation in hundredths of a degree, level seed)."""
    sections = [identification(when), local_use(local), grid()]
    for elevation_cdeg, seed in sweeps:
        elevations = [elevation_cdeg + (x % 3) for x in range(RADIALS)]
        prfs = [0 if x == 0 else 8000 for x in range(RADIALS)]
        sections += [product(STATIONS[station], elevation_cdeg, radial_elevations=elevations, radial_prfs=prfs),
                     representation(GATES * RADIALS), bitmap(), data(gate_levels(seed))]
    return message(sections)


def member_name(station, stamp):
    return f"Z__C_RJTD_{stamp}_RDR_JMAGPV_{station}_Ggis1km_Prr10lv_ANAL_grib2.bin"


# (member name, station, reference time, sweeps), in archive order.
MEMBERS = [
    (member_name("ABCD", "20240501120000"), "ABCD", (2024, 5, 1, 12, 0, 0), [(170, 1), (30, 2)]),
    (member_name("KSN", "20240501120000"), "KSN", (2024, 5, 1, 12, 0, 0), [(50, 3)]),
    (member_name("ABCD", "20240501121000"), "ABCD", (2024, 5, 1, 12, 10, 0), [(30, 4)]),
    (member_name("TKY", "20240501120000"), "TKY", (2024, 5, 1, 12, 0, 0), [(100, 5)]),
]


def tar_bytes(entries, first_name=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, payload in entries:
            info = tarfile.TarInfo(name)
            info.size = len(payload)
            info.mtime = 1714564800
            info.mode = 0o644
            info.uname = info.gname = "jma"
            tar.addfile(info, io.BytesIO(payload))
    return buf.getvalue()


def outputs():
    members = [(name, member(station, when, sweeps)) for name, station, when, sweeps in MEMBERS]
    files = {
        "stations.tar": tar_bytes(members),
        "member_abcd.bin": members[0][1],
        "corpus/stations.tar": tar_bytes(members),
        "corpus/one_member.tar": tar_bytes(members[1:2]),
        "corpus/readme_first.tar": tar_bytes([("README", b"not radar\n")] + members[3:]),
        "corpus/truncated.tar": tar_bytes(members[:1])[:1536],
        "corpus/member.bin": members[0][1],
    }
    return files


def main():
    check = "--check" in sys.argv[1:]
    bad = []
    for rel, payload in outputs().items():
        path = HERE / rel
        if check:
            if not path.exists() or path.read_bytes() != payload:
                bad.append(rel)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(payload)
    if bad:
        print("differs: " + ", ".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

