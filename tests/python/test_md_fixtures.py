"""The core on real MD frames: GROMACS runs of TIP4P/Ice water and methane hydrate.

The fixtures (tests/data/md, made by tools/generate_md.sh; see md_fixtures)
are thermal frames, where bonds stretch and hydrogen bonds bend, unlike the
ideal GenIce2 lattices of the other end-to-end tests. The expectations come
from outside TKZ:

* crystallography: 3x3x3 cells of structure I hold 54 "512" and 162 "51262"
  cages (2 and 6 per 46-water cell; Sloan & Koh, Clathrate Hydrates of Natural
  Gases, 3rd ed., table 2.1), each with one methane in a fully occupied
  hydrate;
* how the fixtures were built: the hydrate's waters are the first 1242 water
  residues, the liquid slab of the interface holds only later ones, and the
  liquid boxes hold no hydrate at all;
* the F4 order parameter of liquid water is near -0.04 and of thermalised
  structure I near 0.7 (Rodger, Forester & Smith, Fluid Phase Equilib. 116
  (1996) 326; Moon, Taylor & Rodger, J. Am. Chem. Soc. 125 (2003) 4706);
* cage clusters are counted with networkx, cages joined when they share a
  ring, independently of the core.
"""

from __future__ import annotations

import collections
import functools
import re

import networkx as nx
import numpy as np
import pytest

import _tkz_cpp
import md_fixtures as md

HYDRATE_WATERS = 1242  # 27 cells x 46 waters; the hydrate's waters come first in every system
CRYSTAL = {"512": 54, "51262": 162}
HYDRATE_TYPES = "I,II,H"
LIGHT = {"compute_f3": False, "compute_f4": False}


@functools.cache
def results(name: str, **options) -> tuple[dict, ...]:
    """``analyze`` of every frame of a fixture, computed once per option set."""
    return tuple(_tkz_cpp.analyze(frame, options) for frame in md.frames(name))


def cage_keys(result: dict) -> set[tuple[str, frozenset]]:
    """The cages of a result as (type, waters): what makes a cage the same cage."""
    return {(c["cage_type"], frozenset(c["waters"])) for c in result["cages"]}


def largest_cluster(result: dict) -> int:
    """Cages in the largest group of cages connected through shared rings (networkx)."""
    graph = nx.Graph()
    for k, cage in enumerate(result["cages"]):
        graph.add_node(("cage", k))
        graph.add_edges_from((("cage", k), ("ring", r)) for r in cage["ring_indices"])
    sizes = [sum(1 for node in part if node[0] == "cage") for part in nx.connected_components(graph)]
    return max(sizes, default=0)


@pytest.mark.parametrize("name", md.SYSTEMS)
def test_fixture_files_agree(name):
    """Frames, topology and provenance of a fixture describe the same system."""
    prov = md.provenance(name)
    u = md.universe(name)
    assert [round(ts.time, 3) for ts in u.trajectory] == pytest.approx(prov["frames_time_ps"])
    assert len(u.trajectory) >= 5
    folder = md.fixture_dir(name)
    molecules = dict(re.findall(r"^(SOL|CH4)\s+(\d+)\s*$", (folder / "topol.top").read_text(), re.M))
    assert {k: int(v) for k, v in molecules.items()} == {
        res: len(u.select_atoms(f"resname {res}").residues) for res in ("SOL", "CH4") if
        len(u.select_atoms(f"resname {res}"))}
    assert all((folder / mdp).is_file() for mdp in prov["mdp_files"])
    assert prov["gromacs"] and prov["seeds"]
    # The XTC frames carry every bond, ring and cage of the uncompressed frames.
    check = prov["xtc_precision_check"][f"{prov['xtc_decimals']}_decimals"]
    assert all(check[mode][key] == 0 for mode in ("oo", "hbond")
               for key in ("edges_changed", "rings_changed", "cages_changed"))


def test_fixtures_stay_small():
    total = sum(p.stat().st_size for p in md.MD_DATA.rglob("*") if p.is_file())
    assert total < 15 * 2**20


@pytest.mark.parametrize("mode, least", [("oo", 0.98), ("hbond", 0.93)])
def test_hydrate_260K_keeps_structure_I_cages(mode, least):
    """Every cage found is a crystal cage with its methane, and few are missed.

    The union over the frames is the crystal: 54 "512" and 162 "51262". In
    "oo" mode a cage is missed only where a bond of the cage stretches past
    the 0.35 nm cutoff; "hbond" misses more, because librations bend hydrogen
    bonds past 30 degrees while the cage stays intact.
    """
    found = results("hydrate_260K", bond_mode="oo", **LIGHT)
    crystal = set().union(*(cage_keys(r) for r in found))
    assert collections.Counter(kind for kind, _ in crystal) == CRYSTAL
    frames = results("hydrate_260K", bond_mode=mode, **LIGHT)
    seen = 0
    for result in frames:
        assert cage_keys(result) <= crystal
        assert all(len(c["guest_indices"]) == 1 for c in result["cages"])
        guests = [g for c in result["cages"] for g in c["guest_indices"]]
        assert len(set(guests)) == len(guests)
        seen += len(result["cages"])
    assert seen >= least * sum(CRYSTAL.values()) * len(frames)


@pytest.mark.parametrize("name, mode, least", [
    ("hydrate_320K", "oo", 0.9),
    ("hydrate_320K", "hbond", 0.8),
    ("hydrate_380K", "oo", 0.8),
    ("hydrate_380K", "hbond", 0.6),
])
def test_superheated_hydrate_finds_only_crystal_cages(name, mode, least):
    """At 320 and 380 K the superheated crystal stands: thermal motion opens
    cages for an instant but moves no water off its site. Every cage found is
    a cage of the crystal (the 260 K hydrate's union, the same waters) with
    one methane, each methane in one cage; "oo" misses fewer than "hbond".
    """
    crystal = set().union(*(cage_keys(r) for r in results("hydrate_260K", bond_mode="oo", **LIGHT)))
    frames = results(name, bond_mode=mode, **LIGHT)
    for result in frames:
        assert not result["warnings"]
        assert cage_keys(result) <= crystal
        guests = [g for c in result["cages"] for g in c["guest_indices"]]
        assert len(guests) == len(result["cages"]) == len(set(guests))
    assert sum(len(r["cages"]) for r in frames) >= least * len(crystal) * len(frames)
    if mode == "hbond":
        oo = results(name, bond_mode="oo", **LIGHT)
        assert all(len(a["cages"]) > len(b["cages"]) for a, b in zip(oo, frames))


def test_hydrate_260K_hbond_misses_more_cages_than_oo():
    oo = results("hydrate_260K", bond_mode="oo", **LIGHT)
    hb = results("hydrate_260K", bond_mode="hbond", **LIGHT)
    for a, b in zip(oo, hb):
        # A hydrogen bond needs the oxygens within the same 0.35 nm.
        assert set(map(tuple, b["edges"])) <= set(map(tuple, a["edges"]))
    assert sum(len(r["cages"]) for r in hb) < sum(len(r["cages"]) for r in oo)


@pytest.mark.parametrize("name, low, high", [
    ("hydrate_260K", 0.6, 0.8),
    ("hydrate_320K", 0.6, 0.8),
    ("hydrate_380K", 0.6, 0.8),
    ("liquid_300K", -0.1, 0.02),
    ("liquid_260K", -0.15, 0.0),
])
def test_f4_matches_the_literature(name, low, high):
    means = [r["f3f4"]["f4_mean"] for r in results(name, cage_target_types=HYDRATE_TYPES)]
    assert all(low < m < high for m in means), means


@pytest.mark.parametrize("name", ["liquid_300K", "liquid_260K"])
@pytest.mark.parametrize("mode", ["oo", "hbond"])
def test_liquid_has_few_cages(name, mode):
    """Liquid water closes a cage now and then, never a cluster of them."""
    for result in results(name, bond_mode=mode, cage_target_types=HYDRATE_TYPES, **LIGHT):
        in_cages = {w for c in result["cages"] for w in c["waters"]}
        assert len(in_cages) <= 0.02 * len(md.frames(name)[0]["waters"])
        assert largest_cluster(result) <= 3


def test_melting_hydrate_loses_its_cage_cluster():
    frames = results("hydrate_melt", bond_mode="oo", cage_target_types=HYDRATE_TYPES, **LIGHT)
    sizes = [largest_cluster(r) for r in frames]
    assert all(a > b for a, b in zip(sizes, sizes[1:])), sizes
    assert 0 < sizes[-1] < 0.5 * sizes[0]
    assert all(a > b for a, b in zip((len(r["cages"]) for r in frames), (len(r["cages"]) for r in frames[1:])))


def test_interface_holds_hydrate_cages_in_the_slab_only():
    """The interface's cages sit in the hydrate slab, made of its waters, and the slab keeps its inner cages.

    Cutting the crystal along z breaks the cages that straddled its periodic
    boundary (about a fifth), so the slab starts with fewer than 216 cages.
    """
    frames = md.frames("interface_275K")
    half = md.provenance("interface_275K")["hydrate_slab_z_nm"][1] / 2
    water_number = {w["oxygen"]: k for k, w in enumerate(frames[0]["waters"])}
    hydrate_oxygens = [w["oxygen"] for w in frames[0]["waters"][:HYDRATE_WATERS]]
    for frame, result in zip(frames, results("interface_275K", bond_mode="oo", cage_target_types=HYDRATE_TYPES,
                                             **LIGHT)):
        lz = frame["box"][2]
        # The slab's middle: the circular mean of its waters' z across the periodic box.
        angle = 2 * np.pi * frame["positions"][hydrate_oxygens, 2] / lz
        middle = np.arctan2(np.sin(angle).mean(), np.cos(angle).mean()) * lz / (2 * np.pi)
        cages = result["cages"]
        offsets = [(c["center"][2] - middle + lz / 2) % lz - lz / 2 for c in cages]
        assert max(abs(d) for d in offsets) < half
        assert len(cages) >= 0.7 * sum(CRYSTAL.values())
        # Only cages at the slab's faces take in a water of the liquid.
        with_liquid = [c for c in cages if any(water_number[w] >= HYDRATE_WATERS for w in c["waters"])]
        assert len(with_liquid) <= 0.05 * len(cages)


def test_hydrate_analysis_reads_the_gromacs_files():
    """The trajectory path on GROMACS files (default names, 4-site water) counts what a direct call does.

    The oracle frames are built here from the GRO atom names over all atoms,
    without the FrameBuilder's compact layout.
    """
    from tkz.analysis import HydrateAnalysis

    u = md.universe("hydrate_260K")
    run = HydrateAnalysis(u, guest_selection="resname CH4", guest_center="C").run()
    waters = [{"oxygen": int(r.atoms[r.atoms.names == "OW"].indices[0]),
               "hydrogens": [int(i) for i in r.atoms[np.isin(r.atoms.names, ["HW1", "HW2"])].indices]}
              for r in u.select_atoms("resname SOL").residues]
    guests = [{"resid": int(a.resid), "resname": "CH4", "atoms": [int(a.index)], "center_atom": int(a.index)}
              for a in u.select_atoms("resname CH4 and name C")]
    expected = []
    for ts in u.trajectory:
        frame = {"positions": ts.positions.astype(np.float64) * 0.1, "waters": waters, "guests": guests,
                 "box": np.asarray(ts.dimensions[:3], dtype=np.float64) * 0.1}
        result = _tkz_cpp.analyze(frame)
        assert result["effective_bond_mode"] == "hbond"
        expected.append((dict(sorted(collections.Counter(c["cage_type"] for c in result["cages"]).items())),
                         sum(1 for c in result["cages"] if c["guest_indices"])))
    assert [(row["cages_by_type"], row["cages_filled"]) for row in run.results.frames] == expected
