"""Per-frame and per-cage rows from the result dictionaries of ``analyze``.

A frame row summarises one analysed frame; a cage row describes one cage of
it.  Rows are plain dictionaries of Python scalars, lists and strings, so they
pickle cheaply (for Dask) and compare exactly (serial, threaded and
distributed runs must agree).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

__all__ = ["FRAME_COLUMNS", "CAGE_COLUMNS", "frame_row", "cage_rows", "cage_types_of", "frame_table"]

# Columns of the per-frame table; the cage counts by type ("cages_<type>") are
# inserted after "cages", one per type seen in the run.
FRAME_COLUMNS: tuple[str, ...] = (
    "frame",
    "time_ps",
    "n_waters",
    "n_guests",
    "n_bonds",
    "n_rings",
    "cages",
    "cages_filled",
    "cages_empty",
    "guests_caged",
    "f3_mean",
    "f4_mean",
    "warnings",
)
CAGE_COLUMNS: tuple[str, ...] = (
    "frame",
    "time_ps",
    "object_id",
    "type",
    "label",
    "center_x_nm",
    "center_y_nm",
    "center_z_nm",
    "n_guests",
    "guest_ids",
    "n_waters",
    "waters",
)


def frame_row(
    frame: int,
    time_ps: float,
    result: dict[str, Any],
    n_waters: int,
    n_guests: int,
    extra_warnings: Sequence[str] = (),
) -> dict[str, Any]:
    """Summarise one analysis result.

    Parameters
    ----------
    frame : int
        Trajectory frame number.
    time_ps : float
        Simulation time in ps.
    result : dict
        The dictionary returned by ``analyze``.
    n_waters, n_guests : int
        Numbers of waters and guests in the frame.
    extra_warnings : sequence of str
        Warnings raised before the analysis (they come first).

    Returns
    -------
    dict
        Keys of :data:`FRAME_COLUMNS`, with ``cages_by_type`` (type name to
        count, sorted by name) and ``warnings`` as a list.
    """
    cages = result["cages"]
    by_type: dict[str, int] = {}
    caged: set[int] = set()
    filled = 0
    for cage in cages:
        by_type[cage["cage_type"]] = by_type.get(cage["cage_type"], 0) + 1
        if cage["guest_indices"]:
            filled += 1
            caged.update(cage["guest_indices"])
    f3f4 = result["f3f4"]
    return {
        "frame": int(frame),
        "time_ps": float(time_ps),
        "n_waters": int(n_waters),
        "n_guests": int(n_guests),
        "n_bonds": len(result["edges"]),
        "n_rings": len(result["rings"]),
        "cages": len(cages),
        "cages_by_type": dict(sorted(by_type.items())),
        "cages_filled": filled,
        "cages_empty": len(cages) - filled,
        "guests_caged": len(caged),
        "f3_mean": f3f4["f3_mean"],
        "f4_mean": f3f4["f4_mean"],
        "warnings": list(extra_warnings) + list(result["warnings"]),
    }


def cage_rows(frame: int, time_ps: float, result: dict[str, Any], atom_index: Sequence[int]) -> list[dict[str, Any]]:
    """One row per cage of a result.

    Parameters
    ----------
    frame : int
        Trajectory frame number.
    time_ps : float
        Simulation time in ps.
    result : dict
        The dictionary returned by ``analyze``.
    atom_index : sequence of int
        Universe atom index of every atom of the analysed frame (a list is
        fastest); the cage
        waters (compact oxygen indices) are reported through it.

    Returns
    -------
    list of dict
        Keys of :data:`CAGE_COLUMNS`; ``waters`` lists universe atom indices
        of the cage's oxygens, ``guest_ids`` the guests' resname+resid texts.
    """
    rows = []
    for cage in result["cages"]:
        x, y, z = cage["center"]
        rows.append(
            {
                "frame": int(frame),
                "time_ps": float(time_ps),
                "object_id": cage["object_id"],
                "type": cage["cage_type"],
                "label": cage["isomer"] or "",
                "center_x_nm": x,
                "center_y_nm": y,
                "center_z_nm": z,
                "n_guests": len(cage["guest_indices"]),
                "guest_ids": list(cage["guest_ids"]),
                "n_waters": len(cage["waters"]),
                "waters": [atom_index[w] for w in cage["waters"]],
            }
        )
    return rows


def cage_types_of(rows: Iterable[dict[str, Any]]) -> list[str]:
    """Sorted cage type names over a run's frame rows."""
    types: set[str] = set()
    for row in rows:
        types.update(row["cages_by_type"])
    return sorted(types)


def frame_table(rows: Sequence[dict[str, Any]]) -> tuple[list[str], list[list[Any]]]:
    """Flatten frame rows into a header and table rows (for CSV).

    Parameters
    ----------
    rows : sequence of dict
        Frame rows from :func:`frame_row`.

    Returns
    -------
    header : list of str
        :data:`FRAME_COLUMNS` with one ``cages_<type>`` column per type.
    table : list of list
        Values; ``warnings`` joined with " | ".
    """
    types = cage_types_of(rows)
    at = FRAME_COLUMNS.index("cages") + 1
    header = list(FRAME_COLUMNS[:at]) + [f"cages_{t}" for t in types] + list(FRAME_COLUMNS[at:])
    table = []
    for row in rows:
        values = [row[c] for c in FRAME_COLUMNS[:at]]
        values += [row["cages_by_type"].get(t, 0) for t in types]
        for c in FRAME_COLUMNS[at:]:
            values.append(" | ".join(row[c]) if c == "warnings" else row[c])
        table.append(values)
    return header, table
