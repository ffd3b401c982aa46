"""mirvok_radar: weather-radar data toolkit.

The native module `mirvok_radar._native` does the work; this package re-exports its public names
and adds thin Python functions over its private ones: `open` and `to_datatree` (xarray),
`to_pyart` (Py-ART), `write`, `to_bytes`, `publish`, `write_chunks`, `dump`, `products`,
`process`, `render`, `grid`, `section` and the fetching functions. xarray and Py-ART are imported
only by the functions that need them.
"""
from . import _native
from ._native import *  # noqa: F401,F403
from ._functions import (dump, fetch_bytes, grid, intl_archive_day, intl_archive_nearest, intl_frames,
                         intl_providers, intl_sites, level2_objects, level3_objects, nexrad_sites,
                         polling_dir_list, polling_file_url, polling_sites, process, products, publish,
                         realtime_volume, recent_level2_objects, recent_level3_objects, render, section,
                         to_bytes, write, write_chunks)

_PACKAGE = ["open", "to_datatree", "to_pyart", "write", "to_bytes", "publish", "write_chunks", "dump",
            "products", "process", "render", "grid", "section", "level2_objects", "recent_level2_objects",
            "level3_objects", "recent_level3_objects", "realtime_volume", "fetch_bytes", "nexrad_sites",
            "polling_sites", "polling_dir_list", "polling_file_url", "intl_providers", "intl_sites",
            "intl_frames", "intl_archive_day", "intl_archive_nearest"]
# The module lists its internal `_` functions too; the package's public names are the others.
__all__ = [name for name in _native.__all__ if not name.startswith("_")] + _PACKAGE
__version__ = _native.__version__

# NumPy is imported by these two sub-modules only, on first use, so `import mirvok_radar` stays
# as fast as the module alone.
_LAZY = {"open": "_tree", "to_datatree": "_tree", "to_pyart": "_pyart"}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'mirvok_radar' has no attribute {name!r}")
    import importlib
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
