"""The real-MD fixtures of tests/data/md: paths, provenance, Universes and frames.

Each fixture is a short stretch of a GROMACS trajectory (TIP4P/Ice water,
united-atom methane named ``CH4``/``C``) made by ``tools/generate_md.sh``:

==================  =============================================================
name                system
==================  =============================================================
``hydrate_260K``    structure I methane hydrate, 3x3x3 cells, 260 K, 400 bar
``hydrate_320K``    the same superheated to 320 K, frames while the crystal stands
``hydrate_380K``    the same superheated to 380 K, frames while the crystal stands
``hydrate_melt``    the same heated to 440 K, frames taken while it melts
``liquid_300K``     bulk liquid water, 2,000 waters, 300 K, 1 bar
``liquid_260K``     the same supercooled to 260 K
``interface_275K``  a hydrate slab and a liquid slab along z, 275 K, 400 bar
==================  =============================================================

``hydrate_triclinic_260K`` (``tools/generate_triclinic_md.py``) is structure I
methane hydrate in a tilted cell, 260 K, NVT (tests in test_md_triclinic.py).

Every folder holds ``NAME.gro`` (the first frame, used as topology),
``NAME.xtc`` (the frames), ``topol.top``, the mdp files of the runs and
``provenance.json``.  :func:`paths` and :func:`universe` hand out copies of
the GRO and XTC files in a temporary folder of the test process: MDAnalysis
stores a frame-offset cache beside every XTC it opens, and it must neither
land in the checkout nor go stale there.  Use them as::

    from md_fixtures import frames, universe
    u = universe("liquid_300K")             # an MDAnalysis Universe, Å
    for frame in frames("hydrate_260K"):    # frame dictionaries for analyze, nm
        ...

MDAnalysis is imported only when a Universe is asked for.
"""

from __future__ import annotations

import atexit
import functools
import json
import shutil
import tempfile
from pathlib import Path
from typing import Any

MD_DATA = Path(__file__).resolve().parents[1] / "data" / "md"
SYSTEMS = ("hydrate_260K", "hydrate_320K", "hydrate_380K", "hydrate_melt", "liquid_300K", "liquid_260K",
           "interface_275K")
# Made by tools/generate_triclinic_md.py (tests in test_md_triclinic.py): the
# hydrate in a tilted GROMACS cell, with provenance of its own.
TILTED_SYSTEMS = ("hydrate_triclinic_260K",)
WATER_SELECTION = "resname SOL"
GUEST_SELECTION = "resname CH4"
GUEST_CENTER = "C"


def _checked(name: str) -> Path:
    if name not in SYSTEMS + TILTED_SYSTEMS:
        raise ValueError(f"unknown MD fixture {name!r}; the fixtures are {', '.join(SYSTEMS + TILTED_SYSTEMS)}")
    return MD_DATA / name


def fixture_dir(name: str) -> Path:
    """The committed folder of fixture ``name`` (read it, never open its XTC with MDAnalysis)."""
    return _checked(name)


@functools.cache
def _scratch() -> Path:
    folder = Path(tempfile.mkdtemp(prefix="tkz-md-fixtures-"))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


@functools.cache
def paths(name: str) -> tuple[Path, Path]:
    """The GRO topology and the XTC trajectory of fixture ``name``, copied for this process."""
    folder = _checked(name)
    out = _scratch() / name
    out.mkdir()
    copies = []
    for suffix in (".gro", ".xtc"):
        copies.append(out / f"{name}{suffix}")
        shutil.copyfile(folder / f"{name}{suffix}", copies[-1])
    return copies[0], copies[1]


@functools.cache
def provenance(name: str) -> dict[str, Any]:
    """The fixture's ``provenance.json``: GROMACS version, seeds, frame times, precision check."""
    return json.loads((_checked(name) / "provenance.json").read_text())


def universe(name: str):
    """A new MDAnalysis Universe over the fixture's frames (positions in Å)."""
    import MDAnalysis as mda

    gro, xtc = paths(name)
    return mda.Universe(str(gro), str(xtc))


def builder(u, guests: bool = True):
    """A ``tkz`` FrameBuilder for a fixture Universe: waters ``SOL``, methane ``CH4`` centred on ``C``."""
    from tkz.frames import FrameBuilder

    if guests and len(u.select_atoms(GUEST_SELECTION)):
        return FrameBuilder.from_atoms(u, water_selection=WATER_SELECTION, guest_selection=GUEST_SELECTION,
                                       guest_center=GUEST_CENTER)
    return FrameBuilder.from_atoms(u, water_selection=WATER_SELECTION)


@functools.cache
def _frames(name: str, guests: bool) -> tuple[dict, ...]:
    u = universe(name)
    b = builder(u, guests)
    return tuple(b.frame(ts) for ts in u.trajectory)


def frames(name: str, guests: bool = True) -> list[dict]:
    """Every frame of fixture ``name`` as a frame dictionary for ``analyze`` (nm).

    The frames are read once per test session; the list is new on every call,
    the dictionaries are shared (``analyze`` never modifies them).
    """
    return list(_frames(name, guests))
