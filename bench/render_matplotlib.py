"""The matplotlib yardstick of bench/render: one sweep drawn with pcolormesh and saved as a PNG.

Usage: render_matplotlib.py SWEEP.bin OUT.png SIZE RUNS
SWEEP.bin: int32 rays, int32 gates, float64 first gate centre (m), float64 gate spacing (m),
float32 azimuths[rays], float32 values[rays * gates] (NaN where there is no value).
Prints the median milliseconds of RUNS draws (figure, pcolormesh, savefig); loading and imports
are not timed.
"""
import struct
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def main():
    path, out, size, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    raw = open(path, "rb").read()
    rays, gates, first, spacing = struct.unpack("<iidd", raw[:24])
    az = np.frombuffer(raw, np.float32, rays, 24).astype(np.float64)
    values = np.frombuffer(raw, np.float32, rays * gates, 24 + 4 * rays).reshape(rays, gates)
    order = np.argsort(az)
    az = az[order]
    values = np.ma.masked_invalid(values[order])
    step = np.diff(np.concatenate([az, az[:1] + 360.0]))
    edges_az = np.deg2rad(np.concatenate([az - np.roll(step, 1) / 2, [az[-1] + step[-1] / 2]]))
    edges_r = first - spacing / 2 + spacing * np.arange(gates + 1)
    x = np.outer(np.sin(edges_az), edges_r)
    y = np.outer(np.cos(edges_az), edges_r)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fig = plt.figure(figsize=(size / 100, size / 100), dpi=100)
        ax = fig.add_axes([0, 0, 1, 1])
        ax.pcolormesh(x, y, values, cmap="viridis", shading="flat")
        ax.set_aspect("equal")
        ax.set_axis_off()
        fig.savefig(out, dpi=100, transparent=True)
        plt.close(fig)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(times[len(times) // 2])


main()
