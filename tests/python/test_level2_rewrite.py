"""ODIM_H5, CfRadial and DORADE volumes from ../shared/data written as Level II by
build/bench/level2_rewrite in every quantization mode read back with every gate within the error
its moment report states; an RHI volume is refused with the writer's message."""
import json
import os
import pathlib
import subprocess

import pytest

from conftest import SHARED_DATA

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
REWRITE = BUILD / "bench" / "level2_rewrite"
SOURCES = sorted([*(SHARED_DATA / "cfradial1").glob("*.nc"), *(SHARED_DATA / "cfradial2").glob("*.nc"),
                  *(p for p in (SHARED_DATA / "odim").glob("*") if p.suffix in (".h5", ".hdf")),
                  *(SHARED_DATA / "dorade").glob("swp.*")])


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_volume_reads_back_within_the_stated_error(source):
    if not REWRITE.exists():
        pytest.skip(f"{REWRITE} is not built")
    run = subprocess.run([str(REWRITE), str(source)], capture_output=True, text=True)
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert [line["mode"] for line in lines] == ["precise", "compatible", "standard"], run.stdout
    for line in lines:
        if "_RHI" in source.name:
            assert line["refused"] == "sweep 0: rhi sweeps cannot be written as Level II Message 31 cuts"
            continue
        assert line["gates"] > 0 and line["off"] == 0, line
        assert line["worst_error"] <= line["largest_stated_error"] * 1.0001 + 1e-6, line
    assert run.returncode == 0
