"""Trajectory analysis in the MDAnalysis style: serial, threaded or on Dask.

:class:`HydrateAnalysis` analyses every chosen frame of a trajectory with
``_tkz_cpp.analyze_arrays`` (compact frames in, arrays out) and collects one
row per frame and one row per cage.  The analysis holds the interpreter lock
only for a fixed amount of work per frame, so a pool of threads in one process
analyses several frames at once; each thread reads its frames through its own
copy of the trajectory reader.  With a Dask client the frames are cut into
contiguous blocks and every task opens its own copy of the Universe on its
block.  All three ways give identical rows in frame order.

This module imports MDAnalysis; :mod:`tkz` itself does not.
"""

from __future__ import annotations

import pickle
import threading
import warnings
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
from MDAnalysis.analysis.base import AnalysisBase
from MDAnalysis.lib.log import ProgressBar

from _tkz_cpp import analyze_arrays

from .frames import (
    DEFAULT_HYDROGEN_NAMES,
    DEFAULT_OXYGEN_NAMES,
    DEFAULT_WATER_SELECTION,
    FrameBuilder,
    BOX_WARNING_START,
    box_wrap_warning,
)
from .rows import cage_rows, cage_types_of, frame_row

__all__ = ["HydrateAnalysis", "BoxTooSmallWarning"]

FrameOutcome = tuple[dict[str, Any], list[dict[str, Any]]]


class BoxTooSmallWarning(UserWarning):
    """A periodic box length is too short for rings of the largest size."""


def analyze_timestep(
    builder: FrameBuilder,
    options: dict[str, Any],
    ts: Any,
    on_notice: Callable[[int, str], None] | None = None,
) -> FrameOutcome:
    """Analyse one timestep into its frame row and cage rows.

    Parameters
    ----------
    builder : FrameBuilder
        Atom choice and conversion.
    options : dict
        Options of ``analyze_arrays`` (those of ``analyze``).
    ts : MDAnalysis.coordinates.timestep.Timestep
        The timestep.
    on_notice : callable, optional
        Called with the frame number and the box warning before the frame is
        analysed, when its box is too small for the rings.

    Returns
    -------
    tuple
        ``(frame_row, cage_rows)``.
    """
    frame = builder.compact_frame(ts)
    notice = box_wrap_warning(frame.get("box"), options, builder.all_waters_have_hydrogens)
    if notice and on_notice is not None:
        on_notice(ts.frame, notice)
    result = analyze_arrays(frame, options)
    extra = (notice,) if notice else ()
    row = frame_row(ts.frame, ts.time, result, builder.n_waters, builder.n_guests, extra)
    return row, cage_rows(ts.frame, ts.time, result, builder.atom_index, builder.guest_ids)


def _analyze_block(universe_blob: bytes, builder: FrameBuilder, options: dict[str, Any],
                   frames: Sequence[int]) -> list[FrameOutcome]:
    """Dask task: open a private Universe and analyse a block of frames."""
    universe = pickle.loads(universe_blob)
    trajectory = universe.trajectory
    try:
        return [analyze_timestep(builder, options, trajectory[int(f)]) for f in frames]
    finally:
        trajectory.close()


class HydrateAnalysis(AnalysisBase):
    """Cages, occupancy and F3/F4 of water and hydrate frames over a trajectory.

    Parameters
    ----------
    atoms : MDAnalysis.Universe or MDAnalysis.AtomGroup
        The system; selections are made within it.
    water_selection : str
        MDAnalysis selection of the water atoms.
    oxygen_names, hydrogen_names : str or iterable of str
        Names of the water oxygen and hydrogen atoms; other atoms of the water
        residues (the massless site of 4-site models) are ignored.
    guest_selection : str, optional
        Selection of the guest atoms; each residue is one guest.
    guest_center : str, optional
        Name of each guest's centre atom; without it all selected atoms of
        the guest represent it.
    options : dict, optional
        Options of ``_tkz_cpp.analyze`` (bond mode, cutoffs, cage types, ...).
    verbose : bool
        Default for showing a progress bar on standard error.

    Attributes
    ----------
    results.frames : list of dict
        One row per analysed frame, in frame order: ``frame``, ``time_ps``,
        ``n_waters``, ``n_guests``, ``n_bonds``, ``n_rings``, ``cages``,
        ``cages_by_type``, ``cages_filled``, ``cages_empty``,
        ``guests_caged``, ``f3_mean``, ``f4_mean``, ``warnings``.
    results.cages : list of dict
        One row per cage: ``frame``, ``time_ps``, ``object_id``, ``type``,
        ``label``, ``center_x_nm``, ``center_y_nm``, ``center_z_nm``,
        ``n_guests``, ``guest_ids``, ``n_waters``, ``waters`` (universe atom
        indices of the oxygens).
    results.cage_types : list of str
        Cage types seen in the run, sorted.
    results.cage_counts : dict of str to numpy.ndarray
        Per type, the cage count of every frame.
    results.f3_mean, results.f4_mean : numpy.ndarray
        Mean F3 and F4 per frame (NaN where there is none).

    Raises
    ------
    tkz.frames.InputError
        For selections that are invalid or match nothing.

    Notes
    -----
    A warning of category :class:`BoxTooSmallWarning` is issued once per run
    when a periodic box length is shorter than the largest ring size times the
    bond cutoff; the frames concerned also carry it in their ``warnings``.
    """

    def __init__(
        self,
        atoms: Any,
        water_selection: str = DEFAULT_WATER_SELECTION,
        oxygen_names: str | Iterable[str] = DEFAULT_OXYGEN_NAMES,
        hydrogen_names: str | Iterable[str] = DEFAULT_HYDROGEN_NAMES,
        guest_selection: str | None = None,
        guest_center: str | None = None,
        options: dict[str, Any] | None = None,
        verbose: bool = False,
    ) -> None:
        self._universe = atoms.universe
        super().__init__(self._universe.trajectory, verbose=verbose)
        self.builder = FrameBuilder.from_atoms(
            atoms, water_selection, oxygen_names, hydrogen_names, guest_selection, guest_center
        )
        self.options: dict[str, Any] = dict(options or {})
        self._warned = False

    # -- the serial path, driven by AnalysisBase.run ------------------------------
    def _prepare(self) -> None:
        self._warned = False
        self._outcomes: list[FrameOutcome] = []

    def _single_frame(self) -> None:
        self._outcomes.append(analyze_timestep(self.builder, self.options, self._ts, self._warn_once))

    def _conclude(self) -> None:
        self._collect(self._outcomes)

    # -- entry point -------------------------------------------------------------
    def run(
        self,
        start: int | None = None,
        stop: int | None = None,
        step: int | None = None,
        frames: Iterable[int] | np.ndarray | None = None,
        verbose: bool | None = None,
        *,
        n_threads: int = 1,
        client: Any = None,
        scheduler: str | None = None,
        n_blocks: int | None = None,
        progressbar_kwargs: dict[str, Any] | None = None,
    ) -> HydrateAnalysis:
        """Analyse the chosen frames.

        Parameters
        ----------
        start, stop, step : int, optional
            Frame slice, as for MDAnalysis analyses.
        frames : array_like, optional
            Frame numbers or a boolean mask, instead of the slice.
        verbose : bool, optional
            Show a progress bar on standard error (default: the class's).
        n_threads : int
            Threads of the local pool (1 runs serially).
        client : distributed.Client, optional
            Run on this Dask cluster.
        scheduler : str, optional
            Address of a Dask scheduler to connect to (instead of ``client``).
        n_blocks : int, optional
            Number of Dask tasks (default: twice the cluster's threads,
            at most one per frame).
        progressbar_kwargs : dict, optional
            Passed to :class:`MDAnalysis.lib.log.ProgressBar`.

        Returns
        -------
        HydrateAnalysis
            ``self``, with :attr:`results` filled.
        """
        verbose = self._verbose if verbose is None else verbose
        progressbar_kwargs = dict(progressbar_kwargs or {})
        if n_threads < 1:
            raise ValueError("n_threads must be at least 1")
        if client is None and scheduler is None and n_threads == 1:
            return super().run(start, stop, step, frames, verbose, progressbar_kwargs=progressbar_kwargs)
        slicer = self._define_run_frames(self._trajectory, start, stop, step, frames)
        indices = np.arange(len(self._trajectory))[slicer].tolist()
        self._warned = False
        if indices:
            # Warn before any analysis when the first frame already shows it.
            first = self._trajectory[indices[0]]
            notice = box_wrap_warning(self.builder.compact_frame(first).get("box"), self.options,
                                      self.builder.all_waters_have_hydrogens)
            if notice:
                self._warn_once(first.frame, notice)
        if client is not None or scheduler is not None:
            outcomes = self._run_dask(indices, client, scheduler, n_blocks, verbose, progressbar_kwargs)
        else:
            outcomes = self._run_threads(indices, n_threads, verbose, progressbar_kwargs)
        for row, _ in outcomes:
            for text in row["warnings"]:
                if text.startswith(BOX_WARNING_START):
                    self._warn_once(row["frame"], text)
        self.frames = np.array([o[0]["frame"] for o in outcomes], dtype=int)
        self.times = np.array([o[0]["time_ps"] for o in outcomes], dtype=float)
        self.n_frames = len(outcomes)
        self._collect(outcomes)
        return self

    # -- backends ----------------------------------------------------------------
    def _run_threads(self, indices: list[int], n_threads: int, verbose: bool,
                     progressbar_kwargs: dict[str, Any]) -> list[FrameOutcome]:
        outcomes: list[FrameOutcome | None] = [None] * len(indices)
        lock = threading.Lock()
        cursor = iter(range(len(indices)))
        failed = threading.Event()
        bar = ProgressBar(total=len(indices), verbose=verbose, **progressbar_kwargs)

        def work() -> None:
            # A private reader per thread: readers keep a current frame and are not thread safe.
            reader = self._trajectory.copy()
            try:
                while not failed.is_set():
                    with lock:
                        position = next(cursor, None)
                    if position is None:
                        return
                    outcomes[position] = analyze_timestep(self.builder, self.options, reader[indices[position]])
                    with lock:
                        bar.update(1)
            except BaseException:
                failed.set()
                raise
            finally:
                reader.close()

        try:
            with ThreadPoolExecutor(max_workers=min(n_threads, max(1, len(indices)))) as pool:
                futures = [pool.submit(work) for _ in range(min(n_threads, max(1, len(indices))))]
                for future in futures:
                    future.result()
        finally:
            bar.close()
        return [o for o in outcomes if o is not None]

    def _run_dask(self, indices: list[int], client: Any, scheduler: str | None, n_blocks: int | None,
                  verbose: bool, progressbar_kwargs: dict[str, Any]) -> list[FrameOutcome]:
        from distributed import Client, as_completed

        own = client is None
        if own:
            client = Client(scheduler, set_as_default=False)
        try:
            if not indices:
                return []
            if n_blocks is None:
                n_blocks = 2 * max(1, sum(client.nthreads().values()))
            n_blocks = max(1, min(int(n_blocks), len(indices)))
            blocks = [b.tolist() for b in np.array_split(np.asarray(indices), n_blocks)]
            # Every task unpickles its own Universe, so no reader is shared
            # even when workers run as threads of one process.
            blob = client.scatter(pickle.dumps(self._universe), broadcast=False)
            futures = [
                client.submit(_analyze_block, blob, self.builder, self.options, block, pure=False)
                for block in blocks
            ]
            bar = ProgressBar(total=len(indices), verbose=verbose, **progressbar_kwargs)
            try:
                done: dict[int, list[FrameOutcome]] = {}
                position = {f.key: k for k, f in enumerate(futures)}
                for future in as_completed(futures, loop=client.loop):
                    done[position[future.key]] = future.result()
                    bar.update(len(blocks[position[future.key]]))
            finally:
                bar.close()
            return [o for k in range(len(blocks)) for o in done[k]]
        finally:
            if own:
                client.close()

    # -- helpers -----------------------------------------------------------------
    def _warn_once(self, frame: int, text: str) -> None:
        if not self._warned:
            self._warned = True
            warnings.warn(f"frame {frame}: {text}", BoxTooSmallWarning, stacklevel=4)

    def _collect(self, outcomes: Sequence[FrameOutcome]) -> None:
        rows = [o[0] for o in outcomes]
        self.results.frames = rows
        self.results.cages = [c for o in outcomes for c in o[1]]
        types = cage_types_of(rows)
        self.results.cage_types = types
        self.results.cage_counts = {
            t: np.array([r["cages_by_type"].get(t, 0) for r in rows], dtype=int) for t in types
        }
        nan = float("nan")
        self.results.f3_mean = np.array([nan if r["f3_mean"] is None else r["f3_mean"] for r in rows])
        self.results.f4_mean = np.array([nan if r["f4_mean"] is None else r["f4_mean"] for r in rows])
