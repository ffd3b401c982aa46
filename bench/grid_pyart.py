#!/usr/bin/env python3
"""Py-ART's grid_from_radars on one Level II file, for bench/grid and the map tests.

Usage: grid_pyart.py FILE OUT.f32 NZ NY NX Z0 Z1 Y0 Y1 X0 X1 (constant RADIUS | beam)

Grids the "reflectivity" field with Barnes2 weighting ("constant": roi_func constant with that
radius; "beam": dist_beam with one 1-degree beam and a 250 m minimum, Py-ART's nearest form of
the default beam radius). Writes the grid as float32 (NaN where masked) and prints the time of
the grid_from_radars call in milliseconds.
"""
import sys
import time

import numpy as np
import pyart


def main():
    path, out = sys.argv[1], sys.argv[2]
    nz, ny, nx = (int(v) for v in sys.argv[3:6])
    z0, z1, y0, y1, x0, x1 = (float(v) for v in sys.argv[6:12])
    kind = sys.argv[12]
    radar = pyart.io.read_nexrad_archive(path)
    opts = dict(grid_shape=(nz, ny, nx), grid_limits=((z0, z1), (y0, y1), (x0, x1)), fields=["reflectivity"],
                weighting_function="Barnes2", gridding_algo="map_gates_to_grid")
    if kind == "constant":
        opts.update(roi_func="constant", constant_roi=float(sys.argv[13]))
    else:
        opts.update(roi_func="dist_beam", h_factor=0.0, nb=1.0, bsp=1.0, min_radius=250.0)
    t = time.perf_counter()
    grid = pyart.map.grid_from_radars((radar,), **opts)
    ms = (time.perf_counter() - t) * 1000.0
    data = np.ma.filled(grid.fields["reflectivity"]["data"].astype(np.float32), np.nan)
    data.astype(np.float32).tofile(out)
    print(ms)


if __name__ == "__main__":
    main()
