#!/usr/bin/env python3
"""Store OVITO's CHILL+ labels and freud's Steinhardt values beside the fixtures.

For every frame below this script computes, from the water oxygens alone:

* the CHILL+ structure type of every water with OVITO's ``ChillPlusModifier``
  (cutoff 3.5 Å, OVITO's own neighbour search);
* q4, q6 and the averaged q̄4, q̄6 with freud's ``Steinhardt(l, average=...)``
  over an explicit neighbour list: every other oxygen at most 0.35 nm away
  (minimum image), the list TKZ uses at ``order_cutoff_nm`` 0.35.

Results go to ``tests/data/structure/NAME.npz`` (labels int8, values float32,
one row per frame (the Steinhardt values of the frames ``q_frames``), waters in the order of the source's water oxygens, and
those oxygens' atom indices). Frames without a stored source (ice Ic) are
written there too, as oxygen positions. CI never runs this; the tests compare
TKZ with the stored files.

Run it with a Python that has ``ovito``, ``freud-analysis``, ``numpy`` and
``MDAnalysis`` (``tools/structure_oracles.sh`` makes such an environment):

    python tools/structure_oracles.py [--out DIR] [--only NAME ...]
"""

from __future__ import annotations

import argparse
import json
import shutil
import sys
import tempfile
from importlib import metadata
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
CUTOFF_NM = 0.35
ANGSTROM_PER_NM = 10.0
STEINHARDT_L = (4, 6)
# Stored crystals (GenIce2 frames) and the MD fixtures, every frame.
CRYSTALS = ("ice_Ih_tip3p", "sI_ch4_tip3p", "sII_thf_ch4_tip3p", "sH_ch4_thf_tip3p")
MD = ("hydrate_260K", "hydrate_320K", "hydrate_380K", "hydrate_melt", "liquid_260K", "liquid_300K",
      "interface_275K")
MW_DUMPS = ("ice_ih_220K", "ice_ic_220K", "liquid_240K", "slab_250K")
# Ice Ic: the diamond lattice of the oxygens, 3 x 3 x 3 cubic cells of edge
# 0.6358 nm (O-O 0.2753 nm), each oxygen moved by a Gaussian of 0.01 nm.
ICE_IC_CELLS = 3
ICE_IC_EDGE_NM = 0.6358
ICE_IC_NOISE_NM = 0.01
ICE_IC_SEED = 20270102


def rotations(count: int = 24, seed: int = 7) -> list[np.ndarray]:
    """Fixed random rotation matrices (QR of Gaussian matrices, determinant +1)."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        q, r = np.linalg.qr(rng.normal(size=(3, 3)))
        q = q * np.sign(np.diag(r))
        if np.linalg.det(q) < 0:
            q[:, 0] = -q[:, 0]
        out.append(q)
    return out


ROTATIONS = rotations()


def ice_ic() -> tuple[np.ndarray, np.ndarray]:
    basis = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0],
                      [.25, .25, .25], [.25, .75, .75], [.75, .25, .75], [.75, .75, .25]])
    n = ICE_IC_CELLS
    cells = np.array([(i, j, k) for i in range(n) for j in range(n) for k in range(n)], dtype=float)
    sites = (cells[:, None, :] + basis[None, :, :]).reshape(-1, 3) * ICE_IC_EDGE_NM
    rng = np.random.default_rng(ICE_IC_SEED)
    sites = sites + rng.normal(0.0, ICE_IC_NOISE_NM, sites.shape)
    box = np.full(3, n * ICE_IC_EDGE_NM)
    return np.mod(sites, box), box


def neighbour_pairs(points: np.ndarray, box: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Directed pairs (i, j, r_ij) with 0 < |r_ij| <= CUTOFF_NM, minimum image, by (i, j)."""
    first, second, vectors = [], [], []
    for i in range(len(points)):
        d = points - points[i]
        d -= box * np.round(d / box)
        r = np.sqrt((d * d).sum(axis=1))
        js = np.nonzero((r <= CUTOFF_NM) & (r > 0.0))[0]
        first.append(np.full(len(js), i))
        second.append(js)
        vectors.append(d[js])
    return np.concatenate(first), np.concatenate(second), np.concatenate(vectors)


def freud_values(points: np.ndarray, box: np.ndarray) -> dict[str, np.ndarray]:
    """freud's values per water, each from a cluster of its own.

    freud takes the bond vectors from the points, in single precision and
    through the box, and its harmonics lose digits (up to 1e-3 in q6) for a
    bond within a few degrees of the z axis. So a water, its neighbours and
    theirs are placed around the origin by their minimum-image vectors, in a
    small box (2 nm: no pair wraps) and turned by the rotation of ROTATIONS that
    keeps every bond farthest from the z axis. q_l and q̄_l do not change
    under rotation; the neighbour list is that of the whole frame.
    """
    import freud

    freud.parallel.set_num_threads(1)
    i, j, vectors = neighbour_pairs(points, box)
    starts = np.searchsorted(i, np.arange(len(points) + 1))
    small = freud.box.Box.cube(2.0)
    out = {f"q{l}{s}": np.full(len(points), np.nan, dtype=np.float32) for l in STEINHARDT_L for s in ("", "_bar")}
    computers = {(l, average): freud.order.Steinhardt(l, average=average)
                 for l in STEINHARDT_L for average in (False, True)}
    for w in range(len(points)):
        if starts[w] == starts[w + 1]:
            continue
        place = {w: np.zeros(3)}
        for a in range(starts[w], starts[w + 1]):
            place.setdefault(int(j[a]), vectors[a])
        for first in list(place):
            if first == w:
                continue
            for a in range(starts[first], starts[first + 1]):
                place.setdefault(int(j[a]), place[first] + vectors[a])
        local = {atom: k for k, atom in enumerate(place)}
        query, partner = [], []
        for atom in list(place)[: 1 + starts[w + 1] - starts[w]]:  # w and its neighbours
            for a in range(starts[atom], starts[atom + 1]):
                query.append(local[atom])
                partner.append(local[int(j[a])])
        cluster = np.array(list(place.values()))
        query, partner = np.array(query), np.array(partner)
        bonds = cluster[partner] - cluster[query]
        lengths = np.linalg.norm(bonds, axis=1)
        polar = [np.min(1.0 - np.abs(bonds @ rot[2]) / lengths) for rot in ROTATIONS]
        cluster = cluster @ ROTATIONS[int(np.argmax(polar))].T
        nlist = freud.locality.NeighborList.from_arrays(
            len(cluster), len(cluster), query, partner, cluster[partner] - cluster[query])
        for (l, average), st in computers.items():
            st.compute((small, cluster), neighbors=nlist)
            out[f"q{l}{'_bar' if average else ''}"][w] = st.particle_order[0]
    return out


def ovito_labels(points: np.ndarray, box: np.ndarray) -> np.ndarray:
    from ovito.data import DataCollection
    from ovito.modifiers import ChillPlusModifier
    from ovito.pipeline import Pipeline, StaticSource

    data = DataCollection()
    cell = np.zeros((3, 4))
    cell[:, :3] = np.diag(box * ANGSTROM_PER_NM)
    data.create_cell(cell, pbc=(True, True, True))
    particles = data.create_particles(count=len(points))
    particles.create_property("Position", data=np.mod(points, box) * ANGSTROM_PER_NM)
    pipeline = Pipeline(source=StaticSource(data=data))
    pipeline.modifiers.append(ChillPlusModifier(cutoff=CUTOFF_NM * ANGSTROM_PER_NM))
    result = pipeline.compute()
    return np.asarray(result.particles["Structure Type"], dtype=np.int8)


def crystal_frames(name: str):
    stored = np.load(DATA / f"{name}.npz")
    oxygens = stored["water_oxygens"].astype(np.int64)
    yield oxygens, stored["positions"][oxygens], stored["box"].astype(float)


def md_frames(name: str):
    import MDAnalysis as mda

    folder = DATA / "md" / name
    with tempfile.TemporaryDirectory() as scratch:
        # MDAnalysis leaves an offset cache beside the XTC: read a copy.
        for suffix in (".gro", ".xtc"):
            shutil.copyfile(folder / f"{name}{suffix}", Path(scratch) / f"{name}{suffix}")
        u = mda.Universe(str(Path(scratch) / f"{name}.gro"), str(Path(scratch) / f"{name}.xtc"))
        oxygens = u.select_atoms("resname SOL and name OW")
        for _ in u.trajectory:
            yield oxygens.indices, oxygens.positions.astype(float) / ANGSTROM_PER_NM, u.dimensions[:3] / ANGSTROM_PER_NM


def mw_frames(name: str):
    """One-site mW waters of the LAMMPS dumps in tests/data/mw (atoms by id)."""
    path = DATA / "mw" / f"{name}.lammpstrj"
    lines = path.read_text().splitlines()
    k = 0
    while k < len(lines):
        assert lines[k].startswith("ITEM: TIMESTEP")
        count = int(lines[k + 3])
        bounds = np.array([[float(v) for v in lines[k + 5 + a].split()[:2]] for a in range(3)])
        header = lines[k + 8].split()[2:]
        rows = np.array([[float(v) for v in line.split()] for line in lines[k + 9: k + 9 + count]])
        rows = rows[np.argsort(rows[:, header.index("id")])]
        cols = [header.index(c) for c in ("x", "y", "z")]
        box = (bounds[:, 1] - bounds[:, 0]) / ANGSTROM_PER_NM
        positions = (rows[:, cols] - bounds[:, 0]) / ANGSTROM_PER_NM
        yield np.arange(count), positions, box
        k += 9 + count


def store(name: str, frames, out: Path, keep_positions: bool = False) -> None:
    """Labels of every frame; Steinhardt values of the first and the last frame (q_frames)."""
    frames = list(frames)
    q_frames = sorted({0, len(frames) - 1})
    record: dict[str, list] = {"labels": [], **{f"q{l}{s}": [] for l in STEINHARDT_L for s in ("", "_bar")}}
    oxygens = None
    positions = []
    for k, (oxygens, points, box) in enumerate(frames):
        points = np.asarray(points, dtype=float)
        box = np.asarray(box, dtype=float)
        record["labels"].append(ovito_labels(points, box))
        if k in q_frames:
            for key, values in freud_values(points, box).items():
                record[key].append(values)
        positions.append((points, box))
    arrays = {key: np.stack(rows) for key, rows in record.items()}
    arrays["q_frames"] = np.array(q_frames, dtype=np.int32)
    arrays["oxygens"] = np.asarray(oxygens, dtype=np.int32)
    if keep_positions:
        arrays["positions"] = np.stack([p for p, _ in positions])
        arrays["box"] = np.stack([b for _, b in positions])
    arrays["info"] = np.array(json.dumps({
        "source": name,
        "cutoff_nm": CUTOFF_NM,
        "ovito": metadata.version("ovito"),
        "freud": metadata.version("freud-analysis"),
        "generator": "tools/structure_oracles.py",
    }))
    np.savez_compressed(out / f"{name}.npz", **arrays)
    counts = np.bincount(arrays["labels"].ravel(), minlength=6)
    print(f"{name}: {arrays['labels'].shape[0]} frames x {arrays['labels'].shape[1]} waters, classes {counts.tolist()}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DATA / "structure")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="write only these oracle files (names as in tests/data/structure, e.g. md_hydrate_320K)")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    wanted = set(args.only) if args.only else None
    chosen = lambda name: wanted is None or name in wanted  # noqa: E731
    for name in CRYSTALS:
        if chosen(name):
            store(name, crystal_frames(name), args.out)
    for name in MD:
        if chosen(f"md_{name}"):
            store(f"md_{name}", md_frames(name), args.out)
    if chosen("ice_Ic_ideal"):
        points, box = ice_ic()
        store("ice_Ic_ideal", [(np.arange(len(points)), points, box)], args.out, keep_positions=True)
    for name in MW_DUMPS:
        if chosen(f"mw_{name}") and (DATA / "mw" / f"{name}.lammpstrj").exists():
            store(f"mw_{name}", mw_frames(name), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
