"""Writes what netCDF4-python reads from a CfRadial 1 file, for the DORADE reader's tests.

Usage: cfradial_oracle.py FILE OUTDIR. For every ray variable and moment it writes OUTDIR/NAME.f64
(row-major float64, masked values as NaN) and prints one line "NAME ROWS COLS RESOLUTION", where
RESOLUTION is the moment's scale_factor (0 for plain variables).
"""
import os
import sys

import netCDF4
import numpy as np

RAY_VARIABLES = ["time", "azimuth", "elevation", "range", "nyquist_velocity", "prt", "unambiguous_range",
                 "pulse_width", "n_samples", "antenna_transition", "measured_transmit_power_h", "latitude",
                 "longitude", "altitude", "fixed_angle", "frequency"]


def main():
    path, out = sys.argv[1], sys.argv[2]
    with netCDF4.Dataset(path) as d:
        for name, var in d.variables.items():
            is_moment = var.dimensions == ("time", "range")
            if not is_moment and name not in RAY_VARIABLES:
                continue
            values = np.ma.filled(np.ma.asarray(var[:], dtype=np.float64), np.nan)
            values = np.atleast_2d(values) if is_moment else values.reshape(1, -1)
            values.astype("<f8").tofile(os.path.join(out, name + ".f64"))
            resolution = float(var.getncattr("scale_factor")) if "scale_factor" in var.ncattrs() else 0.0
            print(name, values.shape[0], values.shape[1], repr(resolution))


if __name__ == "__main__":
    main()
