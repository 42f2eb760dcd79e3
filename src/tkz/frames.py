"""Frame dictionaries for ``_tkz_cpp.analyze`` built from MDAnalysis selections.

The topology is read once: :class:`FrameBuilder` picks the water oxygens and
hydrogens and the guest atoms, and keeps a compact index array of the atoms it
uses.  Each trajectory frame then costs one fancy-indexing of the positions, a
unit conversion (MD files store Å, the core works in nm) and a box check.  The
water and guest lists of the frame dictionary are the same objects for every
frame; ``analyze`` never modifies them.

Nothing here imports MDAnalysis: the builder works on any object with the
``AtomGroup`` interface, so importing :mod:`tkz` stays light.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = [
    "ANGSTROM_TO_NM",
    "DEFAULT_HYDROGEN_NAMES",
    "DEFAULT_OXYGEN_NAMES",
    "DEFAULT_WATER_SELECTION",
    "FrameBuilder",
    "InputError",
    "box_from_dimensions",
    "box_wrap_warning",
]

ANGSTROM_TO_NM = 0.1
BOX_WARNING_START = "periodic box length"
DEFAULT_WATER_SELECTION = "resname SOL WAT HOH TIP3 TIP4 TIP5 SPC SPCE T3P T4P T4E"
DEFAULT_OXYGEN_NAMES: tuple[str, ...] = ("OW", "OW1", "O", "OH2")
# The massless site of 4-site models (MW, EPW, OM, M) is deliberately absent.
DEFAULT_HYDROGEN_NAMES: tuple[str, ...] = ("HW1", "HW2", "HW", "H1", "H2")
# Box angles within this many degrees of 90 count as rectangular (files round them).
ANGLE_TOLERANCE_DEG = 1e-3


class InputError(ValueError):
    """An input that cannot be analysed: a selection, a box or an option.

    The message is one complete sentence meant for the user.
    """


def _names(names: str | Iterable[str]) -> tuple[str, ...]:
    if isinstance(names, str):
        names = names.replace(",", " ").split()
    result = tuple(str(n) for n in names)
    if not result:
        raise InputError("an atom name list is empty")
    return result


def box_from_dimensions(dimensions: Sequence[float] | None, frame: int | None = None) -> np.ndarray | None:
    """Convert MDAnalysis box dimensions to the core's box in nm.

    Parameters
    ----------
    dimensions : sequence of float or None
        ``[a, b, c, alpha, beta, gamma]`` in Å and degrees, as in
        ``Timestep.dimensions``; ``None`` when the file has no box.
    frame : int, optional
        Frame number, only used in the error message.

    Returns
    -------
    numpy.ndarray or None
        The three box lengths in nm, or ``None`` when there is no box (no
        dimensions, or all three lengths zero).

    Raises
    ------
    InputError
        When an angle is not 90 degrees: the core handles rectangular boxes
        only, and analysing a triclinic box as rectangular would be wrong.
    """
    if dimensions is None:
        return None
    dims = np.asarray(dimensions, dtype=np.float64)
    lengths = dims[:3]
    if not np.any(lengths > 0):
        return None
    angles = dims[3:6] if dims.size >= 6 else np.full(3, 90.0)
    if np.any(np.abs(angles - 90.0) > ANGLE_TOLERANCE_DEG):
        where = f" of frame {frame}" if frame is not None else ""
        shown = ", ".join(f"{a:g}" for a in angles)
        raise InputError(
            f"the box{where} is not rectangular (angles {shown} degrees); "
            "only boxes with 90-degree angles can be analysed"
        )
    return lengths * ANGSTROM_TO_NM


def box_wrap_warning(
    box_nm: np.ndarray | None, options: dict[str, Any], all_waters_have_hydrogens: bool
) -> str | None:
    """Say whether rings can wrap around the periodic box.

    A ring of ``k`` waters with bonds of at most ``d`` nm is at most ``k * d``
    long, so a periodic length shorter than that lets a ring close on itself
    through the box; its cages are then artefacts.

    Parameters
    ----------
    box_nm : numpy.ndarray or None
        Box lengths in nm.
    options : dict
        The analysis options (bond mode, cutoffs, ring sizes).
    all_waters_have_hydrogens : bool
        Whether every water has a hydrogen (decides the "auto" bond mode).

    Returns
    -------
    str or None
        The warning text, or ``None`` when the box is large enough or the
        bonds come from explicit pairs.
    """
    if box_nm is None:
        return None
    mode = str(options.get("bond_mode") or "auto").lower()
    if mode == "auto":
        mode = "hbond" if all_waters_have_hydrogens else "oo"
    key = {"hbond": "hbond_distance_nm", "oo": "oo_cutoff_nm"}.get(mode)
    if key is None:
        return None
    try:
        cutoff = 0.35 if options.get(key) is None else float(options[key])
        sizes = options.get("ring_sizes")
        largest = max((int(s) for s in sizes), default=6) if sizes is not None else 6
    except (TypeError, ValueError):
        return None  # invalid options: the analysis itself reports them
    reach = largest * cutoff
    periodic = [float(x) for x in box_nm if np.isfinite(x) and x > 0]
    if not periodic or min(periodic) >= reach:
        return None
    return (
        f"{BOX_WARNING_START} {min(periodic):.4g} nm is shorter than the largest ring size "
        f"({largest}) times the bond cutoff ({cutoff:g} nm) = {reach:.4g} nm: rings can wrap "
        "around the box and the cage counts are meaningless; analyse a larger box or supercell"
    )


@dataclass
class FrameBuilder:
    """Turn trajectory frames into frame dictionaries for ``analyze``.

    Build it with :meth:`from_atoms`; call :meth:`frame` per timestep.

    Attributes
    ----------
    atom_index : numpy.ndarray
        Universe atom index of every atom of the compact frame, in order.
        The core's atom indices (oxygens, cage waters) index this array.
    waters : list of dict
        Water dictionaries with compact indices (shared by every frame).
    guests : list of dict
        Guest dictionaries with compact indices (shared by every frame).
    all_waters_have_hydrogens : bool
        Whether every water has at least one hydrogen.
    """

    atom_index: np.ndarray
    waters: list[dict[str, Any]]
    guests: list[dict[str, Any]] = field(default_factory=list)
    all_waters_have_hydrogens: bool = True

    @classmethod
    def from_atoms(
        cls,
        atoms: Any,
        water_selection: str = DEFAULT_WATER_SELECTION,
        oxygen_names: str | Iterable[str] = DEFAULT_OXYGEN_NAMES,
        hydrogen_names: str | Iterable[str] = DEFAULT_HYDROGEN_NAMES,
        guest_selection: str | None = None,
        guest_center: str | None = None,
    ) -> FrameBuilder:
        """Select waters and guests from a Universe or AtomGroup.

        Parameters
        ----------
        atoms : MDAnalysis.Universe or MDAnalysis.AtomGroup
            Where to select; selections are made within these atoms.
        water_selection : str
            MDAnalysis selection of the water atoms.
        oxygen_names, hydrogen_names : str or iterable of str
            Atom names of the water oxygen and hydrogens (a string may list
            several, separated by spaces or commas).  Atoms of a water residue
            matching neither, such as the massless site of 4-site models, are
            ignored.
        guest_selection : str, optional
            MDAnalysis selection of the guest atoms; each residue is a guest.
        guest_center : str, optional
            Name of the atom that stands for each guest's centre (for example
            ``C`` of methane); without it the guest is represented by all of
            its selected atoms.

        Returns
        -------
        FrameBuilder

        Raises
        ------
        InputError
            For an invalid or empty selection, a water residue without exactly
            one oxygen, or a guest without its centre atom.
        """
        oxygen_names = _names(oxygen_names)
        hydrogen_names = _names(hydrogen_names)
        water_atoms = _select(atoms, water_selection, "water")
        names = _atom_names(water_atoms)
        resindices = np.asarray(water_atoms.resindices)
        indices = np.asarray(water_atoms.indices)
        is_oxygen = np.isin(names, oxygen_names)
        is_hydrogen = np.isin(names, hydrogen_names) & ~is_oxygen

        # One oxygen per water residue; residues keep their order of appearance.
        unique_res, first = np.unique(resindices, return_index=True)
        oxygen_count = np.bincount(np.searchsorted(unique_res, resindices[is_oxygen]),
                                   minlength=len(unique_res))
        bad = np.flatnonzero(oxygen_count != 1)
        if bad.size:
            resname, resid = _residue_label(water_atoms[int(first[bad[0]])].residue)
            count = int(oxygen_count[bad[0]])
            what = "no oxygen" if count == 0 else f"{count} oxygens"
            raise InputError(
                f"water residue {resname} {resid} has {what} named "
                f"{'/'.join(oxygen_names)}; set the oxygen names to match the topology"
            )
        residues = unique_res[np.argsort(first)]

        # Compact layout: per water its oxygen, then its hydrogens.
        order_of = {int(r): k for k, r in enumerate(residues)}
        hyd_by_res: list[list[int]] = [[] for _ in residues]
        for res, idx in zip(resindices[is_hydrogen].tolist(), indices[is_hydrogen].tolist()):
            hyd_by_res[order_of[res]].append(idx)
        oxy_by_res = [0] * len(residues)
        for res, idx in zip(resindices[is_oxygen].tolist(), indices[is_oxygen].tolist()):
            oxy_by_res[order_of[res]] = idx

        atom_index: list[int] = []
        waters: list[dict[str, Any]] = []
        for oxygen, hydrogens in zip(oxy_by_res, hyd_by_res):
            local = len(atom_index)
            atom_index.append(oxygen)
            atom_index.extend(hydrogens)
            waters.append({"oxygen": local, "hydrogens": list(range(local + 1, local + 1 + len(hydrogens)))})
        all_h = all(w["hydrogens"] for w in waters)

        guests: list[dict[str, Any]] = []
        if guest_selection:
            guest_atoms = _select(atoms, guest_selection, "guest")
            for residue in guest_atoms.residues:
                mine = guest_atoms[guest_atoms.resindices == residue.resindex]
                start = len(atom_index)
                atom_index.extend(int(i) for i in mine.indices)
                resname, resid = _residue_label(residue)
                guest: dict[str, Any] = {
                    "resid": resid,
                    "resname": resname,
                    "atoms": list(range(start, len(atom_index))),
                }
                if guest_center:
                    where = np.flatnonzero(_atom_names(mine) == guest_center)
                    if where.size == 0:
                        raise InputError(f"guest residue {resname} {resid} has no atom named {guest_center}")
                    guest["center_atom"] = start + int(where[0])
                guests.append(guest)
        return cls(np.asarray(atom_index, dtype=np.intp), waters, guests, all_h)

    @functools.cached_property
    def atom_list(self) -> list[int]:
        """:attr:`atom_index` as a list (faster to index element by element)."""
        return self.atom_index.tolist()

    @property
    def n_waters(self) -> int:
        """Number of waters."""
        return len(self.waters)

    @property
    def n_guests(self) -> int:
        """Number of guests."""
        return len(self.guests)

    def frame(self, ts: Any) -> dict[str, Any]:
        """The frame dictionary of one timestep.

        Parameters
        ----------
        ts : MDAnalysis.coordinates.timestep.Timestep
            The timestep (positions in Å, ``dimensions`` in Å and degrees).

        Returns
        -------
        dict
            ``{"positions", "waters", "guests", "box"}`` with positions and
            box in nm.

        Raises
        ------
        InputError
            For a box that is not rectangular.
        """
        positions = ts.positions[self.atom_index].astype(np.float64)
        positions *= ANGSTROM_TO_NM
        frame: dict[str, Any] = {"positions": positions, "waters": self.waters}
        if self.guests:
            frame["guests"] = self.guests
        box = box_from_dimensions(ts.dimensions, getattr(ts, "frame", None))
        if box is not None:
            frame["box"] = box
        return frame


def _atom_names(group: Any) -> np.ndarray:
    # Topologies without atom names (LAMMPS data files) still have atom types.
    try:
        return np.asarray(group.names).astype(str)
    except AttributeError:  # MDAnalysis' NoDataError is an AttributeError
        pass
    try:
        return np.asarray(group.types).astype(str)
    except AttributeError:
        raise InputError("the topology has neither atom names nor atom types to find oxygens and hydrogens") from None


def _residue_label(residue: Any) -> tuple[str, int]:
    # Residue name and number; topologies without them (LAMMPS data files
    # have molecule numbers only) get "GUEST" and the 1-based residue position.
    try:
        resname = str(residue.resname)
    except AttributeError:
        resname = "GUEST"
    try:
        resid = int(residue.resid)
    except AttributeError:
        resid = int(residue.resindex) + 1
    return resname, resid


def _select(atoms: Any, selection: str, what: str) -> Any:
    try:
        chosen = atoms.select_atoms(selection)
    except Exception as exc:  # MDAnalysis raises SelectionError and sometimes others
        raise InputError(f"the {what} selection '{selection}' is not valid: {exc}") from None
    if len(chosen) == 0:
        raise InputError(f"the {what} selection '{selection}' matches no atoms")
    return chosen
