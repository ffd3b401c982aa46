"""Module start-up: constants, exception types and __all__."""
import pathlib
import subprocess
import sys

import pytest

import mirvok_radar
import mirvok_radar._native as native
from conftest import BUILD_PYTHON


def test_constants():
    assert native.__version__ == "0.1.0"
    assert native.NET is True
    assert mirvok_radar.__version__ == "0.1.0"


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("DecodeError", ValueError, "The input is not a radar file this package decodes, or it is damaged."),
        ("UnavailableError", NotImplementedError,
         "This build has no writer for the format, or no polling-directory publisher."),
        ("UnrepresentableError", ValueError, "The output format cannot represent something in the volume."),
        ("FetchError", OSError, "A download or a remote listing failed."),
    ],
)
def test_exception_types(name, base, doc):
    cls = getattr(native, name)
    assert issubclass(cls, base)
    assert cls.__mro__[1] is base
    assert cls.__module__ == "mirvok_radar"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    assert getattr(mirvok_radar, name) is cls
    with pytest.raises(base):
        raise cls("x")


def test_all_lists_names_in_registration_order():
    names = list(native.__all__)
    assert names[:6] == ["__version__", "NET", "DecodeError", "UnavailableError", "UnrepresentableError",
                         "FetchError"]
    assert len(names) == len(set(names))
    for n in names:
        assert hasattr(native, n)


def test_module_file_uses_stable_abi_only():
    so = pathlib.Path(native.__file__)
    assert so.name == "_native.abi3.so"
    out = subprocess.run(["nm", "-D", "--undefined-only", str(so)], capture_output=True, text=True, check=True).stdout
    private = [line.split()[-1] for line in out.splitlines() if line.split()[-1].startswith("_Py")]
    # The limited API's own inline functions reach these few underscore names, all stable-ABI exports.
    allowed = {"_Py_Dealloc", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct", "_Py_NotImplementedStruct",
               "_Py_EllipsisObject", "_Py_IncRef", "_Py_DecRef"}
    assert sorted(set(private) - allowed) == []


def test_imports_without_numpy():
    # Start-up must not import NumPy; a blocked numpy import leaves the module importable.
    code = (
        "import sys; sys.modules['numpy'] = None; sys.path.insert(0, %r);"
        "import mirvok_radar._native as m; print(m.__version__, 'numpy' in sys.modules and sys.modules['numpy'])"
        % str(BUILD_PYTHON)
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["0.1.0", "None"]


def test_main_without_cli_exits_3():
    r = subprocess.run([sys.executable, "-m", "mirvok_radar", "info"], capture_output=True, text=True,
                       env={"PYTHONPATH": str(BUILD_PYTHON)})
    if hasattr(native, "_cli"):
        pytest.skip("the command line is built")
    assert r.returncode == 3
