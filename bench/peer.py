"""What the Python benchmarks share: `--help` answered from the script's docstring, and the
interpreter of the peer readers (Py-ART, MetPy, xradar): $MIRVOK_PEER_PYTHON, else the PyPI venv
that tools/setup.sh makes in build/, checked so that a missing peer stops the bench loudly."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def answer_help(doc):
    """Prints `doc` and exits 0 when the first argument is --help."""
    if len(sys.argv) > 1 and sys.argv[1] == "--help":
        print(doc.strip())
        sys.exit(0)


def peer_python():
    return os.environ.get("MIRVOK_PEER_PYTHON") or str(ROOT / "build" / "pypi-venv" / "bin" / "python")


def require_peer(python, modules):
    """Exits with status 3 when `python` cannot import `modules` ("pyart" or "metpy, numpy")."""
    ok = os.path.exists(python) and subprocess.run([python, "-c", f"import {modules}"],
                                                   capture_output=True).returncode == 0
    if not ok:
        sys.exit(f"the peer interpreter {python} cannot import {modules}: run tools/setup.sh (it makes "
                 "the PyPI venv) or set MIRVOK_PEER_PYTHON")
    return python
