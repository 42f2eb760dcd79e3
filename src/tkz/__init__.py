"""TKZ: analysis of water and gas-hydrate simulation frames.

The analysis itself lives in the compiled module :mod:`_tkz_cpp`; this package
adds the Python tools around it: compact frames and array results
(:mod:`tkz.arrays`), frames from MDAnalysis selections (:mod:`tkz.frames`), the trajectory analysis :class:`HydrateAnalysis`
(:mod:`tkz.analysis`, needs the ``md`` extra; Dask runs need ``dask``), the
tables and plots (:mod:`tkz.output`, plots need ``plot``) and the ``tkz``
command (:mod:`tkz.cli`).  Importing :mod:`tkz` loads none of the extras.
"""

from typing import Any

from _tkz_cpp import analyze, analyze_arrays, core_version

__version__ = core_version()

__all__ = ["analyze", "analyze_arrays", "core_version", "__version__", "HydrateAnalysis", "FrameBuilder", "InputError"]

_LAZY = {
    "HydrateAnalysis": "tkz.analysis",
    "BoxTooSmallWarning": "tkz.analysis",
    "FrameBuilder": "tkz.frames",
    "InputError": "tkz.frames",
}


def __getattr__(name: str) -> Any:
    # Imported on first use, so that `import tkz` does not pull in MDAnalysis.
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module 'tkz' has no attribute {name!r}")
