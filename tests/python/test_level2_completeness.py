"""A Level II volume that stops before its end says so, in Python, `info` and `validate`; the
reader's findings are the volume's warnings (also across a merge); VOL positions and heights are
read only as they are true; a volume header with no message after it is no volume.

Radials lost inside a volume (a record, a chunk or frames taken out of its middle) cut the sweeps
they belong to, named in the warnings.

A whole cut lost reads partial too, a cut that lost its start keeps to a sweep of its own, a cut
down to its start radial reads cut short (the writer names a cut of one radial, which Level II
cannot tell from a cut cut short), and what reads whole is not called damaged: azimuth numbers
that do not count the radials, elevation numbers that name no cut.

Fixtures: testdata/level2/make_fixtures.py (m31_sweep_end, m31_avset, m1_sweep_end,
wsr88d_position, tdwr_height, tdwr_position, tdwr_latitude, late_position, m31_twelve, m31_gap,
m31_ldm_gap, m1_skip, m1_gap). Real files: ../shared/data (skipped when absent)."""
import gzip
import json
import os
import subprocess
import warnings

import pytest

import mirvok_radar
from conftest import BUILD_PYTHON, ROOT, SHARED_DATA, write_cfradial1_ppi

FIXTURES = ROOT / "testdata" / "level2"
L2 = SHARED_DATA / "nexrad_l2"
CHUNKS = SHARED_DATA / "nexrad_l2_chunks" / "185"
KFTG = SHARED_DATA.parent / "more-data" / "nexrad_l2" / "Level2_KFTG_20150430_1419.ar2v"


def cli(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.run(["/usr/bin/python3", "-m", "mirvok_radar", *map(str, args)], cwd=ROOT, env=env,
                          capture_output=True, timeout=300)


def info_json(path):
    out = cli("info", "--json", path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)["volumes"][0]


def shared(path):
    if not path.exists():
        pytest.skip("shared data absent")
    return path


def stops_short(after, declared=""):
    return f"incomplete volume: the input ends after sweep {after} with no end-of-volume radial{declared}"


# file, whether whole, the volume's warnings
FIXTURE_CASES = [
    ("m31.ar2v", True, []),
    ("m31_sweep_end.ar2v", False, [stops_short(0, "; VCP 212 declares 2 cuts")]),
    ("m31_avset.ar2v", True, []),
    ("m1.ar2v", True, []),
    ("m1_sweep_end.ar2v", False, [stops_short(0, "; VCP 21 (the volume carries no list of its cuts)")]),
]


@pytest.mark.parametrize("name, whole, warnings", FIXTURE_CASES)
def test_a_volume_is_whole_only_when_its_last_radial_ends_it(name, whole, warnings):
    path = FIXTURES / name
    v = mirvok_radar.read(str(path))
    assert v.complete is whole
    assert list(v.warnings) == warnings
    # Every sweep read is whole: only the volume stops short.
    assert all(s["complete"] for s in v.sweeps)
    rec = info_json(path)
    assert rec.get("warnings", []) == warnings
    assert rec.get("incomplete") == (None if whole else warnings[-1])
    text = cli("info", path).stdout.decode().splitlines()
    assert ([line for line in text if line.startswith("  partial ")] ==
            ([] if whole else [f"  partial   {warnings[-1]}"]))
    # (The fixtures' codes draw plausibility warnings of their own; --strict is shown on real files.)
    lines = cli("validate", path).stdout.decode().splitlines()
    assert [x for x in lines if "incomplete" in x] == [f"      warning: {w}" for w in warnings]


def real_cuts():
    """(label, bytes, the warning) of real inputs cut where a sweep ends."""
    klbb = shared(L2 / "KLBB20160601_150025_V06").read_bytes()
    ktlx = gzip.decompress(shared(L2 / "KTLX19990503_235621.gz").read_bytes())
    chunks = [p.read_bytes() for p in sorted(shared(CHUNKS).iterdir())]
    return [
        ("KLBB cut after its first sweep", klbb[:878685], 1, stops_short(0, "; VCP 21 declares 11 cuts")),
        ("KTLX (Message 1) cut after six sweeps", ktlx[:5357720], 6,
         stops_short(5, "; VCP 11 (the volume carries no list of its cuts)")),
        ("the first 10 chunks of a TDWR series", b"".join(chunks[:10]), 3, stops_short(2, "; VCP 90 declares 16 cuts")),
        ("the first 19 chunks", b"".join(chunks[:19]), 6, stops_short(5, "; VCP 90 declares 16 cuts")),
    ]


@pytest.mark.parametrize("case", range(4))
def test_a_real_volume_cut_where_a_sweep_ends_is_partial(tmp_path, case):
    label, data, sweeps, warning = real_cuts()[case]
    v = mirvok_radar.read(data)
    assert v.nsweeps == sweeps, label
    assert v.complete is False
    assert warning in v.warnings
    path = tmp_path / "cut.ar2v"
    path.write_bytes(data)
    rec = info_json(path)
    assert warning in rec["warnings"] and rec["incomplete"] == warning
    strict = cli("validate", "--strict", path)
    assert strict.returncode == 1
    assert f"      warning: {warning}" in strict.stdout.decode().splitlines()


# file, each sweep's flag, the volume's warnings
GAP_CASES = [
    ("m31_twelve.ar2v", [True, True], []),
    ("m31_gap.ar2v", [False, True], ["sweep 0: 3 radials missing after azimuth number 4"]),
    ("m31_ldm_gap.ar2v", [False, False],
     ["sweep 0: radials missing after azimuth number 10, where it ends with no end-of-elevation radial",
      "sweep 1: 3 radials missing before azimuth number 4"]),
    # A number skipped between radials a normal step apart loses no radial (some legacy volumes do so).
    ("m1_skip.ar2v", [True], []),
    ("m1_gap.ar2v", [False], ["sweep 0: 3 radials missing after azimuth number 4"]),
]


@pytest.mark.parametrize("name, sweeps_complete, warnings", GAP_CASES)
def test_radials_missing_inside_a_sweep_cut_it(name, sweeps_complete, warnings):
    path = FIXTURES / name
    v = mirvok_radar.read(str(path))
    assert [s["complete"] for s in v.sweeps] == sweeps_complete
    assert v.complete is all(sweeps_complete)
    assert list(v.warnings) == warnings
    rec = info_json(path)
    assert rec.get("warnings", []) == warnings
    assert rec.get("incomplete_sweeps", []) == [i for i, c in enumerate(sweeps_complete) if not c]
    assert "incomplete" not in rec  # the volume itself ends as it should
    text = cli("info", path).stdout.decode().splitlines()
    assert [line[12:] for line in text if line.startswith("  warning   ")] == warnings
    lines = cli("validate", path).stdout.decode().splitlines()
    assert [x for x in lines if "missing" in x or "is incomplete" in x] == (
        [f"      warning: {w}" for w in warnings] +
        [f"      warning: sweep {i} is incomplete" for i, c in enumerate(sweeps_complete) if not c])


def test_a_record_out_of_the_middle_of_a_real_volume_fails_validate_strict(tmp_path):
    d = shared(L2 / "KLBB20160601_150025_V06").read_bytes()
    data = d[:274527] + d[395523:]
    warning = "sweep 0: 120 radials missing after azimuth number 120"
    v = mirvok_radar.read(data)
    assert v.sweeps[0]["nrays"] == 600 and v.sweeps[0]["complete"] is False
    assert v.complete is False and list(v.warnings) == [warning]
    path = tmp_path / "gap.ar2v"
    path.write_bytes(data)
    rec = info_json(path)
    assert rec["warnings"] == [warning] and rec["incomplete_sweeps"] == [0]
    strict = cli("validate", "--strict", path)
    assert strict.returncode == 1
    assert f"      warning: {warning}" in strict.stdout.decode().splitlines()
    assert cli("validate", "--strict", shared(L2 / "KLBB20160601_150025_V06")).returncode == 0


# Chunks 005 to 007 hold sweep 1 (radials 1-120, 121-240, 241-360), 008 to 010 sweep 2.
@pytest.mark.parametrize("left_out, sweep, warning", [
    (6, 1, "sweep 1: 120 radials missing after azimuth number 120"),
    (7, 1, "sweep 1: radials missing after azimuth number 240, where it ends with no end-of-elevation radial"),
    (8, 2, "sweep 2: 120 radials missing before azimuth number 121"),
])
def test_a_chunk_series_missing_a_middle_chunk_is_partial(tmp_path, left_out, sweep, warning):
    chunks = sorted(shared(CHUNKS).iterdir())
    assert chunks[left_out - 1].name.split("-")[2] == f"{left_out:03d}"
    data = b"".join(c.read_bytes() for k, c in enumerate(chunks) if k != left_out - 1)
    v = mirvok_radar.read(data)
    assert v.nsweeps == 16 and v.sweeps[sweep]["nrays"] == 240
    assert [s["complete"] for s in v.sweeps] == [k != sweep for k in range(16)]
    assert v.complete is False and list(v.warnings) == [warning]
    path = tmp_path / "series.ar2v"
    path.write_bytes(data)
    assert info_json(path)["incomplete_sweeps"] == [sweep]


def test_no_chunk_series_missing_one_middle_chunk_reads_whole():
    chunks = [c.read_bytes() for c in sorted(shared(CHUNKS).iterdir())]
    for k in range(1, len(chunks) - 1):
        v = mirvok_radar.read(b"".join(chunks[:k] + chunks[k + 1:]))
        assert v.complete is False, k
        assert any("radials missing" in w for w in v.warnings), k


def cut_copies():
    """(label, bytes, the sweeps' ray counts, the warning, the "partial" line of info) of real
    volumes that lost a whole cut or a cut's start: KLBB without its LDM records 25 to 27 (the
    2.42 deg cut, elevation number 5: `{ head -c 2347935 KLBB; tail -c +2728282 KLBB; }`) or
    without its record 19 (the first 120 radials of the 1.45 deg Doppler cut), the TDWR series
    without its chunks 005 to 007 (its second cut)."""
    klbb = shared(L2 / "KLBB20160601_150025_V06").read_bytes()
    chunks = [p.read_bytes() for p in sorted(shared(CHUNKS).iterdir())]
    lost = "incomplete volume: elevation cut 5 (2.42 deg) is missing between sweeps 3 and 4"
    tdwr = "incomplete volume: elevation cut 2 (0.31 deg) is missing between sweeps 0 and 1"
    return [
        ("KLBB without its 2.42 deg cut", klbb[:2347935] + klbb[2728282 - 1:], [720] * 4 + [360] * 6, lost,
         f"  partial   {lost}"),
        # The Doppler cut's other 600 radials are a sweep of their own, not part of the 1.45 deg
        # surveillance cut before it.
        ("KLBB without the start of its 1.45 deg Doppler cut", klbb[:2017630] + klbb[2090406 - 1:],
         [720] * 3 + [600] + [360] * 7, "sweep 3: 120 radials missing before azimuth number 121",
         "  partial   incomplete volume: sweep 3 cut short"),
        ("the TDWR series without its chunks 005 to 007", b"".join(chunks[:4] + chunks[7:]), [360] * 15, tdwr,
         f"  partial   {tdwr}"),
    ]


@pytest.mark.parametrize("case", range(3))
def test_a_real_volume_that_lost_a_cut_or_a_cuts_start_is_partial(tmp_path, case):
    label, data, rays, warning, partial = cut_copies()[case]
    v = mirvok_radar.read(data)
    assert [s["nrays"] for s in v.sweeps] == rays, label
    assert v.complete is False and list(v.warnings) == [warning]
    path = tmp_path / "lost.ar2v"
    path.write_bytes(data)
    assert info_json(path)["warnings"] == [warning]
    assert partial in cli("info", path).stdout.decode().splitlines()
    strict = cli("validate", "--strict", path)
    assert strict.returncode == 1
    assert f"      warning: {warning}" in strict.stdout.decode().splitlines()


def uncompressed(data, edit=None):
    """An LDM-record Level II file as an uncompressed one, each Message 31 radial passed to
    `edit(stream, at, k)` first (`at`: the offset of its data header in `stream`, k: the radial's
    index in the volume); with the offset and the radial status of each radial's frame."""
    import bz2
    import struct
    out, at, k, frames, statuses = bytearray(data[:24]), 24, 0, [], []
    while at + 4 <= len(data):
        size = struct.unpack(">i", data[at:at + 4])[0]
        stream = bytearray(bz2.decompress(data[at + 4:at + 4 + abs(size)]))
        p = 0
        while p + 28 <= len(stream):
            halfwords, mtype = struct.unpack(">H", stream[p + 12:p + 14])[0], stream[p + 15]
            if mtype != 31:
                p += 2432
                continue
            if edit:
                edit(stream, p + 28, k)
            frames.append(len(out) + p)
            statuses.append(stream[p + 28 + 21])
            k += 1
            p += 12 + 2 * halfwords
        out += stream
        at += 4 + abs(size)
        if size < 0:
            break
    return bytes(out), frames, statuses


def renumbered(data, number):
    """`uncompressed` with the Message 31 radials carrying the azimuth number `number(k)`, k
    counting the radials of each cut from 0; with the offset of each radial's frame."""
    import struct
    k = 0

    def edit(stream, at, _):
        nonlocal k
        if stream[at + 21] in (0, 3, 5):
            k = 0
        struct.pack_into(">H", stream, at + 10, number(k))
        k += 1
    data, frames, _ = uncompressed(data, edit)
    return data, frames


# Azimuth numbers as a third-party writer may leave them: the angles alone tell the gaps.
@pytest.mark.parametrize("name, number", [("all 0", lambda k: 0), ("all 1", lambda k: 1),
                                          ("modulo 256", lambda k: (k + 1) % 256)])
def test_azimuth_numbers_that_do_not_run_leave_a_real_volume_whole(name, number):
    data, frames = renumbered(shared(L2 / "KLBB20160601_150025_V06").read_bytes(), number)
    v = mirvok_radar.read(data)
    assert v.nsweeps == 11 and all(s["complete"] for s in v.sweeps), name
    assert v.complete is True and list(v.warnings) == []
    # Radials 121 to 240 of the first cut out (it starts at 287 deg and steps by 0.5 deg).
    gap = mirvok_radar.read(data[:frames[120]] + data[frames[240]:])
    assert [s["complete"] for s in gap.sweeps] == [False] + [True] * 10
    assert list(gap.warnings) == ["sweep 0: 120 radials missing after azimuth 346.75 deg"]


def cfradial1(path, cuts, gates=8):
    """A CfRadial 1 volume of cuts of the given ray counts, 1 degree apart in azimuth."""
    import numpy as np
    n = sum(cuts)
    azimuths = np.concatenate([np.arange(c, dtype="f4") for c in cuts])
    codes = (np.arange(n * gates) % 200).reshape(n, gates).astype("i2")
    write_cfradial1_ppi(path, cuts, azimuths, codes, "KTST")


ONE_RAY = ("sweep {} has one ray: Level II cannot mark the end of a one-radial cut, and readers will see it as "
           "cut short")


def one_radial_notes(done):
    return [n for n in done.stderr.decode().splitlines() if "one-radial" in n]


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


# A radial carries one status, so a one-radial cut has its start status only: every command and
# Python function that writes Level II says, once, that the cut will read as cut short, and so it
# reads. Python gives the warning before anything is written: turned into an error, it leaves no
# file, no polling directory and no chunks behind.
@pytest.mark.parametrize("cuts", [[359, 1, 360], [360, 1]])
def test_the_writer_says_a_one_radial_cut_will_read_cut_short(tmp_path, cuts):
    source = tmp_path / "cuts.nc"
    cfradial1(source, cuts)
    line = ONE_RAY.format(cuts.index(1))
    out = tmp_path / "cuts.ar2v"
    processed = tmp_path / "p.ar2v"
    commands = [("convert", "--to", "level2", "-o", out, source),
                ("convert", "--to", "level2", "--chunks", "-o", tmp_path / "chunks", source),
                ("publish", "--dir", tmp_path / "polling", source),
                ("process", source, "--products", "CREF", "--to", "level2", "-o", processed)]
    for command in commands:
        done = cli(*command)
        assert done.returncode == 0, (command[0], done.stderr)
        assert one_radial_notes(done) == [f"mirvok-radar: note: {line}"], command
    assert json.loads(done.stdout)["notes"][-1:] == [line]  # process keeps it with its report's notes
    volume = mirvok_radar.read(str(source))
    written = tmp_path / "py.ar2v"
    encodings = [lambda: mirvok_radar.write(volume, written, "level2"), lambda: mirvok_radar.to_bytes(volume, "level2"),
                 lambda: mirvok_radar.write_chunks(volume), lambda: mirvok_radar.publish(volume, tmp_path / "py-polling")]
    for encode in encodings:
        with pytest.warns(UserWarning) as caught:
            encode()
        assert [str(w.message) for w in caught] == [line]
    assert written.read_bytes() == out.read_bytes()
    # Read back, the other cuts are whole and the one-radial cut is marked, as the warning said.
    k = cuts.index(1)
    for path in (out, processed):
        back = mirvok_radar.read(str(path))
        assert [(s["nrays"], s["complete"]) for s in back.sweeps] == [(c, c != 1) for c in cuts], path.name
        assert back.complete is False and any(f"sweep {k}" in w for w in back.warnings), list(back.warnings)
    strict = cli("validate", "--strict", out)
    assert strict.returncode != 0, strict.stdout

    # Turned into an error, the warning comes before anything is written; `saved` stands for a
    # caller that stores the chunks it is given.
    def saved(chunks):
        for key, _, _, data in chunks[0]:
            (tmp_path / "refused" / key).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "refused" / key).write_bytes(data)
    refusals = [lambda: mirvok_radar.write(volume, tmp_path / "refused" / "cuts.ar2v", "level2"),
                lambda: mirvok_radar.publish(volume, tmp_path / "refused"),
                lambda: saved(mirvok_radar.write_chunks(volume))]
    for refuse in refusals:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="one-radial"):
                refuse()
        assert tree(tmp_path / "refused") == []
    # Without the filter the same publish is made whole: the refusal above was the warning's alone.
    with pytest.warns(UserWarning, match="one-radial"):
        mirvok_radar.publish(volume, tmp_path / "refused")
    assert {"KTST/dir.list", "config.cfg", "grlevel2.cfg"} <= set(tree(tmp_path / "refused"))


def starts_of_cuts(statuses):
    return [j for j, s in enumerate(statuses) if s in (0, 3, 5)]


# Nothing in a Level II file tells a cut of one radial from a cut whose other radials were lost:
# over every cut of a real volume re-packed uncompressed, the file ended right after the cut's
# first radial, or every radial of the cut but its first left out, reads that cut short.
@pytest.mark.parametrize("name", ["KLBB", "KFTG"])
def test_a_real_cut_cut_down_to_its_first_radial_reads_cut_short(name):
    path = L2 / "KLBB20160601_150025_V06" if name == "KLBB" else KFTG
    data, frames, statuses = uncompressed(shared(path).read_bytes())
    assert mirvok_radar.read(data).complete is True
    starts = starts_of_cuts(statuses)
    for c, j in enumerate(starts):
        rest = data[frames[starts[c + 1]]:] if c + 1 < len(starts) else b""
        for kind, copy in (("ended", data[:frames[j + 1]]), ("left out", data[:frames[j + 1]] + rest)):
            v = mirvok_radar.read(copy)
            assert [s["nrays"] == 1 for s in v.sweeps].index(True) == c, (c, kind)
            assert [s["complete"] for s in v.sweeps] == [i != c for i in range(v.nsweeps)], (c, kind)
            assert v.complete is False and v.warnings, (c, kind)


def test_the_cut_down_cuts_say_so_in_info_and_validate(tmp_path):
    data, frames, statuses = uncompressed(shared(KFTG).read_bytes())
    starts = starts_of_cuts(statuses)
    copies = {
        "sweep 1 down to its first radial": (data[:frames[starts[1] + 1]] + data[frames[starts[2]]:], 1,
                                             "sweep 1: radials missing after azimuth number 1, where it ends with "
                                             "no end-of-elevation radial"),
        "the file ended after its first radial": (data[:frames[1]], 0,
                                                  "incomplete volume: sweep 0 has no end-of-elevation radial"),
    }
    for label, (copy, sweep, warning) in copies.items():
        path = tmp_path / "cut.ar2v"
        path.write_bytes(copy)
        assert warning in info_json(path)["warnings"], label
        assert f"  partial   incomplete volume: sweep {sweep} cut short" in cli("info", path).stdout.decode().splitlines(), \
            label
        strict = cli("validate", "--strict", path)
        assert strict.returncode == 1, label


def test_a_legacy_cut_down_to_its_first_radial_reads_cut_short():
    raw = gzip.decompress(shared(L2 / "KTLX19990503_235621.gz").read_bytes())
    # Fixed frames of 2432 bytes after the volume header; Message 1 radials carry their status
    # in halfword 7 of the body.
    frames = [p for p in range(24, len(raw) - 28, 2432) if raw[p + 15] == 1]
    statuses = [raw[p + 28 + 13] for p in frames]
    starts = starts_of_cuts(statuses)
    copy = raw[:frames[starts[1] + 1]] + raw[frames[starts[2]]:]
    v = mirvok_radar.read(copy)
    assert [(s["nrays"], s["complete"]) for s in v.sweeps[:3]] == [(367, True), (1, False), (367, True)]
    assert v.complete is False


def beyond_vcp(sweep, radials):
    return (f"sweep {sweep}: {radials} radial{'' if radials == 1 else 's'} carr{'ies' if radials == 1 else 'y'} "
            "elevation number 200, beyond the 17 cuts of VCP 212: placed by radial status and angle")


def unnumbered(radials):
    return f"{radials} of 6480 radials carry no elevation number: their cuts are taken from the radial status and angle"


# A Message 1 moment lies within its message (or the one byte its size in halfwords can lose):
# a radial whose size is its header alone carries none, is passed over, and its sweep reads cut.
def test_a_legacy_radial_sized_to_its_header_alone_is_a_radial_lost():
    import struct
    raw = gzip.decompress(shared(L2 / "KTLX19990503_235621.gz").read_bytes())
    whole = mirvok_radar.read(raw)
    frames = [p for p in range(24, len(raw) - 28, 2432) if raw[p + 15] == 1]
    copy = bytearray(raw)
    struct.pack_into(">H", copy, frames[100] + 12, (16 + 100) // 2)  # the 101st radial of the first cut
    v = mirvok_radar.read(bytes(copy))
    rays = [s["nrays"] for s in whole.sweeps]
    assert [s["nrays"] for s in v.sweeps] == [rays[0] - 1] + rays[1:]
    assert [s["complete"] for s in v.sweeps] == [False] + [True] * (len(rays) - 1)
    assert v.complete is False and list(v.warnings) == ["sweep 0: 1 radial missing after azimuth number 100"]


# Radials without a usable elevation number (0, as a third-party writer may leave them, or one
# beyond the coverage pattern's cuts, a damaged byte) keep the cuts their radial status gives,
# with one warning. A cut whose start radial carries no usable number is one sweep with the
# number its other radials carry; a cut none of whose radials carries one, placed by status and
# angle where the pattern's cut belongs, counts as that cut. KFTG's cuts start at radials 0,
# 720, 1440 (elevation number 3, 0.88 deg), 2160 and on.
@pytest.mark.parametrize("label, number, warning, angles_kept", [
    ("every number 0", lambda k, n: 0, unnumbered(6480), False),
    ("one number 200 in the middle of the fourth cut", lambda k, n: 200 if k == 2260 else n, beyond_vcp(3, 1), True),
    ("the third cut's start radial numbered 200", lambda k, n: 200 if k == 1440 else n, beyond_vcp(2, 1), True),
    ("the third cut's start radial numbered 0", lambda k, n: 0 if k == 1440 else n, unnumbered(1), True),
    ("the volume's first radial numbered 0", lambda k, n: 0 if k == 0 else n, unnumbered(1), True),
    # Where no radial names its cut, the sweep keeps the angle it was read at.
    ("every radial of the third cut numbered 200", lambda k, n: 200 if 1440 <= k < 2160 else n, beyond_vcp(2, 720),
     False),
])
def test_radials_without_a_usable_elevation_number_keep_their_cuts(label, number, warning, angles_kept):
    raw = shared(KFTG).read_bytes()
    whole = mirvok_radar.read(raw)

    def edit(stream, at, k):
        stream[at + 22] = number(k, stream[at + 22])
    data, _, _ = uncompressed(raw, edit)
    v = mirvok_radar.read(data)
    assert [s["nrays"] for s in v.sweeps] == [s["nrays"] for s in whole.sweeps], label
    assert v.complete is True and list(v.warnings) == [warning], label
    assert all(s["complete"] for s in v.sweeps), label
    fixed = [s["fixed_angle"] for s in v.sweeps]
    assert (fixed == [s["fixed_angle"] for s in whole.sweeps]) is angles_kept, (label, fixed)


@pytest.mark.parametrize("into", [4, 5, 6])
def test_a_real_file_cut_in_a_records_magic_keeps_the_sweeps_before(tmp_path, into):
    d = shared(L2 / "KLBB20160601_150025_V06").read_bytes()
    data = d[:878685 + into]  # record 7 starts at 878685, after sweep 0
    v = mirvok_radar.read(data)
    assert v.nsweeps == 1 and v.sweeps[0]["nrays"] == 720 and v.sweeps[0]["complete"] is True
    assert v.complete is False
    assert list(v.warnings) == [
        f"the input ends inside a record: truncated LDM record 7 at offset 878685: need 101697 bytes, have {into - 4}",
        stops_short(0, "; VCP 21 declares 11 cuts")]
    path = tmp_path / "cut.ar2v"
    path.write_bytes(data)
    assert info_json(path)["incomplete"] == stops_short(0, "; VCP 21 declares 11 cuts")


def test_every_whole_real_level2_volume_reads_whole():
    names = ["KLBB20160601_150025_V06", "KTLX19990503_235621.gz", "example_nexrad_archive_msg1.bz2"]
    for name in names:
        v = mirvok_radar.read(str(shared(L2 / name)))
        assert v.complete is True, name
        assert not any("incomplete" in w for w in v.warnings), name
    joined = b"".join(p.read_bytes() for p in sorted(shared(CHUNKS).iterdir()))
    v = mirvok_radar.read(joined)
    assert v.complete is True and v.nsweeps == 16
    # The file cut down for tests stops inside its only sweep, as it did before.
    cut = mirvok_radar.read(str(L2 / "example_nexrad_archive_msg31_compressed.ar2v"))
    assert cut.complete is False
    assert list(cut.warnings) == ["incomplete volume: sweep 0 has no end-of-elevation radial"]


def test_the_cut_inside_a_record_is_a_warning_of_the_volume(tmp_path):
    klbb = shared(L2 / "KLBB20160601_150025_V06").read_bytes()
    v = mirvok_radar.read(klbb[:1852011 + 1000])
    assert v.complete is False
    assert v.warnings[0].startswith("the input ends inside a record: truncated LDM record ")
    assert v.warnings[-1] == f"incomplete volume: the input ends inside sweep {v.nsweeps - 1}"
    path = tmp_path / "cut.ar2v"
    path.write_bytes(klbb[:1852011 + 1000])
    assert info_json(path)["warnings"] == list(v.warnings)
    # validate shows each once, not again as metadata problems.
    out = cli("validate", path).stdout.decode()
    assert out.count("the input ends inside a record") == 1 and "Level II metadata: incomplete" not in out


def test_a_merge_carries_every_parts_warnings_naming_the_part(tmp_path):
    whole = mirvok_radar.read(str(FIXTURES / "m31.ar2v"))
    cut = mirvok_radar.read(str(FIXTURES / "m31_sweep_end.ar2v"))
    merged = mirvok_radar.merge([whole, cut])
    want = f"part 2 of 2 ({FIXTURES / 'm31_sweep_end.ar2v'}): " + stops_short(0, "; VCP 212 declares 2 cuts")
    assert list(merged.warnings) == [want]
    assert merged.complete is False
    out = cli("info", "--json", "--merge", FIXTURES / "m31.ar2v", FIXTURES / "m31_sweep_end.ar2v")
    assert out.returncode == 0, out.stderr
    rec = json.loads(out.stdout)["volumes"][0]
    assert len(rec["warnings"]) == 1 and rec["warnings"][0].startswith("part 2 of 2 ")
    assert rec["warnings"][0].endswith(stops_short(0, "; VCP 212 declares 2 cuts"))


POSITION_CASES = [
    # file, latitude, longitude, altitude, warnings
    ("wsr88d_position.ar2v", None, None, None,
     ["VOL block position 95 N -101.8 E is not on Earth: the volume has no position"]),
    ("bad_position.ar2v", None, None, None,
     ["VOL block position 95000 N 12.5 E is not on Earth: the volume has no position"]),
    ("tdwr_position.ar2v", 32.926, -96.968, 1013.0,
     ["VOL block position 32926 N -96968 E is off the Earth in degrees: read as thousandths of a degree, as TDWR "
      "volumes hold it: 32.926 N -96.968 E"]),
    ("tdwr_height.ar2v", 32.926, -96.968, 189.0, []),
    ("tdwr_latitude.ar2v", 32.926, -96.968, 1013.0,
     ["VOL block position 32926 N -96.968 E is off the Earth in degrees: its latitude read as thousandths of a "
      "degree, as TDWR volumes hold it: 32.926 N -96.968 E"]),
    ("late_position.ar2v", 33.654, -101.814, 1013.0,
     ["VOL block position 95 N -101.8 E is not on Earth: the volume takes the position of a later radial, "
      "33.654 N -101.814 E"]),
]


@pytest.mark.parametrize("name, lat, lon, alt, warnings", POSITION_CASES)
def test_positions_and_heights_only_where_they_are_true(name, lat, lon, alt, warnings):
    path = FIXTURES / name
    v = mirvok_radar.read(str(path))
    assert list(v.warnings) == warnings
    rec = info_json(path)
    assert rec.get("warnings", []) == warnings
    for got, want in ((v.latitude, lat), (v.longitude, lon), (v.altitude, alt)):
        assert got == pytest.approx(want, abs=1e-5) if want is not None else got is None
    assert rec["altitude_m"] == alt
    lines = cli("validate", path).stdout.decode().splitlines()
    if lat is None:
        assert "      warning: has no location" in lines
    assert [f"      warning: {w}" for w in warnings] == [x for x in lines if x.startswith("      warning: VOL")]


def test_a_real_tdwr_volume_takes_its_antenna_height_once():
    joined = b"".join(p.read_bytes() for p in sorted(shared(CHUNKS).iterdir()))
    v = mirvok_radar.read(joined)
    # TORD's VOL block holds 226 m as site and as feedhorn height.
    assert v.altitude == 226.0
    assert (round(v.latitude, 3), round(v.longitude, 3)) == (41.797, -87.858)


@pytest.mark.parametrize("tail", [b"", b"\0" * 6, b"\0" * 3])
def test_a_volume_header_without_a_message_is_no_volume(tmp_path, tail):
    data = (FIXTURES / "m31.ar2v").read_bytes()[:24] + tail
    with pytest.raises(mirvok_radar.DecodeError, match="no message follows the volume header"):
        mirvok_radar.read(data)
    path = tmp_path / "head.ar2v"
    path.write_bytes(data)
    info = cli("info", path)
    assert info.returncode == 1
    assert info.stderr.decode() == (f"mirvok-radar: {path}: invalid message at offset 24: no message follows the "
                                    "volume header\n")
    out = cli("validate", path)
    assert out.returncode == 1
    assert "      error: does not decode: invalid message at offset 24: no message follows the volume header" in \
        out.stdout.decode().splitlines()


def test_a_real_time_start_chunk_stays_readable():
    start = sorted(shared(CHUNKS).iterdir())[0]
    assert start.name.endswith("-S")
    out = cli("info", start)
    assert out.returncode == 0
    assert out.stdout.decode().splitlines()[0].endswith("NEXRAD Level II records")


@pytest.mark.parametrize("name, sweeps_complete, warning", [
    ("m31.ar2v", [True, True], None),
    ("m31_sweep_end.ar2v", [True], stops_short(0, "; VCP 212 declares 2 cuts")),
    ("m31_ldm_cut.ar2v", [True, False], "incomplete volume: sweep 1 has no end-of-elevation radial"),
])
def test_a_partial_volume_written_as_level2_reads_back_partial(name, sweeps_complete, warning):
    v = mirvok_radar.read(str(FIXTURES / name))
    data, _ = mirvok_radar.to_bytes(v, "level2")
    back = mirvok_radar.read(data)
    assert [s["complete"] for s in back.sweeps] == sweeps_complete
    assert back.complete is (warning is None)
    assert list(back.warnings) == ([] if warning is None else [warning])
