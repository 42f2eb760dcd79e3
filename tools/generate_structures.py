#!/usr/bin/env python3
"""Regenerate the stored hydrate and ice frames with GenIce2.

GenIce2 builds proton-disordered lattices that obey the ice rules. This script
runs its command-line tool for every structure and water model below, reads the
GROMACS output (residues, atom names) and the extended-XYZ output of the same
call (the same atoms in the same order, with five decimals in angstrom instead
of three in nm), and writes one compact ``.npz`` file per frame: data only, no
pickled objects (see ``tkz.structures`` for the reader and the array layout).

Run it with a Python that has GenIce2 installed (it does not install on 3.13);
``tools/generate_structures.sh`` makes such an environment and calls this
script. The seed of GenIce2's proton disorder is fixed, so a rerun with the same
GenIce2 version reproduces the files.

    python tools/generate_structures.py [--genice PATH] [--tests-dir DIR] [--package-dir DIR]
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import zipfile
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path

import numpy as np

FORMAT_VERSION = 1
SEED = 20261218
ROOT = Path(__file__).resolve().parent.parent
NM_PER_ANGSTROM = 0.1


@dataclass(frozen=True)
class Structure:
    name: str
    structure: str  # hydrate structure or ice name
    lattice: str  # GenIce2 lattice name
    cell_args: tuple[str, ...]  # supercell arguments for GenIce2
    unit_cells: int  # crystallographic unit cells in the supercell
    waters_per_cell: int
    guests: tuple[str, ...] = ()  # GenIce2 "-g CAGE=MOLECULE" arguments
    notes: str = ""
    center_atoms: dict = field(default_factory=lambda: {"CH4": "C"})


STRUCTURES = (
    Structure(
        name="sI_ch4",
        structure="I",
        lattice="CS1",
        cell_args=("--rep", "2", "2", "2"),
        unit_cells=8,
        waters_per_cell=46,
        guests=("12=ch4", "14=ch4"),
        notes="structure I, 2x2x2 cells, methane in every 512 and 51262 cage",
    ),
    Structure(
        name="sII_thf_ch4",
        structure="II",
        lattice="CS2",
        cell_args=("--rep", "2", "2", "2"),
        unit_cells=8,
        waters_per_cell=136,
        guests=("16=thf", "12=ch4"),
        notes="structure II, 2x2x2 cells, THF in every 51264 cage, methane in every 512 cage",
    ),
    Structure(
        # GenIce2's DOH cell is hexagonal and holds two unit cells along c; the
        # new cell vectors (2a, a + 2b, c) make an orthorhombic box of four
        # GenIce2 cells, that is eight unit cells of 34 waters.
        name="sH_ch4_thf",
        structure="H",
        lattice="DOH",
        cell_args=("--reshape", "2,0,0,1,2,0,0,0,1"),
        unit_cells=8,
        waters_per_cell=34,
        guests=("12=ch4", "12_1=ch4", "20=thf"),
        notes="structure H, orthorhombic box (2a, a+2b, 2c) of 8 unit cells, methane in every "
        "512 and 435663 cage, THF in every 51268 cage",
    ),
    Structure(
        name="ice_Ih",
        structure="Ih",
        lattice="1h",
        cell_args=("--rep", "3", "3", "3"),
        unit_cells=27,
        waters_per_cell=16,
        notes="ice Ih, 3x3x3 GenIce2 cells (orthorhombic, 16 waters each)",
    ),
)

WATER_MODELS = ("tip3p", "tip4p")
# GenIce2's residue names and atom orders of its 3-site and 4-site waters.
WATER_RESIDUES = {"SOL": (["O", "H", "H"],), "ICE": (["OW", "HW1", "HW2", "MW"],)}
PACKAGE_EXAMPLES = {"sI_ch4_tip4p": "sI_methane_tip4p"}


def run_genice(genice: str, structure: Structure, water: str, fmt: str) -> str:
    cmd = [genice, structure.lattice, *structure.cell_args, "--seed", str(SEED), "-w", water, "-f", fmt]
    for guest in structure.guests:
        cmd += ["-g", guest]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stderr[-2000:]}")
    return done.stdout


def genice_command(structure: Structure, water: str) -> list[str]:
    cmd = ["genice2", structure.lattice, *structure.cell_args, "--seed", str(SEED), "-w", water]
    for guest in structure.guests:
        cmd += ["-g", guest]
    return cmd


def parse_gro(text: str):
    """Residue numbers, residue names, atom names, positions (nm) and box (nm)."""
    lines = text.splitlines()
    n = int(lines[1])
    resids, resnames, names, xyz = [], [], [], []
    for line in lines[2 : 2 + n]:
        resids.append(int(line[0:5]))
        resnames.append(line[5:10].strip())
        names.append(line[10:15].strip())
        xyz.append([float(line[20:28]), float(line[28:36]), float(line[36:44])])
    box = [float(v) for v in lines[2 + n].split()]
    if len(box) == 9 and any(abs(v) > 1e-9 for v in box[3:]):
        raise ValueError(f"the box is not orthorhombic: {box}")
    return resids, resnames, names, np.array(xyz, dtype=np.float64), np.array(box[:3], dtype=np.float64)


def parse_exyz(text: str):
    """Atom names, positions (nm) and cell vectors (nm) of GenIce2's extended XYZ output."""
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    n = int(lines[0])
    if lines[1].strip() != "%PBC":
        raise ValueError("unexpected extended XYZ header")
    names, xyz = [], []
    for line in lines[2 : 2 + n]:
        parts = line.split()
        names.append(parts[0])
        xyz.append([float(v) for v in parts[1:4]])
    vectors = {}
    for line in lines[2 + n :]:
        parts = line.split()
        if parts and parts[0].startswith("Vector"):
            vectors[parts[0]] = [float(v) for v in parts[1:4]]
    cell = np.array([vectors["Vector1"], vectors["Vector2"], vectors["Vector3"]]) * NM_PER_ANGSTROM
    return names, np.array(xyz, dtype=np.float64) * NM_PER_ANGSTROM, cell


def build_arrays(structure: Structure, water: str, gro: str, exyz: str, genice_version: str) -> dict:
    resids, resnames, names, gro_xyz, box = parse_gro(gro)
    x_names, positions, cell = parse_exyz(exyz)
    if x_names != names:
        raise ValueError("GROMACS and extended XYZ outputs list different atoms")
    # The two outputs must be the same atoms: three decimals in nm against five in angstrom.
    worst = float(np.max(np.abs(gro_xyz - positions))) if len(names) else 0.0
    if worst > 6e-4:
        raise ValueError(f"GROMACS and extended XYZ coordinates differ by {worst} nm")
    if np.max(np.abs(cell - np.diag(np.diag(cell)))) > 1e-9 or np.max(np.abs(np.diag(cell) - box)) > 1e-6:
        raise ValueError("the extended XYZ cell does not match the GROMACS box")
    box = np.diag(cell).copy()

    # Group consecutive atoms into residues (a change of number or name starts a new one).
    residues: list[tuple[int, str, list[int]]] = []
    for i, (rid, rname) in enumerate(zip(resids, resnames)):
        if not residues or residues[-1][0] != rid or residues[-1][1] != rname:
            residues.append((rid, rname, []))
        residues[-1][2].append(i)

    water_oxygens, water_h_offsets, water_hydrogens = [], [0], []
    guest_resids, guest_resnames, guest_offsets, guest_atoms, guest_centers = [], [], [0], [], []
    for rid, rname, atoms in residues:
        atom_names = [names[i] for i in atoms]
        if rname in WATER_RESIDUES:
            # Oxygen, two hydrogens, and for a 4-site model the massless site,
            # which is listed neither as oxygen nor as hydrogen.
            if atom_names not in WATER_RESIDUES[rname]:
                raise ValueError(f"unexpected water residue {rname} {atom_names}")
            water_oxygens.append(atoms[0])
            water_hydrogens += atoms[1:3]
            water_h_offsets.append(len(water_hydrogens))
        else:
            guest_resids.append(rid)
            guest_resnames.append(rname)
            guest_atoms += atoms
            guest_offsets.append(len(guest_atoms))
            center = structure.center_atoms.get(rname)
            guest_centers.append(atoms[atom_names.index(center)] if center else -1)

    expected_waters = structure.unit_cells * structure.waters_per_cell
    if len(water_oxygens) != expected_waters:
        raise ValueError(f"{structure.name}: {len(water_oxygens)} waters, expected {expected_waters}")

    info = {
        "name": f"{structure.name}_{water}",
        "structure": structure.structure,
        "lattice": structure.lattice,
        "unit_cells": structure.unit_cells,
        "waters_per_cell": structure.waters_per_cell,
        "water_model": water,
        "notes": structure.notes,
        "generator": f"GenIce2 {genice_version}",
        "command": " ".join(genice_command(structure, water)),
        "seed": SEED,
        "units": "nm",
    }
    return {
        "format_version": np.array(FORMAT_VERSION, dtype=np.int32),
        "positions": positions,
        "box": box,
        "atom_names": np.array(names, dtype="U4"),
        "water_oxygens": np.array(water_oxygens, dtype=np.int32),
        "water_hydrogen_offsets": np.array(water_h_offsets, dtype=np.int32),
        "water_hydrogens": np.array(water_hydrogens, dtype=np.int32),
        "guest_resids": np.array(guest_resids, dtype=np.int32),
        "guest_resnames": np.array(guest_resnames, dtype="U8"),
        "guest_atom_offsets": np.array(guest_offsets, dtype=np.int32),
        "guest_atoms": np.array(guest_atoms, dtype=np.int32),
        "guest_center_atoms": np.array(guest_centers, dtype=np.int32),
        "info": np.array(json.dumps(info, sort_keys=True)),
    }


def save_npz(path: Path, arrays: dict) -> None:
    """Write a compressed .npz whose bytes depend only on the arrays (fixed zip timestamps)."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for key, value in arrays.items():
            entry = zipfile.ZipInfo(f"{key}.npy", date_time=(2000, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            with archive.open(entry, "w") as stream:
                np.lib.format.write_array(stream, np.asarray(value), allow_pickle=False)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genice", default=shutil.which("genice2") or "genice2", help="genice2 executable")
    parser.add_argument("--tests-dir", type=Path, default=ROOT / "tests" / "data")
    parser.add_argument("--package-dir", type=Path, default=ROOT / "src" / "tkz" / "data")
    args = parser.parse_args(argv)
    try:
        genice_version = metadata.version("genice2")
    except metadata.PackageNotFoundError:
        genice_version = "unknown"

    args.tests_dir.mkdir(parents=True, exist_ok=True)
    args.package_dir.mkdir(parents=True, exist_ok=True)
    for structure in STRUCTURES:
        for water in WATER_MODELS:
            gro = run_genice(args.genice, structure, water, "gromacs")
            exyz = run_genice(args.genice, structure, water, "exyz")
            arrays = build_arrays(structure, water, gro, exyz, genice_version)
            name = f"{structure.name}_{water}"
            out = args.tests_dir / f"{name}.npz"
            save_npz(out, arrays)
            print(f"{out.relative_to(ROOT) if out.is_relative_to(ROOT) else out}: "
                  f"{len(arrays['water_oxygens'])} waters, {len(arrays['guest_resids'])} guests, "
                  f"{out.stat().st_size // 1024} KiB")
            if name in PACKAGE_EXAMPLES:
                target = args.package_dir / f"{PACKAGE_EXAMPLES[name]}.npz"
                shutil.copyfile(out, target)
                print(f"  copied to {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
