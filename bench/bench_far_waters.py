"""Bond graph with waters far outside the box: as fast as with the same waters wrapped.

Waters at liquid density in a periodic cube, every one moved by a random
whole number (2^21 to 2^31) of box lengths along each axis, against the same
frame wrapped into the box; mode "oo", cutoff 0.35 nm, rings, cages and F3/F4
off. Such waters lie beyond the cell grid's rounding bounds and are matched
through grids of their own per band of magnitude.

Usage: ./run.sh bench bench_far_waters.py [--sizes 10000 40000 100000]
"""

import argparse
import pathlib
import time

import numpy as np

import _tkz_cpp

OPTIONS = {"bond_mode": "oo", "cage_enabled": False, "compute_f3": False, "compute_f4": False, "ring_sizes": [4]}


def best_of(frame, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        edges = len(_tkz_cpp.analyze(frame, OPTIONS)["edges"])
        times.append(time.perf_counter() - start)
    return min(times), edges


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 40000, 100000])
    args = parser.parse_args()
    print(f"load: {pathlib.Path('/proc/loadavg').read_text().split()[:3]}\n")
    print("| waters | bonds (far / wrapped) | far outside (s) | wrapped (s) | ratio |")
    print("|---:|---|---:|---:|---:|")
    rng = np.random.default_rng(0)
    for n in args.sizes:
        length = (n / 33.0) ** (1.0 / 3.0)
        inside = rng.random((n, 3)) * length
        far = inside + rng.integers(2**21, 2**31, size=(n, 3)) * length
        waters = [{"oxygen": i} for i in range(n)]
        t_far, e_far = best_of({"positions": far, "waters": waters, "box": [length] * 3})
        t_in, e_in = best_of({"positions": inside, "waters": waters, "box": [length] * 3})
        print(f"| {n:,} | {e_far:,} / {e_in:,} | {t_far:.3f} | {t_in:.3f} | {t_far / t_in:.1f} |")


if __name__ == "__main__":
    main()
