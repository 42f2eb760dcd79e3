"""What the core finds on the real-MD fixtures, and what it costs per frame.

For every fixture of tests/data/md (GROMACS, TIP4P/Ice and united-atom
methane; see tests/python/md_fixtures.py) this prints

1. cages per frame by type in bond modes "oo" and "hbond", with the hydrate
   targets ``cage_target_types="I,II,H"`` and with the default catalogue of
   every type (counts as min-max over the frames);
2. on the 260 K hydrate, the share of the crystal's 216 cages found per frame
   in each mode;
3. the analysis time per frame (mean over the frames of the best of
   ``--repeats`` calls, one thread, default options otherwise) on the liquids
   with the default catalogue and with the hydrate targets,

as Markdown tables, with the load average beside the timings.  Usage::

    ./run.sh bench bench_md_fixtures.py [--repeats 3]
"""

from __future__ import annotations

import argparse
import collections
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import _tkz_cpp  # noqa: E402
import md_fixtures as md  # noqa: E402
from harness import best_of  # noqa: E402

CATALOGUES = {"I,II,H": "I,II,H", "all types": None}
MODES = ("oo", "hbond")
CRYSTAL_CAGES = 216  # 3x3x3 cells of structure I: 54 "512" + 162 "51262"


def span(values: list[int]) -> str:
    lo, hi = min(values), max(values)
    return f"{lo}" if lo == hi else f"{lo}-{hi}"


def counts_table() -> None:
    print("| system | waters | targets | mode | cages per frame by type (min-max) | waters in cages | "
          "limit reached |")
    print("|---|---:|---|---|---|---:|---|")
    for name in md.SYSTEMS:
        frames = md.frames(name)
        for label, targets in CATALOGUES.items():
            for mode in MODES:
                per_type: dict[str, list[int]] = collections.defaultdict(list)
                in_cages, limited = [], False
                results = [_tkz_cpp.analyze(f, {"bond_mode": mode, "cage_target_types": targets,
                                                 "compute_f3": False, "compute_f4": False}) for f in frames]
                kinds = sorted({c["cage_type"] for r in results for c in r["cages"]})
                for r in results:
                    counted = collections.Counter(c["cage_type"] for c in r["cages"])
                    for kind in kinds:
                        per_type[kind].append(counted.get(kind, 0))
                    in_cages.append(len({w for c in r["cages"] for w in c["waters"]}))
                    limited |= any("reached" in w for w in r["warnings"])
                shown = ", ".join(f'"{k}" {span(v)}' for k, v in per_type.items()) or "none"
                print(f"| {name} | {len(frames[0]['waters'])} | {label} | {mode} | {shown} | {span(in_cages)} | "
                      f"{'yes' if limited else 'no'} |")


def retention_table() -> None:
    print("| mode | cages per frame | share of the crystal's 216 (all frames) |")
    print("|---|---|---:|")
    for mode in MODES:
        found = [len(_tkz_cpp.analyze(f, {"bond_mode": mode, "cage_target_types": "I", "compute_f3": False,
                                          "compute_f4": False})["cages"]) for f in md.frames("hydrate_260K")]
        share = sum(found) / (CRYSTAL_CAGES * len(found))
        print(f"| {mode} | {', '.join(map(str, found))} | {100 * share:.1f}% |")


def timing_table(repeats: int) -> None:
    print(f"load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print()
    print("| system | mode | targets | time per frame (s) | cages per frame |")
    print("|---|---|---|---:|---|")
    for name in ("liquid_300K", "liquid_260K"):
        frames = md.frames(name)
        for mode in MODES:
            for label, targets in CATALOGUES.items():
                times, cages = [], []
                for f in frames:
                    t, r = best_of(repeats, lambda: _tkz_cpp.analyze(f, {"bond_mode": mode,
                                                                        "cage_target_types": targets}))
                    times.append(t)
                    cages.append(len(r["cages"]))
                print(f"| {name} | {mode} | {label} | {sum(times) / len(times):.3f} | {span(cages)} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print("## Cages on the MD fixtures\n")
    counts_table()
    print("\n## Structure I cages kept on the 260 K hydrate\n")
    retention_table()
    print("\n## Time per frame on liquid water\n")
    timing_table(args.repeats)


if __name__ == "__main__":
    main()
