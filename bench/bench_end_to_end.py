"""End-to-end benchmark: full analyses of structure I and II hydrate supercells.

    ./run.sh bench bench_end_to_end.py [--quick] [--min-seconds S] [--threads-frame NAME]

Frames are supercells tiled from the stored GenIce2 frames (tests/data, TIP4P
water, a guest in every cage) to about 10^4 and 10^5 waters. For every frame
a fresh child process builds the frame dictionary, resets its resident-set
high-water mark, runs one analysis and reports

* the peak resident memory of the process during the analysis,
* the memory of the analysis beyond its input and output objects: the peak
  minus the resident size just before the call minus the size of the returned
  dictionary (a deep ``sys.getsizeof``), per water (goal: < 2 KB),

and then the analyses per second with default options. Finally 1, 2, 4, ...
up to ``nproc`` Python threads analyse the same 10^4-water frame at once
(the core releases the interpreter lock), against the goal of at least
0.8 x threads x the single-thread rate; the same number of separate processes
doing the same work shows what the machine itself allows. The tables are
Markdown.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"

# name: (stored 2x2x2-cell frame, tiling of it)
FRAMES = {
    "sI 10^4": ("sI_ch4_tip4p", (3, 3, 3)),
    "sI 10^5": ("sI_ch4_tip4p", (6, 6, 7)),
    "sII 10^4": ("sII_thf_ch4_tip4p", (2, 2, 2)),
    "sII 10^5": ("sII_thf_ch4_tip4p", (4, 4, 6)),
}
QUICK = ("sI 10^4", "sII 10^4")


def build_frame(name: str) -> dict:
    import tkz.structures as structures

    stored, reps = FRAMES[name]
    return structures.replicate_frame(structures.read_frame(DATA / f"{stored}.npz"), reps)


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> bool:
    """Set the resident high-water mark to the current resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def deep_size(obj, seen=None) -> int:
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return 0
    seen.add(id(obj))
    size = sys.getsizeof(obj)
    if isinstance(obj, dict):
        size += sum(deep_size(k, seen) + deep_size(v, seen) for k, v in obj.items())
    elif isinstance(obj, (list, tuple)):
        size += sum(deep_size(v, seen) for v in obj)
    return size


def worker(name: str, min_seconds: float) -> dict:
    """One frame in this (fresh) process: memory of one analysis, then its rate."""
    import _tkz_cpp

    frame = build_frame(name)
    input_bytes = deep_size(frame) + frame["positions"].nbytes
    gc.collect()
    gc.disable()
    rss_before = status_kib("VmRSS")
    exact_peak = reset_peak()
    start = time.perf_counter()
    result = _tkz_cpp.analyze(frame, {})
    first = time.perf_counter() - start
    peak = status_kib("VmHWM")
    output_bytes = deep_size(result)
    gc.enable()
    n_waters = len(frame["waters"])
    beyond = max(0, peak * 1024 - rss_before * 1024 - output_bytes)
    record = {
        "name": name,
        "waters": n_waters,
        "atoms": len(frame["positions"]),
        "guests": len(frame["guests"]),
        "cages": len(result["cages"]),
        "rings": len(result["rings"]),
        "warnings": result["warnings"],
        "peak_mib": peak / 1024,
        "input_mib": input_bytes / 2**20,
        "output_mib": output_bytes / 2**20,
        "beyond_per_water": beyond / n_waters,
        "exact_peak": exact_peak,
    }
    del result
    times = [first]
    while sum(times) < min_seconds or len(times) < 3:
        start = time.perf_counter()
        _tkz_cpp.analyze(frame, {})
        times.append(time.perf_counter() - start)
    runs = times[1:]  # the first call also faulted in the memory
    record["seconds"] = sorted(runs)[len(runs) // 2]
    record["runs"] = len(runs)
    return record


def run_worker(name: str, min_seconds: float) -> dict:
    cmd = [sys.executable, __file__, "--worker", name, "--min-seconds", str(min_seconds)]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"worker for {name} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def thread_counts(cores: int) -> list[int]:
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def thread_throughput(frame: dict, threads: int, per_thread: int) -> float:
    import _tkz_cpp

    barrier = threading.Barrier(threads + 1)
    errors: list[BaseException] = []

    def job():
        barrier.wait()
        try:
            for _ in range(per_thread):
                _tkz_cpp.analyze(frame, {})
        except BaseException as exc:  # reported after the join
            errors.append(exc)

    pool = [threading.Thread(target=job) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return threads * per_thread / elapsed


def lock_held_seconds(frame: dict, repeats: int = 3) -> tuple[float, float, float]:
    """Estimate the time per analysis that holds the interpreter lock (the conversions).

    A second thread runs a pure-Python loop and sums the gaps of more than
    0.2 ms between its iterations: it stalls while the analysing thread holds
    the lock. The gaps of the loop running alone (scheduling noise) are
    subtracted. Returns (seconds per analysis, seconds holding the lock,
    seconds of the input conversion alone).
    """
    import _tkz_cpp

    def spin(stop: threading.Event, out: list) -> None:
        gaps, last = 0.0, time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            if now - last > 2e-4:
                gaps += now - last
            last = now
        out.append(gaps)

    def measure(work) -> tuple[float, float]:
        stop, out = threading.Event(), []
        spinner = threading.Thread(target=spin, args=(stop, out))
        spinner.start()
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        stop.set()
        spinner.join()
        return elapsed, out[0]

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        idle_time, idle_gaps = measure(lambda: time.sleep(1.0))
        total, gaps = measure(lambda: [_tkz_cpp.analyze(frame, {}) for _ in range(repeats)])
    finally:
        sys.setswitchinterval(previous)
    held = max(0.0, gaps - idle_gaps / idle_time * total) / repeats

    # An angle outside [0, 180] fails right after the conversion of both dictionaries.
    start = time.perf_counter()
    for _ in range(repeats):
        try:
            _tkz_cpp.analyze(frame, {"hbond_angle_deg": 200.0})
        except ValueError:
            pass
    conversion = (time.perf_counter() - start) / repeats
    return total / repeats, held, conversion


def _process_job(args) -> tuple[float, float]:
    name, per_process, barrier = args
    import _tkz_cpp

    frame = build_frame(name)
    _tkz_cpp.analyze(frame, {})  # warm-up
    barrier.wait()
    start = time.time()
    for _ in range(per_process):
        _tkz_cpp.analyze(frame, {})
    return start, time.time()


def process_throughput(name: str, processes: int, per_process: int) -> float:
    """The same work in separate processes: what the machine allows without any shared heap."""
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    with context.Manager() as manager:
        barrier = manager.Barrier(processes)
        with context.Pool(processes) as pool:
            spans = pool.map(_process_job, [(name, per_process, barrier)] * processes)
    start = min(s for s, _ in spans)
    end = max(e for _, e in spans)
    return processes * per_process / (end - start)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="TKZ end-to-end benchmark")
    parser.add_argument("--quick", action="store_true", help="only the 10^4-water frames")
    parser.add_argument("--min-seconds", type=float, default=3.0, help="timing per frame, seconds")
    parser.add_argument("--threads-frame", default="sI 10^4", choices=sorted(FRAMES))
    parser.add_argument("--per-thread", type=int, default=3, help="analyses per thread in the thread test")
    parser.add_argument("--no-processes", dest="processes", action="store_false",
                        help="skip the comparison with separate processes")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        print(json.dumps(worker(args.worker, args.min_seconds)))
        return 0

    import _tkz_cpp

    cores = os.cpu_count() or 1
    names = QUICK if args.quick else tuple(FRAMES)
    print("## TKZ end-to-end benchmark\n")
    print(f"- command: `./run.sh bench bench_end_to_end.py{' --quick' if args.quick else ''}`")
    print(f"- machine: {cpu_model()}, nproc {cores}, {platform.system()} {platform.release()}, "
          f"load average before the run {os.getloadavg()[0]:.1f}")
    print(f"- Python {platform.python_version()}, TKZ core {_tkz_cpp.core_version()}, default options")
    print("- frames: GenIce2 hydrates (TIP4P, a guest in every cage) tiled from tests/data\n")

    records = [run_worker(name, args.min_seconds) for name in names]
    print("| frame | waters | atoms | rings | cages | analyses/s | s/analysis | peak RSS MiB "
          "| input MiB | output MiB | analysis beyond in/out, B/water (goal < 2048) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in records:
        print(f"| {r['name']} | {r['waters']} | {r['atoms']} | {r['rings']} | {r['cages']} "
              f"| {1 / r['seconds']:.3f} | {r['seconds']:.3f} | {r['peak_mib']:.0f} | {r['input_mib']:.1f} "
              f"| {r['output_mib']:.1f} | {r['beyond_per_water']:.0f} |")
    for r in records:
        if r["warnings"]:
            print(f"\nwarnings for {r['name']}: {'; '.join(r['warnings'])}")
    if not all(r["exact_peak"] for r in records):
        print("\n(the high-water mark could not be reset: peaks include the set-up)")

    frame = build_frame(args.threads_frame)
    _tkz_cpp.analyze(frame, {})  # warm-up
    single = thread_throughput(frame, 1, args.per_thread)
    print(f"\n### Threads analysing {args.threads_frame} ({len(frame['waters'])} waters) at once\n")
    print("| threads | analyses/s | speed-up | efficiency (goal >= 0.8) | same number of processes: analyses/s, efficiency |")
    print("|---:|---:|---:|---:|---:|")
    for n in thread_counts(cores):
        rate = single if n == 1 else thread_throughput(frame, n, args.per_thread)
        procs = process_throughput(args.threads_frame, n, args.per_thread) if args.processes else None
        proc_text = f"{procs:.3f}, {procs / (n * single):.2f}" if procs else "-"
        print(f"| {n} | {rate:.3f} | {rate / single:.2f} | {rate / (n * single):.2f} | {proc_text} |", flush=True)
    per_call, held, conversion = lock_held_seconds(frame)
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    light = _tkz_cpp.analyze(frame, {"cage_enabled": False, "compute_f3": False, "compute_f4": False})
    middle = time.perf_counter()
    del light
    release = time.perf_counter() - middle
    gc.enable()
    light = middle - start
    serial = held / per_call
    print(f"\nInterpreter lock, per analysis of {per_call * 1e3:.0f} ms: held about {held * 1e3:.0f} ms "
          f"(from the stalls of a second Python thread; too high on a loaded machine), of which the input "
          f"conversion takes {conversion * 1e3:.0f} ms. Bond graph and rings alone with both conversions "
          f"take {light * 1e3:.0f} ms, and freeing their result {release * 1e3:.0f} ms. With a serial share "
          f"of {serial:.1%} the speed-up of {cores} threads is at most {1 / (serial + (1 - serial) / cores):.1f}.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
