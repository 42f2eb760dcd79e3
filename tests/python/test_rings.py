"""Rings through `analyze`, checked against networkx as an independent oracle."""

import networkx as nx
import numpy as np
import pytest

import _tkz_cpp


def canonical(cycle):
    """Smallest of all rotations of the cycle and of its reverse."""
    k = len(cycle)
    variants = []
    for seq in (list(cycle), list(reversed(cycle))):
        for shift in range(k):
            variants.append(seq[shift:] + seq[:shift])
    return min(variants)


def oracle_rings(nodes, edges, sizes, chordless):
    graph = nx.Graph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges)
    search = nx.chordless_cycles if chordless else nx.simple_cycles
    wanted = set(sizes)
    found = [canonical(c) for c in search(graph, length_bound=max(sizes)) if len(c) in wanted]
    return sorted(found, key=lambda c: (len(c), c))


def pairs_frame(oxygens, pairs):
    """Waters with the given oxygen atom indices (list order kept), bonded by pairs."""
    n_atoms = max(oxygens, default=-1) + 1
    return {
        "positions": np.zeros((n_atoms, 3)),
        "waters": [{"oxygen": int(o), "hydrogens": []} for o in oxygens],
        "pair_edges": [(int(a), int(b)) for a, b in pairs],
    }


def ring_nodes(result):
    return [r["nodes"] for r in result["rings"]]


def check_ring_records(result):
    for index, ring in enumerate(result["rings"]):
        nodes = ring["nodes"]
        assert ring["index"] == index
        assert ring["size"] == len(nodes)
        expected = sorted(tuple(sorted((nodes[j], nodes[(j + 1) % len(nodes)]))) for j in range(len(nodes)))
        assert [tuple(e) for e in ring["edges"]] == expected


def analyze_pairs(oxygens, pairs, **options):
    return _tkz_cpp.analyze(pairs_frame(oxygens, pairs), {"bond_mode": "pairs", "cage_enabled": False, **options})


PRISM = [(i, (i + 1) % 6) for i in range(6)] + [(6 + i, 6 + (i + 1) % 6) for i in range(6)] + [
    (i, i + 6) for i in range(6)
]
PRISM_RINGS = [
    [0, 1, 7, 6], [0, 5, 11, 6], [1, 2, 8, 7], [2, 3, 9, 8], [3, 4, 10, 9], [4, 5, 11, 10],
    [0, 1, 2, 3, 4, 5], [6, 7, 8, 9, 10, 11],
]
SQUARE = [(1, 2), (2, 3), (3, 4), (4, 1)]


@pytest.mark.parametrize(
    "oxygens, pairs, options, expected",
    [
        pytest.param([1, 2, 3, 4], SQUARE, {"ring_sizes": [4]}, [[1, 2, 3, 4]], id="square"),
        pytest.param([10, 20, 30, 40], [(10, 40), (40, 20), (20, 30), (30, 10)], {"ring_sizes": [4]},
                     [[10, 30, 20, 40]], id="square-10-40-20-30"),
        pytest.param([1, 2, 3, 4], SQUARE + [(1, 3)], {"ring_sizes": [4]}, [], id="diagonal-chordless"),
        pytest.param([1, 2, 3, 4], SQUARE + [(1, 3)], {"ring_sizes": [4], "chordless": False}, [[1, 2, 3, 4]],
                     id="diagonal-all-cycles"),
        pytest.param(list(range(12)), PRISM, {}, PRISM_RINGS, id="hexagonal-prism"),
        pytest.param(list(range(12)), PRISM, {"ring_sizes": [6, 4, 4]}, PRISM_RINGS, id="prism-sizes-6-4-4"),
        pytest.param(list(range(12)), PRISM, {"ring_sizes": [5]}, [], id="prism-no-pentagons"),
        pytest.param(list(range(7)), [(0, 1), (0, 2), (1, 3), (1, 4), (2, 5), (2, 6)], {"chordless": False}, [],
                     id="tree"),
        pytest.param([5], [], {}, [], id="isolated-water"),
    ],
)
def test_worked_examples(oxygens, pairs, options, expected):
    result = analyze_pairs(oxygens, pairs, **options)
    assert ring_nodes(result) == expected
    check_ring_records(result)


def test_square_edges():
    result = analyze_pairs([1, 2, 3, 4], SQUARE, ring_sizes=[4])
    assert result["rings"] == [{"index": 0, "size": 4, "nodes": [1, 2, 3, 4],
                                "edges": [(1, 2), (1, 4), (2, 3), (3, 4)]}]


SIZE_SETS = [[4, 5, 6], [4], [5, 6], [4, 6]]


@pytest.mark.parametrize("chordless", [True, False], ids=["chordless", "all-cycles"])
@pytest.mark.parametrize("seed", range(6))
def test_random_pair_graphs_match_networkx(seed, chordless):
    rng = np.random.default_rng(seed)
    n = 45
    # Oxygen ids with gaps, listed in shuffled order; pairs given in either direction.
    oxygens = rng.permutation(rng.choice(4 * n, size=n, replace=False))
    density = [0.06, 0.09, 0.12][seed % 3]
    pairs = [(a, b) if rng.random() < 0.5 else (b, a)
             for i, a in enumerate(oxygens) for b in oxygens[i + 1:] if rng.random() < density]
    sizes = SIZE_SETS[seed % len(SIZE_SETS)]
    result = analyze_pairs(list(oxygens), pairs, ring_sizes=sizes, chordless=chordless)
    expected = oracle_rings([int(o) for o in oxygens], [(int(a), int(b)) for a, b in pairs], sizes, chordless)
    assert len(expected) > 0
    assert ring_nodes(result) == expected
    check_ring_records(result)


def random_water_frame(rng, n_waters, box_nm):
    return {
        "positions": rng.random((n_waters, 3)) * box_nm,
        "waters": [{"oxygen": i, "hydrogens": []} for i in range(n_waters)],
        "box": [box_nm] * 3,
    }


@pytest.mark.parametrize("chordless", [True, False], ids=["chordless", "all-cycles"])
@pytest.mark.parametrize("seed", range(3))
def test_random_periodic_frames_match_networkx(seed, chordless):
    # Uniform oxygens at about 33 per nm^3 with an O-O cutoff of 0.35 nm:
    # bonds through the periodic boundary and many 4-, 5- and 6-rings.
    rng = np.random.default_rng(100 + seed)
    box = 1.8 if chordless else 1.5  # all simple cycles cost networkx far more
    frame = random_water_frame(rng, int(33 * box**3), box)
    result = _tkz_cpp.analyze(frame, {"bond_mode": "oo", "cage_enabled": False, "chordless": chordless})
    nodes = [w["oxygen"] for w in frame["waters"]]
    expected = oracle_rings(nodes, result["edges"], [4, 5, 6], chordless)
    assert {len(r) for r in expected} == {4, 5, 6}
    assert ring_nodes(result) == expected
    check_ring_records(result)
