"""Thread scaling of ``_tkz_cpp.analyze`` and where the interpreter lock is held.

    ./run.sh bench bench_threads.py [--frame NAME] [--per-thread K] [--rounds R]

For 1, 2, 4, ... up to ``nproc`` Python threads analysing one frame at once it
prints the analyses per second, the efficiency against threads x the
single-thread rate (goal >= 0.8), the CPU seconds spent per analysis (stable
when the core itself scales; a rising figure means contention inside the
process) and the CPUs the process kept busy (below the thread count when
threads wait for the lock or the machine is loaded). Each count is measured
``--rounds`` times, interleaved with a fresh single-thread rate, and the best
round is shown; the load average is printed with every row because other work
on the machine lowers the efficiency.

Then one analysis is split into its parts that hold the interpreter lock: the
input conversion, the cyclic collection that the result's containers trigger,
freeing the result, and the total stall of a second Python thread.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_end_to_end import FRAMES, build_frame, lock_held_seconds, thread_counts  # noqa: E402


def run_threads(analyze, frame: dict, threads: int, per_thread: int) -> tuple[float, float]:
    """(analyses per second, process CPU seconds per analysis)."""
    barrier = threading.Barrier(threads + 1)
    errors: list[BaseException] = []

    def job():
        barrier.wait()
        try:
            for _ in range(per_thread):
                analyze(frame, {})
        except BaseException as exc:  # reported after the join
            errors.append(exc)

    pool = [threading.Thread(target=job) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start, cpu = time.perf_counter(), time.process_time()
    for t in pool:
        t.join()
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    if errors:
        raise errors[0]
    done = threads * per_thread
    return done / elapsed, cpu / done


def lock_parts(analyze, frame: dict, repeats: int) -> dict:
    collections = {"count": 0, "seconds": 0.0}
    started = {}

    def on_gc(phase, info):
        if phase == "start":
            started["t"] = time.perf_counter()
        else:
            collections["count"] += 1
            collections["seconds"] += time.perf_counter() - started["t"]

    gc.callbacks.append(on_gc)
    try:
        for _ in range(repeats):
            analyze(frame, {})
    finally:
        gc.callbacks.remove(on_gc)
    frees = []
    gc.disable()
    try:
        for _ in range(repeats):
            result = analyze(frame, {})
            start = time.perf_counter()
            del result
            frees.append(time.perf_counter() - start)
    finally:
        gc.enable()
    per_call, held, conversion = lock_held_seconds(frame, repeats)
    return {
        "per_call": per_call,
        "held": held,
        "conversion": conversion,
        "gc_per_call": collections["seconds"] / repeats,
        "gc_count": collections["count"] / repeats,
        "free": sorted(frees)[len(frees) // 2],
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="TKZ thread-scaling benchmark")
    parser.add_argument("--frame", default="sI 10^4", choices=sorted(FRAMES))
    parser.add_argument("--per-thread", type=int, default=3, help="analyses per thread")
    parser.add_argument("--rounds", type=int, default=2, help="measurements per thread count (best shown)")
    args = parser.parse_args(argv)

    import _tkz_cpp

    cores = os.cpu_count() or 1
    frame = build_frame(args.frame)
    _tkz_cpp.analyze(frame, {})  # warm-up
    print(f"## Threads analysing {args.frame} ({len(frame['waters'])} waters), nproc {cores}\n")
    print("| threads | analyses/s | efficiency (goal >= 0.8) | CPU ms per analysis | CPUs busy | load average |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in thread_counts(cores):
        best = None
        for _ in range(args.rounds):
            single, single_cpu = run_threads(_tkz_cpp.analyze, frame, 1, args.per_thread)
            rate, cpu = (single, single_cpu) if n == 1 else run_threads(_tkz_cpp.analyze, frame, n, args.per_thread)
            efficiency = rate / (n * single)
            if best is None or efficiency > best[1]:
                best = (rate, efficiency, cpu, rate * cpu, os.getloadavg()[0])
        rate, efficiency, cpu, busy, load = best
        print(f"| {n} | {rate:.3f} | {efficiency:.2f} | {cpu * 1e3:.0f} | {busy:.1f} | {load:.1f} |", flush=True)

    parts = lock_parts(_tkz_cpp.analyze, frame, max(3, args.per_thread))
    print(f"\nInterpreter lock per analysis of {parts['per_call'] * 1e3:.0f} ms: held about "
          f"{parts['held'] * 1e3:.0f} ms in all (stalls of a second Python thread), of which input conversion "
          f"{parts['conversion'] * 1e3:.1f} ms, cyclic collection {parts['gc_per_call'] * 1e3:.1f} ms "
          f"({parts['gc_count']:.1f} runs), freeing the result {parts['free'] * 1e3:.1f} ms; the rest is "
          f"building the result. One lock serves at most {1 / max(parts['held'], 1e-9):.1f} analyses/s.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
