"""Repeated calls, successful and failing, leave resident memory and reference counts flat.

Both entry points are checked: `analyze`, and `analyze_arrays` on the same
frame dictionaries and on their compact forms (whose results own C++ buffers
through capsules).

Runs in a child interpreter: warm up, then two windows of thousands of calls;
the second must leave the resident size where the first left it (during the
first the allocator may still settle one step higher, which does not grow with
the calls, while a leak grows both), and reference counts and tracked objects
must not change over both. Every kind of failure is in the mix, because an exception unwinding out
of the conversion, the validation or the middle of the cage search is where
records and Python objects are most easily left behind. The frames of the
failing calls are large so that anything leaked per call adds up quickly.
"""

import json
import os

import pytest

SANITIZED = bool(os.environ.get("TKZ_SANITIZED"))
HYDRATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "sI_ch4_tip3p.npz")

LEAK_CHECK = r"""
import ctypes, gc, json, sys
import numpy as np
import _tkz_cpp
import lattices
import tkz.structures
from tkz import arrays

ROUNDS = @ROUNDS@
ENTRY = @ENTRY@
ON_WORKER = @ON_WORKER@

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

try:
    trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    trim = lambda _: None

def settle():
    gc.collect()
    trim(0)
    return rss_kb()

big = tkz.structures.read_frame(@PATH@)
# Three separate cages in one frame (512, 4^6 and 4^6-6^2), with a guest in each.
parts = [lattices.dodecahedron(), lattices.cube(), lattices.hexagonal_prism()]
positions, pair_edges, centers, offset = [], [], [], 0
for k, part in enumerate(parts):
    shift = np.array([2.0 * k, 0.0, 0.0])
    positions.append(part.positions + shift)
    centers.append(part.small_centers + shift)
    pair_edges += [(a + offset, b + offset) for a, b in part.edges]
    offset += part.n_waters
centers = np.vstack(centers)
cage_frame = {
    "positions": np.vstack(positions + [centers]),
    "waters": [{"oxygen": i} for i in range(offset)],
    "guests": [{"resid": k, "resname": "CH4", "atoms": [offset + k]} for k in range(len(centers))],
    "pair_edges": pair_edges,
}
pairs = {"bond_mode": "pairs"}
calls = [
    (cage_frame, pairs, None),
    (cage_frame, dict(pairs, scientific_validation=True, occupancy_mode="auto", ring_sizes=[4, 5, 6]), None),
    (cage_frame, dict(pairs, max_total_states=5, max_boundary_candidates=1), None),
    # failures: validation of a large frame, deep in the cage search, after the search
    (big, {"hbond_angle_deg": float("nan")}, ValueError),
    (dict(big, waters=big["waters"] + [{"oxygen": 0}]), {}, ValueError),
    (cage_frame, dict(pairs, occupancy_mode="nowhere"), ValueError),
    (cage_frame, dict(pairs, cage_report_types="512,5^x"), ValueError),
    # failures in the conversion, with the frame half built
    (dict(big, waters=big["waters"] + [{"oxygen": 2**40}]), {}, RuntimeError),
    (dict(big, waters=big["waters"] + [{"hydrogens": [1]}]), {}, KeyError),
    (dict(big, pair_edges=[(0, 1)] * 500 + [7]), {}, TypeError),
    (big, {"ring_sizes": [4, 5, "6"]}, RuntimeError),
]

if ENTRY == "compact":
    def compact(frame):
        try:
            return arrays.compact_frame(frame)
        except (KeyError, TypeError, ValueError):
            return frame  # content without a compact form stays a dictionary
    calls = [(compact(frame), options, error) for frame, options, error in calls]
call = _tkz_cpp.analyze if ENTRY == "analyze" else _tkz_cpp.analyze_arrays

def one_round():
    for frame, options, error in calls:
        try:
            call(frame, options)
        except Exception as exc:
            assert error is not None and isinstance(exc, error), repr(exc)
        else:
            assert error is None

watched = [big["waters"], big["positions"], big["waters"][0], cage_frame["pair_edges"], pairs, calls[0][0],
           calls[3][0], calls[4][0].get("water_oxygens", calls[4][0]["positions"])]

def measure():
    # Two windows of ROUNDS rounds after the warm-up: the allocator may still
    # settle at a higher level during the first (a step that does not grow
    # with the calls); a leak grows the second as much as the first.
    for _ in range(max(ROUNDS // 10, 20)):
        one_round()
    start = settle()
    objects_before = len(gc.get_objects())
    refs_before = [sys.getrefcount(x) for x in watched]
    for _ in range(ROUNDS):
        one_round()
    middle = settle()
    for _ in range(ROUNDS):
        one_round()
    after = settle()
    print(json.dumps({"calls": ROUNDS * len(calls), "growth_kb": after - middle, "first_window_kb": middle - start,
                      "rss_kb": after, "refs": [a - b for a, b in zip([sys.getrefcount(x) for x in watched], refs_before)],
                      "objects": len(gc.get_objects()) - objects_before}))

if ON_WORKER:
    import threading
    worker = threading.Thread(target=measure)
    worker.start()
    worker.join()
else:
    measure()
"""


@pytest.mark.timeout(600)
@pytest.mark.parametrize("entry", ["analyze", "analyze_arrays", "compact"])
def test_repeated_calls_leave_memory_flat(run_isolated, entry):
    rounds = 300 if SANITIZED else 1000
    code = LEAK_CHECK.replace("@ROUNDS@", str(rounds)).replace("@PATH@", repr(HYDRATE)).replace("@ENTRY@", repr(entry))
    # A call on the main thread runs its analysis on a helper thread of its
    # own; AddressSanitizer keeps a record of every thread that has ended
    # (some hundred bytes), which would read as growth. Under the sanitizer
    # the calls therefore run on one worker thread, which analyses in place;
    # the release build checks the main thread's calls.
    code = code.replace("@ON_WORKER@", repr(SANITIZED))
    # Under ASan freed blocks wait in a quarantine, which would read as growth.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    report = json.loads(run_isolated(code, timeout=540, env=env if SANITIZED else None).strip().splitlines()[-1])
    assert report["refs"] == [0] * 8, "reference counts of input objects changed"
    assert report["objects"] < 50, "Python objects accumulate"
    # Tolerance: allocator noise (about 20 kB here); 100 bytes lost per call
    # would exceed it in the release build, 300 bytes in the sanitizer build.
    assert report["growth_kb"] < 1024, report
