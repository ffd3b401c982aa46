"""No C++ exception reaches the interpreter: an allocation failure is a MemoryError."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_PYTHON, SHARED_DATA

KLBB = SHARED_DATA / "nexrad_l2" / "KLBB20160601_150025_V06"

SCRIPT = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import mirvok_radar
    v = mirvok_radar.read(sys.argv[2])
    rss = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (rss + 5 * 2**20, resource.RLIM_INFINITY))
    try:
        v.format_metadata
        print("ok")
    except MemoryError:
        print("MemoryError")
""")


@pytest.mark.skipif(not KLBB.is_file(), reason="no shared data")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_allocation_failure_in_a_getter_is_a_memory_error():
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(BUILD_PYTHON), str(KLBB)], capture_output=True,
                       text=True, timeout=60, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "MemoryError"
