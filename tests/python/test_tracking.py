"""Cage tracking across frames, against the offline reference of track_reference.py."""

from __future__ import annotations

import functools
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _tkz_cpp
import tkz.structures as structures
from tkz.clusters import cage_arrays
from tkz.tracking import LIFETIME_COLUMNS, TRACK_COLUMNS, CageTracker
from track_reference import reference

DATA = Path(__file__).resolve().parent.parent / "data"

# A frame: (frame number, time in ps, cages as (type, waters) in frame order).


def arrays_of(cages, rng=None):
    """Type codes, a (shuffled) name table and the water CSR of a frame's cages."""
    names = sorted({kind for kind, _ in cages})
    if rng is not None:
        rng.shuffle(names)
    code = {n: k for k, n in enumerate(names)}
    offsets = np.zeros(len(cages) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(w) for _, w in cages])
    waters = np.array([x for _, w in cages for x in w], dtype=np.int64)
    return np.array([code[k] for k, _ in cages], dtype=np.int32), names, offsets, waters


def run_tracker(frames, pop_every=0, rng=None, max_gap=0):
    """Track ids per frame and all rows (sorted by track id) from the tracker."""
    tracker = CageTracker(max_gap=max_gap)
    ids, rows = [], []
    for k, (frame, time, cages) in enumerate(frames):
        ids.append(tracker.update(frame, time, *arrays_of(cages, rng)).tolist())
        if pop_every and k % pop_every == 0:
            rows += tracker.pop_finished()
    rows += tracker.close()
    assert tracker.n_frames == len(frames)
    assert tracker.n_tracks == len(rows)
    return ids, sorted(rows, key=lambda r: r["track_id"]), tracker


KEYS = [("512", (1, 2, 3)), ("512", (2, 3, 4)), ("51262", (1, 2, 3)), ("51262", (5, 6, 7, 8)),
        ("512", (9, 10, 11)), ("435663", (3, 4, 5, 6)), ("512", (3, 2, 1, 0))]


@st.composite
def sequences(draw, contiguous=False):
    n_frames = draw(st.integers(1, 12))
    gaps = draw(st.lists(st.integers(1, 3), min_size=n_frames, max_size=n_frames))
    frames = np.cumsum(gaps).tolist()
    dt = draw(st.sampled_from([0.5, 2.0, 10.0]))
    if contiguous:
        # Every key present over one interval of frame positions, or never.
        spans = [sorted(draw(st.lists(st.integers(0, n_frames - 1), min_size=2, max_size=2))) for _ in KEYS]
        live = [[KEYS[k] for k, (a, b) in enumerate(spans) if a <= p <= b] for p in range(n_frames)]
    else:
        live = [[KEYS[k] for k in draw(st.sets(st.integers(0, len(KEYS) - 1)))] for _ in range(n_frames)]
    out = []
    for p in range(n_frames):
        cages = draw(st.permutations(live[p])) if live[p] else []
        # Waters listed in any order within a cage.
        cages = [(kind, draw(st.permutations(list(w)))) for kind, w in cages]
        out.append((frames[p], frames[p] * dt, cages))
    return out


@settings(max_examples=300)
@given(frames=sequences(), pop_every=st.integers(0, 3), seed=st.integers(0, 1000), max_gap=st.integers(0, 3))
def test_tracks_match_the_offline_reference(frames, pop_every, seed, max_gap):
    ids, rows, tracker = run_tracker(frames, pop_every, np.random.default_rng(seed), max_gap)
    ref_ids, ref_rows = reference(frames, max_gap)
    assert ids == ref_ids
    assert rows == ref_rows
    assert all(tuple(r) == TRACK_COLUMNS for r in rows)
    # The lifetime distribution is the rows counted by type and lifetime in frames.
    counts: dict = {}
    for r in ref_rows:
        entry = counts.setdefault((r["type"], r["lifetime_frames"]), [0, 0, 0.0])
        entry[0] += 1
        entry[1] += r["censored_start"] or r["censored_end"]
        entry[2] += r["lifetime_ps"]
    table = tracker.lifetime_table()
    assert [tuple(t) == LIFETIME_COLUMNS for t in table] == [True] * len(table)
    assert [(t["type"], t["lifetime_frames"], t["tracks"], t["censored"]) for t in table] == [
        (k[0], k[1], v[0], v[1]) for k, v in sorted(counts.items())]
    for t in table:
        assert t["mean_lifetime_ps"] == pytest.approx(counts[(t["type"], t["lifetime_frames"])][2] / t["tracks"])


@settings(max_examples=150)
@given(frames=sequences(contiguous=True), stride=st.integers(2, 4), offset=st.integers(0, 3))
def test_a_stride_gives_the_same_tracks_subsampled(frames, stride, offset):
    # Cages that never leave and come back: every track of the strided run is
    # a track of the full run restricted to the analysed frames.
    _, full, _ = run_tracker(frames)
    sampled = frames[offset::stride]
    if not sampled:
        return
    _, strided, _ = run_tracker(sampled)
    kept = {f for f, _, _ in sampled}
    expected = []
    for r in full:
        inside = [f for f, _, _ in frames if r["birth_frame"] <= f <= r["last_frame"] and f in kept]
        if inside:
            expected.append((r["type"], tuple(r["waters"]), inside[0], inside[-1]))
    assert sorted((r["type"], tuple(r["waters"]), r["birth_frame"], r["last_frame"]) for r in strided) == sorted(expected)


A, B, C = ("512", [1, 2, 3]), ("51262", [4, 5, 6, 7]), ("51262", [1, 2, 3])


def test_birth_death_and_return_after_a_gap():
    # A lives in frames 0-20, is gone at 30 and back at 40 (a new track); B is
    # born at 10 and survives; C has A's waters but another type.
    frames = [(0, 0.0, [A]), (10, 5.0, [A, B]), (20, 10.0, [B, A, C]), (30, 15.0, [B]), (40, 20.0, [A, B])]
    ids, rows, tracker = run_tracker(frames)
    assert ids == [[0], [0, 1], [1, 0, 2], [1], [3, 1]]
    summary = [(r["track_id"], r["type"], r["birth_frame"], r["last_frame"], r["death_frame"], r["frames_seen"],
                r["lifetime_ps"], r["lifetime_max_ps"], r["censored_start"], r["censored_end"]) for r in rows]
    assert summary == [
        (0, "512", 0, 20, 30, 3, 10.0, None, True, False),
        (1, "51262", 10, 40, None, 4, 15.0, None, False, True),
        (2, "51262", 20, 20, 30, 1, 0.0, 10.0, False, False),
        (3, "512", 40, 40, None, 1, 0.0, None, False, True),
    ]
    assert tracker.n_live == 0  # closed


@pytest.mark.parametrize(
    "max_gap, expected",
    [
        # Continuous: A's absence at 30 cuts it in two; B's track ends at 30.
        (0, [(0, "512", 0, 20, 30, 3, 3, 0, None, True, False), (1, "51262", 10, 20, 30, 2, 2, 0, 15.0, False, False),
             (2, "512", 40, 50, None, 2, 2, 0, None, False, True)]),
        # One frame of absence is bridged: A keeps track 0 through the gap; B,
        # missing from the last three frames, has ended at 30.
        (1, [(0, "512", 0, 50, None, 6, 5, 1, None, True, True), (1, "51262", 10, 20, 30, 2, 2, 0, 15.0, False, False)]),
        # Up to three frames: B might still come back, so its end is censored.
        (3, [(0, "512", 0, 50, None, 6, 5, 1, None, True, True), (1, "51262", 10, 20, None, 2, 2, 0, None, False, True)]),
    ],
)
def test_intermittent_tracks_bridge_short_absences(max_gap, expected):
    frames = [(0, 0.0, [A]), (10, 5.0, [A, B]), (20, 10.0, [B, A]), (30, 15.0, []), (40, 20.0, [A]),
              (50, 25.0, [A])]
    _, rows, tracker = run_tracker(frames, max_gap=max_gap)
    summary = [(r["track_id"], r["type"], r["birth_frame"], r["last_frame"], r["death_frame"], r["lifetime_frames"],
                r["frames_seen"], r["gaps"], r["lifetime_max_ps"], r["censored_start"], r["censored_end"])
               for r in rows]
    assert summary == expected
    assert rows == reference(frames, max_gap)[1]
    assert sum(t["tracks"] for t in tracker.lifetime_table()) == len(expected)


def test_intermittent_tracks_end_max_gap_frames_after_their_death():
    tracker = CageTracker(max_gap=2)
    tracker.update(0, 0.0, *arrays_of([A, B]))
    tracker.update(1, 1.0, *arrays_of([B]))   # A is missing ...
    tracker.update(2, 2.0, *arrays_of([B]))
    assert tracker.pop_finished() == [] and tracker.n_live == 2
    tracker.update(3, 3.0, *arrays_of([B]))   # ... for three frames: it died at frame 1
    (row,) = tracker.pop_finished()
    assert (row["track_id"], row["last_frame"], row["death_frame"], row["death_time_ps"]) == (0, 0, 1, 1.0)
    assert tracker.n_live == 1


@pytest.mark.parametrize("max_gap", [-1, 1.5, "1", True, None])
def test_max_gap_must_be_a_whole_number_of_frames(max_gap):
    with pytest.raises(ValueError, match="max_gap must be a whole number of frames"):
        CageTracker(max_gap=max_gap)


def test_finished_tracks_leave_the_tracker():
    tracker = CageTracker()
    tracker.update(0, 0.0, *arrays_of([A, B]))
    assert (tracker.n_live, tracker.pop_finished()) == (2, [])
    tracker.update(1, 1.0, *arrays_of([B, C]))
    assert tracker.n_live == 2
    assert [r["track_id"] for r in tracker.pop_finished()] == [0]
    assert tracker.pop_finished() == []
    tracker.update(2, 2.0, *arrays_of([]))
    assert tracker.n_live == 0
    assert [r["track_id"] for r in tracker.pop_finished()] == [1, 2]
    assert tracker.close() == []


@pytest.mark.parametrize(
    "feed, message",
    [
        (lambda t: t.update(5, 0.0, *arrays_of([A])), "increasing order: frame 5 after frame 5"),
        (lambda t: t.update(3, 0.0, *arrays_of([A])), "increasing order: frame 3 after frame 5"),
        (lambda t: t.update(6, 0.0, *arrays_of([A, ("512", [3, 1, 2])])), "two cages have the same type and waters"),
        (lambda t: t.update(6, 0.0, [0], ["512"], [0, 2], [1, 2, 3]), "water offsets must partition"),
        (lambda t: t.update(6, 0.0, [1], ["512"], [0, 3], [1, 2, 3]), "type codes must index the type names"),
        (lambda t: t.update(6, 0.0, [0], ["512"], [0, 3], [1, -2, 3]), "non-negative 32-bit"),
        (lambda t: t.update(6, 0.0, [0], ["512"], [0, 3], [1.0, 2.0, 3.0]), "one-dimensional integer"),
        (lambda t: (t.close(), t.update(6, 0.0, *arrays_of([A]))), "the tracker is closed"),
    ],
)
def test_refused_updates_leave_the_tracker_as_it_was(feed, message):
    tracker = CageTracker()
    tracker.update(5, 1.0, *arrays_of([A, B]))
    with pytest.raises(ValueError, match=message):
        feed(tracker)
    if message != "the tracker is closed":
        assert tracker.n_live == 2
        tracker.update(7, 2.0, *arrays_of([B]))
        assert [(r["track_id"], r["death_frame"]) for r in tracker.close()] == [(0, 7), (1, None)]


# -- real frames: a structure I hydrate with thermal-like noise -------------------------

@functools.cache
def noisy_frames(n_frames: int = 8, sigma: float = 0.015):
    base = structures.read_frame(DATA / "sI_ch4_tip4p.npz")
    rng = np.random.default_rng(11)
    frames = []
    for k in range(n_frames):
        frame = dict(base)
        frame["positions"] = base["positions"] + rng.normal(0.0, sigma, base["positions"].shape)
        frames.append(frame)
    return frames


OPTIONS = {"bond_mode": "oo", "cage_target_types": "I"}


def cages_of(result):
    return [(c["cage_type"], c["waters"]) for c in result["cages"]]


def test_tracks_of_noisy_hydrate_frames_are_the_same_however_the_frames_were_analysed():
    frames = noisy_frames()
    serial = [_tkz_cpp.analyze(f, OPTIONS) for f in frames]
    # Threads finish in any order; the tracker is fed in frame order after.
    # They return array results, the serial run result dictionaries.
    done = {}
    with ThreadPoolExecutor(4) as pool:
        futures = {pool.submit(_tkz_cpp.analyze_arrays, f, OPTIONS): k for k, f in enumerate(frames)}
        for future in as_completed(futures):
            done[futures[future]] = future.result()
    threaded = [done[k] for k in range(len(frames))]

    def tracks(results):
        tracker = CageTracker()
        ids = [tracker.update(10 * k, 2.5 * k, a.type_codes, a.type_names, a.water_offsets, a.waters).tolist()
               for k, a in enumerate(map(cage_arrays, results))]
        return ids, tracker.close()

    assert tracks(serial) == tracks(threaded)
    sequence = [(10 * k, 2.5 * k, cages_of(r)) for k, r in enumerate(serial)]
    ids, rows = tracks(serial)
    ref_ids, ref_rows = reference(sequence)
    assert ids == ref_ids
    assert sorted(rows, key=lambda r: r["track_id"]) == ref_rows
    # The noise breaks and re-forms some cages, but most live through the run.
    counts = [len(r["cages"]) for r in serial]
    assert min(counts) > 0.8 * 64
    assert any(not r["censored_end"] for r in rows) or any(not r["censored_start"] for r in rows)
    whole = [r for r in rows if r["censored_start"] and r["censored_end"]]
    assert len(whole) >= 0.5 * counts[0]
