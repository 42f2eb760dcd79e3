"""Write a small demo trajectory (GRO topology + XTC frames) of the bundled hydrate.

The bundled structure I methane hydrate (TIP4P water, methane in every cage) is
written as ``demo.gro`` and ``demo.xtc`` with a few frames of thermal-like noise,
in Å as MD engines write them, so that the ``tkz`` command has something to read:

    .venv/bin/python examples/write_demo_trajectory.py demo/
    .venv/bin/tkz demo/demo.gro demo/demo.xtc --guest "resname CH4" --guest-center C -o demo/results
"""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from tkz import structures


def write_demo(folder: pathlib.Path, n_frames: int = 20, noise_nm: float = 0.005, seed: int = 1) -> None:
    import MDAnalysis as mda

    with structures.example_path().open("rb") as handle:
        data = np.load(handle, allow_pickle=False)
        arrays = {key: data[key] for key in data.files}
    frame = structures.load_example()
    n_atoms = len(frame["positions"])
    names = [str(name) for name in arrays["atom_names"]]

    # One residue per water (its oxygen, hydrogens and extra site, which follow the
    # oxygen in the file) and one per guest.
    residue_of = np.full(n_atoms, -1)
    resnames: list[str] = []
    oxygens = list(arrays["water_oxygens"])
    ends = oxygens[1:] + [min(int(a) for g in frame["guests"] for a in g["atoms"])]
    for k, (start, end) in enumerate(zip(oxygens, ends)):
        residue_of[start:end] = k
        resnames.append("SOL")
    for guest in frame["guests"]:
        residue_of[guest["atoms"]] = len(resnames)
        resnames.append(guest["resname"])
    names = [("C" if name.upper().startswith("C") else name) for name in names]

    universe = mda.Universe.empty(n_atoms, n_residues=len(resnames), atom_resindex=residue_of, trajectory=True)
    universe.add_TopologyAttr("names", names)
    universe.add_TopologyAttr("resnames", resnames)
    universe.add_TopologyAttr("resids", np.arange(1, len(resnames) + 1))
    rng = np.random.default_rng(seed)
    positions = np.asarray(frame["positions"]) * 10.0  # nm -> Å
    coordinates = positions[None] + rng.normal(0.0, noise_nm * 10.0, (n_frames, *positions.shape))
    box = np.asarray(frame["box"]) * 10.0
    universe.load_new(coordinates.astype(np.float32), format=mda.coordinates.memory.MemoryReader,
                      dimensions=np.array([*box, 90.0, 90.0, 90.0]), dt=1.0)
    folder.mkdir(parents=True, exist_ok=True)
    universe.atoms.write(str(folder / "demo.gro"))
    with mda.Writer(str(folder / "demo.xtc"), n_atoms) as writer:
        for _ in universe.trajectory:
            writer.write(universe.atoms)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--noise", type=float, default=0.005, help="Gaussian displacement per atom, nm")
    args = parser.parse_args()
    write_demo(args.folder, args.frames, args.noise)
    print(f"wrote {args.folder / 'demo.gro'} and {args.folder / 'demo.xtc'} ({args.frames} frames)")


if __name__ == "__main__":
    main()
