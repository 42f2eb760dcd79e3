#!/usr/bin/env python3
"""Regenerate the real-MD test trajectories under tests/data/md with GROMACS.

Water is TIP4P/Ice, methane a united-atom Lennard-Jones site, and the hydrate
lattice comes from GenIce2 (structure I, 3x3x3 cells, methane in every cage,
fixed seed). Seven systems are simulated (build/md/ holds the full runs):

* ``hydrate_260K``: the hydrate at 260 K and 400 bar, stable;
* ``hydrate_melt``: the same heated to ``MELT_T``, caught while it melts;
* ``hydrate_320K`` and ``hydrate_380K``: the stored 260 K fixture's last frame
  heated at once to 320 K or 380 K, frames from the first tens of ps while the
  superheated crystal still stands;
* ``liquid_300K`` and ``liquid_260K``: 2,000 waters at 1 bar;
* ``interface_275K``: a hydrate slab and a liquid slab stacked along z.

Each fixture folder holds a handful of frames as XTC, the first of them as a
GRO file (the topology MDAnalysis reads), the GROMACS topology, the mdp files
of the runs that led to the frames and ``provenance.json`` (GROMACS version,
seeds, commands, the frames' times, and the check that the XTC precision
leaves the cages of the uncompressed frames unchanged).

Run it through ``tools/generate_md.sh``, which installs GROMACS and GenIce2 and
calls this script with the project's Python (the precision check and the
choice of the melting frames use ``tkz``). Never run in CI.

    python tools/generate_md.py [--genice PATH] [--threads N] [--systems NAME ...]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "md"
FIXTURES = ROOT / "tests" / "data" / "md"
SEED = 20261218  # GenIce2's proton disorder, and the base of every GROMACS seed
MAX_THREADS = 6  # the machine is shared: mdrun never takes more OpenMP threads
R_KJ = 0.00831446261815324  # gas constant, kJ mol^-1 K^-1

# TIP4P/Ice: Abascal, Sanz, Garcia Fernandez & Vega, J. Chem. Phys. 122,
# 234511 (2005), table I.
TIP4P_ICE = {
    "r_oh_nm": 0.09572,
    "angle_hoh_deg": 104.52,
    "d_om_nm": 0.01577,
    "q_h": 0.5897,
    "sigma_nm": 0.31668,
    "epsilon_over_k": 106.1,
}
# United-atom methane: Guillot & Guissani, J. Chem. Phys. 99, 8075 (1993), the
# site used with TIP4P/Ice by Conde & Vega, J. Chem. Phys. 133, 064507 (2010),
# with Lorentz-Berthelot cross terms.
METHANE = {"sigma_nm": 0.373, "epsilon_over_k": 147.5, "mass": 16.043}

HYDRATE_PRESSURE_BAR = 400.0  # inside the hydrate's stability field for these models
LIQUID_PRESSURE_BAR = 1.0
HYDRATE_T = 260.0
MELT_T = 440.0
MELT_CHUNK_PS = 100.0  # the heating runs in pieces of this length until the hydrate has melted enough
MELT_MAX_PS = 1000.0
INTERFACE_T = 275.0
LIQUID_WATERS_TARGET = 2000
N_FRAMES = 6
# XTC precision of the fixtures, in decimals of nm: 10^-6 nm is the resolution
# of GROMACS' single-precision coordinates in these boxes, so the XTC frames
# carry all the precision of the uncompressed ones. The tool checks that they
# give the uncompressed frames' bonds, rings and cages, and records the same
# check for the coarser precisions (3 decimals is GROMACS' default).
XTC_DECIMALS = 6
CHECKED_DECIMALS = (3, 4, 5, 6)
# Melting fixture. At the melting temperature the intact crystal already shows
# fewer cages than at 260 K (thermal fluctuations open cages for a moment), so
# the reference is the hot crystal's largest cage cluster: its median over
# MELT_PLATEAU_PS. The frames are the first frame of that window, then the
# first frames whose largest cluster is below these fractions of the reference
# and smaller than the frame picked before.
MELT_PLATEAU_PS = (10.0, 40.0)
MELT_FRACTIONS = (0.8, 0.65, 0.5, 0.4, 0.3)
# Superheated hydrate fixtures: the last frame of the stored 260 K fixture
# (the end of its production) with new velocities at each temperature, a TRR
# frame every ps for HOT_RUN_PS. The frames kept are at HOT_FRAMES_PS, each
# checked to be still crystalline: mean F4 at least HOT_MIN_F4 (thermalised
# structure I is near 0.7, liquid water near -0.04), every cage found (bond
# mode oo, structure I types) a cage of the starting crystal, with the same
# waters, and at least HOT_MIN_CAGE_FRACTION of the crystal's cages found in
# one face-sharing cluster. At 380 K thermal motion stretches O-O distances
# past the cutoff: the cages found swing between about 160 and 200 from one
# ps to the next while the lattice stands.
HOT_TEMPERATURES = {"hydrate_320K": 320.0, "hydrate_380K": 380.0}
HOT_RUN_PS = 40.0
HOT_FRAMES_PS = (8.0, 16.0, 24.0, 32.0, 40.0)
HOT_MIN_F4 = 0.6
HOT_MIN_CAGE_FRACTION = 0.7
SI_CAGES = 216  # 8 cages in each of the 27 cells


# --------------------------------------------------------------------------
# GRO files


@dataclass
class Gro:
    """A GRO configuration: residue numbers and names, atom names, nm positions, box."""

    title: str
    resids: list[int]
    resnames: list[str]
    names: list[str]
    xyz: np.ndarray
    box: np.ndarray

    @classmethod
    def read(cls, path: Path) -> "Gro":
        lines = path.read_text().splitlines()
        n = int(lines[1])
        resids, resnames, names, xyz = [], [], [], []
        for line in lines[2 : 2 + n]:
            resids.append(int(line[0:5]))
            resnames.append(line[5:10].strip())
            names.append(line[10:15].strip())
            xyz.append([float(line[20:28]), float(line[28:36]), float(line[36:44])])
        box = np.array([float(v) for v in lines[2 + n].split()], dtype=np.float64)
        if box.size == 9 and np.any(np.abs(box[3:]) > 1e-9):
            raise ValueError(f"{path}: the box is not rectangular")
        return cls(lines[0], resids, resnames, names, np.array(xyz, dtype=np.float64), box[:3].copy())

    def write(self, path: Path) -> None:
        out = [self.title, f"{len(self.names):5d}"]
        for i, (rid, rname, name, (x, y, z)) in enumerate(zip(self.resids, self.resnames, self.names, self.xyz)):
            out.append(f"{rid % 100000:5d}{rname:<5.5s}{name:>5.5s}{(i + 1) % 100000:5d}{x:8.3f}{y:8.3f}{z:8.3f}")
        out.append(" ".join(f"{v:10.5f}" for v in self.box))
        path.write_text("\n".join(out) + "\n")

    def residues(self) -> list[list[int]]:
        """Atom indices of each residue (a change of number or name starts a new one)."""
        groups: list[list[int]] = []
        for i, (rid, rname) in enumerate(zip(self.resids, self.resnames)):
            if not groups or self.resids[groups[-1][0]] != rid or self.resnames[groups[-1][0]] != rname:
                groups.append([])
            groups[-1].append(i)
        return groups

    def count(self, resname: str) -> int:
        return sum(1 for g in self.residues() if self.resnames[g[0]] == resname)


def concatenate(parts: list[Gro], box: np.ndarray, title: str) -> Gro:
    """Join configurations, waters first, then methane; residues renumbered from 1."""
    resids, resnames, names, xyz = [], [], [], []
    for wanted in ("SOL", "CH4"):
        for gro in parts:
            for group in gro.residues():
                if gro.resnames[group[0]] != wanted:
                    continue
                number = (resids[-1] if resids else 0) + 1
                resids += [number] * len(group)
                resnames += [wanted] * len(group)
                names += [gro.names[i] for i in group]
                xyz += [gro.xyz[i] for i in group]
    return Gro(title, resids, resnames, names, np.array(xyz), np.asarray(box, dtype=np.float64))


def wrap_molecules(gro: Gro) -> Gro:
    """Put each molecule whole into the box by its first atom (the oxygen of a water)."""
    xyz = gro.xyz.copy()
    for group in gro.residues():
        anchor = xyz[group[0]]
        shift = np.floor(anchor / gro.box) * gro.box
        for i in group:
            d = xyz[i] - anchor
            d -= np.round(d / gro.box) * gro.box
            xyz[i] = anchor - shift + d
    return Gro(gro.title, gro.resids, gro.resnames, gro.names, xyz, gro.box.copy())


# --------------------------------------------------------------------------
# Topology and run parameters


def tip4p_ice_vsite_weight() -> float:
    """Weight a of the M site M = O + a (H1 - O) + a (H2 - O) (GROMACS vsite3)."""
    half = math.radians(TIP4P_ICE["angle_hoh_deg"]) / 2.0
    return TIP4P_ICE["d_om_nm"] / (2.0 * TIP4P_ICE["r_oh_nm"] * math.cos(half))


def topology(n_water: int, n_methane: int, title: str) -> str:
    p = TIP4P_ICE
    d_hh = 2.0 * p["r_oh_nm"] * math.sin(math.radians(p["angle_hoh_deg"]) / 2.0)
    eps_o = p["epsilon_over_k"] * R_KJ
    eps_c = METHANE["epsilon_over_k"] * R_KJ
    a = tip4p_ice_vsite_weight()
    molecules = f"SOL {n_water:8d}\n" + (f"CH4 {n_methane:8d}\n" if n_methane else "")
    return f"""; {title}
; TIP4P/Ice water: J. L. F. Abascal, E. Sanz, R. Garcia Fernandez, C. Vega,
;   J. Chem. Phys. 122, 234511 (2005): r(OH) {p['r_oh_nm']} nm, HOH {p['angle_hoh_deg']} deg,
;   d(OM) {p['d_om_nm']} nm, q(H) {p['q_h']} e, q(M) {-2 * p['q_h']:.4f} e, sigma {p['sigma_nm']} nm,
;   epsilon/k {p['epsilon_over_k']} K; rigid (SETTLE), M as a virtual site.
; Methane: one Lennard-Jones site, sigma {METHANE['sigma_nm']} nm, epsilon/k {METHANE['epsilon_over_k']} K
;   (P. Guillot, Y. Guissani, J. Chem. Phys. 99, 8075 (1993)), as used with TIP4P/Ice by
;   M. M. Conde, C. Vega, J. Chem. Phys. 133, 064507 (2010); Lorentz-Berthelot cross terms.

[ defaults ]
; nbfunc  comb-rule  gen-pairs  fudgeLJ  fudgeQQ
  1       2          no         1.0      1.0

[ atomtypes ]
; name   mass     charge  ptype  sigma (nm)  epsilon (kJ/mol)
  OW_ice 15.9994  0.0     A      {p['sigma_nm']:.5f}     {eps_o:.6f}
  HW_ice  1.008   0.0     A      0.0         0.0
  MW_ice  0.0     0.0     D      0.0         0.0
  CH4_ua {METHANE['mass']:.3f}  0.0     A      {METHANE['sigma_nm']:.5f}     {eps_c:.6f}

[ moleculetype ]
; name  nrexcl
  SOL   2

[ atoms ]
; nr type    resnr res  atom cgnr charge   mass
  1   OW_ice 1     SOL  OW   1    0.0      15.9994
  2   HW_ice 1     SOL  HW1  1    {p['q_h']:.4f}   1.008
  3   HW_ice 1     SOL  HW2  1    {p['q_h']:.4f}   1.008
  4   MW_ice 1     SOL  MW   1   {-2 * p['q_h']:.4f}   0.0

[ settles ]
; OW  funct  d(OH)    d(HH)
  1   1      {p['r_oh_nm']:.5f}  {d_hh:.5f}

[ virtual_sites3 ]
; site  from     funct  a         b
  4     1  2  3  1      {a:.9f} {a:.9f}

[ exclusions ]
  1 2 3 4
  2 1 3 4
  3 1 2 4
  4 1 2 3

[ moleculetype ]
; name  nrexcl
  CH4   0

[ atoms ]
  1   CH4_ua 1     CH4  C    1    0.0      {METHANE['mass']:.3f}

[ system ]
{title}

[ molecules ]
{molecules}"""


BASE_MDP = {
    "integrator": "md",
    "dt": "0.002",
    "nstcalcenergy": "100",
    "nstenergy": "500",
    "nstlog": "5000",
    "cutoff-scheme": "Verlet",
    "coulombtype": "PME",
    "rcoulomb": "0.9",
    "fourierspacing": "0.12",
    "pme-order": "4",
    "vdwtype": "Cut-off",
    "vdw-modifier": "Potential-shift",
    "rvdw": "0.9",
    "DispCorr": "EnerPres",
    "constraints": "none",  # water is rigid through SETTLE; methane has no bonds
    "tcoupl": "V-rescale",
    "tc-grps": "System",
    "tau-t": "1.0",
    "pcoupl": "no",
    "nstxout": "0",
    "nstvout": "0",
    "nstfout": "0",
    "nstxout-compressed": "0",
    "comm-mode": "Linear",
}


@dataclass
class Stage:
    """One mdrun: its name, length, conditions, and what it starts from."""

    name: str
    steps: int  # for minimisation the most steps
    temperature: float | None = None
    pressure: float | None = None
    coupling: str = "isotropic"  # or "z-only" (x and y held at the start box)
    gen_vel: bool = False
    minimise: bool = False
    frame_every_ps: float = 0.0  # TRR frames of the production
    note: str = ""
    tinit: float = 0.0  # start time (ps) of a stage that continues a longer run

    def mdp(self, seed: int) -> str:
        m = dict(BASE_MDP)
        if self.minimise:
            m = {k: v for k, v in m.items() if k not in ("dt", "tcoupl", "tc-grps", "tau-t", "pcoupl", "comm-mode")}
            m.update({"integrator": "steep", "emtol": "500.0", "emstep": "0.002", "nsteps": str(self.steps)})
        else:
            m.update({"nsteps": str(self.steps), "tinit": f"{self.tinit:g}", "ref-t": f"{self.temperature:g}",
                      "ld-seed": str(seed)})
            if self.gen_vel:
                m.update({"gen-vel": "yes", "gen-temp": f"{self.temperature:g}", "gen-seed": str(seed),
                          "continuation": "no"})
            else:
                m.update({"gen-vel": "no", "continuation": "yes"})
            if self.pressure is not None:
                m.update({"pcoupl": "C-rescale", "tau-p": "2.0", "refcoord-scaling": "no"})
                if self.coupling == "isotropic":
                    m.update({"pcoupltype": "isotropic", "compressibility": "4.5e-5", "ref-p": f"{self.pressure:g}"})
                else:
                    m.update({"pcoupltype": "semiisotropic", "compressibility": "0 4.5e-5",
                              "ref-p": f"{self.pressure:g} {self.pressure:g}"})
            if self.frame_every_ps:
                m["nstxout"] = str(round(self.frame_every_ps / 0.002))
        head = f"; {self.name}: {self.note}\n" if self.note else f"; {self.name}\n"
        return head + "".join(f"{k:<20s} = {v}\n" for k, v in m.items())


def ps(t: float) -> int:
    return round(t / 0.002)


# --------------------------------------------------------------------------
# Running GROMACS


class Gromacs:
    def __init__(self, threads: int, log: Path):
        self.threads = threads
        self.log = log
        self.commands: list[str] = []

    def version(self) -> str:
        out = subprocess.run(["gmx", "--version"], capture_output=True, text=True, check=True).stdout
        return re.search(r"GROMACS version:\s*(.+)", out).group(1).strip()

    def run(self, args: list[str], cwd: Path, stdin: str | None = None) -> str:
        cmd = ["gmx", "-quiet", *args]
        self.commands.append(" ".join(cmd) + (f"   <<< {stdin!r}" if stdin else ""))
        start = time.time()
        done = subprocess.run(cmd, cwd=cwd, input=stdin, capture_output=True, text=True, check=False)
        with self.log.open("a") as f:
            f.write(f"$ (cd {cwd}) {' '.join(cmd)}\n{done.stdout}\n{done.stderr}\n")
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed in {cwd}:\n{done.stderr[-3000:]}")
        print(f"    gmx {args[0]} {args[-1] if args[0] == 'mdrun' else ''} ({time.time() - start:.0f} s)", flush=True)
        return done.stdout + done.stderr

    def stage(self, work: Path, stage: Stage, start: str, seed: int, checkpoint: str | None = None) -> str:
        """Run one stage in ``work`` from ``start`` (a .gro) and return its name; skipped when done."""
        if (work / f"{stage.name}.gro").exists():
            return stage.name
        (work / f"{stage.name}.mdp").write_text(stage.mdp(seed))
        args = ["grompp", "-f", f"{stage.name}.mdp", "-c", start, "-p", "topol.top", "-o", f"{stage.name}.tpr",
                "-po", f"{stage.name}.mdout.mdp"]
        if checkpoint:
            args += ["-t", checkpoint]
        self.run(args, work)
        self.run(["mdrun", "-ntmpi", "1", "-ntomp", str(self.threads), "-pin", "off", "-reprod",
                  "-deffnm", stage.name], work)
        return stage.name


def box_average(gmx: Gromacs, work: Path, stage: str, from_ps: float) -> np.ndarray:
    """Mean box lengths (nm) of a stage from ``from_ps`` on, read from its energy file."""
    out_xvg = work / f"{stage}.box.xvg"
    gmx.run(["energy", "-f", f"{stage}.edr", "-o", out_xvg.name, "-b", f"{from_ps:g}"], work,
            stdin="Box-X\nBox-Y\nBox-Z\n\n")
    rows = [list(map(float, line.split())) for line in out_xvg.read_text().splitlines()
            if line and line[0] not in "#@"]
    return np.mean(np.array(rows)[:, 1:4], axis=0)


def scaled(gro: Gro, box: np.ndarray) -> Gro:
    """The configuration scaled into ``box``: each molecule moves with its first atom and keeps its shape."""
    factor = np.asarray(box) / gro.box
    wrapped = wrap_molecules(gro)
    xyz = wrapped.xyz.copy()
    for group in wrapped.residues():
        anchor = xyz[group[0]].copy()
        xyz[group] += anchor * (factor - 1.0)
    return Gro(gro.title, gro.resids, gro.resnames, gro.names, xyz, np.asarray(box, dtype=np.float64))


# --------------------------------------------------------------------------
# Starting configurations


def hydrate_lattice(genice: str, work: Path) -> Gro:
    """GenIce2 structure I, 3x3x3 cells, TIP4P geometry, a united-atom methane in every cage."""
    cmd = [genice, "CS1", "--rep", "3", "3", "3", "--seed", str(SEED), "-w", "tip4p", "-g", "12=me", "-g", "14=me",
           "-f", "gromacs"]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stderr[-2000:]}")
    raw = work / "genice.gro"
    raw.write_text(done.stdout)
    gro = Gro.read(raw)
    names = ["C" if r == "Me" else n for r, n in zip(gro.resnames, gro.names)]
    resnames = ["SOL" if r == "ICE" else "CH4" if r == "Me" else r for r in gro.resnames]
    if set(resnames) != {"SOL", "CH4"}:
        raise ValueError(f"unexpected residues from GenIce2: {sorted(set(gro.resnames))}")
    out = Gro("sI methane hydrate 3x3x3 (GenIce2)", gro.resids, resnames, names, gro.xyz, gro.box)
    if out.count("SOL") != 27 * 46 or out.count("CH4") != 27 * 8:
        raise ValueError("GenIce2 did not give 1242 waters and 216 methanes")
    return concatenate([out], out.box, out.title)


def water_box(gmx: Gromacs, work: Path, box: tuple[float, float, float], name: str,
              waters: int | None = None) -> Gro:
    """Liquid water from GROMACS' equilibrated 216-water box, repeated to fill ``box``.

    With ``waters``, a larger cube is filled and the ``waters`` molecules
    nearest its centre (by the largest of the three axis distances of the
    oxygen) are kept in a cube just large enough for them; minimisation and
    NPT heal the cut faces.
    """
    if waters is not None:
        box = tuple(v * 1.15 for v in box)
    gmx.run(["solvate", "-cs", "tip4p.gro", "-box", *(f"{v:.5f}" for v in box), "-o", f"{name}.gro"], work)
    gro = Gro.read(work / f"{name}.gro")
    gro.resnames = ["SOL"] * len(gro.names)
    if waters is not None:
        groups = gro.residues()
        if len(groups) < waters:
            raise RuntimeError(f"gmx solvate gave {len(groups)} waters, fewer than {waters}")
        reach = np.array([np.max(np.abs(gro.xyz[g[0]] - gro.box / 2)) for g in groups])
        keep = np.sort(np.argsort(reach, kind="stable")[:waters])
        side = 2.0 * reach[keep].max() + 0.1
        atoms = [i for k in keep for i in groups[k]]
        shift = side / 2 - gro.box / 2
        gro = Gro(gro.title, [gro.resids[i] for i in atoms], ["SOL"] * len(atoms), [gro.names[i] for i in atoms],
                  gro.xyz[atoms] + shift, np.full(3, side))
    return concatenate([gro], gro.box, "liquid water (TIP4P/Ice)")


# --------------------------------------------------------------------------
# Frames: extraction, precision check, fixtures


def whole(gmx: Gromacs, work: Path, stage: str) -> Path:
    """The stage's TRR frames with every molecule made whole (a water's atoms never split by the box)."""
    out = work / f"{stage}_whole.trr"
    if not out.exists():
        gmx.run(["trjconv", "-f", f"{stage}.trr", "-s", f"{stage}.tpr", "-pbc", "mol", "-o", out.name], work,
                stdin="System\n")
    return out


def extract(gmx: Gromacs, work: Path, stage: str, times: list[float], out: Path, decimals: int | None) -> None:
    """Write the whole-molecule frames of ``stage`` at ``times`` as TRR (decimals None) or as XTC."""
    import MDAnalysis as mda

    u = mda.Universe(str(work / f"{stage}.tpr"), str(whole(gmx, work, stage)))
    wanted = {round(t, 3) for t in times}
    writer = (mda.coordinates.TRR.TRRWriter(str(out), u.atoms.n_atoms) if decimals is None
              else mda.coordinates.XTC.XTCWriter(str(out), u.atoms.n_atoms, precision=decimals))
    written = []
    with writer:
        for ts in u.trajectory:
            if round(float(ts.time), 3) in wanted:
                writer.write(u.atoms)
                written.append(round(float(ts.time), 3))
    if written != sorted(wanted):
        raise RuntimeError(f"{stage}: frames at {sorted(wanted)} ps wanted, found {written}")


def cage_summary(universe, options: dict) -> list[dict]:
    """Per frame: bond pairs, ring nodes and cages (type and waters) of ``analyze``."""
    import _tkz_cpp
    from tkz.frames import FrameBuilder

    guests = {"guest_selection": "resname CH4", "guest_center": "C"} if len(universe.select_atoms("resname CH4")) else {}
    builder = FrameBuilder.from_atoms(universe, water_selection="resname SOL", **guests)
    frames = []
    for ts in universe.trajectory:
        result = _tkz_cpp.analyze(builder.frame(ts), options)
        frames.append({
            "time_ps": float(ts.time),
            "edges": sorted(map(tuple, result["edges"])),
            "rings": sorted(tuple(r["nodes"]) for r in result["rings"]),
            "cages": sorted((c["cage_type"], tuple(sorted(c["waters"]))) for c in result["cages"]),
        })
    return frames


def largest_cluster(cages: list[dict]) -> int:
    """Cages in the largest set of cages joined by shared faces."""
    parent = list(range(len(cages)))

    def find(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    owner: dict[int, int] = {}
    for k, cage in enumerate(cages):
        for ring in cage["ring_indices"]:
            if ring in owner:
                parent[find(k)] = find(owner[ring])
            else:
                owner[ring] = k
    sizes: dict[int, int] = {}
    for k in range(len(cages)):
        sizes[find(k)] = sizes.get(find(k), 0) + 1
    return max(sizes.values(), default=0)


def melt_trace(work: Path, stage: str) -> list[dict]:
    """Cages and the largest face-sharing cage cluster of every TRR frame of a stage ("oo" bonds)."""
    import MDAnalysis as mda
    import _tkz_cpp
    from tkz.frames import FrameBuilder

    u = mda.Universe(str(work / f"{stage}.tpr"), str(work / f"{stage}.trr"))
    builder = FrameBuilder.from_atoms(u, water_selection="resname SOL")
    trace = []
    for ts in u.trajectory:
        result = _tkz_cpp.analyze(builder.frame(ts), {"bond_mode": "oo", "cage_target_types": "I",
                                                      "compute_f3": False, "compute_f4": False})
        trace.append({"time_ps": round(float(ts.time), 3), "cages": len(result["cages"]),
                      "largest_cluster": largest_cluster(result["cages"])})
    return trace


def pick_melt_frames(trace: list[dict]) -> list[float] | None:
    """The melting fixture's frame times, or None while the hydrate has not melted far enough."""
    lo, hi = MELT_PLATEAU_PS
    plateau = [row["largest_cluster"] for row in trace if lo <= row["time_ps"] <= hi]
    if not plateau or trace[-1]["time_ps"] < hi:
        return None
    reference = float(np.median(plateau))
    first = next(row for row in trace if row["time_ps"] >= lo)
    picked = [first]
    for fraction in MELT_FRACTIONS:
        for row in trace:
            if (row["time_ps"] > picked[-1]["time_ps"] and row["largest_cluster"] < fraction * reference
                    and row["largest_cluster"] < picked[-1]["largest_cluster"]):
                picked.append(row)
                break
        else:
            return None
    return [row["time_ps"] for row in picked]


def check_precision(gmx: Gromacs, work: Path, stage: str, times: list[float], gro: Path) -> dict:
    """Compare the frames at every checked XTC precision with the uncompressed (TRR) frames.

    Raises when the fixtures' precision changes a bond, a ring or a cage in
    either bond mode.
    """
    import MDAnalysis as mda

    extract(gmx, work, stage, times, work / "frames_full.trr", None)
    modes = {"oo": {"bond_mode": "oo"}, "hbond": {"bond_mode": "hbond"}}
    for opts in modes.values():
        opts.update({"cage_target_types": "I,II,H", "compute_f3": False, "compute_f4": False})
    reference = {m: cage_summary(mda.Universe(str(gro), str(work / "frames_full.trr")), o) for m, o in modes.items()}
    report: dict = {"compared_with": "the same frames as single-precision TRR (uncompressed)",
                    "options": "bond_mode oo and hbond, cage_target_types I,II,H"}
    for decimals in CHECKED_DECIMALS:
        xtc = work / f"frames_{decimals}.xtc"
        extract(gmx, work, stage, times, xtc, decimals)
        row = {}
        for mode, opts in modes.items():
            got = cage_summary(mda.Universe(str(gro), str(xtc)), opts)
            ref = reference[mode]
            row[mode] = {
                "edges_changed": sum(len(set(a["edges"]) ^ set(b["edges"])) for a, b in zip(got, ref)),
                "rings_changed": sum(len(set(a["rings"]) ^ set(b["rings"])) for a, b in zip(got, ref)),
                "cages_changed": sum(len(set(a["cages"]) ^ set(b["cages"])) for a, b in zip(got, ref)),
                "cage_counts_equal": all(
                    _counts(a["cages"]) == _counts(b["cages"]) for a, b in zip(got, ref)),
            }
        row["bytes"] = xtc.stat().st_size
        report[f"{decimals}_decimals"] = row
        print(f"      xtc {decimals} decimals: {json.dumps(row)}", flush=True)
        changed = sum(row[m][k] for m in modes for k in ("edges_changed", "rings_changed", "cages_changed"))
        if decimals == XTC_DECIMALS and changed:
            raise RuntimeError(f"XTC frames at {decimals} decimals differ from the uncompressed frames: {row}")
    return report


def _counts(cages: list[tuple]) -> dict[str, int]:
    out: dict[str, int] = {}
    for kind, _ in cages:
        out[kind] = out.get(kind, 0) + 1
    return out


def write_fixture(gmx: Gromacs, name: str, work: Path, stage: str, times: list[float], mdps: list[Path],
                  info: dict) -> None:
    """Copy the frames (XTC at the checked precision), a GRO, the topology and the mdp files."""
    out = FIXTURES / name
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    gmx.run(["trjconv", "-f", whole(gmx, work, stage).name, "-s", f"{stage}.tpr", "-dump", f"{times[0]:g}",
             "-o", "fixture_first.gro"], work, stdin="System\n")
    shutil.copyfile(work / "fixture_first.gro", out / f"{name}.gro")
    decimals = XTC_DECIMALS
    precision = check_precision(gmx, work, stage, times, out / f"{name}.gro")
    shutil.copyfile(work / f"frames_{decimals}.xtc", out / f"{name}.xtc")
    shutil.copyfile(work / "topol.top", out / "topol.top")
    names = []
    for i, mdp in enumerate(mdps, 1):
        prefix = "" if mdp.parent == work else f"{mdp.parent.name}_"
        names.append(f"{i}_{prefix}{mdp.name}")
        shutil.copyfile(mdp, out / names[-1])
    info = dict(info)
    info.update({"frames_time_ps": times, "production_stage": stage, "xtc_decimals": decimals,
                 "xtc_precision_check": precision, "mdp_files": names})
    (out / "provenance.json").write_text(json.dumps(info, indent=1, sort_keys=True) + "\n")
    total = sum(p.stat().st_size for p in out.iterdir())
    print(f"  {out.relative_to(ROOT)}: {len(times)} frames, xtc {decimals} decimals, {total // 1024} KiB", flush=True)


# --------------------------------------------------------------------------
# The systems


def seed_of(system: str, stage: str) -> int:
    """A fixed GROMACS seed per stage (gen-seed and ld-seed), derived from SEED."""
    return (SEED + sum((i + 1) * ord(c) for i, c in enumerate(f"{system}/{stage}"))) % 2_000_000_000


def prepare(work: Path, gro: Gro, title: str) -> str:
    work.mkdir(parents=True, exist_ok=True)
    gro.write(work / "start.gro")
    (work / "topol.top").write_text(topology(gro.count("SOL"), gro.count("CH4"), title))
    return "start.gro"


def run_hydrate(gmx: Gromacs, genice: str, info: dict) -> None:
    work = BUILD / "hydrate_260K"
    if not (work / "start.gro").exists():
        work.mkdir(parents=True, exist_ok=True)
        prepare(work, hydrate_lattice(genice, work), "sI methane hydrate 3x3x3, TIP4P/Ice + UA methane")
    T, P = HYDRATE_T, HYDRATE_PRESSURE_BAR
    stages = [
        Stage("em", 1000, minimise=True, note="steepest descent from the GenIce2 lattice"),
        Stage("nvt", ps(20), T, gen_vel=True, note=f"velocities at {T:g} K, v-rescale thermostat"),
        Stage("npt", ps(100), T, P, note=f"equilibration at {T:g} K, {P:g} bar, C-rescale barostat"),
        Stage("prod", ps(100), T, P, frame_every_ps=20.0, note="production, a frame every 20 ps"),
    ]
    chain(gmx, work, "hydrate_260K", stages)
    times = [20.0 * k for k in range(N_FRAMES)]
    write_fixture(gmx, "hydrate_260K", work, "prod", times, [work / f"{s.name}.mdp" for s in stages],
                  dict(info, system="sI methane hydrate, 3x3x3 cells, 1242 TIP4P/Ice waters, 216 methanes",
                       temperature_K=T, pressure_bar=P, seeds=seeds(work, "hydrate_260K", stages),
                       mdrun=mdrun_commands(work, stages)))


def run_melt(gmx: Gromacs, info: dict) -> None:
    src = BUILD / "hydrate_260K"
    work = BUILD / "hydrate_melt"
    if not (work / "start.gro").exists():
        work.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(src / "topol.top", work / "topol.top")
        shutil.copyfile(src / "prod.gro", work / "start.gro")
    T, P = MELT_T, HYDRATE_PRESSURE_BAR
    # Heat in pieces until the largest cage cluster has shrunk far enough.
    stages: list[Stage] = []
    trace: list[dict] = []
    times = None
    start, cpt = "start.gro", None
    while times is None:
        k = len(stages)
        if k * MELT_CHUNK_PS >= MELT_MAX_PS:
            raise RuntimeError(f"the hydrate did not melt far enough within {MELT_MAX_PS:g} ps at {T:g} K; "
                               "raise MELT_T")
        stage = Stage(f"heat{k + 1}", ps(MELT_CHUNK_PS), T, P, gen_vel=(k == 0), frame_every_ps=1.0,
                      tinit=k * MELT_CHUNK_PS,
                      note=(f"the {HYDRATE_T:g} K hydrate heated to {T:g} K at {P:g} bar (new velocities)" if k == 0
                            else f"heating continued from {k * MELT_CHUNK_PS:g} ps") + ", a frame every ps")
        gmx.stage(work, stage, start, seed_of("hydrate_melt", stage.name), cpt)
        stages.append(stage)
        start, cpt = f"{stage.name}.gro", f"{stage.name}.cpt"
        rows = melt_trace(work, stage.name)
        trace += [row for row in rows if not trace or row["time_ps"] > trace[-1]["time_ps"]]
        last = trace[-1]
        print(f"      {last['time_ps']:7.1f} ps: {last['cages']} cages, largest cluster {last['largest_cluster']}",
              flush=True)
        times = pick_melt_frames(trace)
    # One trajectory of the pieces (trjcat drops the frame repeated where two pieces meet).
    gmx.run(["trjcat", "-f", *[f"{s.name}.trr" for s in stages], "-o", "heat.trr"], work)
    shutil.copyfile(work / f"{stages[-1].name}.tpr", work / "heat.tpr")
    (work / "heat_whole.trr").unlink(missing_ok=True)
    write_fixture(gmx, "hydrate_melt", work, "heat", times, [work / f"{s.name}.mdp" for s in stages],
                  dict(info, system="the 260 K sI methane hydrate heated until it melts partly",
                       temperature_K=T, pressure_bar=P, seeds=seeds(work, "hydrate_melt", stages),
                       mdrun=mdrun_commands(work, stages),
                       started_from="hydrate_260K prod.gro (end of its production)",
                       frame_choice=f"the frame at {MELT_PLATEAU_PS[0]:g} ps, then the first frames whose largest "
                                    "face-sharing cage cluster (bond mode oo, structure I types) is below "
                                    f"{list(MELT_FRACTIONS)} of its median over {list(MELT_PLATEAU_PS)} ps and "
                                    "below the frame picked before",
                       melt_trace=trace))


def hot_start(work: Path) -> None:
    """The last frame of the stored 260 K fixture as ``start.gro``, with its topology."""
    import MDAnalysis as mda

    src = FIXTURES / "hydrate_260K"
    work.mkdir(parents=True, exist_ok=True)
    # MDAnalysis writes a frame-offset cache beside the XTC: read copies, never the fixture itself.
    for suffix in (".gro", ".xtc"):
        shutil.copyfile(src / f"hydrate_260K{suffix}", work / f"from_260K{suffix}")
    shutil.copyfile(src / "topol.top", work / "topol.top")
    u = mda.Universe(str(work / "from_260K.gro"), str(work / "from_260K.xtc"))
    ts = u.trajectory[-1]
    gro = Gro.read(work / "from_260K.gro")
    box = np.asarray(ts.dimensions[:3], dtype=np.float64) / 10.0
    start = Gro(f"sI methane hydrate at {float(ts.time):g} ps of the 260 K fixture", gro.resids, gro.resnames,
                gro.names, u.atoms.positions.astype(np.float64) / 10.0, box)
    u.trajectory.close()
    start.write(work / "start.gro")


def hot_trace(work: Path, stage: str) -> list[dict]:
    """Per TRR frame of a stage: cages (oo, structure I types), those that are cages of its first frame (the
    same waters), the largest face-sharing cage cluster and the mean F4."""
    import MDAnalysis as mda
    import _tkz_cpp
    from tkz.frames import FrameBuilder

    u = mda.Universe(str(work / f"{stage}.tpr"), str(work / f"{stage}.trr"))
    builder = FrameBuilder.from_atoms(u, water_selection="resname SOL")
    trace = []
    start: set[frozenset] | None = None
    for ts in u.trajectory:
        result = _tkz_cpp.analyze(builder.frame(ts), {"bond_mode": "oo", "cage_target_types": "I",
                                                      "compute_f3": False, "compute_f4": True})
        cages = {frozenset(c["waters"]) for c in result["cages"]}
        start = cages if start is None else start
        trace.append({"time_ps": round(float(ts.time), 3), "cages": len(result["cages"]),
                      "cages_of_the_start": len(cages & start),
                      "largest_cluster": largest_cluster(result["cages"]),
                      "f4_mean": round(float(result["f3f4"]["f4_mean"]), 4)})
    return trace


def run_hot(gmx: Gromacs, info: dict, name: str) -> None:
    work = BUILD / name
    if not (work / "start.gro").exists():
        hot_start(work)
    T, P = HOT_TEMPERATURES[name], HYDRATE_PRESSURE_BAR
    stages = [Stage("heat", ps(HOT_RUN_PS), T, P, gen_vel=True, frame_every_ps=1.0,
                    note=f"the 260 K hydrate heated at once to {T:g} K (new velocities), {P:g} bar, "
                         "a frame every ps")]
    chain(gmx, work, name, stages)
    trace = hot_trace(work, "heat")
    if trace[0]["cages"] != SI_CAGES:
        raise RuntimeError(f"{name}: the starting frame has {trace[0]['cages']} cages, not the crystal's {SI_CAGES}")
    at = {row["time_ps"]: row for row in trace}
    for t in HOT_FRAMES_PS:
        row = at[round(t, 3)]
        print(f"      {t:5.1f} ps: {row['cages']} cages ({row['cages_of_the_start']} of the start), largest "
              f"cluster {row['largest_cluster']}, mean F4 {row['f4_mean']}", flush=True)
        if (row["f4_mean"] < HOT_MIN_F4 or row["cages_of_the_start"] != row["cages"]
                or row["largest_cluster"] < HOT_MIN_CAGE_FRACTION * SI_CAGES):
            raise RuntimeError(f"{name}: at {t:g} ps the crystal no longer stands ({row}): take earlier frames")
    lattice = json.loads((FIXTURES / "hydrate_260K" / "provenance.json").read_text())
    info = dict(info, genice2=lattice["genice2"], genice_seed=lattice["genice_seed"])
    write_fixture(gmx, name, work, "heat", list(HOT_FRAMES_PS), [work / f"{s.name}.mdp" for s in stages],
                  dict(info, system=f"the 260 K sI methane hydrate (1242 TIP4P/Ice waters, 216 methanes) "
                                    f"superheated to {T:g} K",
                       temperature_K=T, pressure_bar=P, seeds=seeds(work, name, stages),
                       mdrun=mdrun_commands(work, stages),
                       started_from="hydrate_260K: the last frame of the stored fixture (100 ps of its "
                                    "production), new velocities",
                       frame_choice=f"every {HOT_FRAMES_PS[1] - HOT_FRAMES_PS[0]:g} ps from "
                                    f"{HOT_FRAMES_PS[0]:g} ps (the thermostat has brought the crystal to "
                                    f"{T:g} K), each checked to be still crystalline: mean F4 at least "
                                    f"{HOT_MIN_F4:g}, every cage found (bond mode oo, structure I types) a cage of "
                                    "the starting frame with the same waters, and at least "
                                    f"{HOT_MIN_CAGE_FRACTION:g} of the crystal's {SI_CAGES} cages in one "
                                    "face-sharing cluster; hot_trace has every ps of the run",
                       hot_trace=trace))


def run_liquid(gmx: Gromacs, info: dict) -> None:
    side = (LIQUID_WATERS_TARGET / 33.4) ** (1.0 / 3.0)
    for T, name, start_from in ((300.0, "liquid_300K", None), (260.0, "liquid_260K", "liquid_300K")):
        work = BUILD / name
        if not (work / "start.gro").exists():
            work.mkdir(parents=True, exist_ok=True)
            if start_from is None:
                prepare(work, water_box(gmx, work, (side, side, side), "solvated", LIQUID_WATERS_TARGET),
                        "liquid water, TIP4P/Ice")
            else:
                shutil.copyfile(BUILD / start_from / "topol.top", work / "topol.top")
                shutil.copyfile(BUILD / start_from / "prod.gro", work / "start.gro")
        P = LIQUID_PRESSURE_BAR
        if start_from is None:
            stages = [
                Stage("em", 1000, minimise=True, note="steepest descent from GROMACS' tip4p.gro box"),
                Stage("nvt", ps(20), T, gen_vel=True, note=f"velocities at {T:g} K, v-rescale thermostat"),
                Stage("npt", ps(200), T, P, note=f"equilibration at {T:g} K, {P:g} bar, C-rescale barostat"),
            ]
        else:
            stages = [Stage("npt", ps(400), T, P, gen_vel=True,
                            note=f"the 300 K liquid cooled to {T:g} K (new velocities), {P:g} bar, equilibration")]
        stages.append(Stage("prod", ps(50), T, P, frame_every_ps=10.0, note="production, a frame every 10 ps"))
        chain(gmx, work, name, stages)
        waters = Gro.read(work / "start.gro").count("SOL")
        write_fixture(gmx, name, work, "prod", [10.0 * k for k in range(N_FRAMES)],
                      [work / f"{s.name}.mdp" for s in stages],
                      dict(info, system=f"bulk liquid water, {waters} TIP4P/Ice waters", temperature_K=T,
                           pressure_bar=P, seeds=seeds(work, name, stages), mdrun=mdrun_commands(work, stages),
                           started_from=start_from or "GROMACS tip4p.gro repeated by gmx solvate"))


def run_interface(gmx: Gromacs, info: dict) -> None:
    T, P = INTERFACE_T, HYDRATE_PRESSURE_BAR
    # 1. The hydrate at the interface temperature, for its box.
    hyd = BUILD / "interface_275K" / "hydrate"
    if not (hyd / "start.gro").exists():
        hyd.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(BUILD / "hydrate_260K" / "topol.top", hyd / "topol.top")
        shutil.copyfile(BUILD / "hydrate_260K" / "npt.gro", hyd / "start.gro")
    hyd_stages = [Stage("npt", ps(100), T, P, gen_vel=True,
                        note=f"the equilibrated 260 K hydrate at {T:g} K, {P:g} bar (new velocities)")]
    chain(gmx, hyd, "interface_275K/hydrate", hyd_stages)
    box = box_average(gmx, hyd, "npt", 50.0)
    hydrate = scaled(Gro.read(hyd / "npt.gro"), box)

    # 2. Liquid at the hydrate's x and y, with z free.
    liq = BUILD / "interface_275K" / "liquid"
    if not (liq / "start.gro").exists():
        liq.mkdir(parents=True, exist_ok=True)
        prepare(liq, water_box(gmx, liq, (box[0], box[1], box[2]), "solvated"), "liquid slab, TIP4P/Ice")
    liq_stages = [
        Stage("em", 1000, minimise=True, note="steepest descent from GROMACS' tip4p.gro box"),
        Stage("nvt", ps(20), T, gen_vel=True, note=f"velocities at {T:g} K"),
        Stage("npt", ps(200), T, P, coupling="z-only",
              note=f"equilibration at {T:g} K, {P:g} bar along z, x and y held at the hydrate's"),
    ]
    chain(gmx, liq, "interface_275K/liquid", liq_stages)
    liq_box = box_average(gmx, liq, "npt", 100.0)
    liquid = scaled(Gro.read(liq / "npt.gro"), np.array([box[0], box[1], liq_box[2]]))

    # 3. Stack them along z (the hydrate below), 0.1 nm apart at both faces.
    work = BUILD / "interface_275K"
    if not (work / "start.gro").exists():
        gap = 0.1
        hydrate_w = wrap_molecules(hydrate)
        liquid_w = wrap_molecules(liquid)
        liquid_w.xyz[:, 2] += hydrate.box[2] + gap
        total = np.array([box[0], box[1], hydrate.box[2] + liquid.box[2] + 2 * gap])
        stacked = concatenate([hydrate_w, liquid_w], total, "sI methane hydrate slab + liquid water slab along z")
        prepare(work, stacked, "sI methane hydrate slab + liquid slab, TIP4P/Ice + UA methane")
    stages = [
        Stage("em", 2000, minimise=True, note="steepest descent of the stacked slabs"),
        Stage("nvt", ps(20), T, gen_vel=True, note=f"velocities at {T:g} K"),
        Stage("npt", ps(100), T, P, coupling="z-only", note=f"equilibration at {T:g} K, {P:g} bar along z"),
        Stage("prod", ps(50), T, P, coupling="z-only", frame_every_ps=10.0, note="production, a frame every 10 ps"),
    ]
    chain(gmx, work, "interface_275K", stages)
    start = Gro.read(work / "start.gro")
    write_fixture(
        gmx, "interface_275K", work, "prod", [10.0 * k for k in range(N_FRAMES)],
        [hyd / f"{s.name}.mdp" for s in hyd_stages] + [liq / f"{s.name}.mdp" for s in liq_stages]
        + [work / f"{s.name}.mdp" for s in stages],
        dict(info, system=f"sI methane hydrate slab (1242 waters, 216 methanes, z from 0 to "
                          f"{hydrate.box[2]:.3f} nm at the start) and a liquid slab "
                          f"({start.count('SOL') - 1242} waters) along z",
             temperature_K=T, pressure_bar=P,
             hydrate_slab_z_nm=[0.0, round(float(hydrate.box[2]), 4)],
             mdrun={**mdrun_commands(hyd, hyd_stages, "hydrate_"), **mdrun_commands(liq, liq_stages, "liquid_"),
                    **mdrun_commands(work, stages)},
             seeds={**{f"hydrate_{k}": v for k, v in seeds(hyd, "interface_275K/hydrate", hyd_stages).items()},
                    **{f"liquid_{k}": v for k, v in seeds(liq, "interface_275K/liquid", liq_stages).items()},
                    **seeds(work, "interface_275K", stages)}))


def chain(gmx: Gromacs, work: Path, system: str, stages: list[Stage]) -> None:
    start, cpt = "start.gro", ("start.cpt" if (work / "start.cpt").exists() else None)
    for stage in stages:
        use_cpt = None if (stage.minimise or stage.gen_vel) else cpt
        gmx.stage(work, stage, start, seed_of(system, stage.name), use_cpt)
        start = f"{stage.name}.gro"
        cpt = None if stage.minimise else f"{stage.name}.cpt"


def seeds(work: Path, system: str, stages: list[Stage]) -> dict:
    return {s.name: seed_of(system, s.name) for s in stages if not s.minimise}


def mdrun_commands(work: Path, stages: list[Stage], prefix: str = "") -> dict:
    """The mdrun command line of every stage, as its log records it."""
    out = {}
    for s in stages:
        lines = (work / f"{s.name}.log").read_text().splitlines()
        at = lines.index("Command line:")
        out[prefix + s.name] = lines[at + 1].strip()
    return out


SYSTEMS = ("hydrate_260K", "hydrate_melt", "hydrate_320K", "hydrate_380K", "liquid", "interface_275K")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genice", default=shutil.which("genice2") or "genice2", help="genice2 executable")
    parser.add_argument("--threads", type=int, default=MAX_THREADS, help=f"mdrun OpenMP threads (at most {MAX_THREADS})")
    parser.add_argument("--systems", nargs="+", choices=SYSTEMS, default=list(SYSTEMS))
    args = parser.parse_args(argv)
    if os.environ.get("CI"):
        print("generate_md.py runs MD for minutes to hours; it is not meant for CI", file=sys.stderr)
        return 2
    threads = max(1, min(args.threads, MAX_THREADS))
    # MDAnalysis rebuilds its frame-offset cache of rewritten trajectories; nothing to report.
    warnings.filterwarnings("ignore", message="Reload offsets from trajectory")
    BUILD.mkdir(parents=True, exist_ok=True)
    gmx = Gromacs(threads, BUILD / "gromacs.log")
    genice_version = _genice_version(args.genice)
    info = {
        "gromacs": gmx.version(),
        "genice2": genice_version,
        "genice_seed": SEED,
        "water_model": "TIP4P/Ice (Abascal et al., J. Chem. Phys. 122, 234511 (2005))",
        "methane_model": "united-atom LJ site, sigma 0.373 nm, epsilon/k 147.5 K (Guillot & Guissani, "
                         "J. Chem. Phys. 99, 8075 (1993))",
        "generator": "tools/generate_md.py",
        "units": "GROMACS: nm, ps, kJ/mol",
    }
    for system in args.systems:
        print(f"{system}", flush=True)
        {"hydrate_260K": lambda: run_hydrate(gmx, args.genice, info),
         "hydrate_melt": lambda: run_melt(gmx, info),
         "hydrate_320K": lambda: run_hot(gmx, info, "hydrate_320K"),
         "hydrate_380K": lambda: run_hot(gmx, info, "hydrate_380K"),
         "liquid": lambda: run_liquid(gmx, info),
         "interface_275K": lambda: run_interface(gmx, info)}[system]()
    return 0


def _genice_version(genice: str) -> str:
    python = Path(genice).with_name("python")
    if python.exists():
        out = subprocess.run([str(python), "-c", "from importlib.metadata import version; print(version('genice2'))"],
                             capture_output=True, text=True, check=False).stdout.strip()
        if out:
            return out
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
