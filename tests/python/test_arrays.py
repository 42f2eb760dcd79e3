"""``analyze_arrays``: compact frames in, NumPy arrays out, checked against ``analyze``.

The oracle is ``analyze`` itself: for the same frame and options,
``tkz.arrays.result_dict(analyze_arrays(...))`` must be the dictionary that
``analyze`` returns, key order and value types included, and a failing call
must raise the same exception type with the same message, whether the frame
is given as a dictionary or as the compact frame with the same content. The
frames are the GenIce2 fixtures, structure I supercells built from
crystallography, and the Hypothesis-generated frames of the fuzz tests,
hostile ones included.
"""

from __future__ import annotations

import gc
import json
import math
import signal
import struct
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, note, settings

import _tkz_cpp
import lattices
import test_fuzz
import test_threads
import tkz.structures as structures
from tkz import arrays

DATA = Path(__file__).resolve().parent.parent / "data"
FIXTURES = sorted(p.stem for p in DATA.glob("*.npz"))
CAST = "Unable to cast Python instance of type"

ARRAY_KEYS = [
    "core_version", "effective_bond_mode", "edges", "ring_sizes", "ring_offsets", "ring_nodes",
    "cage_type_names", "cage_types", "cage_serials", "cage_ring_offsets", "cage_rings", "cage_water_offsets",
    "cage_waters", "cage_centers", "cage_guest_offsets", "cage_guests", "isomer_labels", "cage_isomers",
    "occupancy_evaluated", "water_oxygens", "f3", "f3_present", "f4", "f4_present", "f3_mean", "f4_mean",
    "f3_valid", "f4_valid", "guest_id_offsets", "guest_id_bytes", "warnings",
]


# --------------------------------------------------------------------------
# Exact comparison of outcomes
# --------------------------------------------------------------------------

def assert_identical(got, want, path="result"):
    """Equal values of identical types, dictionaries with keys in the same order;
    floats bit for bit (NaN equals NaN)."""
    assert type(got) is type(want), f"{path}: {type(got).__name__} instead of {type(want).__name__}"
    if isinstance(want, dict):
        assert list(got) == list(want), f"{path}: keys {list(got)} instead of {list(want)}"
        for k in want:
            assert_identical(got[k], want[k], f"{path}[{k!r}]")
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), f"{path}: {len(got)} items instead of {len(want)}"
        for i, (a, b) in enumerate(zip(got, want)):
            assert_identical(a, b, f"{path}[{i}]")
    elif isinstance(want, float):
        assert struct.pack("<d", got) == struct.pack("<d", want) or (math.isnan(got) and math.isnan(want)), \
            f"{path}: {got!r} instead of {want!r}"
    else:
        assert got == want, f"{path}: {got!r} instead of {want!r}"


def outcome(call):
    """("ok", value) or ("error", exception type, message)."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return ("error", type(exc), str(exc))


def assert_same_outcome(got, want):
    if want[0] == "error":
        assert got[0] == "error", f"expected {want[1].__name__}: {want[2]}, got a result"
        assert got[1:] == want[1:]
    else:
        assert got[0] == "ok", f"expected a result, got {got[1].__name__}: {got[2]}"
        assert_identical(got[1], want[1])


def via_arrays(frame, options):
    return arrays.result_dict(_tkz_cpp.analyze_arrays(frame, options))


def check_both_forms(frame, options, compact=True):
    """analyze_arrays on the frame, and on its compact form, agrees with analyze."""
    want = outcome(lambda: _tkz_cpp.analyze(frame, options))
    assert_same_outcome(outcome(lambda: via_arrays(frame, options)), want)
    if compact:
        try:
            packed = arrays.compact_frame(frame)
        except ValueError as exc:  # content the compact layout cannot hold
            note(f"no compact form: {exc}")
            return want
        assert_same_outcome(outcome(lambda: via_arrays(packed, options)), want)
    return want


# --------------------------------------------------------------------------
# Equivalence on real structures, supercells and generated frames
# --------------------------------------------------------------------------

OPTION_SETS = {
    "default": {},
    "hydrate-types, validated, centre occupancy": {
        "cage_target_types": "I,II,H", "scientific_validation": True, "occupancy_mode": "center",
    },
    "oo, no F4, report 512": {"bond_mode": "oo", "compute_f4": False, "cage_report_types": ["512"]},
    "no cages, rings of 6": {"cage_enabled": False, "ring_sizes": [6]},
    "stages on 4 threads": {"n_threads": 4},
}


@pytest.fixture(scope="module", params=FIXTURES)
def fixture_frame(request):
    return request.param, structures.read_frame(DATA / f"{request.param}.npz")


@pytest.mark.parametrize("options", list(OPTION_SETS.values()), ids=list(OPTION_SETS))
def test_fixtures_give_the_dictionary_of_analyze(fixture_frame, options):
    name, frame = fixture_frame
    if name.startswith("ice") and not options.get("cage_target_types") and options.get("cage_enabled", True):
        # Ice exhausts the search limits with the whole catalogue (README); keep it short.
        options = dict(options, max_total_states=20000)
    want = check_both_forms(frame, options)
    assert want[0] == "ok"
    if not name.startswith("ice") and options.get("cage_enabled", True):
        assert want[1]["cages"], "the hydrate fixtures have cages"


@pytest.mark.parametrize("name", ["hydrate_260K", "hydrate_melt", "liquid_300K"])
def test_real_md_frames(name):
    # GROMACS frames read through tkz: the frame dictionary and the compact
    # frame of the same timestep give analyze's result.
    import md_fixtures

    u = md_fixtures.universe(name)
    builder = md_fixtures.builder(u)
    for ts in (u.trajectory[0], u.trajectory[-1]):
        frame, compact = builder.frame(ts), builder.compact_frame(ts)
        for options in ({}, {"bond_mode": "oo", "scientific_validation": True}):
            want = _tkz_cpp.analyze(frame, options)
            assert_identical(via_arrays(frame, options), want)
            assert_identical(via_arrays(compact, options), want)
    assert want["f3f4"]["f4_valid"] == len(frame["waters"])


@pytest.mark.parametrize("cells, noise, mode", [(1, 0.0, "pairs"), (2, 0.01, "oo"), (3, 0.0, "oo"), (3, 0.02, "pairs")])
def test_structure_i_supercells(cells, noise, mode):
    lat = lattices.structure_i(cells, noise=noise, seed=cells)
    guests = np.vstack([lat.small_centers, lat.large_centers])
    frame = lat.frame(guests=guests, edges=mode == "pairs")
    options = {"bond_mode": mode, "oo_cutoff_nm": lattices.SI_BOND_CUTOFF_NM + 0.02}
    want = check_both_forms(frame, options)
    assert want[0] == "ok"
    # Two 512 and six 51262 per cell, each holding its guest, while noise
    # leaves the bonds of the ideal network (explicit pairs, or none).
    counts = {}
    for cage in want[1]["cages"]:
        counts[cage["cage_type"]] = counts.get(cage["cage_type"], 0) + 1
        assert len(cage["guest_indices"]) == 1
    if cells > 1 and (mode == "pairs" or noise == 0.0):
        assert counts == {"512": 2 * cells**3, "51262": 6 * cells**3}


@test_fuzz.fuzz_timeout
@settings(max_examples=test_fuzz.examples(1500))
@given(data=test_fuzz.typed_inputs())
def test_generated_typed_frames(data):
    frame, options = data
    note(f"frame={frame!r}\noptions={options!r}")
    check_both_forms(frame, options)


@test_fuzz.fuzz_timeout
@settings(max_examples=test_fuzz.examples(400))
@given(frame=test_fuzz.water_clusters(), seed=test_fuzz.seeds)
def test_generated_water_clusters(frame, seed):
    check_both_forms(frame, test_fuzz.make_options(test_fuzz.Maker(seed), mode="auto"))


@test_fuzz.fuzz_timeout
@settings(max_examples=test_fuzz.examples(600))
@given(graph=test_fuzz.pair_graphs(), seed=test_fuzz.seeds)
def test_generated_pair_graphs(graph, seed):
    frame, chordless = graph
    options = test_fuzz.make_options(test_fuzz.Maker(seed), mode="pairs")
    options["chordless"] = chordless
    check_both_forms(frame, options)


@test_fuzz.fuzz_timeout
@settings(max_examples=test_fuzz.examples(800))
@given(data=test_fuzz.hostile_inputs())
def test_generated_hostile_frames(data):
    # Anything at all in the frame and options: the dictionary input of
    # analyze_arrays fails exactly where analyze fails.
    frame, options = data
    note(f"frame={frame!r}\noptions={options!r}")
    check_both_forms(frame, options, compact=False)


# --------------------------------------------------------------------------
# Compact input: layouts, errors shared with the dictionary input, its own errors
# --------------------------------------------------------------------------

def small_frame():
    """Three waters with hydrogens, two guests (one without centre), a box and pairs."""
    positions = np.array([
        [0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.0, 0.1, 0.0],
        [0.28, 0.0, 0.0], [0.38, 0.0, 0.0], [0.28, 0.1, 0.0],
        [0.0, 0.28, 0.0], [0.1, 0.28, 0.0], [0.0, 0.38, 0.0],
        [1.0, 1.0, 1.0], [1.1, 1.0, 1.0],
    ])
    return {
        "positions": positions,
        "waters": [{"oxygen": 3 * i, "hydrogens": [3 * i + 1, 3 * i + 2]} for i in range(3)],
        "guests": [
            {"resid": 7, "resname": "CH4", "atoms": [9, 10], "center_atom": 9},
            {"resid": -2, "resname": "THF", "atoms": [10]},
        ],
        "box": [3.0, 3.0, 3.0],
        "pair_edges": [(0, 3), (0, 6)],
    }


def edit(frame, path, value):
    """A deep copy of the frame dictionary with frame[path[0]][path[1]]... set to value."""
    import copy

    out = copy.deepcopy(frame)
    target = out
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return out


BIG = 2**40
# Faults with the same content in both forms: the same exception, and the
# first one in the dictionary conversion's order wins.
SHARED_FAULTS = [
    ("oxygen out of range", [("waters", 1, "oxygen", 11)], {}, ValueError, "water oxygen index is outside positions"),
    ("oxygen beyond int", [("waters", 1, "oxygen", BIG)], {}, RuntimeError, CAST + " <class 'int'>"),
    ("hydrogen beyond int", [("waters", 0, "hydrogens", [1, BIG])], {}, RuntimeError, CAST + " <class 'list'>"),
    ("earlier hydrogen before later oxygen",
     [("waters", 0, "hydrogens", [BIG]), ("waters", 1, "oxygen", BIG)], {}, RuntimeError, CAST + " <class 'list'>"),
    ("oxygen before its own hydrogens",
     [("waters", 1, "hydrogens", [BIG]), ("waters", 1, "oxygen", BIG)], {}, RuntimeError, CAST + " <class 'int'>"),
    ("guest resid beyond int", [("guests", 0, "resid", -BIG)], {}, RuntimeError, CAST + " <class 'int'>"),
    ("resname that is no string", [("guests", 1, "resname", 5)], {}, RuntimeError, CAST + " <class 'int'>"),
    ("resname before the guest's atoms",
     [("guests", 1, "resname", 5), ("guests", 1, "atoms", [BIG])], {}, RuntimeError, CAST + " <class 'int'>"),
    ("guest atom beyond int", [("guests", 1, "atoms", [BIG])], {}, RuntimeError, CAST + " <class 'list'>"),
    ("guest centre beyond int", [("guests", 0, "center_atom", BIG)], {}, RuntimeError, CAST + " <class 'int'>"),
    ("guest centre out of range", [("guests", 0, "center_atom", -5)], {}, ValueError,
     "guest center_atom is outside positions"),
    ("short box", [("box", [3.0, 3.0])], {}, ValueError,
     "frame.box must be three lengths [a, b, c], six numbers [a, b, c, alpha, beta, gamma] (nm and degrees), "
     "nine numbers of a rectangular box, or a 3x3 matrix whose rows are the box vectors a, b, c; got shape (2,)"),
    ("guest fault before the box", [("box", [3.0]), ("guests", 1, "atoms", [BIG])], {}, RuntimeError,
     CAST + " <class 'list'>"),
    ("box before the pairs", [("box", [3.0]), ("pair_edges", [(0, BIG)])], {}, ValueError,
     "frame.box must be three lengths [a, b, c], six numbers [a, b, c, alpha, beta, gamma] (nm and degrees), "
     "nine numbers of a rectangular box, or a 3x3 matrix whose rows are the box vectors a, b, c; got shape (1,)"),
    ("left-handed box", [("box", [[3.0, 0.1, 0.0], [0.0, 3.0, 0.0], [0.0, 0.0, -3.0]])], {}, ValueError,
     "frame.box is a left-handed cell (a . (b x c) < 0): give the box vectors a, b, c in right-handed order"),
    ("guest fault before a left-handed box",
     [("box", [[3.0, 0.1, 0.0], [0.0, 3.0, 0.0], [0.0, 0.0, -3.0]]), ("guests", 0, "atoms", [BIG])], {},
     RuntimeError, CAST + " <class 'list'>"),
    ("pair element beyond int", [("pair_edges", [(0, 3), (BIG, 6)])], {"bond_mode": "pairs"}, RuntimeError,
     CAST + " <class 'int'>"),
    ("frame fault before an option fault", [("waters", 2, "oxygen", BIG)], {"max_faces": 2.0}, RuntimeError,
     CAST + " <class 'int'>"),
    ("option that is no integer", [], {"max_faces": 2.0}, RuntimeError, CAST + " <class 'float'>"),
    ("pipeline order: oxygens before options", [("waters", 2, "oxygen", 3)], {"hbond_angle_deg": 200.0},
     ValueError, "water oxygen indices must be unique"),
    ("positions of two columns", [("positions", np.zeros((11, 2)))], {}, ValueError,
     "frame.positions must have shape (N, 3)"),
    ("unknown pair identifier", [("pair_edges", [(0, 99)])], {"bond_mode": "pairs"}, ValueError,
     "pair_edges contains an unknown water identifier"),
]


@pytest.mark.parametrize("edits, options, error, message", [c[1:] for c in SHARED_FAULTS],
                         ids=[c[0] for c in SHARED_FAULTS])
def test_faults_raise_the_same_error_in_both_forms(edits, options, error, message):
    frame = small_frame()
    for *path, value in edits:
        frame = edit(frame, path, value)
    want = outcome(lambda: _tkz_cpp.analyze(frame, options))
    assert want[:2] == ("error", error) and want[2].startswith(message), want
    assert outcome(lambda: _tkz_cpp.analyze_arrays(frame, options)) == want
    assert outcome(lambda: _tkz_cpp.analyze_arrays(arrays.compact_frame(frame), options)) == want


@pytest.mark.parametrize("box", [
    pytest.param([2.0, 3.0, 4.0], id="lengths"),
    pytest.param([2.0, 3.0, 4.0, 90.0], id="lengths-and-angle"),
    pytest.param(np.diag([2.0, 3.0, 4.0]), id="diagonal-matrix"),
    pytest.param([2.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 4.0], id="nine-numbers"),
    pytest.param([2.0, 0.0, -1.0], id="partly-periodic"),
])
def test_box_forms_read_as_in_the_dictionary(box):
    # The compact frame reads its box with the dictionary's own conversion.
    frame = dict(small_frame(), box=box, positions=small_frame()["positions"] + [[1.9, 2.9, 3.9]])
    for options in ({"bond_mode": "oo", "cage_enabled": False}, {}):
        check_both_forms(frame, options)


def test_short_pair_items_fail_as_in_the_dictionary():
    frame = small_frame()
    compact = dict(arrays.compact_frame(frame), pair_edges=np.array([[0], [3]]))
    want = outcome(lambda: _tkz_cpp.analyze(dict(frame, pair_edges=[[0], [3]])))
    assert want == ("error", ValueError, "each pair_edges item must contain two integers")
    assert outcome(lambda: _tkz_cpp.analyze_arrays(compact)) == want
    # Columns after the second are ignored, as elements after the second of a pair item.
    wide = dict(compact, pair_edges=np.array([[0, 3, 9], [0, 6, 9]]))
    assert_identical(via_arrays(wide, {"bond_mode": "pairs"}), _tkz_cpp.analyze(frame, {"bond_mode": "pairs"}))


def _big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def _strided(a):
    wide = np.zeros(2 * len(a), dtype=a.dtype)
    wide[::2] = a
    return wide[::2]


@pytest.mark.parametrize("convert", [
    pytest.param(lambda a: a.astype(np.int32), id="int32"),
    pytest.param(lambda a: a.astype(np.uint16) if a.min(initial=0) >= 0 else a.astype(np.int16), id="16-bit"),
    pytest.param(lambda a: a.astype(np.uint64) if a.min(initial=0) >= 0 else a, id="uint64"),
    pytest.param(_big_endian, id="big-endian"),
    pytest.param(_strided, id="strided-view"),
    pytest.param(lambda a: a.tolist(), id="lists"),
])
def test_index_arrays_of_any_integer_layout(convert):
    frame = structures.read_frame(DATA / "sII_thf_ch4_tip4p.npz")
    compact = arrays.compact_frame(frame)
    for key, value in compact.items():
        if key.startswith(("water_", "guest_")) and isinstance(value, np.ndarray):
            compact[key] = convert(value)
    compact["positions"] = np.asfortranarray(frame["positions"]).astype(np.float32).astype(np.float64)
    options = {"cage_target_types": "II"}
    frame = dict(frame, positions=compact["positions"])
    assert_identical(via_arrays(compact, options), _tkz_cpp.analyze(frame, options))


def test_guests_without_centre_and_a_frame_without_hydrogens_or_guests():
    lat = lattices.dodecahedron()
    frame = lat.frame(guests=lat.small_centers)
    compact = arrays.compact_frame(frame)
    assert compact["guest_center_atoms"].tolist() == [arrays.NO_CENTER]
    for options in ({"bond_mode": "pairs"}, {"bond_mode": "oo", "oo_cutoff_nm": 0.3}):
        assert_identical(via_arrays(compact, options), _tkz_cpp.analyze(frame, options))
    # Hydrogen and guest arrays are optional.
    bare = {"positions": lat.positions, "water_oxygens": np.arange(lat.n_waters), "pair_edges": np.array(lat.edges)}
    want = _tkz_cpp.analyze({"positions": lat.positions, "waters": [{"oxygen": i} for i in range(lat.n_waters)],
                             "pair_edges": lat.edges}, {"bond_mode": "pairs"})
    assert_identical(via_arrays(bare, {"bond_mode": "pairs"}), want)
    assert want["cages"] and want["occupancy_evaluated"] is False


def compact_small():
    return arrays.compact_frame(small_frame())


COMPACT_FAULTS = [
    ("waters beside water_oxygens", lambda c: c.update(waters=[]),
     "frame.water_oxygens cannot be combined with frame.waters or frame.guests"),
    ("guests beside water_oxygens", lambda c: c.update(guests=[]),
     "frame.water_oxygens cannot be combined with frame.waters or frame.guests"),
    ("two-dimensional oxygens", lambda c: c.update(water_oxygens=c["water_oxygens"].reshape(3, 1)),
     "frame.water_oxygens must be a one-dimensional integer array"),
    ("float oxygens", lambda c: c.update(water_oxygens=c["water_oxygens"].astype(float)),
     "frame.water_oxygens must be a one-dimensional integer array"),
    ("float guest atoms", lambda c: c.update(guest_atoms=c["guest_atoms"] + 0.5),
     "frame.guest_atoms must be a one-dimensional integer array"),
    ("hydrogens without offsets", lambda c: c.pop("water_hydrogen_offsets"),
     "frame.water_hydrogen_offsets and frame.water_hydrogens must be given together"),
    ("offsets one short", lambda c: c.update(water_hydrogen_offsets=c["water_hydrogen_offsets"][:-1]),
     "frame.water_hydrogen_offsets must have one entry more than frame.water_oxygens"),
    ("offsets not from 0", lambda c: c.update(water_hydrogen_offsets=np.array([1, 2, 4, 6])),
     "frame.water_hydrogen_offsets must start at 0, never decrease and end at the length of frame.water_hydrogens"),
    ("decreasing offsets", lambda c: c.update(water_hydrogen_offsets=np.array([0, 4, 2, 6])),
     "frame.water_hydrogen_offsets must start at 0, never decrease and end at the length of frame.water_hydrogens"),
    ("offsets short of the end", lambda c: c.update(water_hydrogen_offsets=np.array([0, 2, 4, 5])),
     "frame.water_hydrogen_offsets must start at 0, never decrease and end at the length of frame.water_hydrogens"),
    ("offsets beyond the end", lambda c: c.update(water_hydrogen_offsets=np.array([0, 2, 4, 7])),
     "frame.water_hydrogen_offsets must start at 0, never decrease and end at the length of frame.water_hydrogens"),
    ("guest arrays in part", lambda c: c.pop("guest_center_atoms"),
     "frame.guest_resids, guest_resname_table, guest_resname_codes, guest_atom_offsets, guest_atoms and "
     "guest_center_atoms must be given together"),
    ("codes of another length", lambda c: c.update(guest_resname_codes=np.array([0])),
     "frame.guest_resname_codes must have one entry per guest"),
    ("centres of another length", lambda c: c.update(guest_center_atoms=np.array([9, -1, -1])),
     "frame.guest_center_atoms must have one entry per guest"),
    ("guest offsets of another length", lambda c: c.update(guest_atom_offsets=np.array([0, 3])),
     "frame.guest_atom_offsets must have one entry more than frame.guest_resids"),
    ("guest offsets beyond the atoms", lambda c: c.update(guest_atom_offsets=np.array([0, 2, 4])),
     "frame.guest_atom_offsets must start at 0, never decrease and end at the length of frame.guest_atoms"),
    ("code outside the table", lambda c: c.update(guest_resname_codes=np.array([0, 2])),
     "frame.guest_resname_codes must index frame.guest_resname_table"),
    ("negative code", lambda c: c.update(guest_resname_codes=np.array([-1, 0])),
     "frame.guest_resname_codes must index frame.guest_resname_table"),
    ("one-dimensional pairs", lambda c: c.update(pair_edges=np.array([0, 3])),
     "frame.pair_edges must be a two-dimensional integer array"),
    ("float pairs", lambda c: c.update(pair_edges=np.array([[0.0, 3.0]])),
     "frame.pair_edges must be a two-dimensional integer array"),
    ("no positions", lambda c: c.pop("positions"), "frame.positions is required"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in COMPACT_FAULTS], ids=[c[0] for c in COMPACT_FAULTS])
def test_compact_layout_faults(change, message):
    compact = compact_small()
    assert _tkz_cpp.analyze_arrays(compact)["cage_types"].size == 0  # valid before the change
    change(compact)
    with pytest.raises(ValueError) as info:
        _tkz_cpp.analyze_arrays(compact)
    assert str(info.value) == message


# Faults of a compact frame of thousands of waters, at one and at eight
# threads: (oxygen faults, hydrogen faults) by water, and the type the error
# names, that of the first faulty water in water order (its oxygen before its
# hydrogens), whatever the thread count.
LARGE_COMPACT_FAULTS = [
    ("one fault in the middle", [5000], [], "<class 'int'>"),
    ("faults near both ends", [8500], [100], "<class 'list'>"),
    ("the earlier fault is an oxygen", [4200], [8300], "<class 'int'>"),
    ("one water, oxygen before hydrogens", [6000], [6000], "<class 'int'>"),
]


@pytest.fixture(scope="module")
def large_compact():
    return arrays.compact_frame(structures.replicate_frame(structures.load_example(), (2, 3, 4)))  # 8,832 waters


@pytest.mark.parametrize("oxygens, hydrogens, kind", [c[1:] for c in LARGE_COMPACT_FAULTS],
                         ids=[c[0] for c in LARGE_COMPACT_FAULTS])
@pytest.mark.parametrize("threads", [1, 8])
def test_large_compact_frames_report_the_first_fault_in_water_order(large_compact, oxygens, hydrogens, kind,
                                                                      threads):
    compact = dict(large_compact)
    compact["water_oxygens"] = compact["water_oxygens"].astype(np.int64)
    compact["water_hydrogens"] = compact["water_hydrogens"].astype(np.int64)
    for w in oxygens:
        compact["water_oxygens"][w] = BIG
    for w in hydrogens:
        compact["water_hydrogens"][compact["water_hydrogen_offsets"][w]] = BIG
    with pytest.raises(RuntimeError, match=f"^{CAST} {kind}"):
        _tkz_cpp.analyze_arrays(compact, {"n_threads": threads})


@pytest.mark.parametrize("value", [None, np.zeros(0), [], np.zeros((0, 2), dtype=np.int64)])
def test_empty_and_absent_compact_parts(value):
    compact = compact_small()
    compact["pair_edges"] = value
    for key in ("guest_resids", "guest_resname_table", "guest_resname_codes", "guest_atom_offsets", "guest_atoms",
                "guest_center_atoms"):
        compact[key] = None  # None is absence, as in the dictionary
    frame = dict(small_frame(), pair_edges=[], guests=None)
    assert_identical(via_arrays(compact, {}), _tkz_cpp.analyze(frame, {}))
    empty = {"positions": np.zeros((0, 3)), "water_oxygens": np.zeros(0)}
    assert_identical(via_arrays(empty, {}), _tkz_cpp.analyze({"positions": np.zeros((0, 3)), "waters": []}, {}))


def test_a_resname_that_is_not_utf8_fails_in_the_conversion_as_in_analyze():
    lat = lattices.dodecahedron()
    frame = lat.frame(guests=np.vstack([lat.small_centers, [[5.0, 5.0, 5.0]]]))
    options = {"bond_mode": "pairs"}
    frame["guests"][1]["resname"] = b"\xff\xfe"  # outside every cage: no identifier is made
    assert_identical(via_arrays(frame, options), _tkz_cpp.analyze(frame, options))
    frame["guests"][0]["resname"] = b"C\xff"  # inside the cage
    want = outcome(lambda: _tkz_cpp.analyze(frame, options))
    assert want[1] is UnicodeDecodeError
    for form in (frame, arrays.compact_frame(frame)):
        result = _tkz_cpp.analyze_arrays(form, options)  # the arrays hold bytes
        assert outcome(lambda: arrays.result_dict(result)) == want
        assert outcome(lambda: arrays.guest_ids(result, [0])) == want
        assert arrays.guest_ids(result, [])  == []


def test_compact_frame_refuses_content_it_cannot_hold():
    frame = small_frame()
    for broken in (edit(frame, ("guests", 0, "center_atom"), -1), edit(frame, ("waters", 0, "oxygen"), 3.0),
                   edit(frame, ("waters", 0, "oxygen"), 2**64), edit(frame, ("pair_edges",), [(0, 3), (4,)])):
        with pytest.raises(ValueError, match="cannot be written as a compact frame|to be written as a compact frame"):
            arrays.compact_frame(broken)


# --------------------------------------------------------------------------
# The array result: layout, ownership, lifetime
# --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def hydrate_result():
    frame = structures.read_frame(DATA / "sI_ch4_tip4p.npz")
    return frame, _tkz_cpp.analyze_arrays(arrays.compact_frame(frame))


def test_layout_of_the_array_result(hydrate_result):
    frame, r = hydrate_result
    assert list(r) == ARRAY_KEYS
    n_waters, n_guests = len(frame["waters"]), len(frame["guests"])
    n_rings, n_cages = len(r["ring_sizes"]), len(r["cage_types"])
    shapes = {
        "edges": ((len(r["edges"]), 2), np.int32), "ring_sizes": ((n_rings,), np.int32),
        "ring_offsets": ((n_rings + 1,), np.int64), "cage_centers": ((n_cages, 3), np.float64),
        "water_oxygens": ((n_waters,), np.int32), "f3": ((n_waters,), np.float64), "f4_present": ((n_waters,), bool),
        "guest_id_offsets": ((n_guests + 1,), np.int64), "guest_id_bytes": ((r["guest_id_offsets"][-1],), np.uint8),
    }
    for key, (shape, dtype) in shapes.items():
        assert r[key].shape == shape and r[key].dtype == dtype, key
    for name in ("ring", "cage_ring", "cage_water", "cage_guest"):
        offsets = r[f"{name}_offsets"]
        assert offsets[0] == 0 and np.all(np.diff(offsets) >= 0)
    assert np.array_equal(np.diff(r["ring_offsets"]), r["ring_sizes"])
    assert r["cage_type_names"] == ("512", "51262") and r["isomer_labels"] == ("2x6sep",)
    # Codes follow the cage order (by type name) and index the tables.
    assert np.all(np.diff(r["cage_types"]) >= 0)
    assert set(r["cage_isomers"].tolist()) == {-1, 0}
    assert arrays.object_ids(r)[0] == "512_00001"
    assert arrays.guest_ids(r)[:2] == ["CH4369", "CH4370"]
    rings = arrays.split(r["cage_ring_offsets"], r["cage_rings"])
    assert sorted(len(x) for x in rings) == [12] * 16 + [14] * 48


def test_arrays_own_their_memory_and_are_read_only(hydrate_result):
    _, r = hydrate_result
    for key, value in r.items():
        if not isinstance(value, np.ndarray):
            continue
        assert not value.flags.writeable, key
        with pytest.raises(ValueError, match="read-only"):
            value[...] = 0
        if value.size:
            # The core's buffer itself, not a copy: the base is the capsule that frees it.
            assert type(value.base).__name__ == "PyCapsule" and not value.flags.owndata, key


def test_arrays_outlive_the_frame_the_options_and_the_dictionary(run_isolated):
    out = run_isolated(
        """
        import gc, sys
        import numpy as np
        import _tkz_cpp, lattices
        from tkz import arrays

        def build():
            lat = lattices.structure_i(2, noise=0.01)
            frame = lat.frame(guests=lat.small_centers, edges=True)
            options = {"bond_mode": "pairs", "cage_report_types": ["512", "51262"]}
            want = _tkz_cpp.analyze(frame, options)
            result = _tkz_cpp.analyze_arrays(arrays.compact_frame(frame), options)
            return want, result["cage_waters"], result["cage_centers"], result

        want, waters, centers, result = build()
        kept = arrays.result_dict(result)
        del result  # only two arrays remain
        gc.collect()
        junk = [np.full(10**5, -7, dtype=np.int32) for _ in range(50)]  # reuse freed memory
        assert kept == want
        assert waters.tolist() == [w for c in want["cages"] for w in c["waters"]]
        assert centers.tolist() == [list(c["center"]) for c in want["cages"]]
        del waters, centers, junk
        gc.collect()
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_the_result_is_a_fixed_number_of_python_objects():
    # Python objects held by a result do not grow with the frame: one array
    # per key, whatever the numbers of waters, rings and cages.
    def blocks_held(frame):
        del_result = _tkz_cpp.analyze_arrays(frame, {"bond_mode": "pairs"})
        del del_result
        gc.collect()
        before = sys.getallocatedblocks()
        result = _tkz_cpp.analyze_arrays(frame, {"bond_mode": "pairs"})
        held = sys.getallocatedblocks() - before
        return held, len(result["cage_types"])

    sizes = []
    for cells in (2, 4):
        lat = lattices.structure_i(cells)
        sizes.append(blocks_held(arrays.compact_frame(lat.frame(guests=lat.small_centers))))
    (small, small_cages), (large, large_cages) = sizes
    assert large_cages == 8 * small_cages
    # Same count give or take the interpreter's own bookkeeping, which moves
    # it by a block from call to call (60 or 61 for either frame); anything
    # held per water, ring or cage would add thousands.
    assert abs(large - small) <= 2


def test_calls_return_new_independent_results():
    lat = lattices.dodecahedron()
    plain = lat.frame(guests=lat.small_centers)
    frame = arrays.compact_frame(plain)
    first = _tkz_cpp.analyze_arrays(frame, {"bond_mode": "pairs"})
    second = _tkz_cpp.analyze_arrays(frame, {"bond_mode": "pairs"})
    assert first is not second and first["cage_waters"] is not second["cage_waters"]
    first.clear()
    assert arrays.result_dict(second) == _tkz_cpp.analyze(plain, {"bond_mode": "pairs"})
    # The input arrays are read, never written.
    assert frame["water_oxygens"].tolist() == list(range(lat.n_waters))


def test_signature_and_argument_types():
    assert _tkz_cpp.analyze_arrays.__doc__.startswith(
        "analyze_arrays(frame: dict, options: dict = {}, *, cancel: _tkz_cpp.CancelToken = None) -> dict")
    frame = {"positions": [[0.0, 0.0, 0.0]], "water_oxygens": [0]}
    assert _tkz_cpp.analyze_arrays(frame=frame, options={}, cancel=None)["effective_bond_mode"] == "oo"
    for args in (([],), ({}, None), (frame, {}, {}), (frame, {}, _tkz_cpp.CancelToken())):
        with pytest.raises(TypeError):
            _tkz_cpp.analyze_arrays(*args)


# --------------------------------------------------------------------------
# The conversion of an array result: the one analyze itself makes
# --------------------------------------------------------------------------

def test_result_dict_is_the_conversion_of_analyze_and_reads_writable_copies(hydrate_result):
    frame, r = hydrate_result
    want = _tkz_cpp.analyze(frame, {})
    assert_identical(arrays.result_dict(r), want)
    # Arrays that another thread could change while the conversion runs are copied first.
    copies = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in r.items()}
    assert all(copies[k].flags.writeable for k in copies if isinstance(copies[k], np.ndarray))
    assert_identical(arrays.result_dict(copies), want)


def _set(key, value):
    return lambda r: r.__setitem__(key, value(r) if callable(value) else value)


def _bump(key, at, by):
    def change(r):
        a = r[key].copy()
        a[at] += by
        r[key] = a
    return change


@pytest.mark.parametrize("change, error, message", [
    (lambda r: r.pop("ring_nodes"), KeyError, "ring_nodes"),
    (_set("edges", lambda r: r["edges"].tolist()), TypeError, "'edges' is not a NumPy array"),
    (_set("ring_nodes", lambda r: r["ring_nodes"].astype(np.int64)), TypeError,
     "'ring_nodes' must be an array of int32"),
    (_set("edges", lambda r: r["edges"].reshape(-1)), ValueError, r"'edges' must have shape \(n, 2\)"),
    (_bump("ring_offsets", -1, 1), ValueError, "'ring_offsets' must rise from 0 to the length of 'ring_nodes'"),
    (_bump("cage_ring_offsets", 3, -10**6), ValueError, "'cage_ring_offsets' must rise from 0"),
    (_set("cage_centers", lambda r: r["cage_centers"][1:]), ValueError, "'cage_centers' must have 64 rows"),
    (_bump("cage_types", 0, 2), ValueError, "'cage_types' holds a code or index out of range"),
    (_bump("cage_isomers", 0, -2), ValueError, "'cage_isomers' holds a code or index out of range"),
    (_bump("cage_guests", 0, 10**6), ValueError, "'cage_guests' holds a code or index out of range"),
    (_set("f4_present", lambda r: r["f4_present"][:-1]), ValueError, "'f4_present' must have 368 rows"),
])
def test_result_dict_refuses_what_is_no_array_result(hydrate_result, change, error, message):
    r = dict(hydrate_result[1])
    change(r)
    with pytest.raises(error, match=message):
        arrays.result_dict(r)


def long_conversion():
    """An array result of three million bonds (among 4096 waters): its
    conversion takes a few hundred ms."""
    result = dict(_tkz_cpp.analyze_arrays({"positions": np.zeros((0, 3)), "water_oxygens": np.zeros(0)}))
    result["edges"] = (np.arange(6_000_000, dtype=np.int32) % 4096).reshape(-1, 2)
    return result


@pytest.mark.parametrize("thread", ["main", "worker"])
def test_a_token_cancelled_from_another_thread_stops_the_conversion(thread):
    # The canceller needs the interpreter lock, which the conversion lets go
    # of every few ms when it has a token; otherwise it would cancel only
    # after the whole result had been built and returned.
    result = long_conversion()
    token = _tkz_cpp.CancelToken()
    outcomes = []

    def convert():
        canceller = threading.Timer(0.02, token.cancel)
        canceller.start()
        outcomes.append(outcome(lambda: arrays.result_dict(result, cancel=token)))
        canceller.join()

    if thread == "main":
        convert()
    else:
        worker = threading.Thread(target=convert)
        worker.start()
        worker.join()
    assert outcomes == [("error", _tkz_cpp.AnalysisCancelled, "analysis cancelled")]


def test_what_a_cancelled_conversion_built_is_freed_after_its_exception():
    # It is freed a slice at a time between bytecodes of the main thread,
    # after the exception has reached the caller; all of it.
    result = long_conversion()
    gc.collect()
    before = sys.getallocatedblocks()
    token = _tkz_cpp.CancelToken()
    canceller = threading.Timer(0.03, token.cancel)
    canceller.start()
    with pytest.raises(_tkz_cpp.AnalysisCancelled):
        arrays.result_dict(result, cancel=token)
    canceller.join()
    for _ in range(100_000):  # bytecodes, between which the slices run
        pass
    gc.collect()
    assert sys.getallocatedblocks() - before < 1000


def test_a_signal_handler_that_raises_stops_the_conversion():
    # Ctrl-C is such a handler (KeyboardInterrupt). SIGPROF fires after 10 ms
    # of CPU time, inside the conversion; its handler runs there, at a poll,
    # while only a part of the bonds exist. Run after the conversion, it
    # would find all three million bond tuples alive. A collector callback
    # (Python code) is registered, as test libraries do: were the collector
    # to run at a poll, the handler would run inside the callback, and its
    # exception would be lost there.
    result = long_conversion()
    gc.callbacks.append(collector_callback := lambda phase, info: None)
    seen = {}

    class Stop(Exception):
        pass

    def handler(signum, frame):
        seen["blocks"] = sys.getallocatedblocks()
        raise Stop

    previous = signal.signal(signal.SIGPROF, handler)
    gc.collect()
    before = sys.getallocatedblocks()
    try:
        signal.setitimer(signal.ITIMER_PROF, 0.01)
        with pytest.raises(Stop):
            arrays.result_dict(result)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
        gc.callbacks.remove(collector_callback)
    assert seen["blocks"] - before < len(result["edges"]) // 2


# --------------------------------------------------------------------------
# Cancellation, Ctrl-C and interpreter exit, as for analyze
# --------------------------------------------------------------------------

def test_a_cancelled_token_cancels_both_forms_after_their_conversion_faults():
    token = _tkz_cpp.CancelToken()
    token.cancel()
    frame = small_frame()
    for form in (frame, arrays.compact_frame(frame)):
        with pytest.raises(_tkz_cpp.AnalysisCancelled, match="^analysis cancelled$"):
            _tkz_cpp.analyze_arrays(form, cancel=token)
        assert _tkz_cpp.analyze_arrays(form, cancel=_tkz_cpp.CancelToken())["edges"].tolist() == \
            [list(e) for e in _tkz_cpp.analyze(frame)["edges"]]
    # Faults of the conversion come first, in both forms and in analyze.
    for edits, options in (([("waters", 1, "oxygen", BIG)], {}), ([], {"max_faces": 2.0})):
        bad = frame
        for *path, value in edits:
            bad = edit(bad, path, value)
        want = outcome(lambda: _tkz_cpp.analyze(bad, options, cancel=token))
        assert want[1] is RuntimeError
        for form in (bad, arrays.compact_frame(bad)):
            assert outcome(lambda: _tkz_cpp.analyze_arrays(form, options, cancel=token)) == want


def test_a_token_or_ctrl_c_stops_a_long_call(run_isolated):
    import test_cancel

    code = test_cancel.CAP_CODE + test_cancel.LONG_CALLS + r"""
import json, os, signal, threading
import _tkz_cpp
from tkz import arrays

frame, options = long_call("cages")
compact = arrays.compact_frame(frame)
outcomes = []

def cancelled_call(form):
    token = _tkz_cpp.CancelToken()
    threading.Timer(0.2, token.cancel).start()
    try:
        _tkz_cpp.analyze_arrays(form, options, cancel=token)
        return "finished"
    except _tkz_cpp.AnalysisCancelled:
        return "cancelled"

def interrupted_call(form):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        _tkz_cpp.analyze_arrays(form, options)
        return "finished"
    except KeyboardInterrupt:
        return "KeyboardInterrupt"
    finally:
        timer.join()

for form in (frame, compact):
    outcomes.append(cancelled_call(form))
    worker = threading.Thread(target=lambda: outcomes.append(cancelled_call(form)))
    worker.start()
    worker.join()
    outcomes.append(interrupted_call(form))
outcomes.append(len(_tkz_cpp.analyze_arrays(compact, {"cage_target_types": "I"})["ring_sizes"]))
print(json.dumps(outcomes))
"""
    out = run_isolated(code, timeout=test_cancel.TIMEOUT, env=test_cancel.CAP_ENV)
    assert json.loads(out.strip().splitlines()[-1]) == ["cancelled", "cancelled", "KeyboardInterrupt"] * 2 + [864]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", ["cages", "conversions"])
def test_interpreter_exit_with_daemon_threads_inside_analyze_arrays(kind, tmp_path):
    import os
    import subprocess

    import test_cancel

    # The exit script of the analyze test, its threads calling analyze_arrays on compact frames.
    script = tmp_path / "exit_while_analysing.py"
    text = test_cancel.EXIT_WHILE_ANALYSING.replace("@ICE@", repr(test_cancel.ICE))
    text = text.replace("def loop():\n    while True:\n        _tkz_cpp.analyze(frame, options)",
                        "from tkz import arrays\ncompact = arrays.compact_frame(frame)\n\n"
                        "def loop():\n    while True:\n        _tkz_cpp.analyze_arrays(compact, options)")
    assert "analyze_arrays(compact, options)" in text
    script.write_text(text)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(__file__).parent),
                                                                     os.environ.get("PYTHONPATH")])))
    for k in range(4 if test_cancel.SANITIZED else 8):
        proc = subprocess.run([sys.executable, str(script), kind, str(0.05 + 0.1 * k)], capture_output=True,
                              text=True, timeout=test_cancel.TIMEOUT, env=env)
        assert proc.returncode == 0 and "terminate called" not in proc.stderr, (k, proc.returncode, proc.stderr[-3000:])
        assert proc.stdout.strip() == "main thread done"


# --------------------------------------------------------------------------
# Threads
# --------------------------------------------------------------------------

def test_threads_give_the_serial_results():
    plain = test_threads.jobs()
    expected = [_tkz_cpp.analyze(f, o) for f, o in plain]
    work = [(arrays.compact_frame(f) if k % 2 else f, o) for k, (f, o) in enumerate(plain)]

    def repeat(frame, options):
        return [arrays.result_dict(_tkz_cpp.analyze_arrays(frame, options)) for _ in range(test_threads.ROUNDS)]

    outcomes = test_threads.run_threads([lambda f=f, o=o: repeat(f, o) for f, o in work])
    for k, (status, value) in enumerate(outcomes):
        assert status == "ok", value
        assert all(result == expected[k] for result in value), f"thread {k} differs from the serial run"


def test_the_lock_is_released_while_the_compact_frame_is_analysed():
    # As for analyze: a second thread keeps running Python while one long
    # analysis of a compact frame runs.
    for n in (4000, 8000, 16000, 32000, 64000, 128000):
        frame, options = test_threads.slow_job(n)
        frame = arrays.compact_frame(frame)
        start = test_threads.time.perf_counter()
        _tkz_cpp.analyze_arrays(frame, options)
        if test_threads.time.perf_counter() - start > 0.2:
            break
    import threading
    import time

    marks, results = {}, []

    class LastOption:
        def __bool__(self):
            marks["start"] = time.perf_counter()
            return False

    def work():
        try:
            results.append(_tkz_cpp.analyze_arrays(frame, {**options, "compute_f4": LastOption()}))
        finally:
            marks["end"] = time.perf_counter()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        while "start" not in marks:
            pass
        first = last = time.perf_counter()
        while "end" not in marks:
            last = time.perf_counter()
        worker.join(test_threads.JOIN_TIMEOUT_S)
    finally:
        sys.setswitchinterval(interval)
    assert results, "the analysis failed"
    window = marks["end"] - marks["start"]
    assert window > 0.05
    assert min(last, marks["end"]) - first > 0.5 * window


# --------------------------------------------------------------------------
# Rows of the trajectory tables, read from the arrays
# --------------------------------------------------------------------------

def rows_from_dictionary(result, n_waters, n_guests, atom_index):
    """The frame row and cage rows, computed from analyze's dictionary."""
    cages = result["cages"]
    by_type = {}
    for c in cages:
        by_type[c["cage_type"]] = by_type.get(c["cage_type"], 0) + 1
    filled = [c for c in cages if c["guest_indices"]]
    row = {
        "frame": 3, "time_ps": 6.0, "n_waters": n_waters, "n_guests": n_guests,
        "bond_mode": result["effective_bond_mode"], "n_bonds": len(result["edges"]),
        "n_rings": len(result["rings"]), "cages": len(cages), "cages_by_type": dict(sorted(by_type.items())),
        "cages_filled": len(filled), "cages_empty": len(cages) - len(filled),
        "guests_caged": len({g for c in cages for g in c["guest_indices"]}),
        "f3_mean": result["f3f4"]["f3_mean"], "f4_mean": result["f3f4"]["f4_mean"],
        "states": result["search_states"]["states"] if "search_states" in result else None,
        "search_limited": "+".join(
            name for name in ("max_states_per_seed", "max_total_states", "max_boundary_candidates")
            if any(name + "=" in w for w in result["warnings"])),
        "warnings": ["box note"] + result["warnings"],
    }
    cage_rows = [{
        "frame": 3, "time_ps": 6.0, "object_id": c["object_id"], "type": c["cage_type"], "label": c["isomer"] or "",
        "center_x_nm": c["center"][0], "center_y_nm": c["center"][1], "center_z_nm": c["center"][2],
        "n_guests": len(c["guest_indices"]), "guest_ids": c["guest_ids"], "guest_indices": c["guest_indices"],
        "n_waters": len(c["waters"]),
        "waters": [atom_index[w] for w in c["waters"]],
    } for c in cages]
    return row, cage_rows


@pytest.mark.parametrize("options", [{"bond_mode": "pairs"}, {"bond_mode": "pairs", "occupancy_mode": "auto",
                                                               "occupancy_radius_nm": 1.5}, {"cage_enabled": False,
                                                                                             "bond_mode": "pairs"},
                                     {"bond_mode": "pairs", "report_search_states": True, "max_total_states": 5000}])
def test_rows_from_arrays_match_rows_from_the_dictionary(options):
    from tkz.rows import cage_rows, frame_row

    # Guests in the small cages only, one far outside, and (with a large
    # radius) guests listed by several cages; cages without guests.
    lat = lattices.structure_i(2)
    guests = np.vstack([lat.small_centers, [[50.0, 50.0, 50.0]]])
    frame = lat.frame(guests=guests)
    frame["guests"][3]["resname"] = "Xe"
    result = _tkz_cpp.analyze_arrays(arrays.compact_frame(frame), options)
    want = _tkz_cpp.analyze(frame, options)
    atom_index = np.arange(len(frame["positions"]))[::-1] + 1000  # any universe numbering
    n_waters, n_guests = len(frame["waters"]), len(frame["guests"])
    want_row, want_cages = rows_from_dictionary(want, n_waters, n_guests, atom_index.tolist())
    assert_identical(frame_row(3, 6.0, result, n_waters, n_guests, ["box note"]), want_row)
    ids = [f"{g['resname']}{g['resid']}" for g in frame["guests"]]
    for guest_ids in (None, ids):
        assert_identical(cage_rows(3, 6.0, result, atom_index, guest_ids), want_cages)
    # The cases the rows must count right are there.
    if "report_search_states" in options:
        assert want_row["states"] == 5000 and want_row["search_limited"] == "max_total_states"
    elif "occupancy_radius_nm" in options:
        assert sum(c["n_guests"] for c in want_cages) > want_row["guests_caged"] > 0  # guests in several cages
    elif options.get("cage_enabled", True):
        assert want_row["cages_empty"] > 0 and want_row["guests_caged"] > 0
