"""Trajectory analysis in the MDAnalysis style: serial, threads, processes or Dask.

:class:`HydrateAnalysis` analyses every chosen frame of a trajectory with
``_tkz_cpp.analyze_arrays`` (compact frames in, arrays out) and collects per
frame one row, its cage rows, its guest rows and its occupancy by cage type.
Each frame row also holds the frame's face-sharing cage clusters and its
hydrate-like waters (:mod:`tkz.clusters`), each cage row its cluster and its
track: the ordered step follows every cage from frame to frame
(:class:`tkz.tracking.CageTracker`) and gives the run its cage tracks and
their lifetime distribution.

How frames are run.  tkz's own drivers (serial, a pool of threads, a Dask
cluster) analyse frames in any order but hand the finished frames to the
*ordered step* strictly in frame order: the cage tracker, the collector of
:attr:`results` and any *sinks* given to :meth:`HydrateAnalysis.run` (the
``tkz`` command's CSV writers) see frame after frame, as soon as every
earlier frame is done, so the tracks are the same however the frames were
analysed.  Only a bounded window of frames runs ahead of the
ordered step, so memory stays flat over any number of frames when the rows are
written out instead of stored (``store_rows=False``).  The drivers:

* tolerate frames that cannot be read (a trajectory still being written):
  they are skipped, counted and reported with the first of them;
* stop promptly on Ctrl-C: no new frame starts, pending Dask tasks are
  cancelled, running analyses are cancelled where the core supports it, every
  finished frame still reaches the ordered step, the sinks are closed as
  "interrupted", and KeyboardInterrupt propagates.

MDAnalysis's own parallel backends (``backend="multiprocessing"``, ``"dask"``
or a backend object) run through :meth:`AnalysisBase.run` and its result
aggregation; they give the same rows but neither stream nor skip unreadable
frames.

This module imports MDAnalysis; :mod:`tkz` itself does not.
"""

from __future__ import annotations

import pickle
import queue
import threading
import uuid
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np
from MDAnalysis.analysis.backends import BackendBase
from MDAnalysis.analysis.base import AnalysisBase
from MDAnalysis.analysis.results import Results, ResultsGroup
from MDAnalysis.lib.log import ProgressBar

import _tkz_cpp
from _tkz_cpp import analyze_arrays

from . import occupancy
from .clusters import WATER_LABELS, cage_arrays, cage_clusters, water_labels
from .frames import (
    BOX_WARNING_START,
    DEFAULT_HYDROGEN_NAMES,
    DEFAULT_OXYGEN_NAMES,
    DEFAULT_WATER_SELECTION,
    FrameBuilder,
    box_notice,
    box_wrap_warning,
)
from .options import TkzWarning, check_options, resolve_options, state_budget
from .rows import cage_rows, cage_types_of, frame_row
from .tracking import CageTracker

__all__ = [
    "HydrateAnalysis",
    "HydrateResults",
    "FrameOutcome",
    "FrameSink",
    "BackendThreads",
    "BoxTooSmallWarning",
    "NoBoxWarning",
    "NoHydrogenWarning",
    "UnreadableFrameWarning",
    "SearchLimitWarning",
    "UntrackedFramesWarning",
    "warning_summary",
    "limit_remedy",
]

# The core's cancellation, where analyze_arrays offers it: a token per running analysis.
_CancelToken = getattr(_tkz_cpp, "CancelToken", None) if "cancel" in (analyze_arrays.__doc__ or "") else None
_AnalysisCancelled = getattr(_tkz_cpp, "AnalysisCancelled", None)


class BoxTooSmallWarning(TkzWarning):
    """A periodic box length is too short for rings of the largest size."""


class NoBoxWarning(TkzWarning):
    """Frames without a usable periodic box along some axis."""


class NoHydrogenWarning(TkzWarning):
    """Waters without matched hydrogens: bond mode "auto" falls back to "oo"."""


class UnreadableFrameWarning(TkzWarning):
    """Frames of the trajectory could not be read and were skipped."""


class SearchLimitWarning(TkzWarning):
    """Frames reached a cage search limit: their cage counts are lower bounds."""


class UntrackedFramesWarning(TkzWarning):
    """The frames of a run are not in increasing order, so its cages are not tracked."""


@dataclass
class FrameOutcome:
    """Everything one analysed frame contributes to a run.

    Attributes
    ----------
    position : int
        Place of the frame in the run's list of frames (0, 1, ...); a sink
        sees a gap in the positions where frames were skipped.
    frame : int
        Trajectory frame number.
    time_ps : float
        Time of the frame in ps.
    row : dict or None
        The frame row (:func:`tkz.rows.frame_row`); ``None`` when the frame
        could not be read.
    cages : list of dict
        Cage rows (:func:`tkz.rows.cage_rows`).
    guests : list of dict
        Guest rows (:func:`tkz.occupancy.guest_rows`).
    types : list of dict
        Occupancy rows per cage type (:func:`tkz.occupancy.type_rows`).
    unreadable : str or None
        Why the frame could not be read.
    cage_keys : tuple or None
        What the cage tracker matches: the cages' type codes, type names,
        water offsets and waters (universe atom indices of the oxygens, as in
        the cage rows).
    water_labels : numpy.ndarray or None
        (W,) int8 label of every water (:func:`tkz.clusters.water_labels`:
        0 other, 1 in a cage, 2 in the largest cluster), for the frames whose
        labels were asked for.
    """

    position: int
    frame: int
    time_ps: float
    row: dict[str, Any] | None = None
    cages: list[dict[str, Any]] = field(default_factory=list)
    guests: list[dict[str, Any]] = field(default_factory=list)
    types: list[dict[str, Any]] = field(default_factory=list)
    unreadable: str | None = None
    cage_keys: tuple[np.ndarray, tuple[str, ...], np.ndarray, np.ndarray] | None = None
    water_labels: np.ndarray | None = None


class FrameSink(Protocol):
    """A consumer of the ordered step: called in frame order on the main thread.

    A sink may also have a method ``add_tracks(rows)``: it then receives the
    rows of the cage tracks (keys :data:`tkz.tracking.TRACK_COLUMNS`) as they
    end, after the frame that ended them, and once more after the last frame
    with the tracks still open, before :meth:`finish`.
    """

    def start(self, analysis: HydrateAnalysis, frames: Sequence[int]) -> None:
        """Before the first frame; ``frames`` are the frame numbers of the run."""

    def add(self, outcome: FrameOutcome) -> None:
        """One analysed frame; frames arrive in ascending position."""

    def finish(self, status: str) -> None:
        """After the last frame: status "complete", "interrupted" or "failed"."""


class BackendThreads(BackendBase):
    """Threads as a backend of MDAnalysis's parallel analysis interface.

    ``analyze`` releases the interpreter lock, so threads of one process
    analyse frames at once.  :class:`HydrateAnalysis` runs ``backend="threads"``
    (or an instance of this class) on its own streaming thread pool; for other
    analysis classes, :meth:`apply` runs each computation group on a private
    copy of the analysis (readers keep a current frame and are not thread
    safe).

    Parameters
    ----------
    n_workers : int
        Number of threads.
    """

    def apply(self, func: Any, computations: list) -> list:
        """Run ``func`` on every computation group in a thread pool; results in order."""
        from concurrent.futures import ThreadPoolExecutor

        def run_private(group: Any) -> Any:
            # func is a bound method of the analysis: pickling it copies the
            # analysis and reopens its trajectory, so no reader is shared.
            return pickle.loads(pickle.dumps(func))(group)

        with ThreadPoolExecutor(max_workers=self.n_workers) as pool:
            return list(pool.map(run_private, computations))


def _is_threads(backend: Any) -> bool:
    return backend == "threads" or isinstance(backend, BackendThreads)


class HydrateResults(Results):
    """The results of a :class:`HydrateAnalysis` run, with DataFrame views.

    The ``*_df`` methods need pandas (the ``pandas`` extra).
    """

    def frames_df(self) -> Any:
        """Frame rows as a DataFrame, one ``cages_<type>`` column per type."""
        pd = _pandas()
        from .rows import frame_table

        header, table = frame_table(self["frames"])
        return pd.DataFrame(table, columns=header)

    def cages_df(self) -> Any:
        """Cage rows as a DataFrame (list columns hold lists)."""
        return _pandas().DataFrame(self["cages"])

    def guests_df(self) -> Any:
        """Guest rows as a DataFrame."""
        return _pandas().DataFrame(self["guests"])

    def occupancy_df(self) -> Any:
        """Occupancy rows per frame and cage type as a DataFrame."""
        return _pandas().DataFrame(self["occupancy"])

    def tracks_df(self) -> Any:
        """Cage track rows as a DataFrame (``waters`` holds lists)."""
        from .tracking import TRACK_COLUMNS

        return _pandas().DataFrame(self["tracks"], columns=list(TRACK_COLUMNS))

    def lifetimes_df(self) -> Any:
        """The cage lifetime distribution by type as a DataFrame."""
        from .tracking import LIFETIME_COLUMNS

        return _pandas().DataFrame(self["lifetimes"], columns=list(LIFETIME_COLUMNS))


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise ImportError("DataFrame views need pandas: pip install 'tkz[pandas]'") from None
    return pandas


def warning_summary(rows: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """Every distinct warning of a run's frame rows, with its frames.

    Returns
    -------
    list of dict
        ``{"warning", "frames", "first_frame"}`` in the order of first
        appearance.
    """
    seen: dict[str, dict[str, Any]] = {}
    for row in rows:
        for text in row["warnings"]:
            entry = seen.get(text)
            if entry is None:
                seen[text] = {"warning": text, "frames": 1, "first_frame": row["frame"]}
            else:
                entry["frames"] += 1
    return list(seen.values())


def limit_remedy(text: str, analysis: HydrateAnalysis | None = None) -> str | None:
    """What to do about a search-limit warning of the core, or ``None`` for another warning.

    Parameters
    ----------
    text : str
        A frame warning.
    analysis : HydrateAnalysis, optional
        The run, to name its state budget.
    """
    # A run that already searches chosen types is not sent to the hydrate preset.
    restricted = analysis is not None and bool(analysis.resolved_options.get("cage_target_types"))
    if "max_states_per_seed=" in text:
        if restricted:
            return ("the per-seed search limit cut the cage search short, so the cage counts of these frames are "
                    "lower bounds: raise max_states_per_seed (-O max_states_per_seed=N) for exhaustive counts")
        return (
            "the per-seed search limit cut the cage search short, so the cage counts of these frames are lower "
            "bounds; hexagon-rich networks such as ice keep the full catalogue busy: search only the hydrate cages "
            "(tkz --cage-types hydrate, or cage_target_types=I,II,H,TS-I,HS-I), or raise max_states_per_seed "
            "for exhaustive counts"
        )
    if "max_total_states=" in text:
        budget = ""
        if analysis is not None and analysis.options.get("max_total_states") is None:
            budget = (f" (the state budget of {analysis.builder.n_waters} waters, "
                      f"{analysis.resolved_options['max_total_states']} states)")
        hydrate = "" if restricted else ", or search only the hydrate cages (tkz --cage-types hydrate)"
        return (
            f"the search stopped at max_total_states{budget} with seed rings left, so cages may be missing from "
            f"these frames: raise max_total_states (-O max_total_states=N){hydrate}"
        )
    if "max_boundary_candidates=" in text:
        return ("only the nearest rings were tried across crowded bonds, so cages may be missing: raise "
                "max_boundary_candidates (-O max_boundary_candidates=N)")
    return None


def analyze_timestep(
    builder: FrameBuilder,
    options: dict[str, Any],
    ts: Any,
    position: int = 0,
    kinds: Sequence[str] = (),
    cancel: Any = None,
    labels: bool = False,
) -> FrameOutcome:
    """Analyse one timestep into its rows, with its cage clusters.

    Parameters
    ----------
    builder : FrameBuilder
        Atom choice and conversion.
    options : dict
        Options of ``analyze`` (resolved: every key).
    ts : MDAnalysis.coordinates.timestep.Timestep
        The timestep.
    position : int
        Place of the frame in the run.
    kinds : sequence of str
        Guest kinds of the run (the per-kind columns).
    cancel : _tkz_cpp.CancelToken, optional
        Token that stops the analysis when cancelled (where the core offers it).
    labels : bool
        Also label every water (:attr:`FrameOutcome.water_labels`).

    Returns
    -------
    FrameOutcome
        The row holds the cluster columns (:data:`tkz.clusters.CLUSTER_COLUMNS`),
        every cage row its ``cluster`` (``track`` is set by the ordered step).
    """
    frame = builder.compact_frame(ts)
    box = frame.get("box")
    notices = [text for text in (box_notice(box),
                                 box_wrap_warning(box, options, builder.all_waters_have_hydrogens)) if text]
    if cancel is not None:
        result = analyze_arrays(frame, options, cancel=cancel)
    else:
        result = analyze_arrays(frame, options)
    row = frame_row(ts.frame, ts.time, result, builder.n_waters, builder.n_guests, notices)
    found = cage_arrays(result)
    clusters = cage_clusters(found.ring_offsets, found.ring_indices, found.water_offsets, found.waters,
                             found.centres, box)
    row.update(clusters.row())
    cages = cage_rows(ts.frame, ts.time, result, builder.atom_index, builder.guest_labels)
    for cage, cluster in zip(cages, clusters.cluster_of_cage.tolist()):
        cage["track"] = None
        cage["cluster"] = cluster
    keys = (found.type_codes, found.type_names, found.water_offsets, builder.atom_index[found.waters])
    return FrameOutcome(
        position=position,
        frame=int(ts.frame),
        time_ps=float(ts.time),
        row=row,
        cages=cages,
        guests=occupancy.guest_rows(row["frame"], row["time_ps"], cages, builder.guests),
        types=occupancy.type_rows(row["frame"], row["time_ps"], cages, builder.guests, kinds),
        cage_keys=keys,
        water_labels=water_labels(result["water_oxygens"], found.water_offsets, found.waters,
                                  clusters.cluster_of_cage) if labels else None,
    )


def _read_error(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0]}" if text else type(exc).__name__


def _read_frame(reader: Any, frame: int) -> tuple[Any, str | None]:
    """The timestep of a frame, or the reason it cannot be read."""
    try:
        return reader[int(frame)], None
    except (KeyboardInterrupt, MemoryError):
        raise
    except Exception as exc:  # readers raise OSError, EOFError, ValueError, struct.error ...
        return None, _read_error(exc)


def _analyze_positions(universe: Any, builder: FrameBuilder, options: dict[str, Any], kinds: Sequence[str],
                       label_frames: Any, positions: Sequence[int], frames: Sequence[int]) -> list[FrameOutcome]:
    reader = universe.trajectory
    outcomes = []
    for position, number in zip(positions, frames):
        ts, error = _read_frame(reader, number)
        if error is not None:
            outcomes.append(FrameOutcome(position, int(number), float("nan"), unreadable=error))
        else:
            outcomes.append(analyze_timestep(builder, options, ts, position, kinds,
                                             labels=_wants_labels(label_frames, number)))
    return outcomes


def _wants_labels(label_frames: Any, frame: int) -> bool:
    """Whether a frame's waters are labelled: ``label_frames`` is None, "all" or a set of frame numbers."""
    return label_frames is not None and (label_frames == "all" or int(frame) in label_frames)


# Dask workers keep the Universe of the current run per thread, so that the
# tasks of one run reopen the trajectory once per worker thread, not per task.
_WORKER_UNIVERSES: dict[int, tuple[str, Any]] = {}


def _analyze_block(shared: bytes, run_id: str, positions: Sequence[int], frames: Sequence[int]) -> list[FrameOutcome]:
    """Dask task: analyse a block of frames on this worker thread's own Universe."""
    ident = threading.get_ident()
    cached = _WORKER_UNIVERSES.get(ident)
    if cached is None or cached[0] != run_id:
        if cached is not None:
            cached[1][0].trajectory.close()
        _WORKER_UNIVERSES[ident] = cached = (run_id, pickle.loads(shared))
    universe, builder, options, kinds, label_frames = cached[1]
    return _analyze_positions(universe, builder, options, kinds, label_frames, positions, frames)


class _InOrder:
    """The reorder buffer in front of the ordered step, and the step itself: tracking, then the sinks."""

    def __init__(self, sinks: Sequence[Any], tracker: CageTracker | None) -> None:
        self.sinks = sinks
        self.tracker = tracker
        self.track_sinks = [s for s in sinks if callable(getattr(s, "add_tracks", None))]
        self.pending: dict[int, FrameOutcome] = {}
        self.next = 0
        self.unreadable: list[tuple[int, str]] = []

    def add(self, outcome: FrameOutcome) -> None:
        self.pending[outcome.position] = outcome
        while self.next in self.pending:
            self._deliver(self.pending.pop(self.next))
            self.next += 1

    def flush(self) -> None:
        """Deliver what is finished beyond a gap (after an interruption or failure)."""
        for position in sorted(self.pending):
            self._deliver(self.pending.pop(position))

    def close_tracks(self) -> None:
        """End the tracking: the tracks still open go to the sinks."""
        if self.tracker is not None:
            tracker, self.tracker = self.tracker, None
            self._hand_over(tracker.close())

    def _deliver(self, outcome: FrameOutcome) -> None:
        if outcome.unreadable is not None:
            self.unreadable.append((outcome.frame, outcome.unreadable))
            return
        ended: list[dict[str, Any]] = []
        if self.tracker is not None and outcome.cage_keys is not None:
            ids = self.tracker.update(outcome.frame, outcome.time_ps, *outcome.cage_keys)
            for cage, track in zip(outcome.cages, ids.tolist()):
                cage["track"] = track
            ended = self.tracker.pop_finished()
        try:
            for sink in self.sinks:
                sink.add(outcome)
        finally:
            # The tracker has moved on: the tracks this frame ended must reach
            # the sinks even when one of them stops the run (Ctrl-C).
            self._hand_over(ended)

    def _hand_over(self, rows: list[dict[str, Any]]) -> None:
        if rows:
            for sink in self.track_sinks:
                sink.add_tracks(rows)


class _Collector:
    """The ordered step's own sink: fills the results and issues run warnings."""

    def __init__(self, analysis: HydrateAnalysis, store_rows: bool) -> None:
        self.analysis = analysis
        self.store_rows = store_rows
        self.rows: list[dict[str, Any]] = []
        self.cages: list[dict[str, Any]] = []
        self.guests: list[dict[str, Any]] = []
        self.types: list[dict[str, Any]] = []
        self.tracks: list[dict[str, Any]] = []
        self.labels: list[np.ndarray] = []
        self.label_frames: list[int] = []
        self.warned: set[type] = set()

    def start(self, analysis: HydrateAnalysis, frames: Sequence[int]) -> None:
        pass

    def add(self, outcome: FrameOutcome) -> None:
        row = outcome.row
        self.rows.append(row)
        self.types.extend(outcome.types)
        if self.store_rows:
            self.cages.extend(outcome.cages)
            self.guests.extend(outcome.guests)
        if outcome.water_labels is not None:
            self.labels.append(outcome.water_labels)
            self.label_frames.append(outcome.frame)
        for text in row["warnings"]:
            if text.startswith(BOX_WARNING_START):
                self._warn_once(BoxTooSmallWarning, f"frame {row['frame']}: {text}")
            elif text.startswith("the frame has no usable periodic box") or text.startswith("the box length along"):
                self._warn_once(NoBoxWarning, f"frame {row['frame']}: {text}")

    def _warn_once(self, category: type, text: str) -> None:
        if category not in self.warned:
            self.warned.add(category)
            warnings.warn(text, category, stacklevel=2)

    def add_tracks(self, rows: list[dict[str, Any]]) -> None:
        if self.store_rows:
            self.tracks.extend(rows)

    def finish(self, status: str) -> None:
        pass


def _label_spec(water_labels: Any) -> Any:
    """``run(water_labels=...)`` as None, "all" or a frozenset of frame numbers."""
    if water_labels is True:
        return "all"
    if water_labels is False or water_labels is None:
        return None
    if isinstance(water_labels, (str, bytes)):
        raise ValueError(f"water_labels must be True, False or frame numbers, not {water_labels!r}")
    try:
        return frozenset(int(f) for f in water_labels)
    except (TypeError, ValueError):
        raise ValueError(f"water_labels must be True, False or frame numbers, not {water_labels!r}") from None


class _Serial:
    """Frames one after another on the calling thread."""

    def __init__(self, analysis: HydrateAnalysis, indices: Sequence[int]) -> None:
        self.analysis, self.indices = analysis, indices

    def __iter__(self) -> Iterator[FrameOutcome]:
        a = self.analysis
        for position, number in enumerate(self.indices):
            ts, error = _read_frame(a._trajectory, number)
            if error is not None:
                yield FrameOutcome(position, int(number), float("nan"), unreadable=error)
                continue
            yield analyze_timestep(a.builder, a.resolved_options, ts, position, a.guest_kinds,
                                   labels=_wants_labels(a._label_frames, number))

    def advance(self, delivered: int) -> None:
        pass

    def stop(self) -> list[FrameOutcome]:
        return []


class _Threads:
    """A pool of threads, each with its own reader, at most ``window`` frames ahead."""

    def __init__(self, analysis: HydrateAnalysis, indices: Sequence[int], n_threads: int) -> None:
        self.analysis, self.indices = analysis, list(indices)
        self.n_threads = max(1, min(n_threads, len(self.indices)))
        self.window = 2 * self.n_threads + 2
        self.done: queue.SimpleQueue = queue.SimpleQueue()
        self.lock = threading.Condition()
        self.cursor = 0
        self.limit = self.window
        self.stopping = False
        self.tokens: dict[int, Any] = {}
        # A private reader per thread (readers keep a current frame and are not
        # thread safe), opened here one after the other: opening reads the
        # frame-offset cache beside the file, which a reader elsewhere may be
        # rewriting (as MDAnalysis does when it finds the file changed).
        readers = []
        try:
            for _ in range(self.n_threads):
                readers.append(analysis._trajectory.copy())
        except BaseException:
            for reader in readers:
                reader.close()
            raise
        self.threads = [threading.Thread(target=self._work, args=(reader,), name=f"tkz-frames-{k}", daemon=True)
                        for k, reader in enumerate(readers)]
        for t in self.threads:
            t.start()

    def _take(self) -> int | None:
        with self.lock:
            while not self.stopping and self.cursor < len(self.indices) and self.cursor >= self.limit:
                self.lock.wait()
            if self.stopping or self.cursor >= len(self.indices):
                return None
            position = self.cursor
            self.cursor += 1
            return position

    def _work(self, reader: Any) -> None:
        a = self.analysis
        ident = threading.get_ident()
        try:
            while (position := self._take()) is not None:
                ts, error = _read_frame(reader, self.indices[position])
                if error is not None:
                    self.done.put(FrameOutcome(position, int(self.indices[position]), float("nan"), unreadable=error))
                    continue
                token = _CancelToken() if _CancelToken is not None else None
                with self.lock:
                    if self.stopping:
                        return
                    self.tokens[ident] = token
                try:
                    outcome = analyze_timestep(a.builder, a.resolved_options, ts, position, a.guest_kinds, token,
                                               labels=_wants_labels(a._label_frames, self.indices[position]))
                except BaseException as exc:  # handed to the main thread, which raises it
                    if _AnalysisCancelled is not None and isinstance(exc, _AnalysisCancelled):
                        return
                    self.done.put(exc)
                    return
                finally:
                    with self.lock:
                        self.tokens.pop(ident, None)
                self.done.put(outcome)
        finally:
            reader.close()

    def __iter__(self) -> Iterator[FrameOutcome]:
        for _ in range(len(self.indices)):
            while True:
                try:
                    item = self.done.get(timeout=0.5)
                    break
                except queue.Empty:
                    if not any(t.is_alive() for t in self.threads) and self.done.empty():
                        raise RuntimeError("the analysis threads ended before every frame was analysed") from None
            if isinstance(item, BaseException):
                raise item
            yield item

    def advance(self, delivered: int) -> None:
        with self.lock:
            self.limit = delivered + self.window
            self.lock.notify_all()

    def stop(self) -> list[FrameOutcome]:
        with self.lock:
            self.stopping = True
            for token in self.tokens.values():
                if token is not None:
                    token.cancel()
            self.lock.notify_all()
        for t in self.threads:
            t.join()
        finished = []
        while not self.done.empty():
            item = self.done.get()
            if isinstance(item, FrameOutcome):
                finished.append(item)
        return finished


class _Dask:
    """Blocks of frames as Dask tasks, at most ``window`` blocks in flight."""

    def __init__(self, analysis: HydrateAnalysis, indices: Sequence[int], client: Any,
                 n_blocks: int | None) -> None:
        from distributed import as_completed

        self.client = client
        threads = max(1, sum(client.nthreads().values()))
        n = len(indices)
        if n_blocks is None:
            # Small blocks keep the ordered step close behind the workers; a
            # worker reopens the trajectory once per run, not per block.
            n_blocks = max(1, min(n, max(4 * threads, -(-n // 4))))
        n_blocks = max(1, min(int(n_blocks), n))
        positions = np.array_split(np.arange(n), n_blocks)
        self.blocks = [(p.tolist(), [indices[k] for k in p]) for p in positions if len(p)]
        self.window = 2 * threads + 2
        shared = pickle.dumps((analysis._universe, analysis.builder, analysis.resolved_options, analysis.guest_kinds,
                               analysis._label_frames))
        self.shared = client.scatter(shared, broadcast=False)
        self.run_id = uuid.uuid4().hex
        self.next_block = 0
        self.futures: list[Any] = []
        for _ in range(min(self.window, len(self.blocks))):
            self._submit()
        self.completed = as_completed(list(self.futures), loop=client.loop)

    def _submit(self) -> Any:
        positions, frames = self.blocks[self.next_block]
        self.next_block += 1
        future = self.client.submit(_analyze_block, self.shared, self.run_id, positions, frames, pure=False)
        self.futures.append(future)
        return future

    def __iter__(self) -> Iterator[FrameOutcome]:
        for future in self.completed:
            outcomes = future.result()
            self.futures.remove(future)
            if self.next_block < len(self.blocks):
                self.completed.add(self._submit())
            yield from outcomes

    def advance(self, delivered: int) -> None:
        pass

    def stop(self) -> list[FrameOutcome]:
        finished, pending = [], []
        for future in self.futures:
            (finished if future.status == "finished" else pending).append(future)
        if pending:
            self.client.cancel(pending)
        outcomes = []
        for future in finished:
            try:
                outcomes.extend(future.result(timeout=5))
            except Exception:  # a block that failed or vanished with its worker
                pass
        self.futures = []
        return outcomes


class HydrateAnalysis(AnalysisBase):
    """Cages, occupancy, cage clusters, cage tracks and F3/F4 of water and hydrate frames over a trajectory.

    Parameters
    ----------
    atoms : MDAnalysis.Universe or MDAnalysis.AtomGroup
        The system; selections are made within it.
    water_selection : str
        MDAnalysis selection of the water atoms (the default includes
        GenIce2's residue name ``ICE``).
    oxygen_names, hydrogen_names : str or iterable of str
        Names of the water oxygen and hydrogen atoms; other atoms of the water
        residues (the massless site of 4-site models) are ignored.
    guest_selection : str, optional
        Selection of the guest atoms; each residue is one guest.
    guest_center : str or dict, optional
        Name of each guest's centre atom, for every guest (``"C"``) or per
        guest kind (``"CH4=C,THF=O"`` or ``{"CH4": "C", "THF": "O"}``);
        without it all selected atoms of the guest represent it.
    options : dict, optional
        Options of ``_tkz_cpp.analyze`` (bond mode, cutoffs, cage types, ...),
        checked at once (:func:`tkz.options.check_options`).  An option left
        out takes its default; ``max_total_states`` defaults to the state
        budget of the frame's waters (:func:`tkz.options.state_budget`).
    verbose : bool
        Default for showing a progress bar on standard error.
    track_gap : int
        Cage tracks bridge absences of at most this many analysed frames
        (intermittent tracks); 0, the default, gives continuous tracks
        (:class:`tkz.tracking.CageTracker`).

    Attributes
    ----------
    options : dict
        The options as given (checked).
    resolved_options : dict
        Every option as the core receives it for each frame.
    track_gap : int
        As given.
    water_oxygen_indices : numpy.ndarray
        (W,) universe atom index of every water's oxygen, in the order of
        ``results.water_labels``.
    results.frames : list of dict
        One row per analysed frame, in frame order: ``frame``, ``time_ps``,
        ``n_waters``, ``n_guests``, ``bond_mode`` (the effective bond mode),
        ``n_bonds``, ``n_rings``, ``cages``, ``cages_by_type``,
        ``cages_filled``, ``cages_empty``, ``guests_caged``, ``f3_mean``,
        ``f4_mean``, the cluster columns (``clusters``,
        ``largest_cluster_cages``, ``largest_cluster_waters``,
        ``largest_cluster_spans_x``/``_y``/``_z``, ``caged_waters``,
        ``cluster_sizes``: see :meth:`tkz.clusters.CageClusters.row`),
        ``warnings``.
    results.cages : list of dict
        One row per cage: ``frame``, ``time_ps``, ``object_id``, ``track``
        (the cage's track id, None when the run's frames are not in
        increasing order), ``cluster`` (its cluster in the frame, 0 the
        largest), ``type``, ``label``, ``center_x_nm``, ``center_y_nm``,
        ``center_z_nm``, ``n_guests``, ``guest_ids`` (``resname:resid``),
        ``guest_indices``, ``n_waters``, ``waters`` (universe atom indices of
        the oxygens).  Empty after ``run(store_rows=False)``.
    results.tracks : list of dict
        One row per cage track, by track id (keys
        :data:`tkz.tracking.TRACK_COLUMNS`; the waters are universe atom
        indices).  Empty after ``run(store_rows=False)``: sinks receive them
        as tracks end.
    results.lifetimes : list of dict
        The lifetime distribution of the tracks by type
        (:meth:`tkz.tracking.CageTracker.lifetime_table`).
    results.caged_waters, results.largest_cluster_cages, results.largest_cluster_waters : numpy.ndarray
        Per frame: waters in at least one cage (hydrate-like waters), cages
        and waters of the largest cluster.
    results.water_labels : numpy.ndarray
        (F, W) int8, after ``run(water_labels=...)``: every water's label in
        each frame asked for (0 other, 1 in a cage, 2 in the largest
        cluster; names in ``results.water_label_names``), rows in the order
        of ``results.water_label_frames``.
    results.guests : list of dict
        One row per guest and frame (:func:`tkz.occupancy.guest_rows`).
        Empty after ``run(store_rows=False)``.
    results.occupancy : list of dict
        Per frame and cage type: cages, filled, empty, occupancy and guests of
        every kind, and a row ``"outside"`` (:func:`tkz.occupancy.type_rows`).
    results.cage_types : list of str
        Cage types seen in the run, sorted.
    results.cage_counts : dict of str to numpy.ndarray
        Per type, the cage count of every frame.
    results.f3_mean, results.f4_mean : numpy.ndarray
        Mean F3 and F4 per frame (NaN where there is none).
    results.status : str
        "complete", "interrupted" or "failed".
    results.unreadable_frames : list of tuple
        ``(frame, reason)`` of every frame that could not be read.
    results.warning_summary : list of dict
        Every distinct frame warning with its number of frames and first
        frame (:func:`warning_summary`).

    Raises
    ------
    tkz.frames.InputError
        For selections that are invalid or match nothing, and bad options.

    Notes
    -----
    Warnings of a run, each issued once: :class:`NoHydrogenWarning` when
    waters have no matched hydrogen, :class:`BoxTooSmallWarning` when a
    periodic box length is shorter than the largest ring size times the bond
    cutoff, :class:`NoBoxWarning` for frames without a usable periodic box,
    :class:`UnreadableFrameWarning` for skipped frames,
    :class:`UntrackedFramesWarning` when the frames are not in increasing
    order (no cage tracking).  The frames concerned carry the texts in their
    ``warnings``.
    """

    _analysis_algorithm_is_parallelizable = True

    @classmethod
    def get_supported_backends(cls) -> tuple[str, ...]:
        return ("serial", "multiprocessing", "dask", "threads")

    def __init__(
        self,
        atoms: Any,
        water_selection: str = DEFAULT_WATER_SELECTION,
        oxygen_names: str | Iterable[str] = DEFAULT_OXYGEN_NAMES,
        hydrogen_names: str | Iterable[str] = DEFAULT_HYDROGEN_NAMES,
        guest_selection: str | None = None,
        guest_center: str | Mapping[str, str] | None = None,
        options: Mapping[str, Any] | None = None,
        verbose: bool = False,
        track_gap: int = 0,
    ) -> None:
        self._universe = atoms.universe
        super().__init__(self._universe.trajectory, verbose=verbose)
        self.options: dict[str, Any] = check_options(options)
        self.track_gap = CageTracker(track_gap).max_gap  # checked here, before any frame
        self._label_frames: Any = None
        self._tracker: CageTracker | None = None
        self.builder = FrameBuilder.from_atoms(
            atoms, water_selection, oxygen_names, hydrogen_names, guest_selection,
            dict(guest_center) if isinstance(guest_center, Mapping) else guest_center,
        )
        self.resolved_options = resolve_options(self.options, self.builder.n_waters)
        self.guest_kinds = occupancy.guest_kinds(self.builder.guests)
        mode = str(self.resolved_options["bond_mode"]).lower()
        notice = self.builder.hydrogen_notice(mode)
        if notice and mode in ("auto", "hbond"):
            warnings.warn(notice, NoHydrogenWarning, stacklevel=2)
        self.results = HydrateResults()

    @property
    def state_budget(self) -> int:
        """The default ``max_total_states`` of this system's frames."""
        return state_budget(self.builder.n_waters)

    @property
    def water_oxygen_indices(self) -> np.ndarray:
        """Universe atom index of every water's oxygen, in water order."""
        return self.builder.atom_index[self.builder.topology["water_oxygens"]]

    # -- MDAnalysis's own backends: AnalysisBase.run with aggregation ------------
    def _prepare(self) -> None:
        self.results.outcomes = []

    def _single_frame(self) -> None:
        self.results.outcomes.append(analyze_timestep(
            self.builder, self.resolved_options, self._ts, self._frame_index, self.guest_kinds,
            labels=_wants_labels(self._label_frames, self._ts.frame)))

    def _get_aggregator(self) -> ResultsGroup:
        return ResultsGroup(lookup={"outcomes": ResultsGroup.flatten_sequence})

    def _conclude(self) -> None:
        if "outcomes" not in self.results:
            return  # a tkz driver has filled the results already
        outcomes = self.results.pop("outcomes")
        for k, o in enumerate(outcomes):
            o.position = k
        frames = [o.frame for o in outcomes]
        collector = _Collector(self, store_rows=self._store_rows)
        order = _InOrder([collector, *self._sinks], self._tracker_for(frames))
        for sink in self._sinks:
            sink.start(self, frames)
        for o in outcomes:
            order.add(o)
        order.close_tracks()
        self._fill_results(collector, order, "complete")
        for sink in self._sinks:
            sink.finish("complete")

    # -- entry point -------------------------------------------------------------
    def run(
        self,
        start: int | None = None,
        stop: int | None = None,
        step: int | None = None,
        frames: Iterable[int] | np.ndarray | None = None,
        verbose: bool | None = None,
        n_workers: int | None = None,
        n_parts: int | None = None,
        backend: str | BackendBase | None = None,
        *,
        unsupported_backend: bool = False,
        progressbar_kwargs: dict[str, Any] | None = None,
        n_threads: int | None = None,
        client: Any = None,
        scheduler: str | None = None,
        n_blocks: int | None = None,
        sinks: Sequence[FrameSink] = (),
        store_rows: bool = True,
        water_labels: bool | Iterable[int] = False,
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
        n_workers : int, optional
            Workers of ``backend`` (threads for ``"threads"``).
        n_parts : int, optional
            Computation groups of MDAnalysis's backends.
        backend : str or MDAnalysis.analysis.backends.BackendBase, optional
            ``"serial"`` (default), ``"threads"`` (or :class:`BackendThreads`):
            tkz's streaming drivers; ``"multiprocessing"``, ``"dask"`` or
            another backend object: MDAnalysis's parallel analysis.
        unsupported_backend : bool
            As for :meth:`MDAnalysis.analysis.base.AnalysisBase.run`.
        progressbar_kwargs : dict, optional
            Passed to :class:`MDAnalysis.lib.log.ProgressBar`.
        n_threads : int, optional
            Python threads analysing frames at once (the same as
            ``backend="threads", n_workers=n_threads``; 1 runs serially).
            Not the core's ``n_threads`` analysis option, which parallelises
            the stages inside one frame.
        client : distributed.Client, optional
            Run on this Dask cluster.
        scheduler : str, optional
            Address of a Dask scheduler to connect to (instead of ``client``).
        n_blocks : int, optional
            Number of Dask tasks (default: small blocks, at least four per
            worker thread).
        sinks : sequence of FrameSink
            Consumers of the ordered step, called in frame order.
        store_rows : bool
            Keep the cage, guest and track rows in :attr:`results` (frame
            and occupancy rows and the lifetime distribution are always
            kept).  Pass False with sinks that write them out, to keep memory
            flat.
        water_labels : bool or iterable of int
            Label every water (other, in a cage, in the largest cluster) in
            every frame (True) or in the frames of these numbers, into
            ``results.water_labels``; W bytes per frame.

        Returns
        -------
        HydrateAnalysis
            ``self``, with :attr:`results` filled.  On KeyboardInterrupt the
            results hold every finished frame, ``results.status`` is
            "interrupted", and the KeyboardInterrupt propagates.
        """
        verbose = self._verbose if verbose is None else verbose
        progressbar_kwargs = dict(progressbar_kwargs or {})
        self._sinks, self._store_rows = list(sinks), store_rows
        self._label_frames = _label_spec(water_labels)
        threads = self._thread_count(backend, n_workers, n_threads)
        dask = client is not None or scheduler is not None
        if not dask and threads is None and backend not in (None, "serial"):
            # MDAnalysis's parallel analysis with its own backend.
            self.results = HydrateResults()
            super().run(start, stop, step, frames, verbose, n_workers, n_parts, backend,
                        unsupported_backend=unsupported_backend, progressbar_kwargs=progressbar_kwargs)
            return self
        slicer = self._define_run_frames(self._trajectory, start, stop, step, frames)
        indices = np.arange(len(self._trajectory))[slicer].tolist()
        self._preflight(indices)
        own = None
        try:
            if dask:
                if client is None:
                    from distributed import Client

                    client = own = Client(scheduler, set_as_default=False)
                producer: Any = _Dask(self, indices, client, n_blocks) if indices else _Serial(self, indices)
            elif threads and threads > 1:
                producer = _Threads(self, indices, threads)
            else:
                producer = _Serial(self, indices)
            self._stream(indices, producer, verbose, progressbar_kwargs)
        finally:
            if own is not None:
                own.close()
        return self

    def _thread_count(self, backend: Any, n_workers: int | None, n_threads: int | None) -> int | None:
        if n_threads is not None and n_threads < 1:
            raise ValueError("n_threads must be at least 1")
        if n_workers is not None and n_workers < 1:
            raise ValueError("n_workers must be at least 1")
        if _is_threads(backend):
            count = n_workers if n_workers is not None else getattr(backend, "n_workers", None)
            if n_threads is not None and count is not None and n_threads != count:
                raise ValueError("n_threads and n_workers disagree; give the thread count once")
            return count or n_threads or 1
        if n_threads is not None and backend not in (None, "serial"):
            raise ValueError(f"n_threads is the thread count of tkz's threads; use n_workers with backend={backend!r}")
        return n_threads

    def _preflight(self, indices: Sequence[int]) -> None:
        """Check the first frame before any analysis: a bad box fails here, not mid-run."""
        if not indices:
            return
        ts, error = _read_frame(self._trajectory, indices[0])
        if error is None:
            self.builder.compact_frame(ts)

    def _stream(self, indices: Sequence[int], producer: Any, verbose: bool,
                progressbar_kwargs: dict[str, Any]) -> None:
        collector = _Collector(self, self._store_rows)
        order = _InOrder([collector, *self._sinks], self._tracker_for(indices))
        for sink in self._sinks:
            sink.start(self, indices)
        bar = ProgressBar(total=len(indices), verbose=verbose, **progressbar_kwargs)
        status = "failed"
        try:
            for outcome in producer:
                order.add(outcome)
                producer.advance(order.next)
                bar.update(1)
            status = "complete"
        except KeyboardInterrupt:
            status = "interrupted"
            raise
        finally:
            try:
                for outcome in producer.stop():
                    order.add(outcome)
                order.flush()
                order.close_tracks()
            finally:
                bar.close()
                self.frames = np.array([r["frame"] for r in collector.rows], dtype=int)
                self.times = np.array([r["time_ps"] for r in collector.rows], dtype=float)
                self.n_frames = len(collector.rows)
                self._fill_results(collector, order, status)
                for sink in self._sinks:
                    sink.finish(status)

    def _tracker_for(self, frames: Sequence[int]) -> CageTracker | None:
        """The run's cage tracker; None (with a warning) for frames not in increasing order."""
        if any(b <= a for a, b in zip(frames, frames[1:])):
            warnings.warn("the frames of the run are not in increasing order, so its cages are not tracked "
                          "(results.tracks stays empty and the cages have no track id)", UntrackedFramesWarning,
                          stacklevel=4)
            self._tracker = None
        else:
            self._tracker = CageTracker(self.track_gap)
        return self._tracker

    def _fill_results(self, collector: _Collector, order: _InOrder, status: str) -> None:
        rows = collector.rows
        results = HydrateResults()
        results.frames = rows
        results.cages = collector.cages
        results.guests = collector.guests
        results.occupancy = collector.types
        results.tracks = sorted(collector.tracks, key=lambda r: r["track_id"])
        results.lifetimes = self._tracker.lifetime_table() if self._tracker is not None else []
        for key in ("caged_waters", "largest_cluster_cages", "largest_cluster_waters"):
            results[key] = np.array([r[key] for r in rows], dtype=int)
        if self._label_frames is not None:
            results.water_labels = (np.stack(collector.labels) if collector.labels
                                    else np.zeros((0, self.builder.n_waters), dtype=np.int8))
            results.water_label_frames = np.array(collector.label_frames, dtype=int)
            results.water_label_names = WATER_LABELS
        types = cage_types_of(rows)
        results.cage_types = types
        results.cage_counts = {t: np.array([r["cages_by_type"].get(t, 0) for r in rows], dtype=int) for t in types}
        nan = float("nan")
        results.f3_mean = np.array([nan if r["f3_mean"] is None else r["f3_mean"] for r in rows])
        results.f4_mean = np.array([nan if r["f4_mean"] is None else r["f4_mean"] for r in rows])
        results.status = status
        results.unreadable_frames = sorted(order.unreadable)
        results.warning_summary = warning_summary(rows)
        self.results = results
        for entry in results.warning_summary:
            remedy = limit_remedy(entry["warning"], self)
            if remedy:
                warnings.warn(
                    f"{entry['frames']} of {len(rows)} frame(s), the first frame {entry['first_frame']}: "
                    f"{entry['warning']} That is, {remedy}",
                    SearchLimitWarning,
                    stacklevel=4,
                )
        if order.unreadable:
            first, why = results.unreadable_frames[0]
            warnings.warn(
                f"{len(order.unreadable)} frame(s) could not be read and were skipped, the first is frame {first} "
                f"({why}); the results hold the {len(rows)} frame(s) that were read",
                UnreadableFrameWarning,
                stacklevel=4,
            )

