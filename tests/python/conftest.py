"""Puts the built package (build/python) first on sys.path for every test."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("MIRVOK_BUILD_PYTHON", ROOT / "build" / "python"))
SHARED_DATA = ROOT.parent / "shared" / "data"

sys.path.insert(0, str(BUILD_PYTHON))

import shutil

import pytest


@pytest.fixture(autouse=True)
def _empty_tmp_path_after_the_test(request):
    """Removes what a test wrote to its tmp_path once it has run. Several tests dump whole volumes
    (up to 850 MB each), and pytest keeps the directories of the last three runs: a suite that
    kept them would need tens of GB of free disk."""
    yield
    path = request.node.funcargs.get("tmp_path") if hasattr(request.node, "funcargs") else None
    if path is not None:
        shutil.rmtree(path, ignore_errors=True)
