"""Time and memory of the cage search against its limits, on a hostile but valid frame.

The frame is a dense random graph in bond mode "pairs" with every simple cycle
of 4, 5 and 6 waters as a ring and `max_faces` at 2**31 - 1, so that the search
is exponential without its limits. Each row is one `analyze` call in a fresh
child interpreter; "memory" is the growth of the peak resident set during the
call. Two tables:

1. `max_total_states` varied, `max_states_per_seed` at its default: the total
   budget binds, and time should grow linearly with it (constant us/state).
2. `max_states_per_seed` varied, `max_total_states` out of the way: every seed
   spends its budget, so time grows linearly with it too; memory stays flat
   (the search holds only the path to the partial cage it is growing).

    ./run.sh bench bench_limits.py [--full]    (--full adds the default 5,000,000 row)
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import _tkz_cpp

n, p, options = json.loads(sys.argv[1])
rng = np.random.default_rng(1)
pairs = [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < p]
frame = {"positions": rng.uniform(0, 2, (n, 3)), "waters": [{"oxygen": i} for i in range(n)], "pair_edges": pairs}
base = dict(bond_mode="pairs", chordless=False, max_faces=2**31 - 1, ring_sizes=[4, 5, 6], compute_f4=False)
rings = len(_tkz_cpp.analyze(frame, dict(base, cage_enabled=False))["rings"])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
result = _tkz_cpp.analyze(frame, dict(base, **options))
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
flags = "".join(tag for tag, key in (("S", "max_states_per_seed="), ("T", "max_total_states="),
                                     ("B", "max_boundary_candidates=")) if any(key in w for w in result["warnings"]))
print(json.dumps({"rings": rings, "bonds": len(pairs), "seconds": seconds, "memory_mb": (after - before) / 1024,
                  "peak_mb": after / 1024, "cages": len(result["cages"]), "flags": flags}))
"""


def measure(n, p, options):
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([n, p, options])],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def table(title, n, p, key, values, fixed, states):
    print(f"\n{title}")
    first = None
    header = f"{key:>20} {'time s':>9} {'us/state':>9} {'memory MB':>10} {'peak MB':>8} {'warnings':>9}"
    for value in values:
        row = measure(n, p, dict(fixed, **{key: value}))
        if first is None:
            print(f"(graph: {n} waters, {row['bonds']} bonds, {row['rings']} rings)")
            print(header)
            first = row
        count = states(value, row)
        print(f"{value:>20,} {row['seconds']:>9.2f} {1e6 * row['seconds'] / count:>9.2f} "
              f"{row['memory_mb']:>10.1f} {row['peak_mb']:>8.1f} {row['flags']:>9}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="add the default max_total_states=5,000,000 row")
    args = parser.parse_args()
    totals = [10_000, 30_000, 100_000, 300_000, 1_000_000] + ([5_000_000] if args.full else [])
    # With the total budget binding, exactly max_total_states states are expanded.
    table("1. max_total_states (max_states_per_seed = 20000)", 12, 0.5, "max_total_states", totals, {},
          lambda value, row: value)
    # At most (rings) x (per-seed budget) states; seeds late in the ring order
    # run dry before their budget, so us/state is an upper bound and falls.
    table("2. max_states_per_seed (max_total_states = 2**31 - 1)", 10, 0.5, "max_states_per_seed",
          [500, 1000, 2000, 4000, 8000, 16000], {"max_total_states": 2**31 - 1},
          lambda value, row: value * row["rings"])


if __name__ == "__main__":
    main()
