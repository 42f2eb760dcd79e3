"""Thread efficiency of one ``analyze_arrays`` call on large structure I frames, with the cage stage apart.

    ./run.sh bench bench_call_efficiency.py [--frames 92736 993600] [--threads 1 2 4 8] [--rounds 3]
                                            [--prune] [--no-stages]

Frames: the bundled structure I methane hydrate (368 waters, 64 methanes) tiled with NumPy
(``bench_threads.replicate_compact``): 6x6x7 copies = 92,736 waters (about 10^5) and 10x10x27 =
993,600 (about 10^6; the call needs about 3 GB). Options: the defaults (cages with the full
catalogue, occupancy, F3/F4) with ``n_threads`` set; ``max_total_states`` is lifted to 2^31 - 1
so that the search is exhaustive on every frame; ``--prune`` adds ``prune_search=True``.

For every frame, the thread counts take turns ``--rounds`` times, and each figure is the fastest
call seen (the machine is shared). Efficiency is the one-thread time over threads x the time.
Unless ``--no-stages``, the same is timed with the cage search off; the difference is the cage
stage, whose efficiency is shown beside. Every call's cage count must be the same at every thread
count. Pin the run with ``taskset -c CORES`` to cores nobody else uses; the load average is printed.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

FRAMES = {92736: (6, 6, 7), 993600: (10, 10, 27)}
EXHAUSTIVE = {"max_total_states": 2**31 - 1}


def timed(call, frame: dict, options: dict) -> tuple[float, int]:
    """Seconds of one call and the cages it found."""
    t0 = time.perf_counter()
    result = call(frame, options)
    seconds = time.perf_counter() - t0
    cages = int(result["cage_types"].size) if "cage_types" in result else 0
    return seconds, cages


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, nargs="+", default=list(FRAMES), choices=list(FRAMES))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--prune", action="store_true", help="time with prune_search=True (as tkz runs)")
    parser.add_argument("--no-stages", action="store_true")
    args = parser.parse_args(argv)

    import _tkz_cpp
    from bench_threads import replicate_compact
    from tkz import arrays, structures

    cell = arrays.compact_frame(structures.load_example())
    stages = {"full": {}} if args.no_stages else {"full": {}, "no cages": {"cage_enabled": False}}
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} in this process's affinity; "
          f"prune_search={args.prune}; fastest of {args.rounds} rounds")
    rows = []
    failures = 0
    for waters in args.frames:
        frame = replicate_compact(cell, FRAMES[waters])
        best: dict[tuple[str, int], float] = {}
        cages: dict[int, int] = {}
        for _ in range(args.rounds):
            for threads in args.threads:
                for stage, extra in stages.items():
                    options = dict(EXHAUSTIVE, **extra, n_threads=threads)
                    if args.prune:
                        options["prune_search"] = True
                    seconds, found = timed(_tkz_cpp.analyze_arrays, frame, options)
                    best[(stage, threads)] = min(best.get((stage, threads), float("inf")), seconds)
                    if stage == "full":
                        if cages.setdefault(threads, found) != found or found != cages[args.threads[0]]:
                            failures += 1
                            print(f"CAGE COUNT DIFFERS: {waters} waters, {threads} threads: {found}")
        one = args.threads[0]
        for threads in args.threads:
            full = best[("full", threads)]
            row = {"waters": waters, "threads": threads, "full_s": full,
                   "efficiency": best[("full", one)] * one / (threads * full)}
            text = (f"{waters:>7} waters {threads:>2} threads  call {full:8.3f} s  "
                    f"efficiency {row['efficiency']:.2f}")
            if ("no cages", threads) in best:
                cage = full - best[("no cages", threads)]
                cage_one = best[("full", one)] - best[("no cages", one)]
                row.update(cage_s=cage, cage_efficiency=cage_one * one / (threads * cage))
                text += f"  cage stage {cage:8.3f} s  efficiency {row['cage_efficiency']:.2f}"
            rows.append(row)
            print(text + f"  (load {os.getloadavg()[0]:.1f})", flush=True)
        del frame
    print(json.dumps({"rows": rows, "failures": failures}))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
