"""The README and the guides say what exists: every Python block runs, and every command line of
their shell blocks runs (fetch and serve, which need the network or keep running, are left out),
in a scratch folder that sees the repository's testdata/ and the build as build/. The package's
__all__ holds public names only."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import mirvok_radar
from conftest import BUILD_PYTHON, ROOT

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs" / "guide").glob("*.md"))]
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```", re.M | re.S)
# A block that uses one of these needs that package (the venv has them; Debian's Python may not).
NEEDS = {"to_datatree": "xarray", "mirvok_radar.open": "xarray", "dataset=True": "xarray", "to_pyart": "pyart"}
LEFT_OUT = ("fetch", "serve")


def blocks(kind):
    out = []
    for doc in DOCS:
        for n, (lang, body) in enumerate(BLOCK.findall(doc.read_text())):
            if lang == kind:
                out.append(pytest.param(body, id=f"{doc.relative_to(ROOT)}#{n}"))
    return out


def commands():
    out = []
    for param in blocks("sh"):
        for line in param.values[0].splitlines():
            line = line.split("  #")[0].strip()
            words = line.split()
            at = [i for i, w in enumerate(words) if w in ("mirvok-radar", "build/bin/mirvok-radar")]
            if not at or words[at[0] + 1] in LEFT_OUT:
                continue
            out.append(pytest.param(line, id=f"{param.id}:{words[at[0] + 1]}"))
    return out


@pytest.fixture
def scratch(tmp_path):
    (tmp_path / "testdata").symlink_to(ROOT / "testdata")
    (tmp_path / "build").symlink_to(BUILD_PYTHON.parent)
    return tmp_path


def test_the_docs_have_blocks_to_run():
    assert len(blocks("python")) >= 3 and len(commands()) >= 5


@pytest.mark.parametrize("code", blocks("python"))
def test_python_blocks_run(code, scratch):
    for word, module in NEEDS.items():
        if word in code:
            pytest.importorskip(module)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_PYTHON), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code], cwd=scratch, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("line", commands())
def test_command_lines_run(line, scratch):
    cli = BUILD_PYTHON.parent / "bin" / "mirvok-radar"
    if not cli.exists():
        pytest.skip(f"{cli} is not built")
    line = re.sub(r"(?<![\w/])(build/bin/)?mirvok-radar(?= )", str(cli), line)
    done = subprocess.run(["bash", "-c", line], cwd=scratch, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


def test_all_holds_the_public_names_only():
    assert mirvok_radar.__all__ and not [n for n in mirvok_radar.__all__ if n.startswith("_")]
    assert {"read", "read_all", "merge", "Volume", "process", "write", "open"} <= set(mirvok_radar.__all__)
    assert all(hasattr(mirvok_radar, n) for n in mirvok_radar.__all__)
    text = __import__("pydoc").render_doc(mirvok_radar, renderer=__import__("pydoc").plaintext)
    functions = text.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
    assert not re.findall(r"^    _(?!_)\w*\(", functions, re.M)
    # The internal functions stay reachable for the package and for callers that use them.
    assert callable(mirvok_radar._native._process)
