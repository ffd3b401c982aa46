#!/usr/bin/env python3
"""Counts, for every real Level II file, the copies with one piece (or a run of pieces) taken out
of the middle that still read as a whole volume (there should be none), and says whether each
whole file reads whole.

usage: PYTHONPATH=build/python /usr/bin/python3 tools/level2_drops.py [--frames N] [--run N] [--verbose] [DIR ...]

DIR defaults to ../shared/data and ../shared/more-data beside the repository. A piece is:
  - an LDM record of a file of LDM records (every record but the first, the metadata record,
    and the last);
  - a chunk of a real-time chunk series (a folder of chunks named *-S, *-I, *-E; every chunk but
    the first and the last);
  - a run of N message frames (default 60) of a file of fixed frames (Message 1, in a gzip or
    whole-file bzip2 wrapper or none): the runs from the first radial's frame on, but the first
    and the last and those holding no radial, each taken out of the unwrapped stream.
With --run N (default 1), every run of N consecutive LDM records or chunks between the first and
the last is taken out instead of a single one (runs of frames stay single runs of --frames).
A copy "reads whole" when `Volume.complete` is true. A copy "mixes cuts" when one of its sweeps
holds radials of two elevation numbers (there should be none). Each line: the file, the kind of
piece, the copies read, how many read whole, how many mix cuts, how many failed to read, and
whether the whole file reads whole.
"""
import argparse
import bz2
import gzip
import pathlib
import struct
import sys

import mirvok_radar

ROOT = pathlib.Path(__file__).resolve().parents[1]


def ldm_records(data):
    """(offset, length) of each LDM record after the volume header."""
    out, p = [], 24
    while p + 4 <= len(data):
        c = struct.unpack(">i", data[p:p + 4])[0]
        if c == 0:
            break
        out.append((p, abs(c)))
        p += 4 + abs(c)
        if c < 0:
            break
    return out


def unwrapped(data):
    if data[:2] == b"\x1f\x8b":
        return gzip.decompress(data)
    if data[:3] == b"BZh":
        return bz2.decompress(data)
    return data


def record_drops(data, run=1):
    recs = ldm_records(data)
    for k in range(1, len(recs) - run):
        p = recs[k][0]
        q, n = recs[k + run - 1]
        name = f"record {k}" if run == 1 else f"records {k}-{k + run - 1}"
        yield name, data[:p] + data[q + 4 + n:]


def frame_drops(data, run):
    frames = (len(data) - 24) // 2432
    radial = [data[24 + 2432 * i + 15] in (1, 31) for i in range(frames)]
    first = radial.index(True) if True in radial else frames
    runs = list(range(first, frames, run))
    for start in runs[1:-1]:
        end = min(start + run, frames)
        if not any(radial[start:end]):
            continue
        a, b = 24 + 2432 * start, 24 + 2432 * end
        yield f"frames {start}-{end - 1}", data[:a] + data[b:]


def chunk_drops(chunks, run=1):
    for k in range(1, len(chunks) - run):
        name = f"chunk {k + 1:03d}" if run == 1 else f"chunks {k + 1:03d}-{k + run:03d}"
        yield name, b"".join(chunks[:k] + chunks[k + run:])


def messages(stream):
    """(type, body) of each message of an uncompressed message stream: Message 31 in frames of
    its own length, every other message in a fixed frame of 2432 bytes."""
    p = 0
    while p + 28 <= len(stream):
        size, mtype = struct.unpack(">H", stream[p + 12:p + 14])[0], stream[p + 15]
        end = p + 12 + 2 * size if mtype == 31 else p + 2432
        yield mtype, stream[p + 28:end]
        p = max(end, p + 28)


def cut_runs(data):
    """The ray counts of the runs of radials that belong to one cut, in file order: a run ends
    where the elevation number changes or a start radial (status 0, 3 or 5) follows."""
    if ldm_records(data) and data[28:31] == b"BZh":
        stream = b"".join(bz2.decompress(data[p + 4:p + 4 + n]) for p, n in ldm_records(data))
    else:
        stream = data[24:]
    runs, last = [], None
    for mtype, body in messages(stream):
        if mtype == 31 and len(body) >= 28:
            status, number = body[21], body[22]
        elif mtype == 1 and len(body) >= 18:
            status, number = body[13], body[17] or 1
        else:
            continue
        if number != last or status in (0, 3, 5):
            runs.append(0)
        runs[-1] += 1
        last = number
    return runs


def mixes_cuts(volume, data):
    """Whether the volume's sweeps are not the runs of radials of one cut each (some sweep holds
    radials of two elevation numbers)."""
    return [s["nrays"] for s in volume.sweeps] != cut_runs(data)


def measure(label, whole, drops, verbose):
    read = complete = mixed = failed = 0
    for name, data in drops:
        read += 1
        try:
            v = mirvok_radar.read(data)
        except mirvok_radar.DecodeError as e:
            failed += 1
            if verbose:
                print(f"  {name}: fails: {e}")
            continue
        if v.complete:
            complete += 1
            print(f"  {name}: reads whole", flush=True)
        elif verbose:
            print(f"  {name}: {[w for w in v.warnings][:3]}")
        if mixes_cuts(v, data):
            mixed += 1
            print(f"  {name}: a sweep holds radials of two cuts", flush=True)
    try:
        whole_ok = mirvok_radar.read(whole).complete
    except mirvok_radar.DecodeError as e:
        whole_ok = f"fails: {e}"
    return read, complete, mixed, failed, whole_ok


def files(dirs):
    for d in dirs:
        for p in sorted(d.rglob("*")):
            if p.is_dir() and any(c.name.endswith("-S") for c in p.iterdir()):
                yield "chunks", p
            elif p.is_file() and p.parent.name.startswith("nexrad_l2") and p.suffix != ".md":
                yield "file", p


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=60, help="frames in a run of a file of fixed frames")
    ap.add_argument("--run", type=int, default=1, help="LDM records or chunks taken out together")
    ap.add_argument("--verbose", action="store_true", help="print what each copy says")
    ap.add_argument("dirs", nargs="*", type=pathlib.Path)
    args = ap.parse_args()
    dirs = args.dirs or [ROOT.parent / "shared" / "data", ROOT.parent / "shared" / "more-data"]
    total_read = total_complete = total_mixed = 0
    print(f"{'file':60} {'piece':10} {'copies':>6} {'whole':>5} {'mixed':>5} {'fail':>4}  whole file reads whole")
    for kind, p in files([d for d in dirs if d.is_dir()]):
        if kind == "chunks":
            chunks = [c.read_bytes() for c in sorted(p.iterdir())]
            whole = b"".join(chunks)
            piece, drops = "chunk", chunk_drops(chunks, args.run)
        else:
            raw = p.read_bytes()
            if ldm_records(raw) and raw[28:31] == b"BZh":
                whole, piece, drops = raw, "record", record_drops(raw, args.run)
            else:
                whole = unwrapped(raw)
                if whole[28:31] == b"BZh":
                    piece, drops = "record", record_drops(whole, args.run)
                else:
                    piece, drops = f"{args.frames} fr", frame_drops(whole, args.frames)
        if args.verbose:
            print(p)
        if args.run > 1 and piece in ("record", "chunk"):
            piece = f"{args.run} {piece}s"
        read, complete, mixed, failed, whole_ok = measure(p.name, whole, drops, args.verbose)
        total_read += read
        total_complete += complete
        total_mixed += mixed
        print(f"{str(p.relative_to(p.parents[1])):60} {piece:10} {read:6} {complete:5} {mixed:5} {failed:4}  "
              f"{whole_ok}", flush=True)
    print(f"all: {total_read} copies, {total_complete} read whole, {total_mixed} mix cuts")
    return 0 if total_complete == 0 and total_mixed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
