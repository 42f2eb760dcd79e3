"""Cage search end to end through _tkz_cpp.analyze: the worked cases, the
limits and their warnings, the type lists, and structure I supercells checked
against the crystal's own cage centres."""

import collections

import numpy as np
import pytest

import _tkz_cpp
import lattices

PAIRS = {"bond_mode": "pairs", "compute_f3": False, "compute_f4": False}


def w_seed(n):
    return f"Cage search reached max_states_per_seed={n}; increase it for exhaustive cage counts."


def w_total(n):
    return f"Cage search reached max_total_states={n}; increase it for exhaustive cage counts."


def w_boundary(n):
    return f"Cage search ranked more shared-edge candidates than max_boundary_candidates={n}."


def analyze(lattice, **options):
    return _tkz_cpp.analyze(lattice.frame(), {**PAIRS, **options})


def union(*lats, spacing=3.0):
    """Disjoint copies side by side along x."""
    positions, edges, offset = [], [], 0
    for k, lat in enumerate(lats):
        positions.append(lat.positions + [k * spacing, 0.0, 0.0])
        edges += [(i + offset, j + offset) for i, j in lat.edges]
        offset += lat.n_waters
    return lattices.Lattice(np.vstack(positions), edges)


DODECAHEDRON = lattices.dodecahedron()
CUBE = lattices.cube()
PRISM = lattices.hexagonal_prism()


@pytest.mark.parametrize(
    "lattice, options, types, warnings",
    [
        (DODECAHEDRON, {}, ["512"], []),
        (DODECAHEDRON, {"max_total_states": 11}, [], [w_total(11)]),
        (DODECAHEDRON, {"max_total_states": 12}, ["512"], [w_total(12)]),
        (DODECAHEDRON, {"max_total_states": 1}, [], [w_total(1)]),
        (DODECAHEDRON, {"max_states_per_seed": 1}, [], [w_seed(1)]),
        (DODECAHEDRON, {"max_states_per_seed": 1, "max_total_states": 1}, [], [w_seed(1), w_total(1)]),
        (DODECAHEDRON, {"ring_sizes": [5, 6], "max_faces": 11}, [], []),
        (DODECAHEDRON, {"max_faces": 2**31 - 1, "max_states_per_seed": 2**31 - 1,
                        "max_total_states": 2**31 - 1, "max_boundary_candidates": 2**31 - 1}, ["512"], []),
        (CUBE, {"ring_sizes": [4]}, ["4^6"], []),
        (CUBE, {}, ["4^6"], []),
        (CUBE, {"max_faces": 5}, [], []),
        (CUBE, {"max_boundary_candidates": 1}, [], [w_boundary(1)]),
        (CUBE, {"max_boundary_candidates": 2}, [], [w_boundary(2)]),
        (CUBE, {"max_boundary_candidates": 3}, ["4^6"], []),
        (PRISM, {}, ["4^6-6^2"], []),
        (PRISM, {"cage_enabled": False, "cage_target_types": ["bogus"], "cage_report_types": ["bogus"]}, [], []),
        (union(DODECAHEDRON, PRISM), {}, ["4^6-6^2", "512"], []),
        (union(DODECAHEDRON, CUBE), {"cage_target_types": "4^6"}, ["4^6"], []),
        (union(DODECAHEDRON, PRISM), {"cage_target_types": "I"}, ["512"], []),
    ],
)
def test_worked_cases(lattice, options, types, warnings):
    result = analyze(lattice, **options)
    assert [c["cage_type"] for c in result["cages"]] == types
    assert result["warnings"] == warnings


def test_dodecahedron_record():
    (cage,) = analyze(DODECAHEDRON)["cages"]
    assert cage["object_id"] == "512_00001"
    assert cage["ring_indices"] == list(range(12))
    assert cage["waters"] == list(range(20))
    assert np.allclose(cage["center"], 0.0, atol=1e-12)
    assert cage["isomer"] is None


def test_cube_with_hexagons_uses_only_its_squares():
    result = analyze(CUBE)
    assert [r["size"] for r in result["rings"]] == [4] * 6 + [6] * 4
    (cage,) = result["cages"]
    assert cage["ring_indices"] == list(range(6))


def test_report_types_filter_after_naming():
    lattice = union(DODECAHEDRON, PRISM, DODECAHEDRON)
    everything = analyze(lattice)["cages"]
    assert [c["object_id"] for c in everything] == ["4^6-6^2_00001", "512_00001", "512_00002"]
    only = analyze(lattice, cage_report_types=["512"])["cages"]
    assert [c["object_id"] for c in only] == ["512_00001", "512_00002"]
    assert only == everything[1:]


@pytest.mark.parametrize(
    "lattice, options",
    [
        # no rings at all
        (lattices.Lattice(np.zeros((2, 3)) + [[0, 0, 0], [0.28, 0, 0]], [(0, 1)]), {}),
        # an empty catalogue
        (DODECAHEDRON, {"ring_sizes": [5, 6], "max_faces": 11}),
        # no ring of a used size
        (DODECAHEDRON, {"ring_sizes": [4, 5], "cage_target_types": ["4^6"]}),
    ],
)
def test_early_returns_do_not_read_the_report_types(lattice, options):
    result = analyze(lattice, cage_report_types=["bogus"], **options)
    assert result["cages"] == []
    assert result["warnings"] == []


def test_type_list_errors():
    with pytest.raises(ValueError, match="^unsupported cage type: 5-12$"):
        analyze(DODECAHEDRON, cage_target_types=["512", "5-12"])
    with pytest.raises(ValueError, match="^unsupported cage type: bogus$"):
        analyze(DODECAHEDRON, cage_report_types=["bogus"])
    # The string form is split on commas; "all" ends the list.
    assert len(analyze(DODECAHEDRON, cage_target_types="all,bogus")["cages"]) == 1
    assert len(analyze(DODECAHEDRON, cage_report_types="51262,5^12")["cages"]) == 1


# --------------------------------------------------------------------------
# Structure I


def periodic_offsets(points, centre, box):
    d = np.asarray(points) - centre
    return d - box * np.round(d / box)


def crystal_cages(lattice):
    """Waters of every cage from the crystal: the 20 (24) nearest waters of
    each 2a (6d) site."""
    out = {}
    for kind, centres, size in (("512", lattice.small_centers, 20), ("51262", lattice.large_centers, 24)):
        for c in centres:
            r = np.linalg.norm(periodic_offsets(lattice.positions, c, lattice.box), axis=1)
            order = np.argsort(r)
            assert r[order[size - 1]] < 0.47 < r[order[size]] - 0.1
            out[(kind, tuple(sorted(int(i) for i in order[:size])))] = c
    return out


@pytest.mark.parametrize("n, bonds", [(2, "pairs"), (3, "pairs"), (2, "oo")])
def test_structure_i_supercells(n, bonds):
    lattice = lattices.structure_i(n)
    frame = lattice.frame(edges=bonds == "pairs")
    result = _tkz_cpp.analyze(frame, {"bond_mode": bonds, "compute_f3": False, "compute_f4": False})
    cells = n**3
    assert result["warnings"] == []
    rings = result["rings"]
    assert collections.Counter(r["size"] for r in rings) == {5: 48 * cells, 6: 6 * cells}
    cages = result["cages"]
    assert collections.Counter(c["cage_type"] for c in cages) == {"512": 2 * cells, "51262": 6 * cells}
    # Sorted by type, then id; ids consecutive per type.
    for kind, count in (("512", 2 * cells), ("51262", 6 * cells)):
        ids = [c["object_id"] for c in cages if c["cage_type"] == kind]
        assert ids == [f"{kind}_{k:05d}" for k in range(1, count + 1)]
    assert [c["cage_type"] for c in cages] == sorted(c["cage_type"] for c in cages)

    expected = crystal_cages(lattice)
    found = set()
    face_use = collections.Counter()
    for cage in cages:
        faces = [rings[i] for i in cage["ring_indices"]]
        assert cage["ring_indices"] == sorted(set(cage["ring_indices"]))
        sizes = collections.Counter(f["size"] for f in faces)
        assert sizes == ({5: 12} if cage["cage_type"] == "512" else {5: 12, 6: 2})
        assert cage["waters"] == sorted({w for f in faces for w in f["nodes"]})
        edges = collections.Counter(tuple(e) for f in faces for e in f["edges"])
        assert set(edges.values()) == {2}
        assert len(cage["waters"]) - len(edges) + len(faces) == 2
        key = (cage["cage_type"], tuple(cage["waters"]))
        assert key in expected
        found.add(key)
        # The centre is the unwrapped centroid: the crystal site, up to a lattice vector.
        offset = np.asarray(cage["center"]) - expected[key]
        assert np.allclose(offset - lattice.box * np.round(offset / lattice.box), 0.0, atol=1e-9)
        face_use.update(cage["ring_indices"])
    assert found == set(expected)
    # Every pentagon closes two cages, every hexagon two large ones.
    assert set(face_use.values()) == {2}
    assert len(face_use) == len(rings)


def test_structure_i_targets_and_reports():
    lattice = lattices.structure_i(2)
    large = analyze(lattice, cage_target_types=["51262"])
    assert collections.Counter(c["cage_type"] for c in large["cages"]) == {"51262": 48}
    report = analyze(lattice, cage_report_types=["512"])
    assert [c["object_id"] for c in report["cages"]] == [f"512_{k:05d}" for k in range(1, 17)]


def test_structure_i_noise_keeps_the_network_and_the_cages():
    lattice = lattices.structure_i(2, noise=0.02, seed=3)
    result = analyze(lattice)
    assert collections.Counter(c["cage_type"] for c in result["cages"]) == {"512": 16, "51262": 48}
    assert result["warnings"] == []
