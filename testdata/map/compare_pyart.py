"""Compares our KLBB grid (argv[2], float32) with Py-ART's (argv[3]; argv[1] is the test folder); prints the share of cells
where exactly one of them has a value, the share of common cells within 0.5 dBZ, and the
median and 99th percentile of the absolute difference."""
import sys

import numpy as np

ours = np.fromfile(sys.argv[2], np.float32)
ref = np.fromfile(sys.argv[3], np.float32)
a, b = np.isfinite(ours), np.isfinite(ref)
both = a & b
d = np.abs(ours[both].astype(np.float64) - ref[both])
print("pyart cells", ours.size, "one_sided", float((a ^ b).sum()) / max(int((a | b).sum()), 1), "within_half_dbz",
      float((d <= 0.5).mean()) if d.size else 0.0, "median", float(np.median(d)) if d.size else 0.0, "p99",
      float(np.percentile(d, 99)) if d.size else 0.0, "common", int(both.sum()))
