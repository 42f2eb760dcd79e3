"""Analyse a structure I methane hydrate and print what a hydrate researcher looks at first.

    python examples/analyze_example.py [FRAME]

FRAME is the name of a bundled example (default: the structure I methane
hydrate shipped inside the tkz package, 2 x 2 x 2 unit cells made with GenIce2,
TIP4P water, methane in every cage) or the path of a stored .npz frame.
"""

from __future__ import annotations

import collections
import os
import sys
import time

import tkz
import tkz.structures as structures

FACE_NAMES = {4: "squares", 5: "pentagons", 6: "hexagons"}


def load(source: str | None) -> tuple[dict, dict, str]:
    if source is None or (not os.path.exists(source) and source in structures.example_names()):
        name = source or structures.DEFAULT_EXAMPLE
        resource = structures.example_path(name)
        return structures.read_frame(resource), structures.read_info(resource), f"bundled example {name}"
    return structures.read_frame(source), structures.read_info(source), source


def title(info: dict) -> str:
    structure = info.get("structure")
    if structure in ("I", "II", "H"):
        return f"structure {structure} hydrate"
    if structure:
        return f"ice {structure}"
    return "water frame"


def main(argv: list[str]) -> int:
    frame, info, origin = load(argv[1] if len(argv) > 1 else None)
    options: dict = {}  # the defaults: hydrogen-bond graph, rings of 4-6, every cage type

    start = time.perf_counter()
    result = tkz.analyze(frame, options)
    elapsed = time.perf_counter() - start

    waters, guests, cages = frame["waters"], frame.get("guests") or [], result["cages"]
    box = frame.get("box")
    model = info.get("water_model", "").upper()
    print(f"TKZ {result['core_version']}: {title(info)} ({origin})")
    if info.get("generator"):
        print(f"  made by {info['generator']}: {info.get('notes', '')}")
    box_text = " x ".join(f"{v:.3f}" for v in box) + " nm" if box is not None else "no box"
    print(f"frame      {len(frame['positions'])} atoms, box {box_text}")
    print(f"waters     {len(waters)}" + (f" ({model})" if model else ""))
    by_name = collections.Counter(g.get("resname", "GUEST") for g in guests)
    print(f"guests     {len(guests)}" + (" (" + ", ".join(f"{n} {k}" for k, n in sorted(by_name.items())) + ")" if guests else ""))

    per_water = 2 * len(result["edges"]) / len(waters) if waters else 0.0
    print(f"bonds      {len(result['edges'])} in mode {result['effective_bond_mode']} ({per_water:.2f} per water)")
    rings = collections.Counter(r["size"] for r in result["rings"])
    ring_text = ", ".join(f"{rings[k]} {FACE_NAMES[k]}" for k in sorted(rings)) or "none"
    print(f"rings      {len(result['rings'])}: {ring_text}")

    filled = sum(1 for c in cages if c["guest_indices"])
    print(f"cages      {len(cages)}: {filled} filled, {len(cages) - filled} empty")
    if cages:
        print(f"  {'type':<10}{'count':>6}{'filled':>8}{'empty':>7}  {'hexagons':<16}guests")
        types = collections.defaultdict(list)
        for cage in cages:
            types[cage["cage_type"]].append(cage)
        def size_order(cage_type: str) -> tuple:
            faces = [result["rings"][i]["size"] for i in types[cage_type][0]["ring_indices"]]
            return len(faces), faces.count(6), cage_type

        for cage_type in sorted(types, key=size_order):
            group = types[cage_type]
            labels = collections.Counter(c["isomer"] or "-" for c in group)
            label_text = ", ".join(l if len(labels) == 1 else f"{l} {n}" for l, n in labels.most_common())
            held = collections.Counter(guests[g].get("resname", "GUEST") for c in group for g in c["guest_indices"])
            held_text = ", ".join(f"{n} {k}" for k, n in sorted(held.items())) or "-"
            n_filled = sum(1 for c in group if c["guest_indices"])
            print(f"  {cage_type:<10}{len(group):>6}{n_filled:>8}{len(group) - n_filled:>7}  {label_text:<16}{held_text}")
    if result["occupancy_evaluated"]:
        listed = collections.Counter(g for c in cages for g in c["guest_indices"])
        outside = len(guests) - len(listed)
        shared = sum(1 for n in listed.values() if n > 1)
        print(f"  guests in a cage: {len(listed)} of {len(guests)}"
              f" ({outside} outside every cage, {shared} listed by two or more cages)")

    order = result["f3f4"]

    def mean(key: str) -> str:
        value = order[f"{key}_mean"]
        return "n/a" if value is None else f"{value:+.3f}"

    print(f"F3 mean    {mean('f3')} over {order['f3_valid']} waters   (0 for ideal tetrahedra)")
    print(f"F4 mean    {mean('f4')} over {order['f4_valid']} waters   (about +0.7 hydrate, -0.4 ice, -0.04 liquid)")
    print("warnings   " + ("; ".join(result["warnings"]) if result["warnings"] else "none"))
    print(f"analysis   {elapsed * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
