"""The pipeline's checks of indices and options: exact messages, fixed order,
and the first failing check winning when one input has several faults."""

import math

import numpy as np
import pytest

import _tkz_cpp

WATER_OXYGEN = "^water oxygen index is outside positions$"
WATER_UNIQUE = "^water oxygen indices must be unique$"
WATER_HYDROGEN = "^water hydrogen index is outside positions$"
GUEST_CENTER = "^guest center_atom is outside positions$"
GUEST_EMPTY = "^guest requires center_atom or at least one atom$"
GUEST_ATOM = "^guest atom index is outside positions$"
ANGLE = "^hbond_angle_deg must be between 0 and 180$"
LIMITS = "^cage limits must be positive integers$"
RADIUS = "^occupancy radius must be positive and finite$"
RING_SIZES = "^ring_sizes must be a nonempty subset of 4, 5, and 6$"
BOND_MODE = "^bond_mode must be auto, hbond, oo, or pairs$"
CUTOFF = "^graph cutoff must be positive and finite$"

N = 6  # atoms; waters use 0..3, atoms 4 and 5 are free for hydrogens and guests
NO_CAGES = {"cage_enabled": False}


def frame(waters=None, guests=None):
    f = {"positions": [[0.4 * i, 0.0, 0.0] for i in range(N)], "waters": waters or []}
    if guests is not None:
        f["guests"] = guests
    return f


def water(oxygen, *hydrogens):
    return {"oxygen": oxygen, "hydrogens": list(hydrogens)}


GOOD_WATERS = [water(0, 4), water(1)]

FAULTS = [
    # (id, frame, options, message); options without "cage_enabled" get it off.
    ("oxygen-N", frame([water(N)]), {}, WATER_OXYGEN),
    ("oxygen-minus-1", frame([water(-1)]), {}, WATER_OXYGEN),
    ("duplicate-oxygen", frame([water(0), water(2), water(0)]), {}, WATER_UNIQUE),
    ("duplicate-before-its-hydrogens", frame([water(1), water(1, N, -1)]), {}, WATER_UNIQUE),
    ("hydrogen-N", frame([water(0, 4, N)]), {}, WATER_HYDROGEN),
    ("hydrogen-negative", frame([water(0, -2)]), {}, WATER_HYDROGEN),
    # Water by water: an earlier water's hydrogen before a later water's oxygen.
    ("earlier-water-first", frame([water(0, N), water(N)]), {}, WATER_HYDROGEN),
    ("earlier-oxygen-first", frame([water(N, N), water(0, N)]), {}, WATER_OXYGEN),
    ("guest-center-N", frame(GOOD_WATERS, [{"center_atom": N}]), {}, GUEST_CENTER),
    ("guest-center-negative", frame(GOOD_WATERS, [{"center_atom": -1, "atoms": [4]}]), {}, GUEST_CENTER),
    ("guest-empty", frame(GOOD_WATERS, [{"atoms": [4]}, {}]), {}, GUEST_EMPTY),
    ("guest-atom-N", frame(GOOD_WATERS, [{"center_atom": 5, "atoms": [N]}]), {}, GUEST_ATOM),
    ("guest-atom-negative", frame(GOOD_WATERS, [{"atoms": [4, -1]}]), {}, GUEST_ATOM),
    # Guest by guest: guest 0's atom before guest 1's missing centre.
    ("earlier-guest-first", frame(GOOD_WATERS, [{"atoms": [N]}, {}]), {}, GUEST_ATOM),
    ("centre-before-atoms", frame(GOOD_WATERS, [{"center_atom": N, "atoms": [-1]}]), {}, GUEST_CENTER),
    ("waters-before-guests", frame([water(N)], [{}]), {}, WATER_OXYGEN),
    ("guests-before-options", frame(GOOD_WATERS, [{}]), {"hbond_angle_deg": 200, "ring_sizes": []}, GUEST_EMPTY),
    ("angle-181", frame(GOOD_WATERS), {"hbond_angle_deg": 181}, ANGLE),
    ("angle-negative", frame(GOOD_WATERS), {"hbond_angle_deg": -0.1}, ANGLE),
    ("angle-nan", frame(GOOD_WATERS), {"hbond_angle_deg": math.nan}, ANGLE),
    ("angle-inf", frame(GOOD_WATERS), {"hbond_angle_deg": math.inf}, ANGLE),
    ("angle-minus-inf", frame(GOOD_WATERS), {"hbond_angle_deg": -math.inf}, ANGLE),
    ("angle-in-oo", frame(GOOD_WATERS), {"hbond_angle_deg": 181, "bond_mode": "oo"}, ANGLE),
    ("angle-in-pairs", frame(GOOD_WATERS), {"hbond_angle_deg": 200, "bond_mode": "pairs"}, ANGLE),
    ("angle-before-limits", frame(), {"hbond_angle_deg": 200, "max_faces": 0}, ANGLE),
    ("max-faces-0", frame(), {"max_faces": 0}, LIMITS),
    ("max-states-per-seed-0", frame(), {"max_states_per_seed": 0}, LIMITS),
    ("max-total-states-negative", frame(), {"max_total_states": -5}, LIMITS),
    ("max-boundary-0-no-cages", frame(), {"max_boundary_candidates": 0, "cage_enabled": False}, LIMITS),
    ("limits-before-radius", frame(), {"max_total_states": 0, "occupancy_radius_nm": 0}, LIMITS),
    ("radius-0-no-guests", frame(GOOD_WATERS), {"occupancy_radius_nm": 0}, RADIUS),
    ("radius-negative", frame(), {"occupancy_radius_nm": -1.0}, RADIUS),
    ("radius-nan", frame(), {"occupancy_radius_nm": math.nan}, RADIUS),
    ("radius-inf", frame(), {"occupancy_radius": math.inf}, RADIUS),
    ("radius-any-mode", frame(), {"occupancy_radius_nm": 0, "occupancy_mode": "bogus"}, RADIUS),
    ("radius-before-ring-sizes", frame(), {"occupancy_radius_nm": 0, "ring_sizes": []}, RADIUS),
    ("ring-sizes-empty", frame(), {"ring_sizes": []}, RING_SIZES),
    ("ring-sizes-3", frame(), {"ring_sizes": [3]}, RING_SIZES),
    ("ring-sizes-4-7", frame(), {"ring_sizes": [4, 7]}, RING_SIZES),
    ("ring-sizes-before-bond-mode", frame(), {"ring_sizes": [7], "bond_mode": "bogus"}, RING_SIZES),
    ("ring-sizes-before-cutoff", frame(), {"ring_sizes": [], "oo_cutoff_nm": -1}, RING_SIZES),
    # The bond graph's own checks come after all of the pipeline's.
    ("bond-mode", frame(GOOD_WATERS), {"bond_mode": "bogus"}, BOND_MODE),
    ("bond-mode-with-space", frame(GOOD_WATERS), {"bond_mode": " oo"}, BOND_MODE),
    ("cutoff-oo", frame(GOOD_WATERS), {"bond_mode": "oo", "oo_cutoff_nm": 0}, CUTOFF),
    ("cutoff-hbond", frame(), {"bond_mode": "hbond", "hbond_distance_nm": math.nan}, CUTOFF),
]


@pytest.mark.parametrize("f, options, message", [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_first_failing_check_wins(f, options, message):
    with pytest.raises(ValueError, match=message):
        _tkz_cpp.analyze(f, {"cage_enabled": False, **options})


@pytest.mark.parametrize("f, options, message", [c[1:] for c in FAULTS if "cage_enabled" not in c[2]],
                         ids=[c[0] for c in FAULTS if "cage_enabled" not in c[2]])
def test_checks_do_not_depend_on_the_cage_stage(f, options, message):
    # Every check above is made before any stage runs, cages on or off.
    with pytest.raises(ValueError, match=message):
        _tkz_cpp.analyze(f, {"cage_enabled": True, **options})


PASSES = [
    ("water-without-hydrogen", frame([water(0), water(1)]), {}),
    ("hydrogen-twice", frame([water(0, 4, 4)]), {}),
    ("hydrogen-is-another-oxygen", frame([water(0, 1), water(1, 0)]), {}),
    ("hydrogen-is-a-guest-atom", frame([water(0, 5)], [{"atoms": [5]}]), {}),
    ("guest-center-no-atoms", frame(GOOD_WATERS, [{"center_atom": 3, "atoms": []}]), {}),
    ("guest-atoms-overlap-waters", frame(GOOD_WATERS, [{"atoms": [0, 4]}, {"atoms": [0]}]), {}),
    ("angle-0", frame(GOOD_WATERS), {"hbond_angle_deg": 0}),
    ("angle-180", frame(GOOD_WATERS), {"hbond_angle_deg": 180}),
    ("limits-1", frame(), {k: 1 for k in ("max_faces", "max_states_per_seed", "max_total_states",
                                          "max_boundary_candidates")}),
    ("radius-tiny", frame(), {"occupancy_radius_nm": 1e-300}),
    ("ring-sizes-unsorted-duplicates", frame(GOOD_WATERS), {"ring_sizes": [6, 4, 4]}),
    ("ring-sizes-single", frame(GOOD_WATERS), {"ring_sizes": [5]}),
    ("unknown-cage-type-without-cages", frame(GOOD_WATERS), {"cage_target_types": ["bogus"],
                                                              "cage_report_types": "nope"}),
    ("unknown-occupancy-mode-without-cages", frame(GOOD_WATERS, [{"atoms": [4]}]), {"occupancy_mode": "x"}),
    ("bond-mode-case-folded", frame(GOOD_WATERS), {"bond_mode": "AuTo"}),
    ("pairs-ignores-cutoffs", frame(GOOD_WATERS), {"bond_mode": "pairs", "oo_cutoff_nm": -1,
                                                   "hbond_distance_nm": -1}),
]


@pytest.mark.parametrize("f, options", [c[1:] for c in PASSES], ids=[c[0] for c in PASSES])
def test_valid_inputs_pass(f, options):
    result = _tkz_cpp.analyze(f, {"cage_enabled": False, **options})
    assert result["effective_bond_mode"] in ("hbond", "oo", "pairs")
    assert len(result["f3f4"]["per_water"]) == len(f["waters"])


def test_empty_frame_with_default_options():
    result = _tkz_cpp.analyze({"positions": np.zeros((0, 3)), "waters": []})
    assert result["effective_bond_mode"] == "oo"
    assert result["edges"] == [] and result["rings"] == [] and result["cages"] == []
    assert result["f3f4"]["per_water"] == []
    assert result["occupancy_evaluated"] is False


@pytest.mark.parametrize("cages", [True, False])
def test_occupancy_flag_follows_the_guest_list_only(cages):
    waters = GOOD_WATERS
    with_guest = _tkz_cpp.analyze(frame(waters, [{"center_atom": 5}]), {"cage_enabled": cages})
    without = _tkz_cpp.analyze(frame(waters), {"cage_enabled": cages})
    assert with_guest["occupancy_evaluated"] is True
    assert without["occupancy_evaluated"] is False
    if not cages:
        assert with_guest["cages"] == [] and without["cages"] == []


def test_many_waters_in_descending_order_check_uniqueness():
    # The uniqueness check must not depend on the order waters come in.
    n = 50_000
    f = {"positions": np.zeros((n, 3)), "waters": [{"oxygen": i} for i in range(n - 1, -1, -1)]}
    result = _tkz_cpp.analyze(f, {"bond_mode": "pairs", "cage_enabled": False})
    assert len(result["f3f4"]["per_water"]) == n
    f["waters"].append({"oxygen": n // 2})
    with pytest.raises(ValueError, match=WATER_UNIQUE):
        _tkz_cpp.analyze(f, {"bond_mode": "pairs", "cage_enabled": False})
