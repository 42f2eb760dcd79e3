"""Cages of thermal frames in bond modes "oo" and "hbond", against each other and against the crystal.

    ./run.sh bench bench_bond_modes.py

Every frame of every real-MD fixture of tests/data/md (structure I hydrate at
260, 320 and 380 K, the melting hydrate, the hydrate/liquid interface at
275 K, liquid at 300 and 260 K) in both modes, and every frame of the mW
fixtures of tests/data/mw (one site per water, no hydrogens: "oo" only). One
``analyze`` call per frame and mode with the full catalogue, ``prune_search``
on and the limits out of reach (the script stops if one is reached).

The crystal's answer, where there is one:

* The hydrate's 1,242 waters come first in every hydrate system and in the
  same order, so a cage of the crystal is known by its waters. The crystal's
  cages are those of the 260 K hydrate's first frame in "oo", checked to be
  the crystal: 54 "512" and 162 "51262" (2 and 6 per cell of 3x3x3), every
  water in 4 cages and every ring in 2 (the cages tile the box).
* The interface's hydrate slab holds the crystal cages that its cut along z
  leaves whole: those whose waters span less than half the slab in z (taking
  the shorter way through the box) in the interface's first frame. A cage cut
  in two spans nearly the whole slab.
* Ice Ih and Ic hold no cage: their rings are hexagons, and no polyhedron
  with three faces at every corner closes with hexagons alone.

Printed: per fixture, the cages found per frame (min-max), the crystal's
cages found and the cages found that are not the crystal's (totals over the
frames), and the cages found by one mode only (same type and waters). Then
the same per frame.
"""

from __future__ import annotations

import collections
import pathlib
import sys
import warnings

import numpy as np

import _tkz_cpp

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import md_fixtures as md  # noqa: E402
import mw_fixtures as mw  # noqa: E402

UNBOUNDED = 2**31 - 1
OPTIONS = {"prune_search": True, "max_states_per_seed": UNBOUNDED, "max_total_states": UNBOUNDED,
           "max_boundary_candidates": UNBOUNDED, "compute_f3": False, "compute_f4": False}
HYDRATE_WATERS = 1242
CRYSTAL_TYPES = {"512": 54, "51262": 162}
PHASES = {
    "hydrate_260K": "structure I hydrate, 260 K",
    "hydrate_320K": "structure I hydrate, 320 K",
    "hydrate_380K": "structure I hydrate, 380 K",
    "hydrate_melt": "melting hydrate, 440 K",
    "interface_275K": "hydrate/liquid interface, 275 K",
    "liquid_300K": "liquid, 300 K",
    "liquid_260K": "liquid, 260 K",
    "mw:ice_ih_220K": "mW ice Ih, 220 K",
    "mw:ice_ic_220K": "mW ice Ic, 220 K",
    "mw:liquid_240K": "mW liquid, 240 K",
    "mw:slab_250K": "mW ice Ih/liquid slab, 250 K",
}


def cages(frame: dict, mode: str) -> set[tuple[str, frozenset]]:
    """The cages of one frame as (type, waters), from a complete pruned search."""
    result = _tkz_cpp.analyze(frame, {**OPTIONS, "bond_mode": mode})
    if result["warnings"]:
        raise SystemExit(f"bond mode {mode}: {result['warnings']}")
    return {(c["cage_type"], frozenset(c["waters"])) for c in result["cages"]}


def crystal_cages(frame: dict) -> set[tuple[str, frozenset]]:
    """The 216 cages of the 260 K hydrate's first frame, checked to tile the box as structure I does."""
    result = _tkz_cpp.analyze(frame, {**OPTIONS, "bond_mode": "oo"})
    found = {(c["cage_type"], frozenset(c["waters"])) for c in result["cages"]}
    per_water = collections.Counter(w for c in result["cages"] for w in c["waters"])
    per_ring = collections.Counter(r for c in result["cages"] for r in c["ring_indices"])
    if (collections.Counter(kind for kind, _ in found) != CRYSTAL_TYPES
            or set(per_water.values()) != {4} or len(per_water) != HYDRATE_WATERS
            or max(per_water) != frame["waters"][HYDRATE_WATERS - 1]["oxygen"]
            or set(per_ring.values()) != {2}):
        raise SystemExit("the 260 K hydrate's first frame is not the whole structure I crystal in bond mode oo")
    return found


def whole_in_slab(crystal: set, frame: dict, slab_nm: float) -> set:
    """The crystal's cages that the slab's cut along z leaves whole, by the waters' z in ``frame``."""
    z = np.asarray(frame["positions"])[:, 2]  # cages list their waters by oxygen index
    box = np.asarray(frame["box"], dtype=float)
    box_z = float(box[2] if box.ndim == 1 else box[2, 2])
    kept = set()
    for kind, waters in crystal:
        dz = z[sorted(waters)] - z[min(waters)]
        dz -= box_z * np.round(dz / box_z)
        if dz.max() - dz.min() < slab_nm / 2:
            kept.add((kind, waters))
    return kept


def fixtures() -> list[tuple[str, list[dict], bool]]:
    """(name, frames, has hydrogens) of every fixture."""
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in md.SYSTEMS:
            out.append((name, md.frames(name), True))
        for name in mw.SYSTEMS:
            out.append((f"mw:{name}", mw.frames(name), False))
    return out


def span(values: list[int]) -> str:
    return f"{min(values)}" if min(values) == max(values) else f"{min(values)}–{max(values)}"


def main() -> None:
    every = fixtures()
    stored = dict((name, frames) for name, frames, _ in every)
    crystal = crystal_cages(stored["hydrate_260K"][0])
    slab_nm = md.provenance("interface_275K")["hydrate_slab_z_nm"][1]
    slab = whole_in_slab(crystal, stored["interface_275K"][0], slab_nm)
    known = {name: crystal for name in ("hydrate_260K", "hydrate_320K", "hydrate_380K")}
    known.update({"interface_275K": slab, "mw:ice_ih_220K": set(), "mw:ice_ic_220K": set()})
    lattice = {name: crystal for name in ("hydrate_260K", "hydrate_320K", "hydrate_380K", "hydrate_melt")}
    lattice["interface_275K"] = slab

    rows, per_frame = [], []
    for name, frames, hydrogens in every:
        modes = ("oo", "hbond") if hydrogens else ("oo",)
        found = {m: [cages(f, m) for f in frames] for m in modes}
        ref = known.get(name)
        cells = {}
        for m in modes:
            counts = [len(c) for c in found[m]]
            of = [len(c & lattice[name]) for c in found[m]] if name in lattice else None
            other = [len(c - lattice[name]) if name in lattice else len(c) for c in found[m]]
            cells[m] = (counts, of, other)
        if hydrogens:
            only_oo = sum(len(a - b) for a, b in zip(found["oo"], found["hbond"]))
            only_hb = sum(len(b - a) for a, b in zip(found["oo"], found["hbond"]))
            both = sum(len(a & b) for a, b in zip(found["oo"], found["hbond"]))
        rows.append((name, len(frames), ref, cells, (both, only_oo, only_hb) if hydrogens else None))
        for k in range(len(frames)):
            per_frame.append((name, k, {m: len(found[m][k]) for m in modes},
                              {m: len(found[m][k] & lattice[name]) for m in modes} if name in lattice else None))

    print("Cages of every frame, full catalogue, prune_search on, no limit reached (checked):\n")
    print("| phase | frames | crystal | oo cages | hbond cages | crystal cages found, oo | hbond | "
          "others found, oo | hbond | found by both | oo only | hbond only |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, n, ref, cells, shared in rows:
        def found_of(m):
            if m not in cells:
                return "—"
            counts, of, _ = cells[m]
            if of is None:
                return "—"
            if ref:
                return f"{sum(of) / (len(ref) * n):.1%}"
            return f"{sum(of)}"

        def col(m, k):
            return span(cells[m][k]) if m in cells else "—"

        def others(m):
            return f"{sum(cells[m][2])}" if m in cells else "—"

        crystal_text = "—" if ref is None else f"{len(ref)}"
        both, only_oo, only_hb = shared if shared else ("—", "—", "—")
        print(f"| {PHASES[name]} | {n} | {crystal_text} | {col('oo', 0)} | {col('hbond', 0)} | "
              f"{found_of('oo')} | {found_of('hbond')} | {others('oo')} | {others('hbond')} | "
              f"{both} | {only_oo} | {only_hb} |")
    print("\nPer frame (cages found; in brackets those of the crystal):\n")
    print("| fixture | frame | oo | hbond |")
    print("|---|---:|---:|---:|")
    for name, k, count, of in per_frame:
        text = {m: f"{count[m]}" + (f" ({of[m]})" if of is not None else "") for m in count}
        print(f"| {name} | {k} | {text['oo']} | {text.get('hbond', '—')} |")


if __name__ == "__main__":
    main()
