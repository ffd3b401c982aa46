"""Reads a processed volume's FM301 file with netCDF4 and checks it against the expectations.

Usage: check_fm301.py FILE EXPECTED_DIR

EXPECTED_DIR/manifest.txt holds lines
  fields SWEEP NAME...                   every moment of sweep group "sweep_SWEEP", in file order
  values SWEEP NAME ROWS GATES FILE      the moment's values as raw float32 rows x gates (NaN = none)
Prints one line per checked array and "ok", or the faults found.
"""
import sys

import netCDF4
import numpy as np


def main():
    path, expected = sys.argv[1], sys.argv[2]
    faults = []
    with netCDF4.Dataset(path) as ds:
        for line in open(f"{expected}/manifest.txt", encoding="utf-8"):
            parts = line.split()
            if not parts:
                continue
            group = ds.groups[f"sweep_{parts[1]}"]
            if parts[0] == "fields":
                moments = [n for n, v in group.variables.items() if v.dimensions == ("time", "range")]
                if moments != parts[2:]:
                    faults.append(f"sweep {parts[1]}: moments {moments}, expected {parts[2:]}")
                continue
            _, sweep, name, rows, gates, file = parts
            rows, gates = int(rows), int(gates)
            var = group.variables[name]
            var.set_auto_maskandscale(True)
            got = np.ma.filled(var[:rows, :gates].astype(np.float64), np.nan).astype(np.float32)
            want = np.fromfile(f"{expected}/{file}", dtype=np.float32).reshape(rows, gates)
            nan = np.isnan(want)
            bad = int((np.isnan(got) != nan).sum()) + int((got[~nan] != want[~nan]).sum())
            print(f"{sweep} {name} {int((~nan).sum())} values {bad} mismatches")
            if bad:
                faults.append(f"sweep {sweep} {name}: {bad} gates differ")
    print("\n".join(faults) if faults else "ok")


if __name__ == "__main__":
    main()
