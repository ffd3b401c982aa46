#!/usr/bin/python3
"""Times mirvok_radar.read and mirvok_radar._native._open_tree on every real Level II file, beside
the C++ routed read with metadata (build/bench/bench_command --metadata), at one thread and at all.

Run from the worktree after building:  /usr/bin/python3 bench/python_read.py [--callgrind] [build/python] [data dir]
Prints one JSON line per file: the medians of 9 runs of each call in milliseconds at one thread
("read_ms_1_thread", "cpp_ms_1_thread", ...) and at all ("..._all_threads"), and "ratio_1_thread" /
"ratio_all_threads", Python read over the C++ read (1.0 is no cost for the Python call). One
thread is had by pinning each process to the same CPU, which the pool follows.
--callgrind counts instructions instead (valgrind's callgrind; repeatable on a loaded machine): per
file "read_instructions" (a Python process that reads the file, less one that only imports the
package), "cpp_instructions" (bench_command reading it once at one thread) and
"instruction_ratio", their quotient.
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import peer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
peer.answer_help(__doc__)
CALLGRIND = "--callgrind" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--callgrind"]
BUILD_PYTHON = ARGS[0] if ARGS else str(ROOT / "build" / "python")
DATA = pathlib.Path(ARGS[1]) if len(ARGS) > 1 else ROOT.parent / "shared" / "data" / "nexrad_l2"
BENCH_COMMAND = pathlib.Path(BUILD_PYTHON).parent / "bench" / "bench_command"

RUNS = 9


def median_ms(fn):
    fn()  # warm-up: the pool's threads and the page cache
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def python_times(paths):
    """{name: (read ms, open_tree ms or None)} measured in this process."""
    sys.path.insert(0, BUILD_PYTHON)
    import mirvok_radar  # noqa: E402
    from mirvok_radar import _native  # noqa: E402
    out = {}
    for path in paths:
        read_ms = median_ms(lambda: mirvok_radar.read(path))
        try:
            tree_ms = median_ms(lambda: _native._open_tree(path))
        except NotImplementedError:
            tree_ms = None
        out[path.name] = (read_ms, tree_ms)
    return out


def cpp_times(paths, threads):
    """{path text: median ms} of the C++ routed read with metadata."""
    args = [str(BENCH_COMMAND), "-n", str(RUNS), "--warmup", "1", "--metadata", "--json"]
    pin = None
    if threads:
        # Pinned like the Python process, so that both share one CPU's lot on a loaded machine.
        args += ["--threads", str(threads)]
        cpu = min(os.sched_getaffinity(0))
        pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
    done = subprocess.run(args + [str(p) for p in paths], capture_output=True, text=True, check=True,
                          preexec_fn=pin)
    return {pathlib.Path(r["path"]).name: r["median_ms"] for r in json.loads(done.stdout)["results"]}


def one_thread():
    """Runs this script again pinned to one CPU and returns its Python figures."""
    cpu = min(os.sched_getaffinity(0))
    done = subprocess.run([sys.executable, __file__, BUILD_PYTHON, str(DATA)], capture_output=True, text=True,
                          check=True, env=dict(os.environ, MIRVOK_BENCH_CHILD="1"),
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    return {k: tuple(v) for k, v in json.loads(done.stdout).items()}


def instructions(args):
    """Instructions callgrind counts for the whole run of `args` (one thread of work)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + args,
                       capture_output=True, check=True)
        for line in out.read_text().splitlines():
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError(f"callgrind wrote no total for {args}")


def callgrind(paths):
    if shutil.which("valgrind") is None:
        sys.exit("--callgrind needs valgrind")
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import mirvok_radar\n"
              "if len(sys.argv) > 2: mirvok_radar.read(sys.argv[2])")
    python = [sys.executable, "-c", script, BUILD_PYTHON]
    base = instructions(python)
    for path in paths:
        read = instructions(python + [str(path)]) - base
        cpp = instructions([str(BENCH_COMMAND), "-n", "1", "--warmup", "0", "--threads", "1", "--metadata",
                            str(path)])
        print(json.dumps({"file": path.name, "read_instructions": read, "cpp_instructions": cpp,
                          "instruction_ratio": round(read / cpp, 3)}), flush=True)


def main():
    if not DATA.is_dir():
        print(json.dumps({"skipped": f"{DATA} not found"}))
        return
    paths = sorted(DATA.iterdir())
    if os.environ.get("MIRVOK_BENCH_CHILD"):
        print(json.dumps(python_times(paths)))
        return
    if not BENCH_COMMAND.exists():
        sys.exit(f"{BENCH_COMMAND} is not built")
    if CALLGRIND:
        callgrind(paths)
        return
    single, cpp_single = one_thread(), cpp_times(paths, 1)
    many, cpp_many = python_times(paths), cpp_times(paths, None)
    for path in paths:
        name = path.name
        rec = {"file": name, "bytes": path.stat().st_size}
        for label, py, cpp in (("1_thread", single, cpp_single), ("all_threads", many, cpp_many)):
            read_ms, tree_ms = py[name]
            rec[f"read_ms_{label}"] = round(read_ms, 2)
            rec[f"cpp_ms_{label}"] = round(cpp[name], 2)
            rec[f"ratio_{label}"] = round(read_ms / cpp[name], 3)
            rec[f"open_tree_ms_{label}"] = None if tree_ms is None else round(tree_ms, 2)
        print(json.dumps(rec), flush=True)


if __name__ == "__main__":
    main()
