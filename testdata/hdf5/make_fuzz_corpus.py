#!/usr/bin/python3
"""Writes the seed corpus of the hdf5_open fuzz target (fuzz/corpus/hdf5_open) from the HDF5
fixtures of this folder: each small fixture as it is, plus deterministic damaged copies (bytes
overwritten at random places, and cuts), and a file whose deflated chunks are many enough to be
decoded on the pool, with copies damaged inside its chunk data. Run from this folder after
make_fixtures.py."""
import io
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus", "hdf5_open")


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    rng = random.Random(20261215)
    plan = {"phony.h5": 12, "userblock.h5": 12, "netcdf4.nc": 6, "earliest.h5": 3}
    for name, copies in plan.items():
        data = open(name, "rb").read()
        stem = name.replace(".", "_")
        open(os.path.join(OUT, stem), "wb").write(data)
        for i in range(copies):
            b = bytearray(data)
            for _ in range(rng.randint(1, 8)):
                at = rng.randrange(len(b))
                b[at] = rng.choice([0, 0xFF, rng.randrange(256), b[at] ^ (1 << rng.randrange(8))])
            if i % 3 == 2:
                b = b[: rng.randrange(len(b) // 4, len(b))]
            if name == "earliest.h5":
                b = b[:16384]
            open(os.path.join(OUT, "%s_damaged_%02d" % (stem, i)), "wb").write(bytes(b))
    pool_chunks(random.Random(20261216))


def pool_chunks(rng):
    """Five 14 KiB chunks of noise, shuffled and deflated: over 64 KiB of stored chunk bytes."""
    import h5py
    import numpy as np

    buf = io.BytesIO()
    noise = np.frombuffer(np.random.default_rng(7).bytes(5 * 3584 * 4), dtype="<u4")
    with h5py.File(buf, "w", libver="latest") as f:
        f.create_dataset("noise", data=noise, chunks=(3584,), compression="gzip", shuffle=True)
    data = buf.getvalue()
    open(os.path.join(OUT, "pool_chunks_h5"), "wb").write(data)
    for i in range(3):
        b = bytearray(data)
        # Damage lands in the chunk data, which fills most of the file.
        for _ in range(i + 1):
            at = rng.randrange(len(b) // 8, len(b) - 1024)
            b[at] ^= 1 << rng.randrange(8)
        open(os.path.join(OUT, "pool_chunks_h5_damaged_%02d" % i), "wb").write(bytes(b))


if __name__ == "__main__":
    main()
