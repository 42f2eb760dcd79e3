"""The pruned cage search (option prune_search) and the state counts of a search.

Pruning abandons only partial cages that cannot close, so with limits out of
reach every result is that of the unpruned search: on the real-MD fixtures in
both bond modes, on the GenIce2 crystals, and on generated frames, at one
thread and at eight.
"""

from __future__ import annotations

import pytest
from hypothesis import assume, given, settings

import _tkz_cpp
import md_fixtures as md
from test_parallel import small_water_frames
from tkz.arrays import result_dict
from tkz.structures import read_frame

UNBOUNDED = 2**31 - 1
OPEN = {"max_states_per_seed": UNBOUNDED, "max_total_states": UNBOUNDED, "compute_f3": False, "compute_f4": False}
LIMIT_TEXT = ("max_states_per_seed=", "max_total_states=")


def limited(result: dict) -> bool:
    return any(t in w for w in result["warnings"] for t in LIMIT_TEXT)


def pruned_and_full(frame: dict, options: dict, threads=(1, 8)) -> tuple[dict, dict]:
    """The unpruned serial result and the pruned results at each thread count, which must agree."""
    full = _tkz_cpp.analyze(frame, {**options, "report_search_states": True})
    states = full.pop("search_states")
    pruned = {}
    for n in threads:
        got = _tkz_cpp.analyze(frame, {**options, "prune_search": True, "report_search_states": True, "n_threads": n})
        pruned[n] = got.pop("search_states")
        assert got == full, f"prune_search changed the result at n_threads={n}"
        assert pruned[n] == pruned[threads[0]]
    return states, pruned[threads[0]]


@pytest.mark.parametrize("name", md.SYSTEMS)
@pytest.mark.parametrize("mode", ["oo", "hbond"])
def test_pruning_keeps_every_result_of_the_md_fixtures(name, mode):
    stored = md.frames(name)
    for frame in (stored[0], stored[-1]):
        states, pruned = pruned_and_full(frame, {**OPEN, "bond_mode": mode})
        assert pruned["states"] < states["states"]
        assert pruned["most_seed_states"] <= states["most_seed_states"]


@pytest.mark.parametrize("crystal, cages", [("sI_ch4_tip4p", 64), ("sII_thf_ch4_tip4p", 192),
                                            ("sH_ch4_thf_tip4p", 48)])
def test_pruning_keeps_the_cages_of_the_crystals(crystal, cages):
    frame = read_frame(md.MD_DATA.parent / f"{crystal}.npz")
    pruned_and_full(frame, {**OPEN, "bond_mode": "hbond"})
    result = _tkz_cpp.analyze(frame, {**OPEN, "prune_search": True})
    assert len(result["cages"]) == cages  # the crystal's cages per unit cell times 8 cells
    assert not limited(result)


def test_ice_costs_no_state_when_pruned():
    # Ice Ih has hexagons only: no catalogue type can close, and every seed is
    # abandoned before its first state, where the unpruned search spends its limits.
    frame = read_frame(md.MD_DATA.parent / "ice_Ih_tip4p.npz")
    options = {"compute_f3": False, "compute_f4": False, "report_search_states": True}
    assert _tkz_cpp.analyze(frame, {**options, "prune_search": True})["search_states"] == {
        "states": 0, "most_seed_states": 0}
    unpruned = _tkz_cpp.analyze(frame, {**options, "max_total_states": 100_000})
    assert unpruned["search_states"]["states"] == 100_000 and limited(unpruned)


@settings(max_examples=60, deadline=None)
@given(data=small_water_frames())
def test_pruning_keeps_every_result_of_generated_frames(data):
    frame, options = data
    options = {**options, "max_states_per_seed": 400_000, "max_total_states": 400_000}
    try:
        full = _tkz_cpp.analyze(frame, options)
    except (ValueError, RuntimeError):
        return  # bad options: the same error is tested elsewhere
    assume(not limited(full))
    for n in (1, 8):
        assert _tkz_cpp.analyze(frame, {**options, "prune_search": True, "n_threads": n})["cages"] == full["cages"]


def test_search_states_in_both_result_forms():
    frame = read_frame(md.MD_DATA.parent / "sI_ch4_tip4p.npz")
    options = {"report_search_states": True, "compute_f3": False, "compute_f4": False}
    result = _tkz_cpp.analyze(frame, options)
    assert result_dict(_tkz_cpp.analyze_arrays(frame, options)) == result
    assert set(result["search_states"]) == {"states", "most_seed_states"}
    assert 0 < result["search_states"]["most_seed_states"] <= result["search_states"]["states"]
    # A limit caps the count: the states counted are those the limit allowed.
    capped = _tkz_cpp.analyze(frame, {**options, "max_total_states": 1000})
    assert capped["search_states"]["states"] == 1000
    assert "search_states" not in _tkz_cpp.analyze(frame, {"compute_f3": False, "compute_f4": False})


@pytest.mark.parametrize("name", [n for n in md.SYSTEMS if not n.startswith("liquid")])
@pytest.mark.parametrize("mode", ["oo", "hbond"])
def test_tkz_defaults_reach_no_limit_on_the_md_fixtures(name, mode):
    # tkz's own options (pruning, budgets by bond mode) against a search with no limit at all.
    from tkz.analysis import HydrateAnalysis

    run = HydrateAnalysis(md.universe(name), guest_selection=md.GUEST_SELECTION, guest_center=md.GUEST_CENTER,
                          options={"bond_mode": mode, "compute_f3": False, "compute_f4": False}).run()
    assert run.resolved_options["prune_search"] is True
    assert list(run.results.search_limited) == [""] * len(run.results.frames)
    assert run.results.search_limited_frames == []
    assert all(0 < row["states"] < run.resolved_options["max_total_states"] / 4 for row in run.results.frames)
    unbounded = {**OPEN, "bond_mode": mode, "max_boundary_candidates": UNBOUNDED}
    for row, frame in zip(run.results.frames, md.frames(name), strict=True):
        want = _tkz_cpp.analyze(frame, unbounded)
        assert not want["warnings"]
        got = [(c["object_id"], c["type"], c["n_waters"], c["n_guests"]) for c in run.results.cages
               if c["frame"] == row["frame"]]
        assert got == [(c["object_id"], c["cage_type"], len(c["waters"]), len(c["guest_indices"]))
                       for c in want["cages"]]


def test_hydrate_analysis_flags_the_limited_frames():
    from tkz.analysis import HydrateAnalysis

    run = HydrateAnalysis(md.universe("hydrate_260K"), options={"max_states_per_seed": 5, "compute_f3": False,
                                                                 "compute_f4": False})
    with pytest.warns(UserWarning, match="per-seed search limit"):
        run.run(stop=2)
    assert list(run.results.search_limited) == ["max_states_per_seed"] * 2
    assert run.results.search_limited_frames == [(0, "max_states_per_seed"), (1, "max_states_per_seed")]
    assert [row["search_limited"] for row in run.results.frames] == ["max_states_per_seed"] * 2
