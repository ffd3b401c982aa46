"""Puts the built package (build/python) first on sys.path for every test."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("MIRVOK_BUILD_PYTHON", ROOT / "build" / "python"))
SHARED_DATA = ROOT.parent / "shared" / "data"

sys.path.insert(0, str(BUILD_PYTHON))
