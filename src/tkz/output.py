"""Tables, plots and structure files of a trajectory analysis.

CSV and JSON need only the standard library; the plots import matplotlib
(the ``plot`` extra) with its non-interactive Agg backend when called.
"""

from __future__ import annotations

import csv
import json
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from .rows import CAGE_COLUMNS, cage_types_of, frame_table

__all__ = [
    "write_frames_csv",
    "write_cages_csv",
    "write_json",
    "plot_cage_counts",
    "plot_f4",
    "plot_cage_centres",
    "write_cages_xyz",
]


def write_frames_csv(path: str | Path, rows: Sequence[dict[str, Any]]) -> None:
    """Write the per-frame table (one ``cages_<type>`` column per type).

    Parameters
    ----------
    path : str or pathlib.Path
        Output file.
    rows : sequence of dict
        Frame rows of :class:`tkz.analysis.HydrateAnalysis`.
    """
    header, table = frame_table(rows)
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(["" if v is None else v for v in values] for values in table)


def write_cages_csv(path: str | Path, rows: Sequence[dict[str, Any]]) -> None:
    """Write the per-cage table; list columns are joined with spaces.

    Parameters
    ----------
    path : str or pathlib.Path
        Output file.
    rows : sequence of dict
        Cage rows of :class:`tkz.analysis.HydrateAnalysis`.
    """
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(CAGE_COLUMNS)
        for row in rows:
            writer.writerow(
                " ".join(str(x) for x in row[c]) if isinstance(row[c], list) else row[c] for c in CAGE_COLUMNS
            )


def write_json(path: str | Path, data: dict[str, Any]) -> None:
    """Write a JSON document (indented, UTF-8)."""
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(data, handle, indent=2, sort_keys=False, default=str)
        handle.write("\n")


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _time_axis(rows: Sequence[dict[str, Any]]) -> tuple[list[float], str]:
    times = [r["time_ps"] for r in rows]
    if len(set(times)) == len(times):
        return times, "time (ps)"
    return [r["frame"] for r in rows], "frame"


def plot_cage_counts(path: str | Path, rows: Sequence[dict[str, Any]]) -> None:
    """Plot the number of cages of every type over time into a PNG.

    Parameters
    ----------
    path : str or pathlib.Path
        Output PNG.
    rows : sequence of dict
        Frame rows.
    """
    plt = _pyplot()
    x, label = _time_axis(rows)
    fig, ax = plt.subplots(figsize=(7, 4), dpi=100)
    types = cage_types_of(rows)
    for t in types:
        ax.plot(x, [r["cages_by_type"].get(t, 0) for r in rows], marker="o", ms=3, label=t)
    ax.plot(x, [r["cages"] for r in rows], color="black", lw=1.5, ls="--", label="all cages")
    ax.set_xlabel(label)
    ax.set_ylabel("cages")
    ax.set_title("Cages by type")
    ax.legend(fontsize="small", ncol=2)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_f4(path: str | Path, rows: Sequence[dict[str, Any]]) -> None:
    """Plot the mean F4 (and F3) order parameter over time into a PNG.

    Parameters
    ----------
    path : str or pathlib.Path
        Output PNG.
    rows : sequence of dict
        Frame rows; frames without a mean are left out of the line.
    """
    plt = _pyplot()
    x, label = _time_axis(rows)
    nan = float("nan")
    fig, ax = plt.subplots(figsize=(7, 4), dpi=100)
    ax.plot(x, [nan if r["f4_mean"] is None else r["f4_mean"] for r in rows], marker="o", ms=3, label="F4 mean")
    ax.plot(x, [nan if r["f3_mean"] is None else r["f3_mean"] for r in rows], marker="s", ms=3, label="F3 mean")
    ax.axhline(0.7, color="tab:green", lw=0.8, ls=":", label="F4 of hydrate, about 0.7")
    ax.axhline(-0.04, color="tab:red", lw=0.8, ls=":", label="F4 of liquid water, about -0.04")
    ax.set_xlabel(label)
    ax.set_ylabel("mean order parameter")
    ax.set_title("F4 and F3 per frame")
    ax.legend(fontsize="small")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def _centres(cages: Sequence[dict[str, Any]], box_nm: Sequence[float] | None) -> list[tuple[float, float, float]]:
    # Cage centres come from unwrapped cages and may lie just outside the box;
    # pictures and viewers want them inside.
    points = [(c["center_x_nm"], c["center_y_nm"], c["center_z_nm"]) for c in cages]
    if box_nm is None:
        return points
    lengths = [float(v) for v in box_nm[:3]]
    return [tuple(x % L if L > 0 else x for x, L in zip(p, lengths)) for p in points]


def plot_cage_centres(path: str | Path, cages: Sequence[dict[str, Any]], box_nm: Sequence[float] | None,
                      title: str) -> None:
    """Plot the cage centres of one frame in 3D, coloured by type, into a PNG.

    Centres are wrapped into the periodic box.

    Parameters
    ----------
    path : str or pathlib.Path
        Output PNG.
    cages : sequence of dict
        Cage rows of one frame.
    box_nm : sequence of float, optional
        Box lengths in nm, drawn as the box edges.
    title : str
        Plot title.
    """
    plt = _pyplot()
    fig = plt.figure(figsize=(6, 6), dpi=100)
    ax = fig.add_subplot(projection="3d")
    types = sorted({c["type"] for c in cages})
    colours = plt.get_cmap("tab10")
    centres = _centres(cages, box_nm)
    for k, t in enumerate(types):
        mine = [p for p, c in zip(centres, cages) if c["type"] == t]
        ax.scatter([p[0] for p in mine], [p[1] for p in mine], [p[2] for p in mine], s=40, color=colours(k % 10), label=f"{t} ({len(mine)})",
                   depthshade=True, edgecolors="black", linewidths=0.3)
    if box_nm is not None:
        lx, ly, lz = (float(v) for v in box_nm[:3])
        for a in (0, lx):
            for b in (0, ly):
                ax.plot([a, a], [b, b], [0, lz], color="grey", lw=0.6)
        for a in (0, lx):
            for c in (0, lz):
                ax.plot([a, a], [0, ly], [c, c], color="grey", lw=0.6)
        for b in (0, ly):
            for c in (0, lz):
                ax.plot([0, lx], [b, b], [c, c], color="grey", lw=0.6)
    ax.set_xlabel("x (nm)")
    ax.set_ylabel("y (nm)")
    ax.set_zlabel("z (nm)")
    ax.set_title(title)
    if types:
        ax.legend(fontsize="small", loc="upper left")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def write_cages_xyz(path: str | Path, cages: Sequence[dict[str, Any]], box_nm: Sequence[float] | None,
                    comment: str = "") -> None:
    """Write the cage centres of one frame as an extended-XYZ file.

    One particle per cage, its species the cage type, positions in Å (what
    OVITO and VMD expect of XYZ files) wrapped into the box, with the number
    of guests and waters and the label as extra properties.

    Parameters
    ----------
    path : str or pathlib.Path
        Output file.
    cages : sequence of dict
        Cage rows of one frame.
    box_nm : sequence of float, optional
        Box lengths in nm, written as the lattice (in Å).
    comment : str
        Free text added to the comment line.
    """
    parts = []
    if box_nm is not None:
        lx, ly, lz = (10.0 * float(v) for v in box_nm[:3])
        parts.append(f'Lattice="{lx:.5f} 0 0 0 {ly:.5f} 0 0 0 {lz:.5f}" pbc="T T T"')
    parts.append("Properties=species:S:1:pos:R:3:n_guests:I:1:n_waters:I:1:label:S:1")
    if comment:
        parts.append(f'comment="{comment.replace(chr(34), chr(39))}"')
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(f"{len(cages)}\n{' '.join(parts)}\n")
        for c, (x, y, z) in zip(cages, _centres(cages, box_nm)):
            label = c["label"] or "-"
            handle.write(
                f"{c['type']} {10 * x:.5f} {10 * y:.5f} {10 * z:.5f} {c['n_guests']} {c['n_waters']} {label}\n"
            )
