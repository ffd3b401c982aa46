#!/usr/bin/env python3
"""Writes the byte-level Level II fixtures of the reader's tests into this folder.

Every fixture is built here from its parts (volume header, message frames, Message 31
radials with VOL, ELV, RAD and moment blocks), then wrapped as the test needs with Python's
gzip and bz2 modules. Run with /usr/bin/python3 from any directory; the files are rewritten.

  m31.ar2v            uncompressed: a coverage pattern, an RDA status, then 2 sweeps of 4 Message 31 radials (REF 8-bit, PHI 16-bit)
  m31_ldm.ar2v        the same messages in 4 LDM records (the first the metadata record), one frame spanning two records
  m31_two_members.gz  the uncompressed file as two gzip members and a trailing garbage byte
  m31_two_streams.bz2 the uncompressed file as two concatenated bzip2 streams
  m31_ldm_cut.ar2v    m31_ldm.ar2v cut inside its last record
  ldm_corrupt_record.ar2v  m31_ldm.ar2v with a byte of its third record flipped
  m1.ar2v             uncompressed: 3 Message 1 radials (REF, VEL at resolution 4, SW)
  m1_odd.ar2v         m1.ar2v with 5 REF gates: each message is 137 bytes long, its size (which
                      counts halfwords) rounded down to 68, so that the last SW gate lies in the
                      frame's padding
  ldm_zero_count.ar2v a volume header followed by a zero record count
  ldm_4097.ar2v       4097 LDM records
  ldm_4096.ar2v       4096 LDM records
  ldm_big_record.ar2v the radials of m31_ldm.ar2v, then a record expanding to 16 MiB + 1
  m31_no_end.ar2v     m31.ar2v without its last radial (a volume that stops between frames)
  m31_geometry.ar2v   one sweep whose later radials change their REF gate geometry, with a
                      moment that cannot align with the sweep's range (see geometry_fixture)
  m31_short.ar2v      one sweep whose rays hold fewer gates than their fields (see short_fixture)
  tdwr_position.ar2v  an AR2V0008 volume with its VOL position in thousandths of a degree
  bad_position.ar2v   a VOL position off the Earth in degrees and in thousandths
  wsr88d_position.ar2v an AR2V0006 volume whose VOL position (95.0, -101.8) is off the Earth
  tdwr_height.ar2v    an AR2V0008 volume holding 189 m in both VOL heights (see position_fixtures)
  m31_sweep_end.ar2v  m31.ar2v cut where its first sweep ends (no end-of-volume radial)
  m31_avset.ar2v      a volume ending with its end-of-volume radial before its pattern's last cut
  m1_sweep_end.ar2v   a Message 1 sweep with no end-of-volume radial after it
  m31_twelve.ar2v     2 sweeps of 12 Message 31 radials 30 degrees apart (see gap_fixtures)
  m31_gap.ar2v        m31_twelve.ar2v without radials 5 to 7 of its first sweep
  m31_ldm_gap.ar2v    m31_twelve.ar2v in LDM records of 5 radials, its fourth record (the end of
                      the first sweep and the start of the second) left out
  m1_skip.ar2v        a whole Message 1 sweep of 12 radials 30 degrees apart whose azimuth
                      numbers skip 10, as some legacy volumes number theirs
  m1_gap.ar2v         m1_skip.ar2v without its frames 5 to 7
  tdwr_latitude.ar2v  an AR2V0008 volume whose VOL block holds only its latitude in thousandths
  late_position.ar2v  a volume whose first radial's VOL position is off the Earth, the later true

The seed corpus of the read's fuzz target goes to corpus/: the fixtures above, cut and
bit-flipped variants of them, and headers without messages.
"""
import bz2
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def volume_header(icao=b"KTST"):
    # Julian date 16953 (2016-06-01), 15:00:25.000
    return b"AR2V0006." + b"185" + struct.pack(">II", 16953, 54025000) + icao


def message_header(size_bytes, mtype, seq=1, date=16953, ms=54025000, segs=1, seg=1, channel=8):
    return struct.pack(">HBBHHIHH", size_bytes // 2, channel, mtype, seq, date, ms, segs, seg)


def frame(mtype, body, fixed=True, **kw):
    """A frame: 12-byte prefix, message header, body; fixed frames padded to 2432 bytes."""
    msg = message_header(16 + len(body), mtype, **kw) + body
    out = b"\0" * 12 + msg
    if fixed:
        out += b"\0" * (2432 - len(out))
    return out


def moment_block(name, gates, first, spacing, word, scale, offset, codes, tover=50, snr=16, flags=0):
    hdr = b"D" + name + b"\0\0\0\0" + struct.pack(">HhhHhBBff", gates, first, spacing, tover, snr, flags,
                                                   word, scale, offset)
    if word == 8:
        data = bytes(codes)
    else:
        data = struct.pack(">%dH" % gates, *codes)
    return hdr + data


def m31_body(azimuth, elevation, status, elnum, ray, snr=16, t=0, moments=None, position=(33.654, -101.814),
             heights=(993, 20)):
    """One Message 31 radial; `moments` replaces the REF and PHI blocks, `position` the VOL block's
    and `heights` its site and feedhorn heights."""
    vol = b"RVOL" + struct.pack(">HBBffhHfffffHH", 44, 1, 0, position[0], position[1], heights[0], heights[1], -44.6,
                                 700.0, 700.0, 0.25, 30.0, 212, 0)
    elv = b"RELV" + struct.pack(">Hhf", 12, 12, -44.6)
    rad = b"RRAD" + struct.pack(">HHffhHff", 28, 1170, -81.0, -81.5, 2651, 0, -44.6, -44.7)
    if moments is None:
        ref_codes = [(ray * 7 + g * 3) % 254 + 2 for g in range(20)]
        phi_codes = [(ray * 1000 + g * 97) % 65000 + 2 for g in range(10)]
        ref = moment_block(b"REF", 20, 2125, 250, 8, 2.0, 66.0, ref_codes, snr=snr)
        phi = moment_block(b"PHI", 10, 2125, 250, 16, 2.8361, 2.0, phi_codes)
        moments = [ref, phi]
    blocks = [vol, elv, rad] + list(moments)
    header_len = 72
    ptrs = []
    pos = header_len
    for b in blocks:
        ptrs.append(pos)
        pos += len(b)
    ptrs += [0] * (10 - len(ptrs))
    head = (b"KTST" + struct.pack(">IHHf", 54025000 + t * 100, 16953, ray + 1, azimuth) +
            struct.pack(">BBHBBBBfBBH", 0, 0, pos, 1, status, elnum, 1, elevation, 0, 0, len(blocks)) +
            struct.pack(">10I", *ptrs))
    assert len(head) == 72
    body = head + b"".join(blocks)
    # The message size counts halfwords: an odd body gets one zero byte.
    return body + b"\0" * (len(body) % 2)


def vcp_body(angles_deg, number=212):
    cuts = b""
    for a in angles_deg:
        cut = bytearray(46)
        struct.pack_into(">HBBBBH", cut, 0, round(a * 65536 / 360), 0, 1, 0, 1, 15)
        cuts += bytes(cut)
    size = 11 + 23 * len(angles_deg)
    return struct.pack(">HHHHBBBBIHHH", size, 2, number, len(angles_deg), 1, 1, 2, 2, 0, 0, 0, 0) + cuts


def metadata_frames():
    """The metadata record's messages: a coverage pattern and an RDA status, fixed frames."""
    return [frame(5, vcp_body([0.5, 1.5])), frame(2, bytes(120))]


def m31_messages():
    """Two sweeps of four radials, each radial a variable-length frame."""
    out = []
    for s, (elnum, el) in enumerate(((1, 0.5), (2, 1.5))):
        for r in range(4):
            status = (3 if s == 0 else 0) if r == 0 else (2 if r == 3 else 1)
            if s == 1 and r == 3:
                status = 4
            snr = 24 if (s == 0 and r == 2) else 16
            body = m31_body(float(r) * 90.0, el, status, elnum, r, snr=snr, t=s * 4 + r)
            out.append(frame(31, body, fixed=False, seq=s * 4 + r + 1))
    return out


def one_sweep(radials, icao=b"KTST", archive=b"AR2V0006.", vcp=True, heights=(993, 20)):
    """A volume of one sweep whose radials are (moment blocks, VOL position) pairs; the first
    radial starts the volume and the last ends it."""
    out = volume_header(icao)
    out = archive + out[9:]
    if vcp:
        out += frame(5, vcp_body([0.5]))
    n = len(radials)
    for r, (moments, position) in enumerate(radials):
        status = 3 if r == 0 else (4 if r == n - 1 else 1)
        body = m31_body(float(r) * 90.0, 0.5, status, 1, r, t=r, moments=moments, position=position,
                        heights=heights)
        out += frame(31, body, fixed=False, seq=r + 1)
    return out


def geometry_fixture():
    """m31_geometry.ar2v: one sweep of 4 radials whose REF gates (codes 10, 11, ... from the first
    gate) change geometry: ray 0 the field's own (first centre 2125 m, 250 m), ray 1 500 m gates
    (each covering two field gates), ray 2 starting one gate further out (2375 m), ray 3 off the
    field's gates (2200 m). Every radial also has a "DOP" moment on 333 m gates, which cannot
    align with the sweep's range."""
    here = (33.654, -101.814)
    geometries = [(20, 2125, 250), (10, 2250, 500), (19, 2375, 250), (20, 2200, 250)]
    radials = []
    for gates, first, spacing in geometries:
        ref = moment_block(b"REF", gates, first, spacing, 8, 2.0, 66.0, [10 + g for g in range(gates)])
        dop = moment_block(b"DOP", 6, 2125, 333, 8, 2.0, 66.0, [40] * 6)
        radials.append(([ref, dop], here))
    return one_sweep(radials)


def short_fixture():
    """m31_short.ar2v: one sweep of 4 radials, all gates from 2125 m on 250 m. The REF (8-bit)
    rays hold 16, 20, 12 and 20 gates, the PHI (16-bit) rays 10, 6, 10 and 10. In every ray gate
    1 holds code 0 (below threshold), gate 2 code 1 (range folded) and every other gate g the
    code 10 + 20 * ray + g (REF) or 1000 + 100 * ray + g (PHI). The field gates past a ray's
    last gate are no data."""
    here = (33.654, -101.814)
    radials = []
    for r, (ref_gates, phi_gates) in enumerate(((16, 10), (20, 6), (12, 10), (20, 10))):
        def codes(n, base):
            return [{1: 0, 2: 1}.get(g, base + g) for g in range(n)]
        ref = moment_block(b"REF", ref_gates, 2125, 250, 8, 2.0, 66.0, codes(ref_gates, 10 + 20 * r))
        phi = moment_block(b"PHI", phi_gates, 2125, 250, 16, 2.8361, 2.0, codes(phi_gates, 1000 + 100 * r))
        radials.append(([ref, phi], here))
    return one_sweep(radials)


def position_fixtures():
    """tdwr_position.ar2v: an AR2V0008 (TDWR) volume whose VOL block holds its position in
    thousandths of a degree (32926, -96968); bad_position.ar2v: a position that is on Earth in
    neither degrees nor thousandths (95000, 12.5); wsr88d_position.ar2v: an AR2V0006 volume
    whose VOL block says 95.0 N -101.8 E (off the Earth, and no TDWR: no position);
    tdwr_latitude.ar2v: an AR2V0008 volume whose VOL block holds its latitude in thousandths
    and its longitude in degrees (32926, -96.968); late_position.ar2v: a volume of 3 radials,
    the first one's VOL position off the Earth (95.0, -101.8), the later ones' true;
    tdwr_height.ar2v: an AR2V0008 volume at TDAL whose VOL block holds 189 m in both its site
    and its feedhorn height, as real TDWR volumes do (the antenna is 189 m above sea level)."""
    def radials(position):
        ref = moment_block(b"REF", 20, 2125, 250, 8, 2.0, 66.0, [10 + g for g in range(20)])
        return [([ref], position), ([ref], position)]
    ref = moment_block(b"REF", 20, 2125, 250, 8, 2.0, 66.0, [10 + g for g in range(20)])
    late = one_sweep([([ref], (95.0, -101.8)), ([ref], (33.654, -101.814)), ([ref], (33.654, -101.814))])
    return (one_sweep(radials((32926.0, -96968.0)), icao=b"TDAL", archive=b"AR2V0008."),
            one_sweep(radials((95000.0, 12.5))),
            one_sweep(radials((95.0, -101.8))),
            one_sweep(radials((32.926, -96.968)), icao=b"TDAL", archive=b"AR2V0008.", heights=(189, 189)),
            one_sweep(radials((32926.0, -96.968)), icao=b"TDAL", archive=b"AR2V0008."),
            late)


def ending_fixtures(meta, msgs):
    """m31_sweep_end.ar2v: m31.ar2v up to the end of its first sweep (an end-of-elevation
    radial, no end-of-volume one); m31_avset.ar2v: m31.ar2v with a coverage pattern of three
    cuts, ending with its end-of-volume radial after the second (as AVSET ends volumes early);
    m1_sweep_end.ar2v: a Message 1 sweep (radial statuses 3, 1, 2) and nothing after it."""
    sweep_end = volume_header() + b"".join(meta + msgs[:4])
    avset = volume_header() + b"".join([frame(5, vcp_body([0.5, 1.5, 2.4]))] + meta[1:] + msgs)
    m1 = b"".join(frame(1, m1_body(code, st, 1, r)) for r, (code, st) in
                  enumerate(((0, 3), (16384, 1), (32768, 2))))
    return sweep_end, avset, volume_header() + m1


def gap_fixtures(meta):
    """Radials lost from the middle of a volume show as a jump in their azimuth numbers where
    the azimuth angles jump too.

    m31_twelve.ar2v: the metadata frames, then 2 sweeps (elevation numbers 1 and 2, 0.5 and 1.5
    degrees) of 12 Message 31 radials at azimuths 15, 45, ..., 345 degrees, numbered 1 to 12
    (statuses: start of volume or of elevation, intermediate, end of elevation, the last ray end
    of volume). m31_gap.ar2v: without the first sweep's rays 4 to 6 (numbers 5 to 7), so its
    numbers jump from 4 to 8. m31_ldm_gap.ar2v: m31_twelve.ar2v in LDM records (the metadata
    record, then records of 5 radials) without its fourth record (first sweep rays 10 and 11,
    second sweep rays 0 to 2): the first sweep loses its end-of-elevation radial and the second
    its start. m1_skip.ar2v: one Message 1 sweep of 12 radials 30 degrees apart (statuses start
    of volume, intermediate, end of volume) numbered 1 to 9 and 11 to 13: a number skipped, no
    radial missing. m1_gap.ar2v: m1_skip.ar2v without its radials 4 to 6 (numbers 5 to 7)."""
    radials = []
    for s, (elnum, el) in enumerate(((1, 0.5), (2, 1.5))):
        for r in range(12):
            status = (3 if s == 0 else 0) if r == 0 else ((4 if s == 1 else 2) if r == 11 else 1)
            body = m31_body(15.0 + 30.0 * r, el, status, elnum, r, t=s * 12 + r)
            radials.append(frame(31, body, fixed=False, seq=s * 12 + r + 1))
    twelve = volume_header() + b"".join(meta + radials)
    gap = volume_header() + b"".join(meta + radials[:4] + radials[7:])
    records = [b"".join(meta)] + [b"".join(radials[k:k + 5]) for k in range(0, len(radials), 5)]
    kept = records[:3] + records[4:]
    comp = [bz2.compress(r, 9) for r in kept]
    ldm_gap = volume_header() + b"".join(
        struct.pack(">i", len(c) if k + 1 < len(comp) else -len(c)) + c for k, c in enumerate(comp))
    m1 = []
    for r in range(12):
        status = 3 if r == 0 else (4 if r == 11 else 1)
        code = round((15.0 + 30.0 * r) * 65536 / 360)
        m1.append(frame(1, m1_body(code, status, 1, r, number=r + 1 if r < 9 else r + 2)))
    return (twelve, gap, ldm_gap, volume_header() + b"".join(m1),
            volume_header() + b"".join(m1[:4] + m1[7:]))


def m1_body(az_code, status, elnum, ray, number=None, ref=None, doppler_gates=8):
    """A Message 1 radial: REF on 1000 m gates from 0 m (the codes `ref`, by default 4 gates
    2 + ray, 3, 4, 5), VEL and SW on `doppler_gates` 250 m gates from -375 m (codes 10 + g and
    20 + g)."""
    body = bytearray(100)
    number = ray + 1 if number is None else number
    ref = [2 + ray, 3, 4, 5] if ref is None else ref
    struct.pack_into(">IHHHHHHHhhHHHHHf", body, 0, 54025000 + ray, 16953, 1170, az_code, number, status,
                     0x0056, elnum, 0, -375, 1000, 250, len(ref), doppler_gates, 1, -44.6)
    struct.pack_into(">HHHHH", body, 36, 100, 100 + len(ref), 100 + len(ref) + doppler_gates, 4, 21)
    struct.pack_into(">hhHH", body, 60, 2651, 12, 50, 0)
    body += bytes(ref)                                          # REF, at offset 100
    body += bytes([10 + g for g in range(doppler_gates)])       # VEL, after REF
    body += bytes([20 + g for g in range(doppler_gates)])       # SW, after VEL
    return bytes(body)


def ldm(stream, cuts):
    """Splits the message stream at the given offsets into LDM records (last one negative)."""
    pieces = []
    prev = 0
    for c in list(cuts) + [len(stream)]:
        pieces.append(stream[prev:c])
        prev = c
    out = b""
    for i, p in enumerate(pieces):
        comp = bz2.compress(p, 9)
        n = len(comp) if i + 1 < len(pieces) else -len(comp)
        out += struct.pack(">i", n) + comp
    return out


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    meta = metadata_frames()
    msgs = m31_messages()
    stream = b"".join(meta + msgs)
    plain = volume_header() + stream
    write("m31.ar2v", plain)
    # Record 1 is the metadata record; record 2 ends 100 bytes into the third radial's frame,
    # so that frame spans two records.
    cut0 = sum(len(m) for m in meta)
    cut1 = cut0 + len(msgs[0]) + len(msgs[1]) + 100
    cut2 = cut0 + sum(len(m) for m in msgs[:6])
    ldm_file = volume_header() + ldm(stream, [cut0, cut1, cut2])
    write("m31_ldm.ar2v", ldm_file)
    # A real-time series missing its end: the uncompressed file without its last radial, ending
    # on a frame boundary.
    write("m31_no_end.ar2v", volume_header() + b"".join(meta + msgs[:-1]))
    write("m31_ldm_cut.ar2v", ldm_file[:-40])
    # The third record (radials) damaged in the middle of its stream: a complete record that
    # does not decode.
    damaged = bytearray(ldm_file)
    p = 24
    for _ in range(2):
        (c,) = struct.unpack(">i", damaged[p:p + 4])
        p += 4 + abs(c)
    (c,) = struct.unpack(">i", damaged[p:p + 4])
    damaged[p + 4 + abs(c) // 2] ^= 0xff
    write("ldm_corrupt_record.ar2v", bytes(damaged))
    half = len(plain) // 2
    write("m31_two_members.gz", gzip.compress(plain[:half], mtime=0) + gzip.compress(plain[half:], mtime=0) + b"\x07")
    write("m31_two_streams.bz2", bz2.compress(plain[:half]) + bz2.compress(plain[half:]))

    m1 = b"".join(frame(1, m1_body(code, st, 1, r)) for r, (code, st) in
                  enumerate(((0, 3), (16384, 1), (32768, 4))))
    write("m1.ar2v", volume_header() + m1)
    # frame() declares len // 2 halfwords: an odd message is declared a byte short.
    odd = [m1_body(code, st, 1, r, ref=[2 + r, 3, 4, 5, 6]) for r, (code, st) in enumerate(((0, 3), (16384, 1), (32768, 4)))]
    assert all((16 + len(b)) % 2 == 1 for b in odd)
    write("m1_odd.ar2v", volume_header() + b"".join(frame(1, b) for b in odd))

    write("ldm_zero_count.ar2v", volume_header() + b"\0\0\0\0BZh91AY&SY" + b"\0" * 8)
    empty = bz2.compress(b"")
    for count in (4096, 4097):
        recs = b"".join(struct.pack(">i", len(empty)) + empty for _ in range(count - 1))
        write("ldm_%d.ar2v" % count, volume_header() + recs + struct.pack(">i", -len(empty)) + empty)

    big = bz2.compress(b"\0" * (16 * 1024 * 1024 + 1), 9)
    recs = ldm(stream, [cut0, cut1, cut2])
    # Make the radial records' last word positive, then append the oversized record.
    parts = []
    p = 0
    while p < len(recs):
        (c,) = struct.unpack(">i", recs[p:p + 4])
        parts.append(recs[p + 4:p + 4 + abs(c)])
        p += 4 + abs(c)
    body = b"".join(struct.pack(">i", len(x)) + x for x in parts)
    write("ldm_big_record.ar2v", volume_header() + body + struct.pack(">i", -len(big)) + big)
    write("m31_geometry.ar2v", geometry_fixture())
    write("m31_short.ar2v", short_fixture())
    tdwr, bad, wsr88d, tdwr_height, tdwr_latitude, late = position_fixtures()
    write("tdwr_latitude.ar2v", tdwr_latitude)
    write("late_position.ar2v", late)
    write("tdwr_position.ar2v", tdwr)
    write("bad_position.ar2v", bad)
    write("wsr88d_position.ar2v", wsr88d)
    write("tdwr_height.ar2v", tdwr_height)
    sweep_end, avset, m1_sweep_end = ending_fixtures(meta, msgs)
    write("m31_sweep_end.ar2v", sweep_end)
    write("m31_avset.ar2v", avset)
    write("m1_sweep_end.ar2v", m1_sweep_end)
    for name, data in zip(("m31_twelve", "m31_gap", "m31_ldm_gap", "m1_skip", "m1_gap"), gap_fixtures(meta)):
        write(name + ".ar2v", data)
    write_corpus(plain, ldm_file, m1)


def write_corpus(plain, ldm_file, m1):
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for old in os.listdir(corpus):
        os.remove(os.path.join(corpus, old))
    seeds = {
        "header_only": volume_header(),
        "short_23": volume_header()[:23],
        "plain": plain,
        "ldm": ldm_file,
        "m1": volume_header() + m1,
        "gzip": gzip.compress(plain, mtime=0),
        "bzip2": bz2.compress(plain),
        "gzip_ldm": gzip.compress(ldm_file, mtime=0),
    }
    for name, data in list(seeds.items()):
        for k, cut in enumerate((len(data) // 3, len(data) // 2, len(data) - 7)):
            if cut > 0:
                seeds["%s_cut%d" % (name, k)] = data[:cut]
        for k, pos in enumerate((30, len(data) // 2, len(data) - 20)):
            if 0 <= pos < len(data):
                flipped = bytearray(data)
                flipped[pos] ^= 0x5a
                seeds["%s_flip%d" % (name, k)] = bytes(flipped)
    for name, data in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
