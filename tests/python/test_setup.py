"""tools/setup.sh's build step over a stand-in build directory: a CMake cache and a build.ninja
whose one step prints compiler warnings (or fails), so the script's own output is checked
without building the project. The packages step must find everything installed (it does after
a setup); the PyPI venv is skipped."""
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

SETUP = ROOT / "tools" / "setup.sh"



def missing_packages():
    """The Debian packages setup.sh lists that are not installed (it would install them)."""
    text = SETUP.read_text()
    listed = text[text.index("PACKAGES=(") + len("PACKAGES=("):text.index("\n)\n")]
    names = [w for line in listed.splitlines() for w in line.split("#")[0].split()]
    missing = []
    for name in names:
        q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
        if "install ok installed" not in q.stdout:
            missing.append(name)
    return missing


@pytest.fixture(scope="module", autouse=True)
def tools():
    if shutil.which("ninja") is None or not os.path.exists("/usr/bin/cmake") or shutil.which("dpkg-query") is None:
        pytest.skip("ninja, /usr/bin/cmake or dpkg-query missing")
    if missing_packages():
        pytest.skip("setup.sh would install packages first")


def stand_in(tmp_path, command):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(
        "CMAKE_PROJECT_NAME:STATIC=stand_in\nCMAKE_GENERATOR:INTERNAL=Ninja\n"
        f"CMAKE_MAKE_PROGRAM:FILEPATH={shutil.which('ninja')}\nCMAKE_HOME_DIRECTORY:INTERNAL={tmp_path}\n"
        f"CMAKE_CACHEFILE_DIR:INTERNAL={build}\n")
    (build / "build.ninja").write_text(
        f"rule step\n  command = {command}\n  description = Building the stand-in\nbuild all: step\ndefault all\n")
    return build


def run_setup(build):
    env = dict(os.environ, MIRVOK_BUILD_DIR=str(build), MIRVOK_NO_VENV="1", MIRVOK_JOBS="1")
    return subprocess.run(["bash", str(SETUP)], capture_output=True, text=True, env=env, timeout=120)


def test_warnings_go_to_the_log_and_the_last_line_says_where_the_command_is(tmp_path):
    warning = "../src/x_test.cc:3:8: warning: suggest explicit braces to avoid ambiguous 'else' [-Wdangling-else]"
    build = stand_in(tmp_path, f"echo \"{warning}\" >&2 && echo \"{warning}\" >&2")
    done = run_setup(build)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.splitlines() == [
        f"setup: building into {build} with 1 jobs (quiet until it ends; progress in {build}/build.log)",
        f"setup: build ready (2 compiler warnings in {build}/build.log); the command is {build}/bin/mirvok-radar",
    ]
    assert (build / "build.log").read_text().count("warning:") == 2


def test_a_clean_build_and_a_failed_one(tmp_path):
    build = stand_in(tmp_path, "true")
    done = run_setup(build)
    assert (done.returncode, done.stdout.splitlines()[-1]) == (
        0, f"setup: build ready; the command is {build}/bin/mirvok-radar")
    shutil.rmtree(build)
    build = stand_in(tmp_path, "echo 'x.cc:1:1: error: broken' >&2 && false")
    done = run_setup(build)
    assert done.returncode == 1
    assert "x.cc:1:1: error: broken" in done.stdout
    assert done.stderr == "setup: build failed\n"
