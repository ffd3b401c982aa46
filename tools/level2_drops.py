#!/usr/bin/env python3
"""Counts, for every real Level II file, the copies with one piece taken out of the middle that
still read as a whole volume (there should be none), and says whether each whole file reads whole.

usage: PYTHONPATH=build/python /usr/bin/python3 tools/level2_drops.py [--frames N] [--verbose] [DIR ...]

DIR defaults to ../shared/data and ../shared/more-data beside the repository. A piece is:
  - an LDM record of a file of LDM records (every record but the first, the metadata record,
    and the last);
  - a chunk of a real-time chunk series (a folder of chunks named *-S, *-I, *-E; every chunk but
    the first and the last);
  - a run of N message frames (default 60) of a file of fixed frames (Message 1, in a gzip or
    whole-file bzip2 wrapper or none): the runs from the first radial's frame on, but the first
    and the last and those holding no radial, each taken out of the unwrapped stream.
A copy "reads whole" when `Volume.complete` is true. Each line: the file, the kind of piece, the
copies read, how many read whole, how many failed to read, and whether the whole file reads whole.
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


def record_drops(data):
    recs = ldm_records(data)
    for k in range(1, len(recs) - 1):
        p, n = recs[k]
        yield f"record {k}", data[:p] + data[p + 4 + n:]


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


def chunk_drops(chunks):
    for k in range(1, len(chunks) - 1):
        yield f"chunk {k + 1:03d}", b"".join(chunks[:k] + chunks[k + 1:])


def measure(label, whole, drops, verbose):
    read = complete = failed = 0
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
    try:
        whole_ok = mirvok_radar.read(whole).complete
    except mirvok_radar.DecodeError as e:
        whole_ok = f"fails: {e}"
    return read, complete, failed, whole_ok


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
    ap.add_argument("--verbose", action="store_true", help="print what each copy says")
    ap.add_argument("dirs", nargs="*", type=pathlib.Path)
    args = ap.parse_args()
    dirs = args.dirs or [ROOT.parent / "shared" / "data", ROOT.parent / "shared" / "more-data"]
    total_read = total_complete = 0
    print(f"{'file':60} {'piece':8} {'copies':>6} {'whole':>5} {'fail':>4}  whole file reads whole")
    for kind, p in files([d for d in dirs if d.is_dir()]):
        if kind == "chunks":
            chunks = [c.read_bytes() for c in sorted(p.iterdir())]
            whole = b"".join(chunks)
            piece, drops = "chunk", chunk_drops(chunks)
        else:
            raw = p.read_bytes()
            if ldm_records(raw) and raw[28:31] == b"BZh":
                whole, piece, drops = raw, "record", record_drops(raw)
            else:
                whole = unwrapped(raw)
                if whole[28:31] == b"BZh":
                    piece, drops = "record", record_drops(whole)
                else:
                    piece, drops = f"{args.frames} fr", frame_drops(whole, args.frames)
        if args.verbose:
            print(p)
        read, complete, failed, whole_ok = measure(p.name, whole, drops, args.verbose)
        total_read += read
        total_complete += complete
        print(f"{str(p.relative_to(p.parents[1])):60} {piece:8} {read:6} {complete:5} {failed:4}  {whole_ok}",
              flush=True)
    print(f"all: {total_read} copies, {total_complete} read whole")
    return 0 if total_complete == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
