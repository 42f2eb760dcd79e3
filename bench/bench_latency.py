"""Per-frame latency of ``_tkz_cpp.analyze_arrays``, this tree against an earlier revision built in the same run.

    ./run.sh bench bench_latency.py [--baseline REV] [--frames 2944 33120 92736] [--threads 1 2 4 8]
                                    [--rounds 5] [--calls 10] [--no-stages] [--prune]

Frames: the bundled structure I methane hydrate (368 waters, 64 methanes) tiled with NumPy, compact
(``tkz.arrays.compact_frame``): 2x2x2 copies = 2,944 waters, 3x5x6 = 33,120 (6x10x12 unit cells,
near 32,768) and 6x6x7 = 92,736 (about 10^5). Options: the defaults (cages with the full catalogue,
occupancy, F3/F4) with ``n_threads`` set; ``--prune`` adds ``prune_search=True``, as ``tkz`` and the
OpenMM reporter run.

Both builds of the extension (this checkout and ``--baseline``, default ``HEAD~1``) are made with
``harness.build_module`` in the same way, and each runs in a worker process of its own that stays
up for the whole run. For every frame and thread count the two workers take turns, ``--rounds``
times (which one goes first alternates), each timing ``--calls`` calls (at 2,944 waters; fewer, at
least 2, on larger frames in proportion to their size); the figure is the fastest
call seen, since the machine is shared. The workers also report a digest of every result, which
must be the same in both builds and at every thread count.

Unless ``--no-stages``, the same is done with the cage search off and with the cage search and
F3/F4 off: the differences show where the time goes (cage search, F3/F4, the rest: entry and
conversion, bond graph, rings, result packing).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import build_module  # noqa: E402

FRAMES = {2944: (2, 2, 2), 33120: (3, 5, 6), 92736: (6, 6, 7)}
STAGES = {
    "full": {},
    "no cages": {"cage_enabled": False},
    "no cages, no F3/F4": {"cage_enabled": False, "compute_f3": False, "compute_f4": False},
}


def digest(result: dict) -> str:
    """A digest of every key and value of a result (arrays by dtype, shape and bytes)."""
    import numpy as np

    h = hashlib.sha1()

    def feed(value):
        if isinstance(value, np.ndarray):
            h.update(f"{value.dtype}{value.shape}".encode())
            h.update(np.ascontiguousarray(value).tobytes())
        elif isinstance(value, dict):
            for key in sorted(value):
                h.update(repr(key).encode())
                feed(value[key])
        elif isinstance(value, (list, tuple)):
            h.update(b"[")
            for item in value:
                feed(item)
            h.update(b"]")
        else:
            h.update(repr(value).encode())

    feed(result)
    return h.hexdigest()[:16]


def worker() -> int:
    """Serve timing requests on stdin: one JSON line {waters, threads, stage, calls} in, one out."""
    import _tkz_cpp
    from bench_threads import replicate_compact
    from tkz import arrays, structures

    cell = arrays.compact_frame(structures.load_example())
    frames: dict[int, dict] = {}
    print(json.dumps({"module": _tkz_cpp.__file__}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        waters = int(request["waters"])
        if waters not in frames:
            frames[waters] = replicate_compact(cell, FRAMES[waters])
        frame = frames[waters]
        options = dict(STAGES[request["stage"]], n_threads=int(request["threads"]))
        if request.get("prune"):
            options["prune_search"] = True
        best = float("inf")
        result = None
        for _ in range(max(2, round(int(request["calls"]) * 2944 / waters))):
            t0 = time.perf_counter()
            result = _tkz_cpp.analyze_arrays(frame, options)
            best = min(best, time.perf_counter() - t0)
        print(json.dumps({"seconds": best, "digest": digest(result)}), flush=True)
    return 0


class Worker:
    def __init__(self, module_dir: Path):
        env = dict(os.environ)
        src = Path(__file__).resolve().parents[1] / "src"
        env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(Path(__file__).resolve().parent), str(src)])
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.module = json.loads(self.proc.stdout.readline())["module"]

    def time(self, waters: int, threads: int, stage: str, calls: int, prune: bool) -> dict:
        request = {"waters": waters, "threads": threads, "stage": stage, "calls": calls, "prune": prune}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default="HEAD~1", help="git revision to compare against (default HEAD~1)")
    parser.add_argument("--frames", type=int, nargs="+", default=list(FRAMES), choices=list(FRAMES))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--no-stages", action="store_true")
    parser.add_argument("--prune", action="store_true", help="time with prune_search=True (as tkz runs)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker()

    builds = {"before": build_module(args.baseline, tree="bench-module"), "after": build_module(None)}
    workers = {name: Worker(path) for name, path in builds.items()}
    print(f"before: {args.baseline} ({workers['before'].module})")
    print(f"after:  this tree ({workers['after'].module})")
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores; fastest of {args.rounds} x "
          f"{args.calls} calls per build, builds interleaved, prune_search={args.prune}\n")
    stages = ["full"] if args.no_stages else list(STAGES)
    rows = []
    mismatches = 0
    for waters in args.frames:
        reference = {}
        for stage in stages:
            for threads in args.threads:
                best = {"before": float("inf"), "after": float("inf")}
                for r in range(args.rounds):
                    order = ("before", "after") if r % 2 == 0 else ("after", "before")
                    for name in order:
                        answer = workers[name].time(waters, threads, stage, args.calls, args.prune)
                        best[name] = min(best[name], answer["seconds"])
                        # Every build and thread count must give the one-thread result of this tree.
                        ref = reference.setdefault(stage, answer["digest"])
                        if answer["digest"] != ref:
                            mismatches += 1
                            print(f"RESULT DIFFERS: {name} {waters} waters {stage} {threads} threads")
                row = {"waters": waters, "stage": stage, "threads": threads,
                       "before_ms": 1e3 * best["before"], "after_ms": 1e3 * best["after"]}
                rows.append(row)
                print(f"{waters:>6} waters  {stage:<20} {threads:>2} threads  before {row['before_ms']:8.2f} ms  "
                      f"after {row['after_ms']:8.2f} ms  ({row['before_ms'] / row['after_ms']:.2f}x)", flush=True)
    for w in workers.values():
        w.close()
    print(json.dumps({"rows": rows, "mismatches": mismatches}))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
