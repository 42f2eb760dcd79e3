"""Thread stress and bounded worst cases, each in a child interpreter.

A crash, a sanitizer report or a hang of the child fails the test (see the
`run_isolated` fixture) instead of ending the test run.
"""

import json
import os

import pytest

SANITIZED = bool(os.environ.get("TKZ_SANITIZED"))
HYDRATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "sI_ch4_tip3p.npz")

# Memory cap of the worst-case children: an address-space limit for the
# release build; the sanitizer build reserves terabytes of shadow address
# space, so there ASan's own resident-memory limit stands in.
MEMORY_CAP_MB = 3000
CAP_ENV = {}
CAP_CODE = ""
if SANITIZED:
    CAP_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={MEMORY_CAP_MB}"}
else:
    CAP_CODE = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, ({MEMORY_CAP_MB} << 20, {MEMORY_CAP_MB} << 20))
"""

THREAD_STRESS = r"""
import json, math, random, sys, threading
import numpy as np
import _tkz_cpp
import lattices
import tkz.structures

THREADS, ROUNDS = {threads}, {rounds}

def comparable(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, dict):
        return {{k: comparable(v) for k, v in value.items()}}
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    return value

def outcome(frame, options):
    try:
        return ("ok", comparable(_tkz_cpp.analyze(frame, options)))
    except Exception as exc:
        return (type(exc).__name__, str(exc))

hydrate = tkz.structures.read_frame({path!r})
tasks = []
rng = np.random.default_rng(5)
for k in range({hydrate_frames}):
    frame = dict(hydrate, positions=hydrate["positions"] + rng.normal(0, 0.004, hydrate["positions"].shape))
    tasks.append((frame, {{"occupancy_mode": ["polyhedron", "center", "auto"][k % 3]}}))
si = lattices.structure_i(2, noise=0.01, seed=1)
tasks.append((si.frame(guests=np.vstack([si.small_centers, si.large_centers])), {{"bond_mode": "pairs"}}))
tasks.append((si.frame(edges=False), {{"bond_mode": "oo", "oo_cutoff_nm": 0.3, "scientific_validation": True}}))
nan_frame = si.frame()
nan_frame["positions"][::9] = math.nan  # NaN keys in the candidate ranking
tasks.append((nan_frame, {{"bond_mode": "pairs", "max_boundary_candidates": 1, "max_total_states": 20000}}))
# Calls that fail: in the conversion (the GIL held), in the validation, deep in
# the cage search (occupancy mode, read at the first accepted cage) and after it
# (the report list).
bad = dict(hydrate, waters=hydrate["waters"] + [{{"oxygen": len(hydrate["positions"])}}])
tasks.append((bad, {{}}))
tasks.append((hydrate, {{"occupancy_mode": "inside"}}))
tasks.append((hydrate, {{"cage_report_types": ["512", "bogus"]}}))
tasks.append((hydrate, {{"max_faces": 20.0}}))
tasks.append((hydrate, {{"hbond_angle_deg": 200}}))

serial = [outcome(f, o) for f, o in tasks]
kinds = sorted({{s[0] for s in serial}})
barrier = threading.Barrier(THREADS)
mismatches, calls, errors = [], [0] * THREADS, []

def worker(t):
    try:
        order = list(range(len(tasks))) * ROUNDS
        random.Random(t).shuffle(order)
        barrier.wait()
        for i in order:
            got = outcome(*tasks[i])
            calls[t] += 1
            if got != serial[i]:
                mismatches.append((t, i, got[0], serial[i][0]))
    except BaseException as exc:
        errors.append(repr(exc))

threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(json.dumps({{"calls": sum(calls), "tasks": len(tasks), "mismatches": mismatches[:5], "errors": errors,
                   "kinds": kinds, "cages": [len(s[1]["cages"]) if s[0] == "ok" else None for s in serial]}}))
"""


@pytest.mark.timeout(600)
def test_threads_give_the_serial_results(run_isolated):
    threads, rounds, hydrate_frames = 24, (1 if SANITIZED else 2), (3 if SANITIZED else 6)
    code = THREAD_STRESS.format(threads=threads, rounds=rounds, hydrate_frames=hydrate_frames, path=HYDRATE)
    out = run_isolated(code, timeout=540)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["errors"] == []
    assert report["mismatches"] == []
    assert report["calls"] == threads * rounds * report["tasks"]
    # The mix really holds successes with cages and each kind of failure.
    assert report["kinds"] == ["RuntimeError", "ValueError", "ok"]
    assert report["cages"][:hydrate_frames + 1] == [64] * (hydrate_frames + 1), report["cages"]


WORST_CASE = CAP_CODE + r"""
import json, resource, time
import numpy as np
import _tkz_cpp

def dense(n, p, seed):
    rng = np.random.default_rng(seed)
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < p]
    return {"positions": rng.uniform(0, 2, (n, 3)), "waters": [{"oxygen": i} for i in range(n)], "pair_edges": pairs}

out = {}
# The largest face count with every ring size, on a frame without rings and on
# one ideal cage: the type catalogue must not grow with max_faces.
huge = {"max_faces": 2**31 - 1, "ring_sizes": [6, 5, 4], "compute_f4": False}
out["empty"] = _tkz_cpp.analyze({"positions": np.zeros((1, 3)), "waters": [{"oxygen": 0}]}, huge)["warnings"]
out["cube"] = [c["cage_type"] for c in _tkz_cpp.analyze(
    {"positions": np.array([[x, y, z] for x in (0, .28) for y in (0, .28) for z in (0, .28)]),
     "waters": [{"oxygen": i} for i in range(8)]},
    dict(huge, bond_mode="oo", oo_cutoff_nm=0.3, compute_f4=False))["cages"]]
# A dense random graph with every simple cycle as a ring: exponential without
# the limits. Per-seed limit at its default; the total kept small for a fast suite
# (bench/bench_limits.py runs the full defaults and the growth with the limits).
frame = dense(@N@, 0.5, 1)
options = dict(huge, bond_mode="pairs", chordless=False, max_total_states=@TOTAL@, compute_f4=False)
t = time.time()
result = _tkz_cpp.analyze(frame, options)
out["dense"] = {"rings": len(result["rings"]), "warnings": result["warnings"], "seconds": time.time() - t}
out["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
print(json.dumps(out))
"""


@pytest.mark.timeout(600)
def test_worst_case_search_is_cut_short_by_the_limits(run_isolated):
    total = 40_000 if SANITIZED else 200_000
    code = WORST_CASE.replace("@N@", "12").replace("@TOTAL@", str(total))
    report = json.loads(run_isolated(code, timeout=540, env=CAP_ENV).strip().splitlines()[-1])
    assert report["empty"] == []
    assert report["cube"] == ["4^6"]
    dense = report["dense"]
    assert dense["rings"] > 400
    assert dense["warnings"] == [
        "Cage search reached max_states_per_seed=20000; increase it for exhaustive cage counts.",
        f"Cage search reached max_total_states={total}; increase it for exhaustive cage counts.",
        "Cage search ranked more shared-edge candidates than max_boundary_candidates=8.",
    ]
