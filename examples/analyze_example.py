"""Analyse the bundled example frame and print a readable summary."""

from __future__ import annotations

import time

import numpy as np

import _tkz_cpp


def example_frame() -> dict:
    """A small periodic box of waters on a jittered cubic lattice, with hydrogens."""
    rng = np.random.default_rng(7)
    n_side, spacing = 4, 0.28
    box = n_side * spacing
    positions, waters = [], []
    for i in range(n_side):
        for j in range(n_side):
            for k in range(n_side):
                o = np.array([i, j, k]) * spacing + rng.normal(0.0, 0.01, 3)
                base = len(positions)
                positions.append(o)
                positions.append(o + [0.1, 0.0, 0.0])
                positions.append(o + [0.0, 0.1, 0.0])
                waters.append({"oxygen": base, "hydrogens": [base + 1, base + 2]})
    return {"positions": np.array(positions), "waters": waters, "box": [box, box, box]}


def main() -> None:
    frame = example_frame()
    start = time.perf_counter()
    result = _tkz_cpp.analyze(frame, {})
    elapsed = time.perf_counter() - start
    print(f"TKZ core {result['core_version']}")
    print(f"waters: {len(frame['waters'])}")
    print(f"bond mode: {result['effective_bond_mode']}")
    print(f"bonds: {len(result['edges'])}")
    print(f"rings: {len(result['rings'])}")
    print(f"cages: {len(result['cages'])}")
    order = result["f3f4"]
    print(f"F3 mean: {order['f3_mean']}  F4 mean: {order['f4_mean']}")
    print(f"warnings: {result['warnings'] or 'none'}")
    print(f"analysis time: {elapsed * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
