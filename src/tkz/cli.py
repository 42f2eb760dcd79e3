"""The ``tkz`` command: analyse a trajectory into tables and plots.

Example::

    tkz hydrate.gro traj.xtc --guest "resname CH4 THF" --guest-center CH4=C,THF=O \\
        -O occupancy_mode=auto -t 8 -o results/

``tkz kinetics RUN_DIR ...`` estimates nucleation rates from the results
folders of many runs (:mod:`tkz.kinetics`).  ``tkz plot DIR`` draws the
pictures of a results folder again from its tables.

Tables are written as frames finish, in frame order, so a long run can be
followed and an interrupted one keeps what it did.  Exit status: 0 when every
frame was analysed; 3 when the run finished but frames could not be read (a
trajectory still being written; the readable frames are analysed and written);
130 on Ctrl-C, however often it is pressed (the finished frames are written
and ``run.json`` says "interrupted"); 2 for an input error, and for a results
folder that another run is writing (one writer per folder: an exclusive lock
on its ``.tkz.lock`` while the run lasts); 1 for an unexpected failure, such as
a full disk (``run.json`` then says "failed", with the reason).  Messages and
progress go to standard error.
"""

from __future__ import annotations

import _thread
import argparse
import contextlib
import json
import logging
import os
import shlex
import signal
import sys
import threading
import time
import warnings
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path
from typing import Any

from _tkz_cpp import core_version

from .frames import (
    DEFAULT_HYDROGEN_NAMES,
    DEFAULT_OXYGEN_NAMES,
    DEFAULT_WATER_SELECTION,
    InputError,
)
from .options import (
    MIN_TOTAL_STATES,
    OPTION_KEYS,
    TkzWarning,
    check_options,
    parse_cage_types,
    parse_option,
    search_budget,
)
from .results_folder import LOCK_NAME, FolderLock, remove_earlier_outputs, versions
from .tracking import COMMAND_TRACK_GAP

__all__ = ["main", "console_main", "plot_main", "build_parser", "build_kinetics_parser", "build_plot_parser",
           "parse_options", "OPTION_KEYS", "EXIT_UNREADABLE", "EXIT_STOPPED", "EXIT_LIMITED", "EXIT_INTERRUPTED"]

EXIT_UNREADABLE = 3
EXIT_STOPPED = 4
EXIT_LIMITED = 5  # --strict: some frame reached a cage search limit
EXIT_INTERRUPTED = 130


def _package_version() -> str:
    try:
        return metadata.version("tkz")
    except metadata.PackageNotFoundError:
        return core_version()


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``tkz`` command."""
    p = argparse.ArgumentParser(
        prog="tkz",
        description="Analyse a water or gas-hydrate trajectory: cages by type, occupancy, cage clusters and "
        "hydrate-like waters, cage tracks and lifetimes, and F3/F4 per frame.",
        epilog="Options of the analysis (-O) are those of tkz.analyze, for example "
        "-O bond_mode=oo -O cage_target_types=I,II -O ring_sizes=5,6 -O scientific_validation=yes. "
        "Exit status: 0 done, 3 done but some frames could not be read, 4 stopped by --stop-when, 5 done but some "
        "frames reached a cage search limit (with --strict), 130 interrupted, 2 input error or a results folder in "
        "use by another run, 1 failure (a full disk, say). 'tkz plot DIR' draws the pictures of a results folder "
        "from its tables.",
    )
    p.add_argument("--version", action="version",
                   version=f"tkz {_package_version()} (core {core_version()})")
    p.add_argument("topology", help="topology or structure file (any format MDAnalysis reads: GRO, PDB, TPR, PSF, DATA ...)")
    p.add_argument("trajectory", nargs="*", help="trajectory files (XTC, TRR, DCD, LAMMPS dump ...); "
                   "without one the topology's coordinates are analysed")
    g = p.add_argument_group("formats")
    g.add_argument("--format", metavar="FMT", help="trajectory format, for files whose extension MDAnalysis does not "
                   "know (e.g. LAMMPSDUMP for .lammpstrj)")
    g.add_argument("--topology-format", metavar="FMT", help="topology format (e.g. DATA, PDB)")
    g = p.add_argument_group("selections")
    g.add_argument("--water", default=DEFAULT_WATER_SELECTION, metavar="SEL",
                   help="MDAnalysis selection of the water atoms (default: %(default)s)")
    g.add_argument("--oxygen", default=" ".join(DEFAULT_OXYGEN_NAMES), metavar="NAMES",
                   help="names of water oxygens, or atom types for topologies without names (default: %(default)s)")
    g.add_argument("--hydrogen", default=" ".join(DEFAULT_HYDROGEN_NAMES), metavar="NAMES",
                   help="names of water hydrogens; a 4th site is not a hydrogen (default: %(default)s)")
    g.add_argument("--guest", metavar="SEL", help="MDAnalysis selection of the guest atoms, one guest per residue")
    g.add_argument("--guest-center", metavar="NAME", help="name of the atom at each guest's centre (e.g. C), "
                   "or one per guest kind: CH4=C,THF=O")
    g = p.add_argument_group("frames")
    # Frame numbers, not times: no -b/-e, which mean picoseconds in GROMACS tools.
    g.add_argument("--first", type=int, default=0, metavar="N", help="first frame number (0-based, default 0)")
    g.add_argument("--last", type=int, default=None, metavar="N",
                   help="last frame number, included (default: the last frame)")
    g.add_argument("--stride", type=int, default=1, metavar="N", help="analyse every N-th frame (default 1)")
    g = p.add_argument_group("analysis")
    g.add_argument("--cage-types", metavar="TYPES",
                   help="cage types to search: all (default, the full catalogue), hydrate (the cages of structures "
                   "I, II, H, TS-I and HS-I: fast on ice), or a list such as 512,51262 or I,II")
    g.add_argument("-O", "--option", action="append", default=[], metavar="KEY=VALUE",
                   help="an analysis option, read by its type: numbers, true/false/yes/no, lists as 4,5,6, cage "
                   "types and modes as text; repeatable")
    g.add_argument("--options-file", metavar="FILE", help="JSON file with an object of analysis options (-O wins)")
    g.add_argument("--classes", action="store_true",
                   help="the CHILL+ class of every water (as -O compute_chill_plus=true, which also turns it on): "
                   "frames.csv gains chill_<class> counts and largest_ice_cluster_waters")
    g.add_argument("--mcg", action=argparse.BooleanOptionalAction, default=None,
                   help="the mutually coordinated guest order parameters per frame (frames.csv mcg1_largest, "
                   "mcg3_largest, mcg1_guests, mcg3_guests; option compute_mcg): on by default when --guest is "
                   "given")
    g.add_argument("--profile", choices=("x", "y", "z", "a", "b", "c"), metavar="AXIS",
                   help="profiles across the box along x, y or z (a rectangular box) or a box vector a, b or c (any "
                   "box): profiles.csv, per frame and bin, "
                   "the waters, their density, mean F4 (and q-bar6 with -O steinhardt_l=6), the hydrate-like "
                   "fraction, the waters of every class (with --classes) and the cages by centre per type; "
                   "profiles.png")
    g.add_argument("--bins", type=int, default=None, metavar="N",
                   help="with --profile: the number of bins (default: bins of about 0.1 nm)")
    g.add_argument("--track-gap", type=int, default=None, metavar="N",
                   help="intermittent cage tracks: a cage missing from at most N analysed frames in a row and back "
                   f"with the same waters keeps its track (default {COMMAND_TRACK_GAP}, what keeps the cages of a "
                   "stable hydrate in one track each; 0: continuous tracks, ended by any absence)")
    g = p.add_argument_group("following a running simulation, and stopping")
    g.add_argument("--follow", action="store_true",
                   help="analyse the frames of the trajectory (one XTC, TRR, DCD or LAMMPS dump) as a running "
                   "simulation appends them; a partly written last frame is waited for")
    g.add_argument("--idle-timeout", type=float, default=600.0, metavar="SECONDS",
                   help="with --follow: end the run once this long passes with no new frame (default %(default)g)")
    g.add_argument("--stop-when", metavar="EXPR",
                   help="stop at the first frame where this condition over the frames.csv columns holds, e.g. "
                   "'largest_cluster_cages >= 40 or cages_512 < 5' (comparisons, and, or, not, parentheses, "
                   "numbers); the exit status is then 4")
    g.add_argument("--stop-after", type=int, default=1, metavar="N",
                   help="with --stop-when: the condition must hold for N frames in a row (default 1)")
    g.add_argument("--stop-file", metavar="PATH",
                   help="with --stop-when: create this file when the run stops on the condition (for job scripts)")
    g = p.add_argument_group("execution")
    g.add_argument("-t", "--threads", type=int, default=1, metavar="N",
                   help="threads analysing frames at once (default 1); -O n_threads=N runs the stages of each frame "
                   "on N threads")
    g.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler address (e.g. tcp://host:8786); "
                   "each task reads its own block of frames")
    g.add_argument("-p", "--processes", type=int, default=None, metavar="N",
                   help="start a local Dask cluster of N worker processes on this machine (needs tkz[dask]); "
                   "scales better than threads for large frames, whose result conversion holds the interpreter lock")
    g.add_argument("--blocks", type=int, default=None, metavar="N", help="number of Dask tasks")
    g.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    g.add_argument("--strict", action="store_true",
                   help="exit with status 5 when a frame reached a cage search limit (frames.csv search_limited), "
                   "whose cage counts may then be lower bounds")
    g.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)
    g = p.add_argument_group("output")
    g.add_argument("-o", "--out", default="tkz-results", metavar="DIR", help="output folder (default: %(default)s)")
    g.add_argument("--overwrite", action="store_true",
                   help="replace the results of an earlier run in the output folder (its tables, plots and snapshots)")
    g.add_argument("--snapshot", type=int, default=None, metavar="FRAME",
                   help="also write a 3D picture (PNG) and an extended-XYZ file of the cages of this frame")
    g.add_argument("--water-labels", action="store_true",
                   help="with --snapshot: also write waters_frameFRAME.xyz, every water oxygen labelled other, "
                   "cage (a vertex of a cage) or largest_cluster")
    g.add_argument("--plots", action=argparse.BooleanOptionalAction, default=True,
                   help="draw the pictures (the default): cage_counts.png, f4.png, growth.png, cage_lifetimes.png "
                   "and the snapshot's picture; --no-plots writes the tables only")
    return p


KINETICS_FILES = ("kinetics.json", "mfpt.csv", "survival.csv", "mfpt.png", "survival.png")


def build_kinetics_parser() -> argparse.ArgumentParser:
    """The argument parser of ``tkz kinetics``."""
    from .kinetics import DEFAULT_BOOTSTRAP, DEFAULT_ORDER, DEFAULT_SEED

    p = argparse.ArgumentParser(
        prog="tkz kinetics",
        description="Nucleation rate, critical size and Zeldovich factor from the results folders of many "
        "independent tkz runs of one system: mean first-passage times with the erf fit, and the Kaplan-Meier "
        "survival with the exponential fit; runs that end before crossing are censored, never dropped.",
        epilog="Writes kinetics.json, mfpt.csv, survival.csv, mfpt.png and survival.png. Exit status: 0 done, "
        "2 input error.",
    )
    p.add_argument("runs", nargs="+", metavar="RUN_DIR", help="results folders of tkz runs (frames.csv, run.json)")
    p.add_argument("--order", default=DEFAULT_ORDER, metavar="COLUMN",
                   help="frames.csv column of the order parameter (default: %(default)s; any numeric column, "
                   "e.g. mcg3_largest)")
    p.add_argument("--threshold", type=float, default=None, metavar="N",
                   help="size that counts as nucleated for the survival probability (default: where the fitted "
                   "MFPT reaches 99.5%% of tau_J, past n*)")
    p.add_argument("--fit-max", type=float, default=None, metavar="N",
                   help="fit the MFPT only up to this size (default: every size reached)")
    p.add_argument("--bootstrap", type=int, default=DEFAULT_BOOTSTRAP, metavar="N",
                   help="bootstrap resamples of the runs for the 95%% intervals (default: %(default)s)")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED, metavar="N",
                   help="seed of the bootstrap (default: %(default)s)")
    p.add_argument("-o", "--out", default="tkz-kinetics", metavar="DIR", help="output folder (default: %(default)s)")
    p.add_argument("--overwrite", action="store_true", help="replace the kinetics files of an earlier run")
    p.add_argument("--plots", action=argparse.BooleanOptionalAction, default=True,
                   help="draw mfpt.png and survival.png (the default)")
    p.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)
    return p


def run_kinetics(args: argparse.Namespace) -> int:
    """Carry out ``tkz kinetics``; returns the exit status."""
    from . import kinetics

    if args.bootstrap < 0:
        raise InputError(f"bootstrap resamples must be 0 or more, not {args.bootstrap}")
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"output path '{out}' exists and is not a folder")
    earlier = [name for name in KINETICS_FILES if (out / name).exists()]
    if earlier and not args.overwrite:
        raise InputError(f"output folder '{out}' already holds {', '.join(earlier)}; pass --overwrite to replace "
                         "them or choose another folder")
    if args.plots:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError("the plots need matplotlib: pip install 'tkz[plot]' (or pass --no-plots)") from None
    tic = time.perf_counter()
    found = kinetics.analyze_runs(args.runs, order=args.order, threshold=args.threshold, fit_max=args.fit_max,
                                  n_bootstrap=args.bootstrap, seed=args.seed)
    out.mkdir(parents=True, exist_ok=True)
    for name in earlier:
        (out / name).unlink()
    kinetics.write_kinetics(out, found, plots=args.plots)
    m, s = found.mfpt, found.survival
    censored = int((~s.crossed).sum())
    _say(f"{len(found.runs)} runs of {found.runs[0].n_waters} waters, order parameter {found.order}; "
         f"{censored} run(s) censored at the threshold {s.threshold:g}")
    _say(f"MFPT: J = {m.J_per_m3_s:.4g} m^-3 s^-1, tau_J = {m.tau_J_ps:.4g} ps, n* = {m.n_star:.4g}, Z = {m.Z:.4g}")
    _say(f"survival: J = {s.J_per_m3_s:.4g} m^-3 s^-1, t0 = {s.t0_ps:.4g} ps")
    _say(f"done in {time.perf_counter() - tic:.2f} s; results in {out}")
    return 0


def _kinetics_main(argv: list[str]) -> int:
    args = build_kinetics_parser().parse_args(argv)
    with warnings.catch_warnings():
        warnings.simplefilter("default")
        warnings.showwarning = _show_warning
        try:
            return run_kinetics(args)
        except (InputError, FileNotFoundError) as exc:
            if args.traceback:
                raise
            _say(f"error: {_first_line(exc)}")
            return 2
        except Exception as exc:  # an unexpected failure: still one line
            if args.traceback:
                raise
            _say(f"error: {type(exc).__name__}: {_first_line(exc)}")
            return 1


def parse_options(pairs: Sequence[str], options_file: str | None, cage_types: str | None = None) -> dict[str, Any]:
    """Collect and check the analysis options of the command line.

    Parameters
    ----------
    pairs : sequence of str
        ``KEY=VALUE`` texts, each read by its option's type
        (:func:`tkz.options.parse_option`).
    options_file : str, optional
        JSON file holding an object of options; the pairs override it.
    cage_types : str, optional
        The ``--cage-types`` value: a preset or a list (sets
        ``cage_target_types``; an explicit ``-O cage_target_types`` wins).

    Returns
    -------
    dict
        The options given, checked (:func:`tkz.options.check_options`).

    Raises
    ------
    InputError
        For a malformed pair, an unknown key, a value of the wrong type or one
        the core refuses, or an unreadable file.
    """
    options: dict[str, Any] = {}
    if cage_types is not None:
        options["cage_target_types"] = parse_cage_types(cage_types)
    if options_file:
        path = Path(options_file)
        if not path.is_file():
            raise InputError(f"options file '{options_file}' {_not_a_file(path)}")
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
        options[key] = parse_option(key, text)
    return check_options(options)


def _not_a_file(path: Path) -> str:
    """What a path that is no regular file is instead, as the end of a message."""
    if path.is_dir():
        return "is a folder, not a file"
    if path.is_symlink() and not path.exists():
        return f"is a symbolic link to '{os.readlink(path)}', which does not exist"
    if path.exists():
        return "is not a regular file"
    return "does not exist"


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


def _check_output(out: Path, overwrite: bool) -> None:
    """Refuse an output path that cannot become the results folder, before any analysis."""
    if out.is_symlink() and not out.exists():
        raise InputError(f"output path '{out}' is a symbolic link to '{os.readlink(out)}', which does not exist")
    for parent in [out, *out.parents]:
        if parent.exists() and not parent.is_dir():
            if parent == out:
                raise InputError(f"output path '{out}' exists and is not a folder")
            raise InputError(f"output path '{out}' lies below '{parent}', which is a file, not a folder")
        if parent.exists():
            break
    if out.is_dir() and any(p.name != LOCK_NAME for p in out.iterdir()) and not overwrite:
        raise InputError(
            f"output folder '{out}' already holds files; pass --overwrite to replace results or choose another folder"
        )


def _load_universe(args: argparse.Namespace) -> Any:
    topology, trajectory = args.topology, list(args.trajectory)
    if args.follow:
        trajectory = []  # its frames are read as they appear (tkz.follow), the atoms from the topology
    for name in (topology, *trajectory):
        if not Path(name).is_file():
            raise InputError(f"input file '{name}' {_not_a_file(Path(name))}")
    # Absolute paths: the Universe travels to Dask workers, whose working
    # folder need not be this one.
    files = [str(Path(name).resolve()) for name in (topology, *trajectory)]
    try:
        import MDAnalysis as mda
        from MDAnalysis.lib.util import guess_format
    except ImportError:
        raise InputError("the tkz command needs MDAnalysis: pip install 'tkz[md]'") from None
    topology_format = args.topology_format.upper() if args.topology_format else None
    if topology_format is None:
        try:
            topology_format = guess_format(topology)
        except (TypeError, ValueError):
            topology_format = None
    if topology_format is not None:
        if topology_format in mda._READERS and topology_format not in mda._PARSERS:
            raise InputError(
                f"'{topology}' is a trajectory file ({topology_format}) and holds no topology: give a topology or "
                f"structure file first (GRO, PDB, TPR, PSF, DATA ...), then the trajectory"
            )
        if topology_format not in mda._PARSERS:
            raise InputError(f"topology format {topology_format} is not one MDAnalysis reads "
                             f"(known: {', '.join(sorted(mda._PARSERS))})")
    if args.format and args.format.upper() not in mda._READERS and not args.follow:
        raise InputError(f"trajectory format {args.format} is not one MDAnalysis reads "
                         f"(known: {', '.join(sorted(mda._READERS))})")
    kwargs: dict[str, Any] = {}
    if args.topology_format:
        kwargs["topology_format"] = args.topology_format.upper()
    if args.format and not args.follow:
        kwargs["format"] = args.format.upper()
    try:
        return mda.Universe(*files, **kwargs)
    except Exception as exc:  # MDAnalysis raises many kinds for unreadable files
        hint = ""
        if trajectory and not args.format and "format" in str(exc).lower():
            hint = "; name the trajectory format with --format (e.g. --format LAMMPSDUMP)"
        raise InputError(f"cannot read '{' '.join([topology, *trajectory])}': {_first_line(exc)}{hint}") from None


def _frame_range(n_frames: int, first: int, last: int | None, stride: int) -> tuple[int, int, int]:
    if stride < 1:
        raise InputError(f"stride must be at least 1, not {stride}")
    last = n_frames - 1 if last is None else last
    if not 0 <= first < n_frames:
        raise InputError(f"first frame {first} is outside the trajectory (frames 0 to {n_frames - 1})")
    if not first <= last < n_frames:
        raise InputError(f"last frame {last} is outside frames {first} to {n_frames - 1}")
    return first, last + 1, stride


class _Cluster:
    """The Dask client of a run: a local cluster of worker processes, or a scheduler's."""

    def __init__(self, processes: int | None, scheduler: str | None) -> None:
        self.client = self.cluster = None
        from distributed import Client

        if processes:
            from distributed import LocalCluster

            # Workers start with Ctrl-C ignored: the terminal sends SIGINT to
            # the whole process group, and the run (not each worker) decides
            # what an interruption does; workers are stopped with the cluster.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # start-up notices about ports and the dashboard
                    self.cluster = LocalCluster(n_workers=processes, threads_per_worker=1, processes=True,
                                                host="127.0.0.1", dashboard_address=":0",
                                                silence_logs=logging.ERROR)
            finally:
                signal.signal(signal.SIGINT, previous)
            self.client = Client(self.cluster, set_as_default=False)
        else:
            try:
                self.client = Client(scheduler, timeout="20s", set_as_default=False)
            except (OSError, TimeoutError) as exc:
                raise InputError(f"cannot reach the Dask scheduler at {scheduler}: {_first_line(exc)}") from None

    def close(self, quiet: bool) -> None:
        # After an interruption the cluster stops with tasks running; what Dask
        # logs about that is not news to the user.
        if quiet:
            for name in ("distributed", "tornado", "asyncio"):
                logging.getLogger(name).setLevel(logging.CRITICAL)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if quiet and self.cluster is not None:
                self._stop_local_workers()
            for closing in (self.client, self.cluster):
                if closing is not None:
                    try:
                        closing.close()
                    except Exception:  # noqa: S110 - already stopping; nothing useful to report
                        pass


    def _stop_local_workers(self) -> None:
        # The run is over and its finished frames are written: the worker
        # processes of our own local cluster are stopped at once.  Closed
        # gracefully, a worker still inside an analysis holds the exit for
        # seconds (the core's search does not see the cancelled task).
        for nanny in list(getattr(self.cluster, "workers", {}).values()):
            process = getattr(getattr(nanny, "process", None), "process", None)
            pid = getattr(process, "pid", None)
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:  # already gone
                    pass


def _choose_mcg(args: argparse.Namespace, options: dict[str, Any]) -> str:
    """--mcg sets compute_mcg; without it, guests turn it on unless the options say otherwise.

    Returns where the choice came from, for run.json.
    """
    if args.mcg and not args.guest:
        raise InputError("--mcg computes the guest order parameters: give the guests with --guest")
    if args.mcg is not None:
        options["compute_mcg"] = args.mcg
        return "--mcg" if args.mcg else "--no-mcg"
    if "compute_mcg" in options:
        return "options"
    options["compute_mcg"] = bool(args.guest)
    return "default: on with --guest" if args.guest else "default: off without --guest"


def run(args: argparse.Namespace, argv: Sequence[str], ctrl_c: _CtrlC | None = None) -> int:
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
    options = parse_options(args.option, args.options_file, args.cage_types)
    if args.classes:
        options["compute_chill_plus"] = True
    given = dict(options)
    mcg_from = _choose_mcg(args, options)
    condition = _stop_condition(args)
    if args.track_gap is None:
        args.track_gap = COMMAND_TRACK_GAP
        args.track_gap_given = False
    else:
        args.track_gap_given = True
    if args.track_gap < 0:
        raise InputError(f"track gap must be 0 or more frames, not {args.track_gap}")
    if args.water_labels and args.snapshot is None:
        raise InputError("--water-labels labels the waters of the snapshot frame: give --snapshot FRAME too")
    plots = args.plots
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

    universe = _load_universe(args)
    if args.follow:
        start, stop, step = 0, 0, 1  # the frames are those that appear
    else:
        start, stop, step = _frame_range(len(universe.trajectory), args.first, args.last, args.stride)
    if args.snapshot is not None and args.snapshot not in range(start, stop, step):
        raise InputError(f"snapshot frame {args.snapshot} is not among the analysed frames")

    from . import output
    from .analysis import HydrateAnalysis, SearchLimitWarning

    analysis = HydrateAnalysis(
        universe,
        water_selection=args.water,
        oxygen_names=args.oxygen,
        hydrogen_names=args.hydrogen,
        guest_selection=args.guest,
        guest_center=args.guest_center,
        options=options,
        track_gap=args.track_gap,
    )
    analysis._preflight(list(range(start, stop, step)))  # a bad box of the first frame fails before any output
    if args.profile is not None:
        from .profiles import ProfileSpec

        analysis.profile = ProfileSpec(args.profile, args.bins)
        # A frame without a rectangular box fails here, before any output.
        analysis.profile.vectors(analysis.builder.compact_frame(universe.trajectory[start]).get("box"))
    elif args.bins is not None:
        raise InputError("--bins sets the bins of --profile: give --profile AXIS too")
    if not args.guest:
        _hint_guests(universe, args.water)
    frames = list(range(start, stop, step))
    if args.follow:
        from .follow import follower_for

        follower = follower_for(args.trajectory[0], universe.atoms.n_atoms, args.format)
    if args.scheduler:
        where = f"Dask scheduler {args.scheduler}"
    elif args.processes:
        where = f"{args.processes} local worker process(es)"
    else:
        where = f"{args.threads} thread(s)"

    out.mkdir(parents=True, exist_ok=True)
    # One writer per results folder, from here to the end of the run.
    lock = FolderLock(out)
    try:
        # Again under the lock: another run may have filled the folder meanwhile.
        _check_output(out, args.overwrite)
        removed = remove_earlier_outputs(out) if args.overwrite else []
        if removed:
            _say(f"removed the earlier run's {', '.join(removed)}")
        writer = output.RunWriter(out, snapshot=args.snapshot, with_guests=analysis.builder.n_guests > 0,
                                  guest_kinds=analysis.guest_kinds, water_labels=args.water_labels,
                                  profiles=analysis.profile is not None)
        record = _run_record(args, argv, analysis, start, stop, step, started)
        record["options_given"] = given
        record["mcg"] = {"computed": bool(options["compute_mcg"]), "from": mcg_from}
        record["files"] = writer.files(plots)
        tic = time.perf_counter()
        status = "failed"
        error: str | None = None
        cluster = None
        try:
            # From the first write of run.json on, whatever ends the run (a
            # Ctrl-C just after the file is in place included) goes through
            # the final write below, so run.json never stays "running".
            output.write_json(out / "run.json", record)
            if args.follow:
                _say(f"following {args.trajectory[0]} ({analysis.builder.n_waters} waters and "
                     f"{analysis.builder.n_guests} guests); the run ends {args.idle_timeout:g} s after the last "
                     "new frame")
            else:
                _say(f"analysing {len(frames)} frame(s) of {analysis.builder.n_waters} waters and "
                     f"{analysis.builder.n_guests} guests on {where}")
            if args.processes or args.scheduler:
                cluster = _Cluster(args.processes, args.scheduler)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", SearchLimitWarning)  # the summary below names the remedy
                if args.follow:
                    analysis.follow(follower, idle_timeout=args.idle_timeout, verbose=_progress_bar(args.quiet),
                                    sinks=[writer], store_rows=False, stop_when=condition, stop_after=args.stop_after)
                else:
                    # --threads: threads over frames; the option n_threads (-O) is the core's, inside each frame.
                    over_frames = {"backend": "threads", "n_workers": args.threads} if args.threads > 1 else {}
                    analysis.run(start, stop, step, verbose=_progress_bar(args.quiet), **over_frames,
                                 client=cluster.client if cluster else None, n_blocks=args.blocks,
                                 sinks=[writer], store_rows=False,
                                 water_labels=[args.snapshot] if args.water_labels else False,
                                 stop_when=condition, stop_after=args.stop_after)
            status = analysis.results.status
        except KeyboardInterrupt:
            status = "interrupted"
        except (InputError, FileNotFoundError) as exc:
            error = _first_line(exc)
            raise
        except Exception as exc:
            error = f"{type(exc).__name__}: {_first_line(exc)}"
            raise
        finally:
            # The analysis has ended: a Ctrl-C from here on must not cut the
            # writing short (the handler raises at most once; one that lands
            # right here counts as the interruption).
            try:
                if ctrl_c is not None:
                    ctrl_c.disarm()
            except KeyboardInterrupt:
                status = "interrupted"
            if cluster is not None:
                cluster.close(quiet=status != "complete")
            elapsed = time.perf_counter() - tic
            _finish(out, analysis, writer, record, status, error, elapsed, plots)
        if status == "interrupted":
            _say(f"interrupted: {len(analysis.results.get('frames', []))} finished frame(s) written to {out}; "
                 f"draw their pictures with: tkz plot {shlex.quote(str(out))}")
            return EXIT_INTERRUPTED
        if status == "stopped":
            where_stopped = analysis.results.stop
            _say(f"stopped at frame {where_stopped['frame']} ({where_stopped['time_ps']:g} ps), where "
                 f"'{where_stopped['condition']}' holds; results in {out}")
            if args.stop_file:
                _write_stop_file(Path(args.stop_file), where_stopped)
            return EXIT_STOPPED
        if analysis.results.get("unreadable_frames"):
            return EXIT_UNREADABLE
        return EXIT_LIMITED if args.strict and analysis.results.get("search_limited_frames") else 0
    finally:
        lock.release()


def _progress_bar(quiet: bool) -> bool:
    # Only a terminal redraws the bar in place; a log file would fill with its
    # carriage-return frames.
    return not quiet and sys.stderr.isatty()


def _hint_guests(universe: Any, water_selection: str) -> None:
    """Name the residues that are not water when no guests are selected, and the option that selects them."""
    try:
        water = universe.select_atoms(water_selection).residues
    except Exception:  # noqa: BLE001 - the analysis reports a bad selection itself
        return
    counts: dict[str, int] = {}
    try:
        others = universe.residues.difference(water).resnames.tolist()
    except AttributeError:  # a topology without residue names (LAMMPS data): nothing to name
        return
    for name in others:
        counts[str(name)] = counts.get(str(name), 0) + 1
    if counts:
        listed = ", ".join(f"{name} ({n})" for name, n in sorted(counts.items()))
        names = " ".join(sorted(counts))
        _say(f"hint: the topology holds residues that are not water: {listed}; they are not counted as guests. "
             f"To find the guests in the cages, pass --guest \"resname {names}\"")


def _stop_condition(args: argparse.Namespace) -> Any:
    """The parsed --stop-when condition (None without one), refused before anything runs when it is not one."""
    from .conditions import ConditionError, frame_column_known, parse

    if args.follow:
        if len(args.trajectory) != 1:
            raise InputError("--follow follows one trajectory file: give the topology and one trajectory")
        if args.threads > 1 or args.processes or args.scheduler:
            raise InputError("--follow analyses frames one after another as they appear: use -O n_threads=N to "
                             "analyse each frame on several threads instead of --threads, --processes or --scheduler")
        if args.first or args.last is not None or args.stride != 1 or args.snapshot is not None:
            raise InputError("--follow analyses every frame as it appears: --first, --last, --stride and "
                             "--snapshot do not apply")
        if not args.idle_timeout > 0:
            raise InputError(f"idle timeout must be a positive number of seconds, not {args.idle_timeout:g}")
    if args.stop_after < 1:
        raise InputError(f"--stop-after must be at least 1 frame, not {args.stop_after}")
    if args.stop_when is None:
        if args.stop_file:
            raise InputError("--stop-file is created when the run stops on --stop-when: give --stop-when too")
        return None
    try:
        return parse(args.stop_when, frame_column_known)
    except ConditionError as exc:
        raise InputError(f"--stop-when: {exc}") from None


def _write_stop_file(path: Path, stop: dict[str, Any]) -> None:
    """Create the file that tells a job script the run stopped (its content says where)."""
    from . import output

    output.write_json(path, {"status": "stopped", **stop})


def _run_record(args: argparse.Namespace, argv: Sequence[str], analysis: Any, start: int, stop: int, step: int,
                started: float) -> dict[str, Any]:
    budget_used = "max_total_states" not in analysis.options or analysis.options["max_total_states"] is None
    family, per_water, per_seed = search_budget(analysis.resolved_options["bond_mode"],
                                                analysis.resolved_options["prune_search"])
    return {
        "status": "running",
        "versions": versions(),
        "command_line": shlex.join(["tkz", *argv]),
        "argv": ["tkz", *argv],
        "options": analysis.resolved_options,
        "options_given": analysis.options,
        "state_budget": {
            "max_total_states": analysis.resolved_options["max_total_states"],
            "from_budget": budget_used,
            "max_states_per_seed": analysis.resolved_options["max_states_per_seed"],
            "seed_from_budget": analysis.options.get("max_states_per_seed") is None,
            "prune_search": analysis.resolved_options["prune_search"],
            "rule": f"{per_water} states per water, at least {MIN_TOTAL_STATES}; {per_seed} states per seed "
                    f"(bond mode {family}, prune_search {analysis.resolved_options['prune_search']})",
            "states_per_water": per_water,
            "states_per_seed": per_seed,
            "minimum": MIN_TOTAL_STATES,
        },
        "search_limited_frames": [],
        "inputs": {
            "topology": str(Path(args.topology).resolve()),
            "trajectory": [str(Path(t).resolve()) for t in args.trajectory],
            "format": args.format,
            "topology_format": args.topology_format,
            "water_selection": args.water,
            "oxygen_names": args.oxygen,
            "hydrogen_names": args.hydrogen,
            "guest_selection": args.guest,
            "guest_center": args.guest_center,
        },
        "frames": {"first": start, "last": stop - 1, "stride": step, "requested": len(range(start, stop, step)),
                   "analysed": 0, "unreadable": [], "not_analysed": []},
        "execution": {"threads": args.threads, "processes": args.processes, "scheduler": args.scheduler,
                      "blocks": args.blocks, "strict": args.strict, "elapsed_s": None},
        "profile": None if args.profile is None else {"axis": args.profile, "bins": args.bins},
        "follow": {"idle_timeout_s": args.idle_timeout} if args.follow else None,
        "stop": None if args.stop_when is None else
        {"condition": args.stop_when, "after_frames": args.stop_after, "met": False, "frame": None, "time_ps": None,
         "stop_file": args.stop_file},
        "tracking": {"track_gap": analysis.track_gap,
                     "definition": "intermittent" if analysis.track_gap else "continuous",
                     "track_gap_default": COMMAND_TRACK_GAP,
                     "track_gap_from": "--track-gap" if getattr(args, "track_gap_given", True) else "default",
                     "tracks": 0},
        "waters": analysis.builder.n_waters,
        "waters_without_hydrogens": analysis.builder.n_waters_without_hydrogens,
        "guests": analysis.builder.n_guests,
        "guest_kinds": analysis.guest_kinds,
        "cage_types": [],
        "warnings": [],
        "files": [],
        "pictures": None,
        "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        "finished_utc": None,
    }


def _finish(out: Path, analysis: Any, writer: Any, record: dict[str, Any], status: str, error: str | None,
            elapsed: float, plots: bool) -> None:
    """Close the tables, draw the plots and write the final run.json, whatever ended the run."""
    from . import output
    from .analysis import limit_remedy

    from .replot import run_name
    from .summary import frame_ranges, not_analysed, run_summary

    results = analysis.results
    # A Ctrl-C in the analysis' own clean-up can leave its results unfilled:
    # the streamed tables then stay as they are.
    filled = "frames" in results
    rows = results.get("frames", [])
    unreadable = results.get("unreadable_frames", [])
    if status == "complete" and unreadable:
        status = "incomplete"
    lifetimes = results.get("lifetimes", [])
    # An interrupted run ends at once: its pictures are left to `tkz plot`.
    pictures = plots and status != "interrupted"
    written: list[str] = []
    failure: Exception | None = None
    try:
        if filled:
            written = writer.close(rows, lifetimes)
        else:
            writer.finish("closed")
            written = list(writer.tables)
        name = run_name(record)
        if pictures:
            written += output.plot_run(out, rows, lifetimes, name)
            written += writer.write_profile_picture(name)
        written += writer.write_snapshot(analysis, pictures, name)
    except Exception as exc:  # a full disk, say, or a picture that fails: run.json still records the failure
        failure = exc
        status, pictures = "failed", False
        error = error or f"{type(exc).__name__}: {_first_line(exc)}"
    span = record["frames"]
    requested = list(range(span["first"], span["last"] + 1, span["stride"]))
    missing = not_analysed(requested, (r["frame"] for r in rows), (f for f, _ in unreadable))
    summary = results.get("warning_summary", [])
    record.update(
        status=status,
        error=error,
        cage_types=results.get("cage_types", []),
        warnings=summary,
        files=[*written, "run.json"],
        finished_utc=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
    )
    record["frames"].update(analysed=len(rows), unreadable=[{"frame": f, "reason": r} for f, r in unreadable],
                            not_analysed=frame_ranges(missing, span["stride"]))
    record["pictures"] = ("drawn" if pictures else "skipped: the run was interrupted (draw them with tkz plot DIR)"
                          if plots and status == "interrupted" else "skipped: the run failed"
                          if plots else "off (--no-plots)")
    if results.get("stop") is not None:
        record["stop"].update(results["stop"])
    limited = results.get("search_limited_frames", [])
    record["search_limited_frames"] = [{"frame": f, "limits": why} for f, why in limited]
    record["execution"]["elapsed_s"] = round(elapsed, 3)
    record["tracking"]["tracks"] = sum(entry["tracks"] for entry in lifetimes)
    _write_run_record(out / "run.json", record)
    if failure is not None:
        raise failure
    if limited:
        shown = ", ".join(str(f) for f, _ in limited[:10]) + (", ..." if len(limited) > 10 else "")
        _say(f"{len(limited)} of {len(rows)} frame(s) reached a cage search limit, so their cage counts may be "
             f"lower bounds (frames.csv search_limited; run.json search_limited_frames): frames {shown}")
    if summary:
        _say(f"frame warnings ({len(rows)} frame(s) analysed):")
        for entry in summary:
            _say(f"  {entry['frames']} frame(s), first frame {entry['first_frame']}: {entry['warning']}")
            remedy = limit_remedy(entry["warning"], analysis)
            if remedy:
                _say(f"    {remedy}")
    for line in run_summary(rows, len(requested), elapsed, missing, span["stride"], len(unreadable), len(summary),
                            record["files"], str(out)):
        _say(line)


def _write_run_record(path: Path, record: dict[str, Any]) -> None:
    """Write the final run.json as far as the disk allows: in one step if it
    can; else over the old one (truncating it frees room); else only the
    status and the reason."""
    from . import output

    try:
        output.write_json(path, record)
        return
    except OSError:
        pass
    try:
        output.write_json_in_place(path, record)
    except OSError:
        brief = {k: record.get(k) for k in ("status", "error", "finished_utc")}
        with contextlib.suppress(OSError):
            output.write_json_in_place(path, brief)


def _say(text: str) -> None:
    print(f"tkz: {text}", file=sys.stderr, flush=True)


def _origin(category: type[Warning]) -> str:
    """The top-level package of the code that issued the warning being shown.

    The warning's own file and line may name the caller (``stacklevel``), so
    the stack is walked from here to the first frame outside the warnings
    machinery and this module, which is the one that called ``warnings.warn``.
    """
    frame = sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__") in ("warnings", __name__):
        frame = frame.f_back
    if frame is None:
        return category.__module__.split(".")[0]
    origin = (frame.f_globals.get("__name__") or "").split(".")[0]
    if origin == "tkz" and not issubclass(category, TkzWarning):
        # tkz issues only TkzWarning: this one comes from compiled code that
        # tkz called (a Cython reader, say), which has no frame of its own.
        # Name the library of the objects on the calling line.
        return _library_on_line(frame) or origin
    return origin or category.__module__.split(".")[0]


def _library_on_line(frame: Any) -> str | None:
    import dis

    line = frame.f_lineno
    names = [i.argval for i in dis.get_instructions(frame.f_code)
             if i.positions is not None and i.positions.lineno == line and i.opname.startswith("LOAD_FAST")]
    for name in names:
        for one in name if isinstance(name, tuple) else (name,):
            value = frame.f_locals.get(one)
            library = type(value).__module__.split(".")[0] if value is not None else "builtins"
            if library not in ("builtins", "tkz", "numpy"):
                return library
    return None


# Warnings already shown by the command: (origin, category, text).
_shown: set[tuple[str, type[Warning], str]] = set()


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: Any = None, line: str | None = None) -> None:
    # tkz's own warnings as tkz's; any other library's under its own name;
    # each once, however many readers or threads raise it.
    origin = "tkz" if issubclass(category, TkzWarning) else _origin(category)
    key = (origin, category, str(message))
    if key in _shown:
        return
    _shown.add(key)
    if origin == "tkz" and issubclass(category, TkzWarning):
        _say(f"warning: {message}")
    else:
        print(f"{origin} warning: {message}", file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``tkz`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        Exit status: 0 on success, 3 when frames could not be read, 4 when
        stopped by --stop-when, 130 when interrupted, 2 for an input error or a
        results folder in use by another run, 1 for an unexpected failure
        (argparse exits with 2 on its own errors).
    """
    return _command(argv, console=False)


def console_main() -> int:
    """The ``tkz`` console script: :func:`main` on ``sys.argv[1:]``, after which
    Ctrl-C stays ignored until the process exits, so that a Ctrl-C pressed as
    the command ends cannot turn its exit status into death by SIGINT."""
    return _command(None, console=True)


def _command(argv: Sequence[str] | None, console: bool) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "kinetics":
        # A topology file named "kinetics" is still reachable as ./kinetics.
        return _kinetics_main(argv[1:])
    if argv[:1] == ["plot"]:
        # As is one named "plot", as ./plot.
        return plot_main(argv[1:])
    args = build_parser().parse_args(argv)
    ctrl_c = _CtrlC()
    try:
        return _main(args, argv, ctrl_c)
    finally:
        if console:
            ctrl_c.disarm()  # stays installed, and raises no more
        else:
            ctrl_c.restore()


def build_plot_parser() -> argparse.ArgumentParser:
    """The argument parser of ``tkz plot``."""
    p = argparse.ArgumentParser(
        prog="tkz plot",
        description="Draw the pictures of a tkz results folder from its tables: cage_counts.png, f4.png, growth.png, "
        "cage_lifetimes.png and, where the folder holds them, the snapshot's picture and profiles.png. For runs that "
        "were interrupted or made with --no-plots. Exit status: 0 done, 2 not a results folder or no matplotlib.",
    )
    p.add_argument("folder", metavar="DIR", help="results folder of a tkz run")
    return p


def plot_main(argv: Sequence[str]) -> int:
    """Entry point of ``tkz plot DIR``; returns the exit status."""
    args = build_plot_parser().parse_args(list(argv))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        _say("error: the plots need matplotlib: pip install 'tkz[plot]'")
        return 2
    from .replot import plot_folder

    try:
        written = plot_folder(args.folder)
    except (FileNotFoundError, NotADirectoryError, ValueError, KeyError) as exc:
        _say(f"error: cannot draw the pictures of '{args.folder}': {_first_line(exc)}")
        return 2
    _say(f"drew {', '.join(written) if written else 'no pictures (no frames)'} in {args.folder}")
    return 0


class _CtrlC:
    """The command's SIGINT handler: the first Ctrl-C stops the run; later ones
    are ignored while the finished frames are written out, so that pressing it
    again cannot lose them.

    The handler raises once and only once: CPython may run it a second time
    for a Ctrl-C that arrived while the first call was under way, before it
    could ignore the signal, and a second KeyboardInterrupt would land in the
    middle of the clean-up. Once disarmed (the command is done) it raises no
    more, so that a late Ctrl-C cannot change the exit status.

    The handler runs in whatever Python code is executing, a finaliser
    (``__del__``, a weakref callback) that the garbage collector runs
    included; the interpreter reports an exception from a finaliser as
    "Exception ignored" and carries on. Such a swallowed KeyboardInterrupt
    would lose the Ctrl-C (and ignore every later one), so it is delivered
    again, to the code that runs next.
    """

    def __init__(self) -> None:
        self.armed = True
        self.done = False
        self.raised: KeyboardInterrupt | None = None
        self.previous: Any = None
        self.previous_hook: Any = None
        self.in_hook = False
        self.helper: threading.Thread | None = None
        self.installed = threading.current_thread() is threading.main_thread()
        if self.installed:
            self.previous = signal.signal(signal.SIGINT, self._interrupt)
            self.previous_hook = sys.unraisablehook
            sys.unraisablehook = self._unraisable

    def _interrupt(self, signum: int, frame: Any) -> None:
        if not self.armed:
            return
        self.armed = False
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.raised = KeyboardInterrupt()
        raise self.raised

    def _unraisable(self, unraisable: Any) -> None:
        if self.raised is None or unraisable.exc_value is not self.raised:
            self.previous_hook(unraisable)
            return
        self.raised = None
        if self.done:
            return
        # A finaliser on the main thread swallowed the interrupt: arm again
        # and interrupt the main thread as the Ctrl-C did, from another
        # thread once this hook has returned (raised in here, it would be
        # swallowed again).
        self.in_hook = True
        try:
            signal.signal(signal.SIGINT, self._interrupt)
            self.armed = True
            self.helper = threading.Thread(target=self._interrupt_main, name="tkz-ctrl-c", daemon=True)
            self.helper.start()
        finally:
            self.in_hook = False

    def _interrupt_main(self) -> None:
        while self.in_hook:
            time.sleep(0.001)
        if not self.done:
            _thread.interrupt_main(signal.SIGINT)

    def disarm(self) -> None:
        self.armed = False
        self.done = True

    def restore(self) -> None:
        self.done = True
        if self.helper is not None:
            self.helper.join()  # its interrupt reaches this handler, which is done
        if self.installed:
            signal.signal(signal.SIGINT, self.previous)
            if sys.unraisablehook == self._unraisable:
                sys.unraisablehook = self.previous_hook


def _main(args: argparse.Namespace, argv: list[str], ctrl_c: _CtrlC) -> int:
    _shown.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("default")  # each warning once per place, never as an error
        warnings.showwarning = _show_warning
        try:
            try:
                return run(args, argv, ctrl_c)
            finally:
                ctrl_c.disarm()  # a Ctrl-C from here on changes nothing
        except KeyboardInterrupt:
            _say("interrupted")
            return EXIT_INTERRUPTED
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
    sys.exit(console_main())
