"""Writes the seed corpus of the mobile-archive fuzz target: small ZIP archives of the generated
DORADE sweeps in testdata/dorade (run make_fixtures.py there first).

Run from this folder: python3 make_corpus.py. It writes corpus/ with
  sweeps.zip   two sweeps, deflated, one in a sub-directory with a backslash name, and a readme
  stored.zip   the HRD sweep stored, and a .gz member that is no gzip stream
  plain.zip    only a text member (no radar member)
"""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEPS = os.path.join(HERE, "..", "dorade")


def sweep(name):
    with open(os.path.join(SWEEPS, name), "rb") as f:
        return f.read()


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    archives = {
        "sweeps.zip": ([("radar\\swp.be", sweep("be.swp")), ("swp.le", sweep("le.swp")), ("readme.txt", b"test")],
                       zipfile.ZIP_DEFLATED),
        "stored.zip": ([("swp.hrd", sweep("hrd.swp")), ("log.gz", b"\x1f\x8b\x08\x00broken")], zipfile.ZIP_STORED),
        "plain.zip": ([("notes.txt", b"no radar here")], zipfile.ZIP_STORED),
    }
    for name, (members, compression) in archives.items():
        with zipfile.ZipFile(os.path.join(out, name), "w", compression) as z:
            for member, data in members:
                info = zipfile.ZipInfo(member, date_time=(2021, 6, 15, 12, 30, 0))
                z.writestr(info, data, compress_type=compression)


if __name__ == "__main__":
    main()
