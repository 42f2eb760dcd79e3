"""The seed searches alone (state expansion on one thread), this tree against an earlier revision.

    ./run.sh bench bench_seed_search.py [--baseline REV] [--cpus 2] [--rounds 5] [--repeats 5]
                                        [--frames sI-2944 sI-33120 ice-Ih-11664] [--graph-threads 1]

A small C++ program (bench/cpp/seed_search_driver.cpp, linked against the core of each
revision) builds the bond graph from the frame's bonds, its rings and the catalogue once, then
times, best of ``--repeats``, the search graph (on ``--graph-threads`` threads) and the seed searches
of every seed in order on one thread, with the closed face sets counted instead of accepted: so the figure is the search alone,
without acceptance and occupancy. It runs with ``prune_search`` on and off. The two builds take
turns ``--rounds`` times and the fastest time of each is reported; every run also prints a digest
of all the searches report (per seed: searched, states, cut by the limit; every closure, dropped set
and truncated state with its state number) and of the search graph (every face's edges, centroid
bits where the search can rank candidates by them, simplicity, every edge's faces), which must be the same in both builds.

Frames: the bundled structure I methane hydrate tiled 2x2x2 (2,944 waters) and 3x5x6 (33,120),
bonds as ``analyze_arrays`` finds them, with the core's default limits; ice Ih of tests/data tiled
3x3x3 (11,664 waters), with tkz's state budgets (``tkz.options``, hbond), which it reaches.
``--cpus`` pins the timed programs (``taskset -c``), not the builds.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import ROOT, build_core_program, fastest_in_turns, run_program_json  # noqa: E402

DEFAULT_SEED, DEFAULT_TOTAL = 20000, 5_000_000


def hydrate(reps):
    import tkz.arrays
    import tkz.structures
    from bench_threads import replicate_compact

    return replicate_compact(tkz.arrays.compact_frame(tkz.structures.load_example()), reps)


def ice_ih(reps):
    import tkz.arrays
    from bench_threads import replicate_compact
    from tkz.structures import read_frame

    return replicate_compact(tkz.arrays.compact_frame(read_frame(ROOT / "tests" / "data" / "ice_Ih_tip4p.npz")), reps)


def budget_limits(waters: int, prune: bool) -> tuple[int, int]:
    from tkz import options

    return options.seed_budget("hbond", prune), options.state_budget(waters, "hbond", prune)


FRAMES = {
    "sI-2944": (lambda: hydrate((2, 2, 2)), None),
    "sI-33120": (lambda: hydrate((3, 5, 6)), None),
    "ice-Ih-11664": (lambda: ice_ih((3, 3, 3)), budget_limits),
}


def write_frame(path: Path, compact: dict) -> int:
    """The frame's oxygens and bonds (as analyze_arrays finds them) in the driver's file format; returns the waters."""
    import _tkz_cpp

    result = _tkz_cpp.analyze_arrays(compact, {"cage_enabled": False, "compute_f3": False, "compute_f4": False})
    oxygens = np.asarray(compact["water_oxygens"])
    water_of = np.full(len(compact["positions"]), -1, dtype=np.int64)
    water_of[oxygens] = np.arange(len(oxygens))
    pairs = water_of[np.asarray(result["edges"], dtype=np.int64)]
    positions = np.asarray(compact["positions"], dtype=np.float64)[oxygens]
    with open(path, "wb") as f:
        np.array([len(positions)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(positions).tofile(f)
        np.asarray(compact["box"], dtype=np.float64)[:3].tofile(f)
        np.array([len(pairs)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(pairs).tofile(f)
    return len(positions)


def run(exe: Path, frame: Path, prune: bool, limits: tuple[int, int], repeats: int, cpus: str | None,
        graph_threads: int) -> dict:
    return run_program_json(exe, [str(frame), "1" if prune else "0", str(limits[0]), str(limits[1]), str(repeats),
                                  str(graph_threads)], cpus)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="HEAD~1")
    parser.add_argument("--cpus", default=None, help="taskset -c list for the timed programs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--frames", nargs="+", default=list(FRAMES), choices=list(FRAMES))
    parser.add_argument("--graph-threads", type=int, default=1, help="threads of the search graph's build")
    args = parser.parse_args(argv)

    builds = {"baseline": build_core_program("seed_search_driver", tree="bench-seeds", rev=args.baseline),
              "this": build_core_program("seed_search_driver", tree="bench-seeds")}
    failures = 0
    print(f"baseline {args.baseline}; fastest of {args.rounds} rounds x {args.repeats} repeats; graph on "
          f"{args.graph_threads} threads, searches on one")
    print("| frame | prune | states | closures | graph base (ms) | graph this (ms) | search base (ms) | "
          "search this (ms) | speed-up | digest |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.frames:
            make, limits_of = FRAMES[name]
            path = Path(tmp) / f"{name}.bin"
            waters = write_frame(path, make())
            for prune in (True, False):
                limits = limits_of(waters, prune) if limits_of else (DEFAULT_SEED, DEFAULT_TOTAL)
                best = fastest_in_turns(
                    args.rounds,
                    lambda which: run(builds[which], path, prune, limits, args.repeats, args.cpus, args.graph_threads),
                    times=("graph_s", "search_s"), same=("digest", "states"), label=name)
                b, t = best["baseline"], best["this"]
                same = all(b[k] == t[k] for k in ("digest", "graph_digest", "states", "searched", "closures",
                                                 "dropped", "seed_limit", "total_limit", "truncated"))
                failures += 0 if same else 1
                limit = " (total limit)" if t["total_limit"] else (" (seed limit)" if t["seed_limit"] else "")
                print(f"| {name} | {'on' if prune else 'off'} | {t['states']}{limit} | {t['closures']} | "
                      f"{1e3 * b['graph_s']:.3f} | {1e3 * t['graph_s']:.3f} | {1e3 * b['search_s']:.3f} | "
                      f"{1e3 * t['search_s']:.3f} | {b['search_s'] / t['search_s']:.2f}x | "
                      f"{'same' if same else 'DIFFERENT'} |", flush=True)
    if failures:
        print(f"{failures} runs differ between the builds", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
