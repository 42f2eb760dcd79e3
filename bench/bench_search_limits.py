"""States of a complete cage search per water, with and without pruning, in both bond modes.

    ./run.sh bench bench_search_limits.py [--threads 1] [--big] [--md-frames 3] [--scaling]

For every frame, bond mode ("oo", "hbond") and ``prune_search`` (off, on), one
``analyze`` call with the full catalogue, no F3/F4 and limits out of reach
(``max_states_per_seed`` = ``max_total_states`` = 2^31 - 1), except the
unpruned searches of ice, which no limit short of hours completes: those get
``--ice-cap`` states (default 2 x 10^7) and are shown as "> cap". Printed per
row: waters, cages, states per water in all and of the costliest seed, time
and states per second; the pruned and unpruned searches must give the same
result (checked whenever both complete). The last table is what tkz's state
budgets are set from (tkz.options.SEARCH_BUDGETS): the largest figure of each
bond mode with pruning on, over every phase. Then ice against structure I of
the same size with tkz's default options, and (--scaling) one call at 1, 2, 4
and 8 threads, with and without pruning, in both bond modes.

Frames: the GenIce2 hydrates of tests/data tiled to about 10^4 waters (sI,
sII; --big adds 10^5), ice Ih of tests/data tiled to 11,664 waters, ice Ic
(diamond oxygens, hydrogens along the bonds by an ice-rule orientation) of
10,648 waters, and the first, middle and last frames of every real-MD fixture
of tests/data/md (hydrate at 260 K, superheated at 320 K and 380 K, melting
hydrate, liquid at 300 K and 260 K, the hydrate/liquid interface at 275 K).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
import warnings

import networkx as nx
import numpy as np

import _tkz_cpp
from tkz.structures import read_frame, replicate_frame

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
UNBOUNDED = 2**31 - 1
LIMIT_TEXT = ("max_states_per_seed=", "max_total_states=")


def ice_ic(cells: int) -> dict:
    """Cubic ice: oxygens on the diamond lattice (a = 0.6358 nm), each water
    donating along two of its four bonds (an Euler circuit of the bond graph
    orients every bond, two out and two in at each water), O-H 0.09572 nm."""
    a = 0.6358
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                      [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    grid = np.array([(i, j, k) for i in range(cells) for j in range(cells) for k in range(cells)], dtype=float)
    oxygens = ((grid[:, None, :] + basis[None, :, :]).reshape(-1, 3)) * a
    side = cells * a
    box = np.array([side, side, side])
    graph = nx.Graph()
    bond = np.sqrt(3.0) / 4.0 * a
    for i, p in enumerate(oxygens):
        d = oxygens - p
        d -= box * np.round(d / box)
        for j in np.nonzero(np.abs(np.linalg.norm(d, axis=1) - bond) < 1e-6)[0]:
            if j > i:
                graph.add_edge(i, int(j))
    positions = [*oxygens]
    waters = []
    donors: dict[int, list[int]] = {i: [] for i in range(len(oxygens))}
    for u, v in nx.eulerian_circuit(graph):
        donors[u].append(v)
    for i, p in enumerate(oxygens):
        hydrogens = []
        for j in donors[i]:
            d = oxygens[j] - p
            d -= box * np.round(d / box)
            positions.append(p + 0.09572 * d / np.linalg.norm(d))
            hydrogens.append(len(positions) - 1)
        waters.append({"oxygen": i, "hydrogens": hydrogens})
    return {"positions": np.array(positions), "waters": waters, "box": box}


def frames(big: bool, md_frames: int) -> list[tuple[str, str, dict]]:
    """(phase, name, frame) of every measured frame."""
    si = read_frame(DATA / "sI_ch4_tip4p.npz")
    sii = read_frame(DATA / "sII_thf_ch4_tip4p.npz")
    out = [
        ("hydrate", "sI 10^4 (GenIce2)", replicate_frame(si, (3, 3, 3))),
        ("hydrate", "sII 10^4 (GenIce2)", replicate_frame(sii, (2, 2, 2))),
    ]
    if big:
        out += [("hydrate", "sI 10^5 (GenIce2)", replicate_frame(si, (7, 7, 6))),
                ("hydrate", "sII 10^5 (GenIce2)", replicate_frame(sii, (4, 4, 6)))]
    out += [("ice Ih", "ice Ih 11,664 (GenIce2)", replicate_frame(read_frame(DATA / "ice_Ih_tip4p.npz"), (3, 3, 3))),
            ("ice Ic", "ice Ic 10,648", ice_ic(11))]
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from md_fixtures import SYSTEMS
    from md_fixtures import frames as md

    phase = {"hydrate_260K": "hydrate", "hydrate_320K": "hydrate 320 K", "hydrate_380K": "hydrate 380 K",
             "hydrate_melt": "melt", "liquid_300K": "liquid 300 K",
             "liquid_260K": "liquid 260 K", "interface_275K": "interface"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in SYSTEMS:
            stored = md(name)
            picks = sorted({round(k * (len(stored) - 1) / max(1, md_frames - 1)) for k in range(md_frames)})
            out += [(phase[name], f"{name} frame {k}", stored[k]) for k in picks]
    return out


def search(frame: dict, mode: str, prune: bool, cap: int, threads: int) -> dict:
    options = {"bond_mode": mode, "prune_search": prune, "report_search_states": True, "compute_f3": False,
               "compute_f4": False, "max_states_per_seed": cap, "max_total_states": cap, "n_threads": threads}
    start = time.perf_counter()
    result = _tkz_cpp.analyze(frame, options)
    result["seconds"] = time.perf_counter() - start
    result["limited"] = any(t in w for w in result["warnings"] for t in LIMIT_TEXT)
    return result


def tkz_defaults(threads: int, reps: int = 3) -> None:
    """Ice against structure I of the same size with tkz's default options (F3/F4 included)."""
    from tkz.options import check_options, resolve_options

    si = read_frame(DATA / "sI_ch4_tip4p.npz")
    chosen = [("sI 9,936 (GenIce2)", replicate_frame(si, (3, 3, 3))),
              ("ice Ih 11,664 (GenIce2)", replicate_frame(read_frame(DATA / "ice_Ih_tip4p.npz"), (3, 3, 3))),
              ("ice Ic 10,648", ice_ic(11))]
    print(f"\ntkz's default options (full catalogue, F3/F4, n_threads = {threads}; best of {reps}):\n")
    print("| frame | waters | states | limit reached | time (s) | µs per water | per water / sI |")
    print("|---|---:|---:|---|---:|---:|---:|")
    base = None
    for name, frame in chosen:
        options = {**resolve_options(check_options({}), len(frame["waters"])), "n_threads": threads}
        best = float("inf")
        for _ in range(reps):
            start = time.perf_counter()
            result = _tkz_cpp.analyze(frame, options)
            best = min(best, time.perf_counter() - start)
        per_water = best / len(frame["waters"])
        base = base or per_water
        limits = [w for w in result["warnings"] if "max_" in w]
        print(f"| {name} | {len(frame['waters']):,} | {result['search_states']['states']:,} | "
              f"{'yes' if limits else 'no'} | {best:.3f} | {per_water * 1e6:.2f} | {per_water / base:.2f} |",
              flush=True)


def scaling(big: bool, ice_cap: int, counts=(1, 2, 4, 8)) -> None:
    """One analyze call (F3/F4 off) at several thread counts: time, states per second per core, efficiency."""
    si = read_frame(DATA / "sI_ch4_tip4p.npz")
    sii = read_frame(DATA / "sII_thf_ch4_tip4p.npz")
    chosen = [("sI 10^4", replicate_frame(si, (3, 3, 3))), ("sII 10^4", replicate_frame(sii, (2, 2, 2)))]
    if big:
        chosen += [("sI 10^5", replicate_frame(si, (7, 7, 6))), ("sII 10^5", replicate_frame(sii, (4, 4, 6)))]
    chosen += [("ice Ih 11,664", replicate_frame(read_frame(DATA / "ice_Ih_tip4p.npz"), (3, 3, 3))),
               ("ice Ic 10,648", ice_ic(11))]
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from md_fixtures import frames as md

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        chosen += [("interface 275 K", md("interface_275K")[-1]), ("liquid 300 K", md("liquid_300K")[0])]
    print("\nOne call at 1, 2, 4, 8 threads (best of 3; efficiency = speed-up / threads):\n")
    print("| frame | mode | pruning | states | " + " | ".join(f"{n} thr (s)" for n in counts) +
          " | states/s per core (1 thr) | " + " | ".join(f"eff. {n}" for n in counts[1:]) + " |")
    print("|---|---|---|---:|" + "---:|" * (2 * len(counts)))
    for name, frame in chosen:
        for mode in ("oo", "hbond"):
            for prune in (False, True):
                cap = ice_cap if name.startswith("ice") and not prune else UNBOUNDED
                times = [min(search(frame, mode, prune, cap, n)["seconds"] for _ in range(3)) for n in counts]
                states = search(frame, mode, prune, cap, 1)["search_states"]["states"]
                eff = [times[0] / (t * n) for t, n in zip(times[1:], counts[1:])]
                print(f"| {name} | {mode} | {'on' if prune else 'off'} | {states:,} | " +
                      " | ".join(f"{t:.3f}" for t in times) + f" | {states / times[0] / 1e6:.2f}M | " +
                      " | ".join(f"{e:.2f}" for e in eff) + " |", flush=True)


def strip(result: dict) -> dict:
    return {k: v for k, v in result.items() if k not in ("search_states", "seconds")}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--big", action="store_true", help="add the 10^5-water hydrates")
    ap.add_argument("--md-frames", type=int, default=3, help="frames per MD fixture")
    ap.add_argument("--ice-cap", type=int, default=20_000_000, help="states of the unpruned ice searches")
    ap.add_argument("--scaling", action="store_true", help="also one call at 1, 2, 4 and 8 threads")
    args = ap.parse_args()
    print(f"one analyze call per row, n_threads = {args.threads}\n")
    print("| phase | frame | mode | waters | cages | states/water (off) | states/water (on) | "
          "seed states (off) | seed states (on) | time off (s) | time on (s) | states/s off | states/s on |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst: dict = {}
    for phase, name, frame in frames(args.big, args.md_frames):
        waters = len(frame["waters"])
        for mode in ("oo", "hbond"):
            cap = args.ice_cap if phase.startswith("ice") else UNBOUNDED
            off = search(frame, mode, False, cap, args.threads)
            on = search(frame, mode, True, UNBOUNDED, args.threads)
            if on["limited"]:
                raise SystemExit(f"{name} {mode}: the pruned search reached 2^31 - 1 states")
            if not off["limited"] and strip(off) != strip(on):
                raise SystemExit(f"{name} {mode}: pruning changed the result")
            off_states, on_states = off, on
            s_off, s_on = off_states["search_states"], on_states["search_states"]
            mark = "> " if off_states["limited"] else ""
            w = worst.setdefault((mode, phase), [0.0, 0])
            w[0] = max(w[0], s_on["states"] / waters)
            w[1] = max(w[1], s_on["most_seed_states"])
            print(f"| {phase} | {name} | {mode} | {waters:,} | {len(on_states['cages']):,} | "
                  f"{mark}{s_off['states'] / waters:,.1f} | {s_on['states'] / waters:,.1f} | "
                  f"{mark}{s_off['most_seed_states']:,} | {s_on['most_seed_states']:,} | "
                  f"{off_states['seconds']:.3f} | {on_states['seconds']:.3f} | "
                  f"{s_off['states'] / off_states['seconds'] / 1e6:.2f}M | "
                  f"{s_on['states'] / max(on_states['seconds'], 1e-9) / 1e6:.2f}M |", flush=True)
    tkz_defaults(args.threads)
    if args.scaling:
        scaling(args.big, args.ice_cap)
    print("\nWith pruning, the most over the frames of each phase:\n")
    print("| mode | phase | states per water | states of one seed |")
    print("|---|---|---:|---:|")
    for (mode, phase), (per_water, seed) in sorted(worst.items()):
        print(f"| {mode} | {phase} | {per_water:,.1f} | {seed:,} |")


if __name__ == "__main__":
    main()
