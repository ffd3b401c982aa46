"""Py-ART's side of bench/info_report: read the file and print the sweep table; prints the ms."""
import sys
import time

import numpy as np
import pyart


def main(path):
    t0 = time.perf_counter()
    try:
        radar = pyart.io.read(path)
    except Exception:  # Py-ART has no reader for the file: no figure
        try:
            radar = pyart.io.read_nexrad_level3(path)
        except Exception:
            print(-1)
            return
    lines = []
    for i in range(radar.nsweeps):
        s, e = radar.sweep_start_ray_index["data"][i], radar.sweep_end_ray_index["data"][i]
        rng = radar.range["data"]
        nyq = None
        if radar.instrument_parameters and "nyquist_velocity" in radar.instrument_parameters:
            nyq = float(np.ma.masked_invalid(radar.instrument_parameters["nyquist_velocity"]["data"][s:e + 1]).compressed()[:1].sum())
        lines.append(f"{i:5d} {radar.fixed_angle['data'][i]:6.2f}  {radar.sweep_mode['data'][i]!s:<22} {e - s + 1:5d} "
                     f"{rng.size:5d} {rng[1] - rng[0] if rng.size > 1 else 0:7.0f} {rng[-1] / 1000:8.1f} {nyq}  "
                     + " ".join(radar.fields))
    sys.stderr.write("\n".join(lines) + "\n")
    print((time.perf_counter() - t0) * 1000.0)


if __name__ == "__main__":
    main(sys.argv[1])
