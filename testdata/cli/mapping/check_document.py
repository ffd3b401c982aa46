"""Checks a section or grid document with Python's json module.

Usage: check_document.py DOCUMENT EXPECTED_DIR

EXPECTED_DIR holds manifest.txt, one line "KEY PATH... FILE DTYPE" per array ("fields DBZH
values.f32 f32" names doc["fields"]["DBZH"]), and the raw arrays the C++ side computed. The
document must be exactly what json.dumps writes for the same data (compact, sorted keys, repr
numbers, null for NaN), and every array must read back to the very same float32 / float64
values. Prints "ok" or the faults found.
"""
import json
import math
import sys

import numpy as np


def main():
    doc_path, expected = sys.argv[1], sys.argv[2]
    text = open(doc_path, encoding="utf-8").read()
    doc = json.loads(text)
    faults = []
    again = json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False, allow_nan=False)
    if again != text:
        at = next((i for i, (a, b) in enumerate(zip(again, text)) if a != b), min(len(again), len(text)))
        faults.append(f"text differs from json.dumps at byte {at}: {text[at - 20:at + 20]!r} vs {again[at - 20:at + 20]!r}")
    for line in open(f"{expected}/manifest.txt", encoding="utf-8"):
        parts = line.split()
        if not parts:
            continue
        *keys, name, dtype = parts
        want = np.fromfile(f"{expected}/{name}", dtype=np.float32 if dtype == "f32" else np.float64)
        node = doc
        for k in keys:
            node = node[k]
        got = np.array([math.nan if v is None else v for v in node], dtype=np.float64)
        if got.shape != want.shape:
            faults.append(f"{'/'.join(keys)}: {got.shape} values, expected {want.shape}")
            continue
        nan = np.isnan(want)
        if not np.array_equal(np.isnan(got), nan):
            faults.append(f"{'/'.join(keys)}: null where a value was expected or the reverse")
        wide = want.astype(np.float64)
        if not np.array_equal(got[~nan], wide[~nan]):
            faults.append(f"{'/'.join(keys)}: values differ")
        if dtype == "f32" and not np.array_equal(got[~nan].astype(np.float32), want[~nan]):
            faults.append(f"{'/'.join(keys)}: float32 values differ")
        print(f"{'/'.join(keys)} {int((~nan).sum())} values {int(nan.sum())} null")
    print("\n".join(faults) if faults else "ok")


if __name__ == "__main__":
    main()
