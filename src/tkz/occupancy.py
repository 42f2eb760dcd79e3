"""Occupancy as papers report it, from the cage rows of one frame.

Three tables per frame:

* per cage type (:func:`type_rows`): cages, filled, empty, the occupancy
  fraction filled / cages, and the number of guests of every kind (residue
  name) held by cages of that type; one more row, of type ``"outside"``, counts
  the guests of every kind that no cage holds;
* per guest (:func:`guest_rows`): the guest written ``resname:resid`` (the
  colon keeps ``CH4`` residue 373 apart from ``CH43`` residue 73), its kind,
  and the ids and types of the cages that list it.

A guest counts once per cage type however many cages of that type list it;
guests listed by cages of two types count under both.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

__all__ = ["OUTSIDE", "TYPE_COLUMNS", "GUEST_COLUMNS", "guest_label", "guest_kinds", "type_rows", "guest_rows"]

OUTSIDE = "outside"
# Per-kind guest counts follow these columns as "guests_<kind>".
TYPE_COLUMNS: tuple[str, ...] = ("frame", "time_ps", "cage_type", "cages", "filled", "empty", "occupancy")
GUEST_COLUMNS: tuple[str, ...] = ("frame", "time_ps", "guest_id", "guest_kind", "n_cages", "cage_ids", "cage_types")


def guest_label(resname: str, resid: int) -> str:
    """The text id of a guest, ``resname:resid``."""
    return f"{resname}:{resid}"


def guest_kinds(guests: Sequence[dict[str, Any]]) -> list[str]:
    """Guest residue names in the order of their first appearance."""
    return list(dict.fromkeys(str(g["resname"]) for g in guests))


def type_rows(frame: int, time_ps: float, cages: Sequence[dict[str, Any]], guests: Sequence[dict[str, Any]],
              kinds: Sequence[str]) -> list[dict[str, Any]]:
    """One row per cage type of a frame (sorted by type), then the ``"outside"`` row.

    Parameters
    ----------
    frame : int
        Frame number.
    time_ps : float
        Time in ps.
    cages : sequence of dict
        Cage rows of the frame; ``guest_indices`` index ``guests``.
    guests : sequence of dict
        The frame's guests (``resname``).
    kinds : sequence of str
        Guest kinds of the run, the ``guests_<kind>`` columns.

    Returns
    -------
    list of dict
        Keys :data:`TYPE_COLUMNS` plus ``guests_<kind>`` per kind; the
        ``"outside"`` row has ``None`` for the cage counts.
    """
    by_type: dict[str, list[dict[str, Any]]] = {}
    for cage in cages:
        by_type.setdefault(cage["type"], []).append(cage)
    rows = []
    caged: set[int] = set()
    for cage_type in sorted(by_type):
        mine = by_type[cage_type]
        filled = sum(1 for c in mine if c["guest_indices"])
        held = {g for c in mine for g in c["guest_indices"]}
        caged |= held
        row: dict[str, Any] = {
            "frame": frame, "time_ps": time_ps, "cage_type": cage_type, "cages": len(mine), "filled": filled,
            "empty": len(mine) - filled, "occupancy": filled / len(mine),
        }
        row.update(_kind_counts(held, guests, kinds))
        rows.append(row)
    if guests:
        outside = set(range(len(guests))) - caged
        row = {"frame": frame, "time_ps": time_ps, "cage_type": OUTSIDE, "cages": None, "filled": None,
               "empty": None, "occupancy": None}
        row.update(_kind_counts(outside, guests, kinds))
        rows.append(row)
    return rows


def _kind_counts(indices: set[int], guests: Sequence[dict[str, Any]], kinds: Sequence[str]) -> dict[str, int]:
    counts = dict.fromkeys(kinds, 0)
    for g in indices:
        counts[str(guests[g]["resname"])] += 1
    return {f"guests_{k}": n for k, n in counts.items()}


def guest_rows(frame: int, time_ps: float, cages: Sequence[dict[str, Any]],
               guests: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """One row per guest of a frame, in guest order, with the cages that hold it.

    Returns
    -------
    list of dict
        Keys :data:`GUEST_COLUMNS`; ``cage_ids`` and ``cage_types`` are lists
        in cage order (empty for a guest outside every cage).
    """
    holders: list[list[dict[str, Any]]] = [[] for _ in guests]
    for cage in cages:
        for g in cage["guest_indices"]:
            holders[g].append(cage)
    return [
        {
            "frame": frame, "time_ps": time_ps, "guest_id": guest_label(g["resname"], g["resid"]),
            "guest_kind": str(g["resname"]), "n_cages": len(mine), "cage_ids": [c["object_id"] for c in mine],
            "cage_types": [c["type"] for c in mine],
        }
        for g, mine in zip(guests, holders)
    ]
