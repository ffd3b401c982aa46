"""Writes level LEVEL of a grid (argv: folder grid.f32 NZ NY NX LEVEL OUT.png) as a PNG, north up."""
import sys

import numpy as np

from png import write_png

folder, name = sys.argv[1], sys.argv[2]
nz, ny, nx, level = (int(v) for v in sys.argv[3:7])
g = np.fromfile(f"{folder}/{name}", np.float32).reshape(nz, ny, nx)
write_png(sys.argv[7], g[level][::-1], -10.0, 60.0)
print("written", sys.argv[7], int(np.isfinite(g[level]).sum()))
