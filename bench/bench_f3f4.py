"""F3/F4 on 10^5 waters: the C++ stage against a vectorised NumPy reference.

Frame: oxygens uniform at 33 waters per nm^3 in a periodic cube, two
hydrogens per water at 0.09572 nm with an H-O-H angle of 104.52 degrees in a
random orientation; bonds within an O-O cutoff of 0.35 nm (about 5.9 per
water), given to the core as explicit pairs.

Timed:
  tkz C++        compute_f3_f4 alone, called from the small C++ harness of
                 bench_rings.py (best of several runs)
  tkz analyze    analyze() with F3/F4 on minus analyze() with both off, same
                 frame, bond mode "pairs", ring sizes [4], cages off (best of runs)
  NumPy          the vectorised reference used by the tests
                 (tests/python/test_order_parameters.py), best of runs
The per-water values of analyze() and of the reference are compared.

Usage: TKZ_ENV=NAME ./run.sh bench bench_f3f4.py [--waters 100000] [--reps 5]
"""

import argparse
import importlib.util
import pathlib
import sys
import tempfile

import numpy as np
from scipy.spatial import cKDTree

import _tkz_cpp
from bench_rings import ROOT, build_harness, run_harness, write_graph_file
from harness import best_of


def load_reference():
    path = ROOT / "tests" / "python" / "test_order_parameters.py"
    spec = importlib.util.spec_from_file_location("tkz_f3f4_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.reference_f3_f4


def water_frame(n_waters, rng, density=33.0, cutoff=0.35, oh=0.09572, hoh_deg=104.52):
    box = (n_waters / density) ** (1.0 / 3.0)
    oxygen = rng.random((n_waters, 3)) * box
    # Random orthonormal frames: hydrogens in the plane of two random axes.
    a = rng.normal(size=(n_waters, 3))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    b = rng.normal(size=(n_waters, 3))
    b -= np.sum(a * b, axis=1, keepdims=True) * a
    b /= np.linalg.norm(b, axis=1, keepdims=True)
    half = np.radians(hoh_deg) / 2.0
    h1 = oxygen + oh * (np.cos(half) * a + np.sin(half) * b)
    h2 = oxygen + oh * (np.cos(half) * a - np.sin(half) * b)
    positions = np.stack([oxygen, h1, h2], axis=1).reshape(-1, 3)
    ids = np.arange(3 * n_waters, dtype=np.int32).reshape(-1, 3)
    pairs = cKDTree(oxygen, boxsize=box).query_pairs(cutoff, output_type="ndarray")
    pairs = np.sort(pairs, axis=1)
    pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]
    edges = 3 * pairs.astype(np.int64)  # oxygen atom indices
    waters = [{"oxygen": int(o), "hydrogens": [int(o) + 1, int(o) + 2]} for o in ids[:, 0]]
    return positions, box, ids, edges, waters


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--waters", type=int, default=100_000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    reference = load_reference()
    exe = build_harness()
    rng = np.random.default_rng(7)
    positions, box, ids, edges, waters = water_frame(args.waters, rng)
    boxes = [box] * 3

    with tempfile.TemporaryDirectory() as tmpdir:
        path = pathlib.Path(tmpdir) / "frame.bin"
        write_graph_file(path, args.waters, edges, oxygens=ids[:, 0], hydrogens=ids[:, 1:],
                         positions=positions, box=boxes)
        line = run_harness(exe, "f3f4", path, args.reps)[0]
    cpp_s = float(line[1])
    cpp_f3_mean, cpp_f4_mean = float(line[4]), float(line[5])

    frame = {"positions": positions, "waters": waters, "box": boxes, "pair_edges": edges}
    base = {"bond_mode": "pairs", "cage_enabled": False, "ring_sizes": [4]}
    off_s, _ = best_of(args.reps, lambda: _tkz_cpp.analyze(frame, {**base, "compute_f3": False, "compute_f4": False}))
    on_s, result = best_of(args.reps, lambda: _tkz_cpp.analyze(frame, base))

    edge_list = [tuple(e) for e in result["edges"]]
    ref_s, (f3, f4) = best_of(max(1, args.reps // 2), lambda: reference(positions, waters, edge_list, boxes))
    got3 = np.array([np.nan if w["f3"] is None else w["f3"] for w in result["f3f4"]["per_water"]])
    got4 = np.array([np.nan if w["f4"] is None else w["f4"] for w in result["f3f4"]["per_water"]])
    same_absent = np.array_equal(np.isnan(got3), np.isnan(f3)) and np.array_equal(np.isnan(got4), np.isnan(f4))
    diff = max(np.nanmax(np.abs(got3 - f3)), np.nanmax(np.abs(got4 - f4)))
    mean_diff = max(abs(cpp_f3_mean - np.nanmean(f3)), abs(cpp_f4_mean - np.nanmean(f4)))

    stage_s = on_s - off_s
    print()
    print(f"F3/F4 on {args.waters} waters, {len(edges)} bonds (seconds; speed-up = NumPy / tkz)")
    print(f"{'':28} {'seconds':>9} {'speed-up':>9}")
    print(f"{'NumPy vectorised reference':28} {ref_s:9.4f} {'1.0x':>9}")
    print(f"{'tkz compute_f3_f4 (C++)':28} {cpp_s:9.4f} {ref_s / cpp_s:8.1f}x")
    print(f"{'tkz analyze on - off':28} {stage_s:9.4f} {ref_s / stage_s:8.1f}x"
          f"   (analyze {on_s:.3f} s with, {off_s:.3f} s without)")
    print(f"f3_mean {result['f3f4']['f3_mean']:.12f}  f4_mean {result['f3f4']['f4_mean']:.12f}  "
          f"valid {result['f3f4']['f3_valid']}/{result['f3f4']['f4_valid']}")
    print(f"max |tkz - NumPy| per water {diff:.2e}; means (C++ harness) {mean_diff:.2e}; "
          f"absent values agree: {same_absent}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
