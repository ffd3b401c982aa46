# usage: MIRVOK_BUILD_PYTHON=build/python build/pypi-venv/bin/python bench/python_convert.py [--repeat N] [--data DIR]
"""Times `mirvok_radar.open` and `read` + `to_datatree` against xradar's `open_*_datatree`, and
`read` + `to_pyart` against Py-ART's readers, on the shared Level II, ODIM_H5 and CfRadial 1
files. Each measurement opens the file and loads every variable's values (`DataTree.load()`),
so that lazy readers do the same work; after one warm-up run, the median of N runs (5) is
reported with the ratio peer / mirvok. Exits with status 1 when a peer cannot be imported or fails on a file."""
import argparse
import functools
import os
import pathlib
import statistics
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("MIRVOK_BUILD_PYTHON", str(ROOT / "build" / "python")))

FILES = {
    "Level II": ("nexrad_l2/KLBB20160601_150025_V06", "open_nexradlevel2_datatree", "io.read_nexrad_archive"),
    "ODIM_H5": ("odim/bejab.pvol.hdf", "open_odim_datatree", "aux_io.read_odim_h5"),
    "CfRadial 1": ("cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
                   "open_cfradial1_datatree", "io.read_cfradial"),
}


def median_seconds(func, repeat):
    func()  # warm-up, not counted: first-use imports and page cache
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per measurement (median reported)")
    parser.add_argument("--data", default=str(ROOT.parent / "shared" / "data"), help="the shared data folder")
    args = parser.parse_args()
    import mirvok_radar
    try:
        import pyart
        import xradar
    except ImportError as err:
        print(f"python_convert: a peer is missing: {err}", file=sys.stderr)
        return 1
    warnings.simplefilter("ignore")
    data = pathlib.Path(args.data)
    print(f"{'file':<11} {'operation':<22} {'mirvok ms':>10} {'peer ms':>10} {'ratio':>7}")
    for label, (name, xradar_open, pyart_read) in FILES.items():
        path = data / name
        if not path.exists():
            print(f"python_convert: {path} is missing", file=sys.stderr)
            return 1
        peer_open = getattr(xradar.io, xradar_open)
        peer_read = functools.reduce(getattr, pyart_read.split("."), pyart)
        pyart_kwargs = {"linear_interp": False} if pyart_read == "io.read_nexrad_archive" else {}
        cases = [
            ("open", lambda: mirvok_radar.open(path).load(), lambda: peer_open(path).load()),
            ("read + to_datatree", lambda: mirvok_radar.read(path).to_datatree().load(),
             lambda: peer_open(path).load()),
            ("read + to_pyart", lambda: mirvok_radar.read(path).to_pyart(),
             lambda: peer_read(str(path), **pyart_kwargs)),
        ]
        for operation, ours, peer in cases:
            try:
                peer_s = median_seconds(peer, args.repeat)
            except Exception as err:  # noqa: BLE001 - any failure of the peer ends the run
                print(f"python_convert: {label} {operation}: the peer failed: {err!r}", file=sys.stderr)
                return 1
            ours_s = median_seconds(ours, args.repeat)
            ratio = peer_s / ours_s
            print(f"{label:<11} {operation:<22} {ours_s * 1e3:>10.1f} {peer_s * 1e3:>10.1f} {ratio:>6.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
