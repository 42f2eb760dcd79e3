"""Thread efficiency of one ``analyze_arrays`` call on large structure I frames, with the cage stage apart.

    ./run.sh bench bench_call_efficiency.py [--frames 92736 993600] [--threads 1 2 4 8] [--rounds 3]
                                            [--prune] [--no-stages] [--baseline REV]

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

With ``--baseline REV`` the extension is built from this checkout and from REV in the same way
(``harness.build_module``), and each round runs one pass of each build in a fresh process, the
order alternating; the figures are the fastest of the rounds per build, shown side by side.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import build_module  # noqa: E402

FRAMES = {92736: (6, 6, 7), 993600: (10, 10, 27)}
EXHAUSTIVE = {"max_total_states": 2**31 - 1}


def timed(call, frame: dict, options: dict) -> tuple[float, int]:
    """Seconds of one call and the cages it found."""
    t0 = time.perf_counter()
    result = call(frame, options)
    seconds = time.perf_counter() - t0
    cages = int(result["cage_types"].size) if "cage_types" in result else 0
    return seconds, cages


def measure(args) -> tuple[dict, int]:
    """Fastest seconds per (waters, stage, threads) over args.rounds rounds, and the cage-count mismatches."""
    import _tkz_cpp
    from bench_threads import replicate_compact
    from tkz import arrays, structures

    cell = arrays.compact_frame(structures.load_example())
    stages = {"full": {}} if args.no_stages else {"full": {}, "no cages": {"cage_enabled": False}}
    best: dict = {}
    failures = 0
    for waters in args.frames:
        frame = replicate_compact(cell, FRAMES[waters])
        cages: dict[int, int] = {}
        for _ in range(args.rounds):
            for threads in args.threads:
                for stage, extra in stages.items():
                    options = dict(EXHAUSTIVE, **extra, n_threads=threads)
                    if args.prune:
                        options["prune_search"] = True
                    seconds, found = timed(_tkz_cpp.analyze_arrays, frame, options)
                    key = (waters, stage, threads)
                    best[key] = min(best.get(key, float("inf")), seconds)
                    if stage == "full":
                        if cages.setdefault(threads, found) != found or found != cages[args.threads[0]]:
                            failures += 1
                            print(f"CAGE COUNT DIFFERS: {waters} waters, {threads} threads: {found}")
        del frame
    return best, failures


def efficiencies(best: dict, waters: int, threads: int, one: int) -> tuple[float, float | None]:
    """(call efficiency, cage stage efficiency or None) at `threads` against `one` thread."""
    full = best[(waters, "full", threads)]
    call = best[(waters, "full", one)] * one / (threads * full)
    if (waters, "no cages", threads) not in best:
        return call, None
    cage = full - best[(waters, "no cages", threads)]
    cage_one = best[(waters, "full", one)] - best[(waters, "no cages", one)]
    return call, cage_one * one / (threads * cage)


def compare(args, argv: list[str]) -> int:
    """Rounds of one pass per build in fresh processes, alternating; both builds side by side."""
    modules = {"before": build_module(args.baseline, tree="bench-module"), "after": build_module(None)}
    src = Path(__file__).resolve().parents[1] / "src"
    best: dict[str, dict] = {"before": {}, "after": {}}
    failures = 0
    passes = [a for a in argv if a not in ("--baseline", args.baseline)]
    for r in range(args.rounds):
        for name in (("before", "after") if r % 2 == 0 else ("after", "before")):
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(modules[name]), str(Path(__file__).parent), str(src)]))
            env.setdefault("OPENBLAS_NUM_THREADS", "1")
            out = subprocess.run([sys.executable, __file__, *passes, "--rounds", "1", "--json-only"], env=env,
                                 check=True, capture_output=True, text=True).stdout
            answer = json.loads(out.strip().splitlines()[-1])
            failures += answer["failures"]
            for row in answer["rows"]:
                key = (row["waters"], row["stage"], row["threads"])
                best[name][key] = min(best[name].get(key, float("inf")), row["seconds"])
    print(f"before: {args.baseline}, after: this tree; prune_search={args.prune}; fastest of {args.rounds} rounds "
          f"per build (load {os.getloadavg()[0]:.1f})")
    one = args.threads[0]
    for waters in args.frames:
        for threads in args.threads:
            text = f"{waters:>7} waters {threads:>2} threads"
            for name in ("before", "after"):
                call, cage = efficiencies(best[name], waters, threads, one)
                text += f"  {name}: call {best[name][(waters, 'full', threads)]:7.3f} s eff {call:.2f}"
                if cage is not None:
                    text += f" cage stage eff {cage:.2f}"
            print(text, flush=True)
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, nargs="+", default=list(FRAMES), choices=list(FRAMES))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--prune", action="store_true", help="time with prune_search=True (as tkz runs)")
    parser.add_argument("--no-stages", action="store_true")
    parser.add_argument("--baseline", help="git revision to compare against, built in the same run")
    parser.add_argument("--json-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.baseline:
        return compare(args, argv)

    best, failures = measure(args)
    rows = [{"waters": w, "stage": stage, "threads": t, "seconds": s} for (w, stage, t), s in best.items()]
    if not args.json_only:
        print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} in this process's affinity; "
              f"prune_search={args.prune}; fastest of {args.rounds} rounds (load {os.getloadavg()[0]:.1f})")
        one = args.threads[0]
        for waters in args.frames:
            for threads in args.threads:
                call, cage = efficiencies(best, waters, threads, one)
                text = (f"{waters:>7} waters {threads:>2} threads  call {best[(waters, 'full', threads)]:8.3f} s  "
                        f"efficiency {call:.2f}")
                if cage is not None:
                    text += f"  cage stage efficiency {cage:.2f}"
                print(text, flush=True)
    print(json.dumps({"rows": rows, "failures": failures}))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
