"""`analyze` from many Python threads: identical results, failures inside the
analysis that leave the interpreter lock usable, and proof that the lock is
released while the analysis runs."""

import copy
import sys
import threading
import time

import numpy as np
import pytest

import _tkz_cpp
import lattices

THREADS = 24
ROUNDS = 3
JOIN_TIMEOUT_S = 300


def water_frame(n, seed, density=33.0):
    """Random waters with two hydrogens each in a periodic cube (about liquid density)."""
    rng = np.random.default_rng(seed)
    length = (n / density) ** (1.0 / 3.0)
    oxygens = rng.random((n, 3)) * length
    hydrogens = (oxygens[:, None, :] + 0.1 * rng.normal(size=(n, 2, 3))).reshape(-1, 3)
    waters = [{"oxygen": i, "hydrogens": [n + 2 * i, n + 2 * i + 1]} for i in range(n)]
    return {"positions": np.vstack([oxygens, hydrogens]), "waters": waters, "box": [length] * 3}


def jobs():
    """One (frame, options) per thread, all different: noisy structure I
    supercells with guests in mode "oo", random hydrogen-bonded waters, and
    structure I with explicit pairs."""
    base = lattices.structure_i(2)
    out = []
    for k in range(THREADS):
        kind = k % 3
        if kind == 1:
            out.append((water_frame(150 + 10 * k, seed=k), {"cage_enabled": False}))
            continue
        lat = copy.copy(base)
        lat.positions = base.positions + np.random.default_rng(k).normal(scale=0.004, size=base.positions.shape)
        if kind == 0:
            frame = lat.frame(guests=lat.small_centers, edges=False)
            out.append((frame, {"bond_mode": "oo", "oo_cutoff_nm": lattices.SI_BOND_CUTOFF_NM}))
        else:
            out.append((lat.frame(edges=True), {"bond_mode": "pairs", "cage_target_types": "512"}))
    return out


def run_threads(targets):
    """Start one thread per callable at the same moment; return what each returned
    or raised, in order."""
    barrier = threading.Barrier(len(targets))
    outcomes = [None] * len(targets)

    def run(i, target):
        barrier.wait()
        try:
            outcomes[i] = ("ok", target())
        except BaseException as error:  # reported below, not lost in the thread
            outcomes[i] = ("error", error)

    threads = [threading.Thread(target=run, args=(i, t), daemon=True) for i, t in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT_S)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    return outcomes


@pytest.fixture(scope="module")
def serial():
    work = jobs()
    return work, [_tkz_cpp.analyze(f, o) for f, o in work]


def test_parallel_calls_give_the_serial_results(serial):
    work, expected = serial
    assert len(work) >= 16

    def repeat(frame, options):
        return [_tkz_cpp.analyze(frame, options) for _ in range(ROUNDS)]

    outcomes = run_threads([lambda f=f, o=o: repeat(f, o) for f, o in work])
    for k, (status, value) in enumerate(outcomes):
        assert status == "ok", value
        assert all(result == expected[k] for result in value), f"thread {k} differs from the serial run"


FAILING = [
    ({"hbond_angle_deg": 200}, ValueError, "^hbond_angle_deg must be between 0 and 180$"),
    ({"bond_mode": "bogus"}, ValueError, "^bond_mode must be auto, hbond, oo, or pairs$"),
    ({"bond_mode": "oo", "oo_cutoff_nm": float("nan")}, ValueError, "^graph cutoff must be positive and finite$"),
    ({"ring_sizes": [3]}, ValueError, "^ring_sizes must be a nonempty subset of 4, 5, and 6$"),
]


def test_failures_inside_the_analysis_leave_the_lock_usable(serial):
    work, expected = serial
    stop = threading.Event()
    ticks = [0]

    def python_work():
        # Plain Python running beside the analyses all the time.
        while not stop.is_set():
            ticks[0] += 1

    def failing_then_good(k):
        frame, options = work[k]
        bad, error, message = FAILING[k % len(FAILING)]
        for _ in range(ROUNDS):
            with pytest.raises(error, match=message):
                _tkz_cpp.analyze(frame, {**options, **bad})
        return _tkz_cpp.analyze(frame, options)

    def good(k):
        return _tkz_cpp.analyze(*work[k])

    counter = threading.Thread(target=python_work, daemon=True)
    counter.start()
    try:
        before = ticks[0]
        outcomes = run_threads([
            (lambda k=k: failing_then_good(k)) if k % 2 == 0 else (lambda k=k: good(k)) for k in range(len(work))
        ])
        during = ticks[0]
        time.sleep(0.01)
        assert counter.is_alive() and ticks[0] > during > before
    finally:
        stop.set()
        counter.join(JOIN_TIMEOUT_S)
    for k, (status, value) in enumerate(outcomes):
        assert status == "ok", value
        assert value == expected[k]
    # The calling thread goes on working after failures of its own.
    with pytest.raises(ValueError, match=FAILING[0][2]):
        _tkz_cpp.analyze(work[0][0], FAILING[0][0])
    assert _tkz_cpp.analyze(*work[0]) == expected[0]


def slow_job(n):
    """A frame whose analysis is long while its conversions are short: many
    candidate pairs per water, none of them bonded (angle 0), no cages."""
    options = {
        "bond_mode": "hbond",
        "hbond_angle_deg": 0.0,
        "hbond_distance_nm": 1.0,
        "cage_enabled": False,
        "compute_f3": False,
        "compute_f4": False,
    }
    return water_frame(n, seed=7), options


def test_the_lock_is_released_while_the_analysis_runs():
    # Grow the frame until one call takes long enough to measure.
    for n in (4000, 8000, 16000, 32000, 64000, 128000):
        frame, options = slow_job(n)
        start = time.perf_counter()
        _tkz_cpp.analyze(frame, options)
        if time.perf_counter() - start > 0.2:
            break

    marks = {}

    class LastOption:
        """compute_f4, the last option converted: its truth value is read with
        the lock held just before the analysis starts."""

        def __bool__(self):
            marks["start"] = time.perf_counter()
            return False

    results = []

    def work():
        try:
            results.append(_tkz_cpp.analyze(frame, {**options, "compute_f4": LastOption()}))
        finally:
            marks["end"] = time.perf_counter()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        while "start" not in marks:
            pass
        # Count how long this thread keeps running Python while the other analyses.
        first = time.perf_counter()
        last, steps = first, 0
        while "end" not in marks:
            last = time.perf_counter()
            steps += 1
        worker.join(JOIN_TIMEOUT_S)
    finally:
        sys.setswitchinterval(interval)
    assert results, "the analysis failed"
    window = marks["end"] - marks["start"]
    running = min(last, marks["end"]) - first
    # With the lock held for the whole analysis this thread could run for one
    # switch interval at most; released, it runs for nearly the whole window.
    assert window > 0.05
    assert running > 0.5 * window, (running, window, steps)
