"""Bond graph speed and memory against SciPy's cKDTree pair search.

Random liquid-density frames (33 waters per nm^3, oxygen-oxygen cutoff
0.35 nm) of 10^4, 10^5 and 10^6 waters, once in a periodic cubic box and once
without a box. For each frame, in separate worker processes (so that each peak
memory figure is its own):

- "tkz analyze": ``_tkz_cpp.analyze`` with bond mode "oo", ring sizes [4],
  cages and F3/F4 off, timed as a whole (conversion of the frame dictionary,
  the graph, the 4-ring search and the result dictionary included);
- "tkz graph (C++)": ``build_bond_graph`` alone, timed inside a small C++
  driver (bench/cpp) built on first use;
- "cKDTree": wrapping into the box (periodic case), tree construction,
  ``query_pairs(r, output_type="ndarray")`` (with ``boxsize`` in the periodic
  case) and a lexicographic sort into the same sorted pair list.

The edge lists of all three are checked to be identical. Prints a Markdown table.

    TKZ_ENV=<name> ./run.sh bench bench_bond_graph.py [--sizes 10000,100000] [--repeats 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

DENSITY = 33.0  # waters per nm^3
CUTOFF = 0.35
ROOT = Path(__file__).resolve().parent.parent


def make_positions(n, seed=2026):
    side = (n / DENSITY) ** (1.0 / 3.0)
    rng = np.random.default_rng(seed + n)
    return rng.uniform(0.0, side, size=(n, 3)), side


def status_mib(key):
    """A field of /proc/self/status (VmRSS: resident now, VmHWM: peak) in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024.0
    raise KeyError(key)


def start_peak():
    """Resident size now, with the peak restarted there (Linux clear_refs "5")."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_mib("VmRSS:")


def peak_mib():
    return status_mib("VmHWM:")


def worker(method, n, boxed, repeats, out_path):
    positions, side = make_positions(n)
    if method == "tkz":
        import _tkz_cpp

        frame = {"positions": positions, "waters": [{"oxygen": k} for k in range(n)]}
        if boxed:
            frame["box"] = [side, side, side]
        options = {"bond_mode": "oo", "oo_cutoff_nm": CUTOFF, "ring_sizes": [4], "cage_enabled": False,
                   "compute_f3": False, "compute_f4": False}
        before = start_peak()
        best = float("inf")
        for r in range(repeats):
            start = time.perf_counter()
            result = _tkz_cpp.analyze(frame, options)
            best = min(best, time.perf_counter() - start)
            if r == 0:
                after = peak_mib()
                edges = np.array(result["edges"], dtype=np.int64).reshape(-1, 2)
            del result
    elif method == "ckdtree":
        from scipy.spatial import cKDTree

        before = start_peak()
        best = float("inf")
        for r in range(repeats):
            start = time.perf_counter()
            if boxed:
                data = np.mod(positions, side)
                data[data >= side] = 0.0
                tree = cKDTree(data, boxsize=side)
            else:
                tree = cKDTree(positions)
            pairs = tree.query_pairs(CUTOFF, output_type="ndarray")
            pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]
            best = min(best, time.perf_counter() - start)
            if r == 0:
                after = peak_mib()
                edges = pairs.astype(np.int64)
            del tree, pairs
    else:
        raise SystemExit(f"unknown method {method}")
    np.save(out_path, edges)
    print(json.dumps({"seconds": best, "peak_mib": after, "extra_mib": after - before, "edges": len(edges)}))


def run_worker(method, n, boxed, repeats, out_path):
    cmd = [sys.executable, __file__, "--worker", method, str(n), str(int(boxed)), str(repeats), str(out_path)]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_driver():
    env = os.environ.get("TKZ_ENV")
    build = ROOT / "build" / ("envs/" + env if env else "") / "bench-cpp"
    subprocess.run(["cmake", "-S", str(ROOT / "bench" / "cpp"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 1)], check=True, capture_output=True)
    return build / "bench_bond_graph"


def run_driver(driver, n, boxed, repeats, tmp):
    positions, side = make_positions(n)
    frame_path = Path(tmp) / f"frame_{n}_{int(boxed)}.bin"
    edges_path = Path(tmp) / f"cpp_{n}_{int(boxed)}.bin"
    with open(frame_path, "wb") as f:
        np.array([n], dtype=np.int64).tofile(f)
        np.array([int(boxed)], dtype=np.int32).tofile(f)
        np.array([side, side, side, CUTOFF], dtype=np.float64).tofile(f)
        np.ascontiguousarray(positions, dtype=np.float64).tofile(f)
    done = subprocess.run([str(driver), str(frame_path), str(edges_path), str(repeats)], check=True,
                          capture_output=True, text=True)
    fields = dict(item.split("=") for item in done.stdout.split())
    edges = np.fromfile(edges_path, dtype=np.int32).astype(np.int64).reshape(-1, 2)
    frame_path.unlink()
    edges_path.unlink()
    return {"seconds": float(fields["seconds"]), "peak_mib": int(fields["peak_kib"]) / 1024.0,
            "extra_mib": int(fields["extra_kib"]) / 1024.0, "edges": int(fields["edges"])}, edges


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        method, n, boxed, repeats, out_path = args.worker
        worker(method, int(n), bool(int(boxed)), int(repeats), out_path)
        return

    driver = build_driver()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in [int(s) for s in args.sizes.split(",")]:
            for boxed in (True, False):
                runs = {}
                lists = {}
                for method in ("tkz", "ckdtree"):
                    out = Path(tmp) / f"{method}.npy"
                    runs[method] = run_worker(method, n, boxed, args.repeats, out)
                    lists[method] = np.load(out)
                runs["cpp"], lists["cpp"] = run_driver(driver, n, boxed, args.repeats, tmp)
                same = (np.array_equal(lists["tkz"], lists["ckdtree"]) and np.array_equal(lists["cpp"], lists["tkz"]))
                rows.append((n, "periodic" if boxed else "none", runs, same))
                print(f"done n={n} box={'periodic' if boxed else 'none'}", file=sys.stderr)

    print(f"Bond graph, mode \"oo\", cutoff {CUTOFF} nm, {DENSITY:g} waters/nm^3, best of {args.repeats}; "
          "peak = peak resident size of the process (VmHWM), extra = peak minus the resident size just before the first timed call.\n")
    print("| waters | box | edges | tkz graph C++ (s) | tkz analyze (s) | cKDTree (s) | graph C++ / cKDTree "
          "| C++ peak / extra (MiB) | analyze peak / extra (MiB) | cKDTree peak / extra (MiB) | same pairs |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for n, box, runs, same in rows:
        c, a, k = runs["cpp"], runs["tkz"], runs["ckdtree"]
        print(f"| {n:,} | {box} | {c['edges']:,} | {c['seconds']:.4f} | {a['seconds']:.4f} | {k['seconds']:.4f} "
              f"| {c['seconds'] / k['seconds']:.2f} | {c['peak_mib']:.0f} / {c['extra_mib']:.0f} "
              f"| {a['peak_mib']:.0f} / {a['extra_mib']:.0f} | {k['peak_mib']:.0f} / {k['extra_mib']:.0f} "
              f"| {'yes' if same else 'NO'} |")


if __name__ == "__main__":
    main()
