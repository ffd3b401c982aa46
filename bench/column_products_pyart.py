#!/usr/bin/env python3
"""Py-ART's composite_reflectivity on one Level II file, for bench/column_products.

Usage: column_products_pyart.py FILE RUNS

Prints the number of cells of the composite and the median time of the call in milliseconds.
"""
import sys
import time

import numpy as np
import pyart


def main():
    radar = pyart.io.read_nexrad_archive(sys.argv[1])
    times = []
    for _ in range(int(sys.argv[2])):
        t = time.perf_counter()
        comp = pyart.retrieve.composite_reflectivity(radar, field="reflectivity")
        times.append((time.perf_counter() - t) * 1000.0)
    cells = int(np.size(comp.fields["composite_reflectivity"]["data"]))
    print(cells, sorted(times)[len(times) // 2])


if __name__ == "__main__":
    main()
