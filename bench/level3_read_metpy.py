#!/usr/bin/python3
"""The MetPy yardstick of build/bench/level3_read: reads each Level III file named on the command
line with metpy.io.Level3File and prints one JSON line per file ("file", "metpy_ms": the median
of N rounds, default 20, set with -n N). Run with an interpreter that has MetPy, e.g. the PyPI
venv that tools/setup.sh makes (build/pypi-venv/bin/python)."""
import json
import statistics
import sys
import time

from metpy.io import Level3File


def main(argv):
    rounds = 20
    if len(argv) > 1 and argv[0] == "-n":
        rounds, argv = int(argv[1]), argv[2:]
    for path in argv:
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            Level3File(path)
            times.append((time.perf_counter() - start) * 1000.0)
        print(json.dumps({"file": path, "metpy_ms": statistics.median(times)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
