"""TKZ: analysis of water and gas-hydrate simulation frames.

The analysis itself lives in the compiled module :mod:`_tkz_cpp`; this package
adds the Python tools around it.
"""

from _tkz_cpp import analyze, core_version

__version__ = core_version()

__all__ = ["analyze", "core_version", "__version__"]
