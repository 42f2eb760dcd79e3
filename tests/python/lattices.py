"""Shared lattice builders for the tests and benchmarks.

Every builder returns a :class:`Lattice`:

``positions``
    float array of shape (N, 3), nm; atom i is water i (its oxygen).
``edges``
    list of ``(i, j)`` pairs with ``i < j``, the intended bonds (ascending).
``box``
    ``None`` for an isolated polyhedron, or the three box lengths (nm).
``small_centers`` / ``large_centers``
    float arrays of shape (M, 3): where the cages' guests belong (empty for
    the single polyhedra, whose one centre is in ``small_centers``).

``Lattice.frame(guests=..., edges=True)`` gives the ``analyze`` frame
dictionary: ``positions``, ``waters`` (one ``{"oxygen": i}`` per water),
``box`` when periodic and ``pair_edges`` when ``edges`` is true (use the
option ``{"bond_mode": "pairs"}`` then, or ``"oo"`` with ``edges=False``).
``guests`` may be a (K, 3) array of guest points; each becomes one extra atom
after the waters and a guest ``{"resid": k + 1, "resname": "GST",
"atoms": [N + k]}``.

Builders:

- ``dodecahedron(edge=0.28)``: the ideal pentagonal dodecahedron, 20 waters,
  30 bonds, centred at the origin (the 512 cage).
- ``cube(edge=0.28)``: 8 waters, 12 bonds (the '4^6' cage).
- ``hexagonal_prism(edge=0.28)``: 12 waters, 18 bonds (the '4^6-6^2' cage).
- ``structure_i(n=1, a=1.20, noise=0.0, seed=0)``: the cubic structure I
  clathrate (space group Pm-3n) from its crystallographic water sites 6c, 16i
  and 24k, 46 waters per cell, in an n x n x n periodic supercell of edge
  n * a; bonds are the periodic O-O pairs within ``SI_BOND_CUTOFF_NM`` of the
  ideal sites (so noisy positions keep the ideal network). Two 512 cages
  per cell centred on the 2a sites and six 51262 cages on the 6d sites.
  ``noise`` is the standard deviation (nm) of a Gaussian displacement of
  every water, drawn from ``numpy.random.default_rng(seed)``.
- ``periodic_pairs(positions, box, cutoff)``: the sorted periodic pairs
  within ``cutoff`` (minimum image), for building other frames.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field

import numpy as np

__all__ = [
    "Lattice",
    "dodecahedron",
    "cube",
    "hexagonal_prism",
    "structure_i",
    "periodic_pairs",
    "SI_CELL_NM",
    "SI_BOND_CUTOFF_NM",
]

#: Cubic cell edge of structure I (nm), close to the methane hydrate value.
SI_CELL_NM = 1.20
#: O-O distance below which two structure I sites are bonded (nm).
SI_BOND_CUTOFF_NM = 0.30

# Fractional water sites of structure I (Pm-3n, origin at the small cage);
# refined values of the ethylene oxide hydrate structure (McMullan & Jeffrey).
_SI_SITES = {
    "6c": (0.25, 0.0, 0.5),
    "16i": (0.1837, 0.1837, 0.1837),
    "24k": (0.0, 0.3093, 0.1172),
}
_SI_SMALL = [(0.0, 0.0, 0.0), (0.5, 0.5, 0.5)]  # 2a
_SI_LARGE = [  # 6d
    (0.25, 0.5, 0.0), (0.75, 0.5, 0.0),
    (0.0, 0.25, 0.5), (0.0, 0.75, 0.5),
    (0.5, 0.0, 0.25), (0.5, 0.0, 0.75),
]


@dataclass
class Lattice:
    positions: np.ndarray
    edges: list
    box: np.ndarray | None = None
    small_centers: np.ndarray = field(default_factory=lambda: np.zeros((0, 3)))
    large_centers: np.ndarray = field(default_factory=lambda: np.zeros((0, 3)))

    @property
    def n_waters(self) -> int:
        return int(self.positions.shape[0])

    def frame(self, guests=None, edges: bool = True) -> dict:
        positions = np.asarray(self.positions, dtype=float)
        frame: dict = {"waters": [{"oxygen": i} for i in range(self.n_waters)]}
        if guests is not None and len(guests):
            g = np.asarray(guests, dtype=float).reshape(-1, 3)
            frame["guests"] = [
                {"resid": k + 1, "resname": "GST", "atoms": [self.n_waters + k]} for k in range(len(g))
            ]
            positions = np.vstack([positions, g])
        frame["positions"] = positions
        if self.box is not None:
            frame["box"] = np.asarray(self.box, dtype=float)
        if edges:
            frame["pair_edges"] = [list(e) for e in self.edges]
        return frame


def periodic_pairs(positions, box, cutoff: float) -> list:
    """Sorted (i, j), i < j, of the minimum-image pairs closer than ``cutoff``."""
    pos = np.asarray(positions, dtype=float)
    if box is None:
        from scipy.spatial import cKDTree

        pairs = cKDTree(pos).query_pairs(cutoff, output_type="ndarray")
    else:
        from scipy.spatial import cKDTree

        b = np.asarray(box, dtype=float)
        pairs = cKDTree(np.mod(pos, b), boxsize=b).query_pairs(cutoff, output_type="ndarray")
    pairs = np.sort(pairs, axis=1)
    order = np.lexsort((pairs[:, 1], pairs[:, 0]))
    return [(int(i), int(j)) for i, j in pairs[order]]


def _pairs_at(positions, length: float, tol: float = 1e-6) -> list:
    """Pairs of an isolated polyhedron at the given distance."""
    pos = np.asarray(positions, dtype=float)
    out = []
    for i in range(len(pos)):
        for j in range(i + 1, len(pos)):
            if abs(np.linalg.norm(pos[j] - pos[i]) - length) < tol:
                out.append((i, j))
    return out


def dodecahedron(edge: float = 0.28) -> Lattice:
    phi = (1.0 + 5.0**0.5) / 2.0
    pts = [p for p in itertools.product((-1.0, 1.0), repeat=3)]
    for a, b in itertools.product((-1.0, 1.0), repeat=2):
        pts.append((0.0, a / phi, b * phi))
        pts.append((a / phi, b * phi, 0.0))
        pts.append((a * phi, 0.0, b / phi))
    pos = np.array(pts) * (edge / (2.0 / phi))
    edges = _pairs_at(pos, edge)
    assert len(pos) == 20 and len(edges) == 30
    return Lattice(pos, edges, None, np.zeros((1, 3)))


def cube(edge: float = 0.28) -> Lattice:
    pos = np.array(list(itertools.product((0.0, 1.0), repeat=3))) * edge
    edges = _pairs_at(pos, edge)
    assert len(edges) == 12
    return Lattice(pos, edges, None, np.full((1, 3), edge / 2.0))


def hexagonal_prism(edge: float = 0.28) -> Lattice:
    angles = np.arange(6) * np.pi / 3.0
    ring = np.stack([edge * np.cos(angles), edge * np.sin(angles), np.zeros(6)], axis=1)
    pos = np.vstack([ring, ring + [0.0, 0.0, edge]])
    edges = _pairs_at(pos, edge)
    assert len(edges) == 18
    return Lattice(pos, edges, None, np.array([[0.0, 0.0, edge / 2.0]]))


def _pm3n_operations():
    """The 48 operations of Pm-3n as (permutation, signs, translation)."""
    ops = []
    for perm in itertools.permutations(range(3)):
        # An odd permutation (a diagonal mirror or four-fold axis) carries the
        # n-glide translation (1/2, 1/2, 1/2).
        inversions = sum(1 for i in range(3) for j in range(i + 1, 3) if perm[i] > perm[j])
        shift = 0.5 if inversions % 2 else 0.0
        for signs in itertools.product((1.0, -1.0), repeat=3):
            ops.append((perm, np.array(signs), shift))
    return ops


def _orbit(site) -> np.ndarray:
    site = np.asarray(site, dtype=float)
    found: list = []
    for perm, signs, shift in _pm3n_operations():
        p = np.mod(signs * site[list(perm)] + shift, 1.0)
        p[np.isclose(p, 1.0)] = 0.0
        if not any(np.allclose(p, q, atol=1e-9) for q in found):
            found.append(p)
    return np.array(found)


def structure_i_cell() -> np.ndarray:
    """The 46 fractional water sites of one structure I cell (6c, 16i, 24k order)."""
    cell = np.vstack([_orbit(_SI_SITES[w]) for w in ("6c", "16i", "24k")])
    assert cell.shape == (46, 3), cell.shape
    return cell


def structure_i(n: int = 1, a: float = SI_CELL_NM, noise: float = 0.0, seed: int = 0) -> Lattice:
    cell = structure_i_cell()
    shifts = np.array(list(itertools.product(range(n), repeat=3)), dtype=float)
    frac = (shifts[:, None, :] + cell[None, :, :]).reshape(-1, 3)
    ideal = frac * a
    box = np.full(3, n * a)
    edges = periodic_pairs(ideal, box, SI_BOND_CUTOFF_NM * a / SI_CELL_NM)
    degree = np.bincount(np.array(edges).ravel(), minlength=len(ideal))
    assert np.all(degree == 4), "every structure I water has four neighbours"
    positions = ideal
    if noise > 0.0:
        positions = ideal + np.random.default_rng(seed).normal(0.0, noise, ideal.shape)
    small = ((shifts[:, None, :] + np.array(_SI_SMALL)[None]) * a).reshape(-1, 3)
    large = ((shifts[:, None, :] + np.array(_SI_LARGE)[None]) * a).reshape(-1, 3)
    return Lattice(positions, edges, box, small, large)
