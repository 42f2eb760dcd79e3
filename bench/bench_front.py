"""The stages before the cage search (bond graph, rings, F3/F4) alone, this tree against an earlier revision.

    taskset -c CPUS ./run.sh bench bench_front.py [--baseline REV] [--frames 2944 33120 92736]
                                                  [--threads 1 4] [--modes hbond oo] [--rounds 5] [--repeats 20]

Frames: the bundled structure I methane hydrate tiled as in bench_latency.py (2x2x2 = 2,944 waters,
3x5x6 = 33,120, 6x6x7 = 92,736; also 2x1x1 = 736 and 2x2x1 = 1,472 on request, for the serial-graph
threshold), with their hydrogens. A small C++ program linked against the core
(bench/cpp/front_driver.cpp, no Python, no cage search) times each stage, the fastest of `--repeats`
calls (fewer on larger frames, at least 3); the two builds take turns `--rounds` times and the
fastest figure of each is kept. Both builds must give the same hash of every result (edges,
adjacency, rings, F3/F4 bits) at every thread count, or the run fails.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import build_core_program  # noqa: E402

FRAMES = {736: (2, 1, 1), 1472: (2, 2, 1), 2944: (2, 2, 2), 33120: (3, 5, 6), 92736: (6, 6, 7)}
DEFAULT_FRAMES = [2944, 33120, 92736]
STAGES = [("graph_s", "graph"), ("rings_s", "rings"), ("f3f4_s", "F3/F4")]


def frame_file(waters: int) -> Path:
    """The tiled frame of `waters` waters in the driver's format, written once per environment."""
    d = Path(__file__).resolve().parents[1] / "build" / "envs" / os.environ.get("TKZ_ENV", "default") / "bench-frames"
    d.mkdir(parents=True, exist_ok=True)
    path = d / f"front_sI_{waters}.bin"
    if path.exists():
        return path
    from bench_threads import replicate_compact
    from tkz import arrays, structures

    frame = replicate_compact(arrays.compact_frame(structures.load_example()), FRAMES[waters])
    positions = np.asarray(frame["positions"], dtype="<f8")
    oxygens = np.asarray(frame["water_oxygens"], dtype="<i8")
    offsets = np.asarray(frame["water_hydrogen_offsets"], dtype="<i8")
    hydrogens = np.asarray(frame["water_hydrogens"], dtype="<i8")
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for part in (np.array([len(positions)], "<i8"), positions, np.array([len(oxygens)], "<i8"), oxygens,
                     offsets, hydrogens, np.asarray(frame["box"], dtype="<f8")[:3]):
            out.write(np.ascontiguousarray(part).tobytes())
    tmp.rename(path)
    return path


def drive(exe: Path, path: Path, mode: str, threads: int, repeats: int) -> dict:
    out = subprocess.run([str(exe), str(path), mode, str(threads), str(repeats)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default="HEAD~1", help="git revision to compare against (default HEAD~1)")
    parser.add_argument("--frames", type=int, nargs="+", default=DEFAULT_FRAMES, choices=list(FRAMES))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--modes", nargs="+", default=["hbond", "oo"], choices=["hbond", "oo"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args(argv)

    exes = {"before": build_core_program("front_driver", tree="bench-front", rev=args.baseline),
            "after": build_core_program("front_driver", tree="bench-front")}
    print(f"before: {args.baseline}; after: this tree; load average {os.getloadavg()[0]:.1f}; "
          f"fastest of {args.rounds} rounds x {args.repeats} calls (fewer on larger frames), builds interleaved\n")
    mismatches = 0
    rows = []
    for waters in args.frames:
        path = frame_file(waters)
        repeats = max(3, round(args.repeats * 2944 / waters))
        for mode in args.modes:
            reference = None
            for threads in args.threads:
                best = {name: {key: float("inf") for key, _ in STAGES} for name in exes}
                for r in range(args.rounds):
                    for name in (("before", "after") if r % 2 == 0 else ("after", "before")):
                        answer = drive(exes[name], path, mode, threads, repeats)
                        reference = reference or answer["hash"]
                        if answer["hash"] != reference:
                            mismatches += 1
                            print(f"RESULT DIFFERS: {name} {waters} waters {mode} {threads} threads")
                        for key, _ in STAGES:
                            best[name][key] = min(best[name][key], answer[key])
                row = {"waters": waters, "mode": mode, "threads": threads}
                cells = []
                for key, label in STAGES:
                    before, after = 1e3 * best["before"][key], 1e3 * best["after"][key]
                    row[key] = {"before_ms": before, "after_ms": after}
                    cells.append(f"{label} {before:7.3f} -> {after:7.3f} ms")
                rows.append(row)
                print(f"{waters:>6} waters {mode:<5} {threads:>2} threads  " + "  ".join(cells), flush=True)
    print(json.dumps({"rows": rows, "mismatches": mismatches}))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
