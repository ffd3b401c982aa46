"""mirvok_radar: weather-radar data toolkit.

The native module `mirvok_radar._native` does the work; this package re-exports its public names.
"""
from . import _native
from ._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.__version__
