"""Optional peer packages, imported only by the functions that need them."""
import importlib

_PIP_NAMES = {"xarray": "xarray", "pyart": "arm_pyart"}


def require(module, what):
    """Import `module`, or raise ImportError naming the package to install for `what`."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(f"mirvok_radar.{what} needs the {module} package: "
                          f"pip install {_PIP_NAMES.get(module, module)}") from err
