"""Py-ART's side of bench/dump: read the file and json.dumps every field's data (masked gates
as None); prints the milliseconds."""
import json
import sys
import time

import numpy as np
import pyart


def main(path):
    t0 = time.perf_counter()
    try:
        radar = pyart.aux_io.read_odim_h5(path) if path.endswith((".h5", ".hdf")) else pyart.io.read(path)
    except Exception:
        print(-1)
        return
    out = {}
    for name, field in radar.fields.items():
        data = np.ma.masked_invalid(field["data"])
        out[name] = data.astype(object).filled(None).tolist()
    text = json.dumps(out)
    sys.stderr.write(f"{len(text)}\n")
    print((time.perf_counter() - t0) * 1000.0)


if __name__ == "__main__":
    main(sys.argv[1])
