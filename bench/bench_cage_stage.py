"""The whole cage stage with occupancy, this tree against an earlier revision, on 1 or more threads.

    ./run.sh bench bench_cage_stage.py [--baseline REV] [--cpus 11-14] [--threads 1 2 4] [--rounds 5]
                                       [--repeats 20] [--frames sI-2944 sI-33120] [--prune on off]

A small C++ program (bench/cpp/cage_stage_driver.cpp, linked against the core of each revision)
builds the bond graph from the frame's bonds and its rings once, then times, best of ``--repeats``,
``search_cages``: the search graph, the seed searches, the acceptance of every cage (topology,
unwrapping, repeats, ids, the guests inside it, the isomer label) and the report order, so unlike
bench_seed_search.py it includes acceptance and occupancy. The frame is the bundled structure I
methane hydrate tiled (2,944 and 33,120 waters) with its 512 / 5,760 methane carbons as guests.
The two builds take turns ``--rounds`` times; the fastest time of each is reported with a digest
of every cage (id, rings, waters, guests, isomer) and the warnings, which must match.
``--cpus`` pins the timed programs (``taskset -c``); use as many cores as the largest thread count.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_seed_search import hydrate, write_frame  # noqa: E402
from harness import build_core_program, fastest_in_turns, run_program_json  # noqa: E402

FRAMES = {"sI-2944": (2, 2, 2), "sI-33120": (3, 5, 6)}


def write_guests(path: Path, compact: dict) -> int:
    """The guests' centre atoms (the methane carbons) in the driver's file format; returns their count."""
    points = np.asarray(compact["positions"], dtype=np.float64)[np.asarray(compact["guest_center_atoms"])]
    with open(path, "wb") as f:
        np.array([len(points)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(points).tofile(f)
    return len(points)


def run(exe: Path, frame: Path, guests: Path, threads: int, prune: bool, repeats: int, cpus: str | None) -> dict:
    return run_program_json(exe, [str(frame), str(guests), str(threads), "1" if prune else "0", str(repeats)], cpus)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="HEAD~1")
    parser.add_argument("--cpus", default=None, help="taskset -c list for the timed programs")
    parser.add_argument("--threads", type=int, nargs="+", default=[1])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--frames", nargs="+", default=list(FRAMES), choices=list(FRAMES))
    parser.add_argument("--prune", nargs="+", default=["on"], choices=["on", "off"])
    args = parser.parse_args(argv)

    builds = {"baseline": build_core_program("cage_stage_driver", tree="bench-stage", rev=args.baseline),
              "this": build_core_program("cage_stage_driver", tree="bench-stage")}
    failures = 0
    print(f"baseline {args.baseline}; fastest of {args.rounds} rounds x {args.repeats} repeats; cpus {args.cpus}")
    print("| frame | prune | threads | cages | base (ms) | this (ms) | speed-up | digest |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.frames:
            compact = hydrate(FRAMES[name])
            frame, guests = Path(tmp) / f"{name}.bin", Path(tmp) / f"{name}.guests"
            write_frame(frame, compact)
            write_guests(guests, compact)
            for prune in (p == "on" for p in args.prune):
                for threads in args.threads:
                    best = fastest_in_turns(
                        args.rounds,
                        lambda which: run(builds[which], frame, guests, threads, prune, args.repeats, args.cpus),
                        times=("seconds",), same=("digest",), label=name)
                    b, t = best["baseline"], best["this"]
                    same = b["digest"] == t["digest"] and b["cages"] == t["cages"]
                    failures += 0 if same else 1
                    print(f"| {name} | {'on' if prune else 'off'} | {threads} | {t['cages']} | "
                          f"{1e3 * b['seconds']:.3f} | {1e3 * t['seconds']:.3f} | "
                          f"{b['seconds'] / t['seconds']:.2f}x | {'same' if same else 'DIFFERENT'} |", flush=True)
    if failures:
        print(f"{failures} runs differ between the builds", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
