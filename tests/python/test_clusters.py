"""Cage clusters, spanning and hydrate-like waters of single frames.

Oracles, all independent of the module under test:

* the networkx components of the ring-sharing cage graph and the two-fold
  periodic cover for spanning (cluster_oracles.py);
* the crystals themselves: in an ideal structure I or II hydrate every cage
  shares faces with its neighbours throughout the crystal, so all cages form
  one cluster that spans the box along every axis; a slab periodic in x and y
  spans x and y but not z; the 512 cages of structure I share faces only with
  51262 cages, so alone they are all isolated.
"""

from __future__ import annotations

import functools
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _tkz_cpp
import lattices
import tkz.structures as structures
from cluster_oracles import cage_lists, check_against_oracles, contact_graph, subset
from tkz.clusters import (
    CLUSTER_COLUMNS,
    WATER_IN_CAGE,
    WATER_IN_LARGEST,
    WATER_LABELS,
    WATER_OTHER,
    CageArrays,
    cage_arrays,
    cage_clusters,
    water_labels,
)

DATA = Path(__file__).resolve().parent.parent / "data"
CELL = lattices.SI_CELL_NM


def clusters_of(arrays: CageArrays, box):
    return cage_clusters(arrays.ring_offsets, arrays.ring_indices, arrays.water_offsets, arrays.waters,
                         arrays.centres, box)


# -- the ideal structure I lattice and its cages, cut into shapes -------------------

@functools.cache
def si_lattice(n: int = 3, noise: float = 0.0):
    lattice = lattices.structure_i(n, noise=noise, seed=5)
    result = _tkz_cpp.analyze(lattice.frame(), {"bond_mode": "pairs", "cage_target_types": "I"})
    arrays = cage_arrays(result)
    assert arrays.n_cages == 8 * n**3
    return arrays, lattice.box


def cell_coordinates(arrays: CageArrays, box) -> np.ndarray:
    """Cage centres in cells, wrapped into the box and snapped to the quarter-cell grid of the sites."""
    n = np.asarray(box)[:3] / CELL
    return np.mod(np.round(arrays.centres / CELL * 4) / 4, n)


def near(coords, point, radius, n):
    d = coords - np.asarray(point, dtype=float)
    d -= n * np.round(d / n)
    return np.linalg.norm(d, axis=1) <= radius


SHAPES = {
    # name: (choice of cages from cell coordinates, clusters, spans of the largest)
    "all cages": (lambda c, n, names: np.ones(len(c), bool), 1, (True, True, True)),
    "slab one cell thick": (lambda c, n, names: c[:, 2] < 1.0, 1, (True, True, False)),
    "column of 51262 along x": (
        lambda c, n, names: (names == "51262") & np.isclose(c[:, 1], 0.5) & np.isclose(c[:, 2], 0.0),
        1, (True, False, False)),
    "two separate groups": (
        lambda c, n, names: near(c, (0.5, 0.5, 0.5), 0.6, n) | near(c, (1.5, 1.5, 1.5), 0.6, n),
        2, (False, False, False)),
    "group wrapping the box corner": (lambda c, n, names: near(c, (0.0, 0.0, 0.0), 0.6, n), 1, (False, False, False)),
    "one cage": (lambda c, n, names: np.arange(len(c)) == 7, 1, (False, False, False)),
    "512 cages only": (lambda c, n, names: names == "512", 54, (False, False, False)),
    "no cages": (lambda c, n, names: np.zeros(len(c), bool), 0, (False, False, False)),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_shapes_cut_from_structure_i(shape):
    arrays, box = si_lattice()
    coords = cell_coordinates(arrays, box)
    names = np.array(arrays.type_names)[arrays.type_codes]
    choose, n_clusters, spans = SHAPES[shape]
    part = subset(arrays, choose(coords, 3.0, names))
    result = clusters_of(part, box)
    assert result.n_clusters == n_clusters
    assert result.largest_spans == spans
    check_against_oracles(part, box, result)


def test_wrapping_group_is_one_cluster_of_a_cage_and_its_twelve_neighbours():
    # The 512 cage at the box corner shares its twelve pentagons with twelve
    # 51262 cages on both sides of every box face.
    arrays, box = si_lattice()
    coords = cell_coordinates(arrays, box)
    part = subset(arrays, near(coords, (0.0, 0.0, 0.0), 0.6, 3.0))
    unwrapped_span = np.ptp(np.mod(part.centres, box), axis=0)
    assert np.all(unwrapped_span > 0.5 * np.asarray(box))  # the group straddles every box face
    result = clusters_of(part, box)
    assert result.size_counts() == {13: 1}


@settings(max_examples=60)
@given(seed=st.integers(0, 2**32 - 1), density=st.floats(0.25, 0.95), noisy=st.booleans())
def test_random_cage_subsets_match_the_oracles(seed, density, noisy):
    # Near the percolation density the subsets hold spanning and finite
    # clusters side by side; noise moves the centres off the ideal sites.
    arrays, box = si_lattice(3, 0.02 if noisy else 0.0)
    keep = np.random.default_rng(seed).random(arrays.n_cages) < density
    part = subset(arrays, keep)
    check_against_oracles(part, box, clusters_of(part, box))


def test_cage_order_does_not_change_the_clusters():
    arrays, box = si_lattice()
    coords = cell_coordinates(arrays, box)
    part = subset(arrays, (coords[:, 2] < 1.0) | near(coords, (1.5, 1.5, 2.0), 0.6, 3.0))
    order = np.random.default_rng(3).permutation(part.n_cages)
    a, b = clusters_of(part, box), clusters_of(subset(part, order), box)
    np.testing.assert_array_equal(a.cluster_cages, b.cluster_cages)
    np.testing.assert_array_equal(a.cluster_spans, b.cluster_spans)
    # The same cages grouped together, whatever their numbering.
    pairs_a = {(int(order[i]), int(order[j])) for i in range(part.n_cages) for j in range(part.n_cages)
               if b.cluster_of_cage[i] == b.cluster_of_cage[j]}
    pairs_b = {(i, j) for i in range(part.n_cages) for j in range(part.n_cages)
               if a.cluster_of_cage[i] == a.cluster_of_cage[j]}
    assert pairs_a == pairs_b


@pytest.mark.parametrize(
    "box, spans",
    [
        (None, (False, False, False)),
        ([3 * CELL, 3 * CELL, np.inf], (True, True, False)),
        ([3 * CELL, 0.0, 3 * CELL], (True, False, True)),
        ([3 * CELL, 3 * CELL, 3 * CELL, 90.0, 90.0, 90.0], (True, True, True)),
    ],
)
def test_only_periodic_axes_can_be_spanned(box, spans):
    arrays, _ = si_lattice()
    result = clusters_of(arrays, box)
    assert result.n_clusters == 1
    assert result.largest_spans == spans


# -- GenIce2 crystals, analysed by the core ----------------------------------------------

@functools.cache
def genice(name: str, reps=(1, 1, 1)):
    frame = structures.replicate_frame(structures.read_frame(DATA / f"{name}.npz"), reps)
    return frame, _tkz_cpp.analyze(frame)


@pytest.mark.parametrize(
    "name, reps",
    [("sI_ch4_tip4p", (1, 1, 1)), ("sI_ch4_tip3p", (2, 1, 1)), ("sII_thf_ch4_tip4p", (1, 1, 1)),
     ("sH_ch4_thf_tip4p", (2, 1, 1))],
)
def test_ideal_hydrates_are_one_cluster_spanning_every_axis(name, reps):
    frame, result = genice(name, reps)
    arrays = cage_arrays(result)
    clusters = clusters_of(arrays, frame["box"])
    n_waters = len(frame["waters"])
    assert arrays.n_cages > 0
    assert clusters.row() == {
        "clusters": 1,
        "largest_cluster_cages": arrays.n_cages,
        "largest_cluster_waters": n_waters,
        "largest_cluster_spans_x": True,
        "largest_cluster_spans_y": True,
        "largest_cluster_spans_z": True,
        "caged_waters": n_waters,
        "cluster_sizes": f"{arrays.n_cages}:1",
    }
    assert tuple(clusters.row()) == CLUSTER_COLUMNS
    labels = water_labels([w["oxygen"] for w in frame["waters"]], arrays.water_offsets, arrays.waters,
                          clusters.cluster_of_cage)
    assert np.all(labels == WATER_IN_LARGEST)


@pytest.mark.parametrize("name, reps", [("sI_ch4_tip4p", (1, 1, 1)), ("sII_thf_ch4_tip4p", (1, 1, 1))])
def test_array_and_dictionary_results_give_the_same_cage_arrays(name, reps):
    frame, result = genice(name, reps)
    from_arrays = cage_arrays(_tkz_cpp.analyze_arrays(frame))
    from_dict = cage_arrays(result)
    assert from_arrays.type_names == from_dict.type_names
    for field in ("type_codes", "ring_offsets", "ring_indices", "water_offsets", "waters", "centres"):
        np.testing.assert_array_equal(getattr(from_arrays, field), getattr(from_dict, field))
    a, b = clusters_of(from_arrays, frame["box"]), clusters_of(from_dict, frame["box"])
    assert a.row() == b.row()
    np.testing.assert_array_equal(a.cluster_of_cage, b.cluster_of_cage)


def built_frame(frame: dict, keep_oxygens) -> dict:
    """The frame with only the given waters (every atom stays in place)."""
    keep = set(int(o) for o in keep_oxygens)
    return {"positions": frame["positions"], "box": frame["box"],
            "waters": [w for w in frame["waters"] if w["oxygen"] in keep]}


def test_two_separated_groups_in_a_built_frame_are_two_clusters():
    frame, result = genice("sI_ch4_tip4p", (2, 2, 2))
    arrays = cage_arrays(result)
    box = np.asarray(frame["box"])
    smalls = np.flatnonzero(np.array(arrays.type_names)[arrays.type_codes] == "512")
    # Two 512 cages half a box apart, each with the cages sharing its faces.
    first = smalls[0]
    d = arrays.centres[smalls] - arrays.centres[first]
    d -= box * np.round(d / box)
    second = smalls[np.argmin(np.linalg.norm(d - box / 2, axis=1))]
    graph = contact_graph(arrays)
    groups = [{c, *graph[c]} for c in (first, second)]
    keep = {w for g in groups for c in g for w in arrays.waters[arrays.water_offsets[c]:arrays.water_offsets[c + 1]]}
    built = built_frame(frame, keep)
    rebuilt = cage_arrays(_tkz_cpp.analyze(built))
    clusters = clusters_of(rebuilt, built["box"])
    assert clusters.size_counts() == {13: 2}
    assert not clusters.cluster_spans.any()
    check_against_oracles(rebuilt, built["box"], clusters)
    # Labels: the first cluster's waters, the other cluster's, and the rest.
    oxygens = np.array([w["oxygen"] for w in frame["waters"]])
    labels = water_labels(oxygens, rebuilt.water_offsets, rebuilt.waters, clusters.cluster_of_cage)
    _, waters = cage_lists(rebuilt)
    largest = {w for c in np.flatnonzero(clusters.cluster_of_cage == 0) for w in waters[c]}
    caged = {w for ws in waters for w in ws}
    expected = [WATER_IN_LARGEST if o in largest else WATER_IN_CAGE if o in caged else WATER_OTHER for o in oxygens]
    np.testing.assert_array_equal(labels, expected)
    assert np.count_nonzero(labels == WATER_IN_LARGEST) == clusters.largest_waters
    assert np.count_nonzero(labels != WATER_OTHER) == clusters.caged_waters
    assert [WATER_LABELS[k] for k in (WATER_OTHER, WATER_IN_CAGE, WATER_IN_LARGEST)] == [
        "other", "cage", "largest_cluster"]


def test_a_hydrate_slab_spans_x_and_y_but_not_z():
    # The lower half of a structure I crystal along z, the rest of the waters
    # removed: a slab as in a hydrate/liquid interface.
    frame, _ = genice("sI_ch4_tip4p", (2, 2, 2))
    box = np.asarray(frame["box"])
    z = np.mod(frame["positions"][[w["oxygen"] for w in frame["waters"]], 2], box[2])
    keep = [w["oxygen"] for w, zw in zip(frame["waters"], z) if zw < box[2] / 2]
    built = built_frame(frame, keep)
    arrays = cage_arrays(_tkz_cpp.analyze(built))
    clusters = clusters_of(arrays, built["box"])
    assert clusters.n_clusters == 1
    assert clusters.largest_spans == (True, True, False)
    check_against_oracles(arrays, built["box"], clusters)


# -- input checks ------------------------------------------------------------------------

GOOD = dict(ring_offsets=[0, 2, 4], ring_indices=[0, 1, 1, 2], water_offsets=[0, 3, 6],
            waters=[0, 1, 2, 1, 2, 3], centres=np.zeros((2, 3)), box=[3.0, 3.0, 3.0])


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(ring_offsets=[0, 4]), "waters offsets must have one entry per cage plus one"),
        (dict(ring_offsets=[0, 2, 5]), "ring indices offsets do not partition"),
        (dict(ring_offsets=[1, 2, 4]), "ring indices offsets do not partition"),
        (dict(ring_offsets=[0, 3, 2, 4]), "ring indices offsets do not partition"),
        (dict(ring_indices=[0, -1, 1, 2]), "ring indices must not be negative"),
        (dict(ring_indices=[0.0, 1.0, 1.0, 2.0]), "ring indices must be integers"),
        (dict(ring_indices=[[0, 1], [1, 2]]), "ring indices must be one-dimensional"),
        (dict(water_offsets=[0, 6]), "waters offsets must have one entry per cage plus one"),
        (dict(waters=[0, 1, 2, 1, 2]), "waters offsets do not partition"),
        (dict(centres=np.zeros((3, 3))), "centres must have shape"),
        (dict(centres=[[0.0, 0.0, 0.0], [np.nan, 0.0, 0.0]]), "centres must be finite"),
        (dict(box=[3.0, 3.0]), "box must hold three lengths"),
    ],
)
def test_malformed_input_is_refused(change, message):
    args = {**GOOD, **change}
    with pytest.raises(ValueError, match=message):
        cage_clusters(**args)


@pytest.mark.parametrize("spread", [1, 10**9])
def test_small_hand_made_frame(spread):
    # Two cages sharing ring 1 (and waters 1 and 2), and a third sharing no
    # ring with them but water 3 with the second: water 3 counts in both
    # clusters and once among the caged waters. Spread far apart, the same
    # indices must give the same answers without tables as long as the
    # largest index.
    offsets = [0, 3, 6, 9]
    waters = np.array([0, 1, 2, 1, 2, 3, 3, 8, 9]) * spread
    rings = np.array([0, 1, 1, 2, 7]) * spread
    result = cage_clusters([0, 2, 4, 5], rings, offsets, waters, np.zeros((3, 3)), [3.0, 3.0, 3.0])
    np.testing.assert_array_equal(result.cluster_of_cage, [0, 0, 1])
    np.testing.assert_array_equal(result.cluster_waters, [4, 3])
    np.testing.assert_array_equal(result.size_histogram, [0, 1, 1])
    assert result.caged_waters == 6
    assert result.row()["cluster_sizes"] == "1:1 2:1"
    labels = water_labels(np.array([0, 3, 5, 8, 9]) * spread, offsets, waters, result.cluster_of_cage)
    np.testing.assert_array_equal(labels, [WATER_IN_LARGEST, WATER_IN_LARGEST, WATER_OTHER, WATER_IN_CAGE,
                                           WATER_IN_CAGE])
    with pytest.raises(ValueError, match="water oxygens must not be negative"):
        water_labels([-1], offsets, waters, result.cluster_of_cage)
    with pytest.raises(ValueError, match="waters offsets must have one entry per cage plus one"):
        water_labels([0], [0, 3, 6], [0, 1, 2, 1, 2, 3], result.cluster_of_cage)


def test_no_cages():
    empty = cage_clusters([0], [], [0], [], np.zeros((0, 3)), [3.0, 3.0, 3.0])
    assert empty.row() == {
        "clusters": 0, "largest_cluster_cages": 0, "largest_cluster_waters": 0, "largest_cluster_spans_x": False,
        "largest_cluster_spans_y": False, "largest_cluster_spans_z": False, "caged_waters": 0, "cluster_sizes": "",
    }
    np.testing.assert_array_equal(water_labels([4, 5], [0], [], empty.cluster_of_cage), [WATER_OTHER] * 2)
