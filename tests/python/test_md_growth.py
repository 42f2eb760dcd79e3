"""Clusters and cage tracks on the real MD fixtures (tests/data/md, see md_fixtures).

What is expected comes from the physics of the runs and from references
outside the modules under test:

* a structure I hydrate at 260 K stays crystalline: its cages form one
  cluster of every cage, spanning the box along x, y and z, with every water
  in a cage; a cage can only drop out of a frame where one of its bonds has
  stretched past the O-O cutoff, so every cage that does not live through the
  fixture lost a bond where it vanished (read from the core's bond list);
* a hydrate heated until it melts loses cages, so its largest cluster and its
  hydrate-like waters shrink from frame to frame;
* liquid water, at 300 K and supercooled at 260 K, closes a cage now and
  then, never a cluster of them;
* at a hydrate/liquid interface along z the largest cluster is the hydrate
  slab (the slab's waters come first in the fixture): periodic in x and y,
  so it spans them, but cut along z, so it does not span z; at most the
  cages of its faces take in liquid waters;
* clusters are checked against networkx components and the periodic-cover
  spanning test (cluster_oracles.py), tracks against the offline reference
  (track_reference.py).
"""

from __future__ import annotations

import functools
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _tkz_cpp
import md_fixtures as md
from cluster_oracles import check_against_oracles
from tkz.clusters import cage_arrays, cage_clusters
from tkz.tracking import CageTracker
from track_reference import reference

# "oo" keeps the cages of thermal frames far better than "hbond", whose
# 30-degree angle cut loses cages to librations of intact hydrogen bonds.
OPTIONS = {"bond_mode": "oo", "cage_target_types": "I,II,H", "compute_f3": False, "compute_f4": False}
HYDRATE_WATERS = 1242  # 3 x 3 x 3 cells of 46 waters


@functools.cache
def analysed(name: str, options: tuple = tuple(OPTIONS.items())) -> tuple:
    """Frames, times, array results and cluster results of a fixture."""
    frames = md.frames(name)
    times = md.provenance(name)["frames_time_ps"]
    results = tuple(_tkz_cpp.analyze_arrays(f, dict(options)) for f in frames)
    arrays = tuple(cage_arrays(r) for r in results)
    clusters = tuple(cage_clusters(a.ring_offsets, a.ring_indices, a.water_offsets, a.waters, a.centres, f["box"])
                     for a, f in zip(arrays, frames))
    return frames, times, results, arrays, clusters


def tracked(arrays, times):
    tracker = CageTracker()
    ids = [tracker.update(k, t, a.type_codes, a.type_names, a.water_offsets, a.waters).tolist()
           for k, (a, t) in enumerate(zip(arrays, times))]
    return ids, sorted(tracker.close(), key=lambda r: r["track_id"])


def cage_list(a):
    names = np.array(a.type_names)[a.type_codes] if a.n_cages else []
    return [(str(n), a.waters[a.water_offsets[i]:a.water_offsets[i + 1]].tolist()) for i, n in enumerate(names)]


@pytest.mark.parametrize("name", md.SYSTEMS)
def test_clusters_of_every_fixture_frame_match_the_references(name):
    frames, _, _, arrays, clusters = analysed(name)
    for frame, a, c in zip(frames, arrays, clusters):
        check_against_oracles(a, frame["box"], c)


def test_hydrate_260K_is_one_cluster_spanning_the_box_in_every_frame():
    frames, _, _, arrays, clusters = analysed("hydrate_260K")
    for frame, a, c in zip(frames, arrays, clusters):
        assert a.n_cages > 0.95 * 216
        assert c.n_clusters == 1 and c.largest_cages == a.n_cages
        assert c.largest_spans == (True, True, True)
        assert c.caged_waters == c.largest_waters == len(frame["waters"]) == HYDRATE_WATERS


def test_hydrate_260K_cages_end_only_where_a_bond_breaks():
    frames, times, results, arrays, _ = analysed("hydrate_260K")
    ids, rows = tracked(arrays, times)
    ref_ids, ref_rows = reference([(k, t, cage_list(a)) for k, (a, t) in enumerate(zip(arrays, times))])
    assert (ids, rows) == (ref_ids, ref_rows)
    bonds = [set(map(tuple, r["edges"].tolist())) for r in results]
    first = [r for r in rows if r["censored_start"]]
    assert len(first) == arrays[0].n_cages
    ended = [r for r in first if not r["censored_end"]]
    for r in ended:
        # The bonds of the cage in the frame it was last seen, against the
        # bonds of the frame where it is gone.
        gone = r["death_frame"]
        waters = set(r["waters"])
        own = {e for e in bonds[gone - 1] if e[0] in waters and e[1] in waters}
        assert own - bonds[gone], f"track {r['track_id']} ended at frame {gone} with all its bonds in place"
    whole = len(first) - len(ended)
    # Most cages of the stable hydrate live through the whole fixture.
    assert whole > 0.9 * len(first)


def test_melting_hydrate_loses_its_largest_cluster():
    frames, _, _, arrays, clusters = analysed("hydrate_melt")
    largest = [c.largest_cages for c in clusters]
    caged = [c.caged_waters for c in clusters]
    assert all(a > b for a, b in zip(largest, largest[1:])), largest
    assert all(a > b for a, b in zip(caged, caged[1:])), caged
    assert 0 < largest[-1] < 0.5 * largest[0]


def test_melting_tracks_are_the_same_however_the_frames_were_analysed():
    # Frames analysed by four threads through the dictionary entry point, in
    # any order, against the serial array results; many tracks end here.
    frames, times, _, arrays, _ = analysed("hydrate_melt")
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda f: cage_arrays(_tkz_cpp.analyze(f, OPTIONS)), reversed(frames)))[::-1]
    serial_ids, serial_rows = tracked(arrays, times)
    assert tracked(threaded, times) == (serial_ids, serial_rows)
    assert sum(not r["censored_end"] for r in serial_rows) > 0.5 * arrays[0].n_cages


@pytest.mark.parametrize("name", ["liquid_300K", "liquid_260K"])
@pytest.mark.parametrize("mode", ["oo", "hbond"])
def test_liquid_clusters_are_few_and_small(name, mode):
    options = tuple({**OPTIONS, "bond_mode": mode}.items())
    frames, _, _, _, clusters = analysed(name, options)
    for frame, c in zip(frames, clusters):
        assert c.largest_cages <= 3
        assert c.caged_waters <= 0.02 * len(frame["waters"])
        assert not any(c.largest_spans)


@pytest.mark.parametrize("mode", ["oo", "hbond"])
def test_the_largest_cluster_of_the_interface_is_the_hydrate_slab(mode):
    options = tuple({**OPTIONS, "bond_mode": mode}.items())
    frames, _, _, arrays, clusters = analysed("interface_275K", options)
    for frame, a, c in zip(frames, arrays, clusters):
        slab = {w["oxygen"] for w in frame["waters"][:HYDRATE_WATERS]}
        largest = {int(w) for i in np.flatnonzero(c.cluster_of_cage == 0)
                   for w in a.waters[a.water_offsets[i]:a.water_offsets[i + 1]]}
        assert c.largest_spans == (True, True, False)
        # Cutting the crystal opened the cages across its two faces; the rest
        # of the slab is one cluster, with few waters from the liquid.
        assert len(largest & slab) > 0.85 * HYDRATE_WATERS
        assert len(largest - slab) < 0.02 * len(largest)
        assert c.largest_cages > 0.9 * a.n_cages
