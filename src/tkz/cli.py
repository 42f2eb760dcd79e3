"""The ``tkz`` command: analyse a trajectory into tables and plots.

Example::

    tkz hydrate.gro traj.xtc --guest "resname CH4" --guest-center C \\
        -O occupancy_mode=auto -t 8 -o results/

Input errors print one line on standard error and exit with status 2;
progress goes to standard error as well.
"""

from __future__ import annotations

import argparse
import json
import platform
import shlex
import sys
import time
import warnings
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path
from typing import Any

import numpy as np

from _tkz_cpp import analyze, core_version

from .frames import (
    DEFAULT_HYDROGEN_NAMES,
    DEFAULT_OXYGEN_NAMES,
    DEFAULT_WATER_SELECTION,
    InputError,
)

__all__ = ["main", "build_parser", "parse_options", "OPTION_KEYS"]

# Keys that analyze reads; anything else is a typo that would be ignored silently.
OPTION_KEYS: tuple[str, ...] = (
    "bond_mode",
    "oo_cutoff_nm",
    "hbond_distance_nm",
    "hbond_angle_deg",
    "ring_sizes",
    "chordless",
    "cage_enabled",
    "max_faces",
    "cage_target_types",
    "cage_report_types",
    "max_states_per_seed",
    "max_total_states",
    "max_boundary_candidates",
    "scientific_validation",
    "max_face_planarity_rms_nm",
    "max_face_edge_cv",
    "min_cage_volume_nm3",
    "occupancy_mode",
    "occupancy_radius",
    "occupancy_radius_nm",
    "compute_f3",
    "compute_f4",
)

OUTPUT_FILES = ("frames.csv", "cages.csv", "run.json", "cage_counts.png", "f4.png")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``tkz`` command."""
    p = argparse.ArgumentParser(
        prog="tkz",
        description="Analyse a water or gas-hydrate trajectory: cages by type, occupancy and F3/F4 per frame.",
        epilog="Options of the analysis (-O) are those of tkz.analyze, for example "
        "-O bond_mode=oo -O cage_target_types=I -O ring_sizes=[5,6].",
    )
    p.add_argument("topology", help="topology or structure file (any format MDAnalysis reads: GRO, PDB, TPR, PSF, DATA ...)")
    p.add_argument("trajectory", nargs="*", help="trajectory files (XTC, TRR, DCD, LAMMPS dump ...); "
                   "without one the topology's coordinates are analysed")
    g = p.add_argument_group("selections")
    g.add_argument("--water", default=DEFAULT_WATER_SELECTION, metavar="SEL",
                   help="MDAnalysis selection of the water atoms (default: %(default)s)")
    g.add_argument("--oxygen", default=" ".join(DEFAULT_OXYGEN_NAMES), metavar="NAMES",
                   help="names of water oxygens, or atom types for topologies without names (default: %(default)s)")
    g.add_argument("--hydrogen", default=" ".join(DEFAULT_HYDROGEN_NAMES), metavar="NAMES",
                   help="names of water hydrogens; a 4th site is not a hydrogen (default: %(default)s)")
    g.add_argument("--guest", metavar="SEL", help="MDAnalysis selection of the guest atoms, one guest per residue")
    g.add_argument("--guest-center", metavar="NAME", help="name of the atom at each guest's centre (e.g. C)")
    g = p.add_argument_group("frames")
    # Frame numbers, not times: no -b/-e, which mean picoseconds in GROMACS tools.
    g.add_argument("--first", type=int, default=0, metavar="N", help="first frame number (0-based, default 0)")
    g.add_argument("--last", type=int, default=None, metavar="N",
                   help="last frame number, included (default: the last frame)")
    g.add_argument("--stride", type=int, default=1, metavar="N", help="analyse every N-th frame (default 1)")
    g = p.add_argument_group("analysis")
    g.add_argument("-O", "--option", action="append", default=[], metavar="KEY=VALUE",
                   help="an analysis option; VALUE is read as JSON when it parses (numbers, true/false, "
                   "lists), else as text; repeatable")
    g.add_argument("--options-file", metavar="FILE", help="JSON file with an object of analysis options (-O wins)")
    g = p.add_argument_group("execution")
    g.add_argument("-t", "--threads", type=int, default=1, metavar="N", help="threads analysing frames (default 1)")
    g.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler address (e.g. tcp://host:8786); "
                   "each task reads its own block of frames")
    g.add_argument("-p", "--processes", type=int, default=None, metavar="N",
                   help="start a local Dask cluster of N worker processes on this machine (needs tkz[dask]); "
                   "scales better than threads for large frames, whose result conversion holds the interpreter lock")
    g.add_argument("--blocks", type=int, default=None, metavar="N", help="number of Dask tasks")
    g.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    g.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)
    g = p.add_argument_group("output")
    g.add_argument("-o", "--out", default="tkz-results", metavar="DIR", help="output folder (default: %(default)s)")
    g.add_argument("--overwrite", action="store_true", help="replace results already in the output folder")
    g.add_argument("--snapshot", type=int, default=None, metavar="FRAME",
                   help="also write a 3D picture (PNG) and an extended-XYZ file of the cages of this frame")
    g.add_argument("--no-plots", action="store_true", help="write the tables only")
    return p


def _value(text: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        return text


def parse_options(pairs: Sequence[str], options_file: str | None) -> dict[str, Any]:
    """Collect the analysis options of the command line.

    Parameters
    ----------
    pairs : sequence of str
        ``KEY=VALUE`` texts; values parse as JSON when they can, else stay text.
    options_file : str, optional
        JSON file holding an object of options; the pairs override it.

    Returns
    -------
    dict
        The options.

    Raises
    ------
    InputError
        For a malformed pair, an unknown key, or an unreadable file.
    """
    options: dict[str, Any] = {}
    if options_file:
        path = Path(options_file)
        if not path.is_file():
            raise InputError(f"options file '{options_file}' does not exist")
        try:
            loaded = json.loads(path.read_text(encoding="utf-8"))
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise InputError(f"options file '{options_file}' is not valid JSON: {exc}") from None
        if not isinstance(loaded, dict):
            raise InputError(f"options file '{options_file}' must hold a JSON object of options")
        options.update(loaded)
    for pair in pairs:
        key, sep, text = pair.partition("=")
        key = key.strip()
        if not sep or not key:
            raise InputError(f"option '{pair}' is not of the form KEY=VALUE")
        options[key] = _value(text)
    unknown = [k for k in options if k not in OPTION_KEYS]
    if unknown:
        raise InputError(f"unknown analysis option '{unknown[0]}' (known: {', '.join(OPTION_KEYS)})")
    # Let the core judge the values once now rather than on the first frame.
    try:
        analyze({"positions": np.zeros((0, 3)), "waters": []}, options)
    except (ValueError, RuntimeError, TypeError) as exc:
        raise InputError(f"bad analysis option: {_first_line(exc)}") from None
    return options


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


def _versions() -> dict[str, str | None]:
    versions: dict[str, str | None] = {"tkz": None, "core": core_version(), "python": platform.python_version()}
    for dist in ("tkz", "numpy", "MDAnalysis", "matplotlib", "dask", "distributed"):
        try:
            versions[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            if dist != "tkz":
                versions[dist] = None
    return versions


def _check_output(out: Path, overwrite: bool) -> None:
    if out.exists() and not out.is_dir():
        raise InputError(f"output path '{out}' exists and is not a folder")
    if out.is_dir() and any(out.iterdir()) and not overwrite:
        raise InputError(
            f"output folder '{out}' already holds files; pass --overwrite to replace results or choose another folder"
        )


def _load_universe(topology: str, trajectory: Sequence[str]) -> Any:
    for name in (topology, *trajectory):
        if not Path(name).is_file():
            raise InputError(f"input file '{name}' does not exist")
    try:
        import MDAnalysis as mda
    except ImportError:
        raise InputError("the tkz command needs MDAnalysis: pip install 'tkz[md]'") from None
    try:
        return mda.Universe(topology, *trajectory) if trajectory else mda.Universe(topology)
    except Exception as exc:  # MDAnalysis raises many kinds for unreadable files
        raise InputError(f"cannot read '{' '.join([topology, *trajectory])}': {_first_line(exc)}") from None


def _frame_range(n_frames: int, first: int, last: int | None, stride: int) -> tuple[int, int, int]:
    if stride < 1:
        raise InputError(f"stride must be at least 1, not {stride}")
    last = n_frames - 1 if last is None else last
    if not 0 <= first < n_frames:
        raise InputError(f"first frame {first} is outside the trajectory (frames 0 to {n_frames - 1})")
    if not first <= last < n_frames:
        raise InputError(f"last frame {last} is outside frames {first} to {n_frames - 1}")
    return first, last + 1, stride


def run(args: argparse.Namespace, argv: Sequence[str]) -> int:
    """Carry out a parsed command line; returns the exit status."""
    started = time.time()
    out = Path(args.out)
    _check_output(out, args.overwrite)
    if args.threads < 1:
        raise InputError(f"threads must be at least 1, not {args.threads}")
    if sum([args.threads > 1, bool(args.scheduler), args.processes is not None]) > 1:
        raise InputError("use only one of --threads, --processes and --scheduler")
    if args.processes is not None and args.processes < 1:
        raise InputError(f"processes must be at least 1, not {args.processes}")
    options = parse_options(args.option, args.options_file)
    plots = not args.no_plots
    if plots:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError("the plots need matplotlib: pip install 'tkz[plot]' (or pass --no-plots)") from None
    if args.scheduler or args.processes:
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise InputError("--scheduler and --processes need Dask: pip install 'tkz[dask]'") from None

    universe = _load_universe(args.topology, args.trajectory)
    start, stop, step = _frame_range(len(universe.trajectory), args.first, args.last, args.stride)
    if args.snapshot is not None and args.snapshot not in range(start, stop, step):
        raise InputError(f"snapshot frame {args.snapshot} is not among the analysed frames")

    from .analysis import HydrateAnalysis

    analysis = HydrateAnalysis(
        universe,
        water_selection=args.water,
        oxygen_names=args.oxygen,
        hydrogen_names=args.hydrogen,
        guest_selection=args.guest,
        guest_center=args.guest_center,
        options=options,
    )
    n = len(range(start, stop, step))
    if args.scheduler:
        where = f"Dask scheduler {args.scheduler}"
    elif args.processes:
        where = f"{args.processes} local worker process(es)"
    else:
        where = f"{args.threads} thread(s)"
    _say(f"analysing {n} frame(s) of {analysis.builder.n_waters} waters and {analysis.builder.n_guests} guests on {where}")
    tic = time.perf_counter()
    client = cluster = None
    try:
        if args.processes:
            from distributed import Client, LocalCluster

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # start-up notices about ports and the dashboard
                cluster = LocalCluster(n_workers=args.processes, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=":0")
            client = Client(cluster, set_as_default=False)
        elif args.scheduler:
            from distributed import Client

            try:
                client = Client(args.scheduler, timeout="20s", set_as_default=False)
            except (OSError, TimeoutError) as exc:
                raise InputError(f"cannot reach the Dask scheduler at {args.scheduler}: {_first_line(exc)}") from None
        analysis.run(start, stop, step, verbose=not args.quiet, n_threads=args.threads, client=client,
                     n_blocks=args.blocks)
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if client is not None:
                client.close()
            if cluster is not None:
                cluster.close()
    elapsed = time.perf_counter() - tic
    rows, cages = analysis.results.frames, analysis.results.cages

    from . import output

    out.mkdir(parents=True, exist_ok=True)
    written = ["frames.csv", "cages.csv"]
    output.write_frames_csv(out / "frames.csv", rows)
    output.write_cages_csv(out / "cages.csv", cages)
    if plots:
        output.plot_cage_counts(out / "cage_counts.png", rows)
        output.plot_f4(out / "f4.png", rows)
        written += ["cage_counts.png", "f4.png"]
    if args.snapshot is not None:
        mine = [c for c in cages if c["frame"] == args.snapshot]
        ts = universe.trajectory[args.snapshot]
        box = analysis.builder.frame(ts).get("box")
        base = f"cages_frame{args.snapshot}"
        output.write_cages_xyz(out / f"{base}.xyz", mine, box, comment=f"tkz cages of frame {args.snapshot}, t={ts.time:g} ps")
        written.append(f"{base}.xyz")
        if plots:
            output.plot_cage_centres(out / f"{base}.png", mine, box,
                                     f"Cage centres, frame {args.snapshot} ({len(mine)} cages)")
            written.append(f"{base}.png")
    written.append("run.json")
    output.write_json(
        out / "run.json",
        {
            "versions": _versions(),
            "command_line": shlex.join(["tkz", *argv]),
            "argv": ["tkz", *argv],
            "options": options,
            "inputs": {
                "topology": str(Path(args.topology).resolve()),
                "trajectory": [str(Path(t).resolve()) for t in args.trajectory],
                "water_selection": args.water,
                "oxygen_names": args.oxygen,
                "hydrogen_names": args.hydrogen,
                "guest_selection": args.guest,
                "guest_center": args.guest_center,
            },
            "frames": {"first": start, "last": stop - 1, "stride": step, "analysed": len(rows)},
            "execution": {"threads": args.threads, "processes": args.processes, "scheduler": args.scheduler,
                          "elapsed_s": round(elapsed, 3)},
            "waters": analysis.builder.n_waters,
            "guests": analysis.builder.n_guests,
            "cage_types": analysis.results.cage_types,
            "files": written,
            "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        },
    )
    rate = len(rows) / elapsed if elapsed > 0 else float("inf")
    _say(f"analysed {len(rows)} frame(s) in {elapsed:.2f} s ({rate:.2f} frames/s); results in {out}")
    return 0


def _say(text: str) -> None:
    print(f"tkz: {text}", file=sys.stderr, flush=True)


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: Any = None, line: str | None = None) -> None:
    _say(f"warning: {message}")


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``tkz`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        Exit status: 0 on success, 2 for an input error, 1 for an unexpected
        failure (argparse exits with 2 on its own errors).
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    args = build_parser().parse_args(argv)
    with warnings.catch_warnings():
        # MDAnalysis talks a lot about guessed attributes; keep stderr to what matters.
        warnings.filterwarnings("ignore", module=r"MDAnalysis(\.|$)")
        warnings.showwarning = _show_warning
        try:
            return run(args, argv)
        except KeyboardInterrupt:
            _say("interrupted")
            return 130
        except (InputError, FileNotFoundError) as exc:
            if args.traceback:
                raise
            _say(f"error: {_first_line(exc)}")
            return 2
        except Exception as exc:  # a failure inside the analysis: still one line
            if args.traceback:
                raise
            _say(f"error: {type(exc).__name__}: {_first_line(exc)}")
            return 1


if __name__ == "__main__":
    sys.exit(main())
