"""Cage tracking across the analysed frames of a run.

A cage of one analysed frame continues a track of the previous analysed frame
when it has the same type and exactly the same waters (the key by which the
cage search tells cages apart). :class:`CageTracker` is fed the frames one by
one in frame order and keeps only the tracks alive in the last frame, so its
memory grows with the live cages, not with the frames.

What the numbers mean, with strides and gaps:

* Only analysed frames are seen. A track is a run of consecutive analysed
  frames holding the same cage; a cage missing from one analysed frame and
  back in a later one starts a new track. With a stride, a cage that vanishes
  and returns between two analysed frames looks continuous: under a stride the
  tracks are the full run's tracks subsampled, as long as no cage leaves for
  less than the stride.
* ``birth_frame``/``last_frame`` are the first and last analysed frames holding
  the cage, ``death_frame`` the first analysed frame after it without it (None
  when the cage is still there at the last analysed frame).
* ``frames_seen`` (the lifetime in frames analysed) counts the analysed frames
  of the track. ``lifetime_ps`` = time(last) - time(birth) is what was
  observed (0 for a cage seen once), a lower bound of the true lifetime;
  ``lifetime_max_ps`` = time(death) - time(analysed frame before birth) is
  the upper bound allowed by the sampling (None when either end is censored).
* ``censored_start`` marks tracks present in the first analysed frame (born
  then or earlier), ``censored_end`` tracks present in the last one (alive
  then, dying later or never).

Results depend only on the frames' cage arrays and their order, never on how
or where the frames were analysed.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

__all__ = ["CageTracker", "TRACK_COLUMNS", "LIFETIME_COLUMNS"]

#: Columns of the track rows (``cage_tracks.csv``).
TRACK_COLUMNS: tuple[str, ...] = (
    "track_id",
    "type",
    "n_waters",
    "birth_frame",
    "last_frame",
    "death_frame",
    "birth_time_ps",
    "last_time_ps",
    "death_time_ps",
    "frames_seen",
    "lifetime_ps",
    "lifetime_max_ps",
    "censored_start",
    "censored_end",
    "waters",
)

#: Columns of :meth:`CageTracker.lifetime_table`, the lifetime distribution by type.
LIFETIME_COLUMNS: tuple[str, ...] = (
    "type",
    "frames_seen",
    "tracks",
    "censored",
    "mean_lifetime_ps",
)

_INT32_MAX = np.iinfo(np.int32).max


class CageTracker:
    """Persistent track ids for the cages of successive analysed frames.

    Track ids count from 0 in order of birth: by frame, then by the cage's
    place in its frame. Call :meth:`update` once per analysed frame in
    increasing frame order, collect ended tracks with :meth:`pop_finished`
    whenever convenient (for writing them out), and call :meth:`close` after
    the last frame.

    Attributes
    ----------
    n_frames : int
        Frames fed so far.
    n_tracks : int
        Tracks started so far.
    """

    def __init__(self) -> None:
        self.n_frames = 0
        self.n_tracks = 0
        self._closed = False
        self._frame: int | None = None
        self._time: float | None = None
        # Key (type name, waters as int32 bytes) -> [track id, birth position,
        # birth frame, birth time, time of the analysed frame before birth].
        self._live: dict[tuple[str, bytes], list[Any]] = {}
        self._finished: list[dict[str, Any]] = []
        # (type, frames seen) -> [tracks, censored tracks, summed lifetime in ps]
        self._lifetimes: dict[tuple[str, int], list[Any]] = {}

    @property
    def n_live(self) -> int:
        """Tracks alive in the last frame fed."""
        return len(self._live)

    def update(
        self,
        frame: int,
        time_ps: float,
        type_codes: Any,
        type_names: Sequence[str],
        water_offsets: Any,
        waters: Any,
    ) -> np.ndarray:
        """Match the cages of the next analysed frame to the live tracks.

        Parameters
        ----------
        frame : int
            Frame number, larger than that of the previous call.
        time_ps : float
            Time of the frame, ps.
        type_codes : array_like
            (C,) index of every cage's type in ``type_names``.
        type_names : sequence of str
            Cage type names of this frame (they may differ between frames;
            cages are matched by name).
        water_offsets, waters : array_like
            Cage water CSR: the waters of cage i (any fixed water numbering of
            the run, such as oxygen atom indices) are
            ``waters[water_offsets[i]:water_offsets[i + 1]]``.

        Returns
        -------
        numpy.ndarray
            (C,) int64, the track id of every cage.

        Raises
        ------
        ValueError
            For frames out of order, after :meth:`close`, malformed arrays or
            two cages of the frame with the same type and waters.
        """
        if self._closed:
            raise ValueError("the tracker is closed")
        frame = int(frame)
        if self._frame is not None and frame <= self._frame:
            raise ValueError(f"frames must be fed in increasing order: frame {frame} after frame {self._frame}")
        keys = _keys(type_codes, type_names, water_offsets, waters)
        if len(set(keys)) != len(keys):
            raise ValueError(f"frame {frame}: two cages have the same type and waters")
        position = self.n_frames
        before = self._time
        time_ps = float(time_ps)
        ids = np.empty(len(keys), dtype=np.int64)
        live: dict[tuple[str, bytes], list[Any]] = {}
        old = self._live
        for k, key in enumerate(keys):
            state = old.pop(key, None)
            if state is None:
                state = [self.n_tracks, position, frame, time_ps, before]
                self.n_tracks += 1
            ids[k] = state[0]
            live[key] = state
        # What is left of the previous live set has just died.
        self._end(sorted(old.items(), key=lambda item: item[1][0]), death=(frame, time_ps))
        self._live = live
        self._frame, self._time = frame, time_ps
        self.n_frames += 1
        return ids

    def pop_finished(self) -> list[dict[str, Any]]:
        """The rows of the tracks ended since the last call (keys :data:`TRACK_COLUMNS`).

        Rows come in order of death, then track id; after :meth:`close` they
        include the tracks alive at the last frame.
        """
        rows, self._finished = self._finished, []
        return rows

    def close(self) -> list[dict[str, Any]]:
        """End the run: the live tracks end censored at the last frame.

        Returns
        -------
        list of dict
            All rows not yet popped (see :meth:`pop_finished`).
        """
        if not self._closed:
            self._closed = True
            self._end(sorted(self._live.items(), key=lambda item: item[1][0]), death=None)
            self._live = {}
        return self.pop_finished()

    def lifetime_table(self) -> list[dict[str, Any]]:
        """The lifetime distribution by type of the ended tracks.

        Returns
        -------
        list of dict
            Keys :data:`LIFETIME_COLUMNS`, sorted by type then frames seen:
            ``tracks`` of that type lasting ``frames_seen`` analysed frames,
            ``censored`` of them touching the first or last analysed frame,
            and their ``mean_lifetime_ps``.
        """
        table = []
        for (kind, seen), (tracks, censored, total) in sorted(self._lifetimes.items()):
            table.append(
                {
                    "type": kind,
                    "frames_seen": seen,
                    "tracks": tracks,
                    "censored": censored,
                    "mean_lifetime_ps": total / tracks,
                }
            )
        return table

    def _end(self, items: list[tuple[tuple[str, bytes], list[Any]]], death: tuple[int, float] | None) -> None:
        last_position = self.n_frames - 1
        for (kind, blob), (track, born_at, birth_frame, birth_time, before) in items:
            waters = np.frombuffer(blob, dtype="<i4").tolist()
            lifetime = self._time - birth_time
            censored_start = born_at == 0
            censored_end = death is None
            upper = None if censored_start or censored_end else death[1] - before
            seen = last_position - born_at + 1
            self._finished.append(
                {
                    "track_id": track,
                    "type": kind,
                    "n_waters": len(waters),
                    "birth_frame": birth_frame,
                    "last_frame": self._frame,
                    "death_frame": None if death is None else death[0],
                    "birth_time_ps": birth_time,
                    "last_time_ps": self._time,
                    "death_time_ps": None if death is None else death[1],
                    "frames_seen": seen,
                    "lifetime_ps": lifetime,
                    "lifetime_max_ps": upper,
                    "censored_start": censored_start,
                    "censored_end": censored_end,
                    "waters": waters,
                }
            )
            entry = self._lifetimes.setdefault((kind, seen), [0, 0, 0.0])
            entry[0] += 1
            entry[1] += int(censored_start or censored_end)
            entry[2] += lifetime


def _keys(type_codes: Any, type_names: Sequence[str], water_offsets: Any, waters: Any) -> list[tuple[str, bytes]]:
    """The key of every cage: its type name and its sorted waters as int32 bytes."""
    codes = np.asarray(type_codes)
    offsets = np.asarray(water_offsets)
    values = np.asarray(waters)
    n = len(codes)
    for array, what in ((codes, "type codes"), (offsets, "water offsets"), (values, "waters")):
        if array.ndim != 1 or (len(array) and not np.issubdtype(array.dtype, np.integer)):
            raise ValueError(f"{what} must be a one-dimensional integer array")
    names = list(type_names)
    if n and (codes.min() < 0 or codes.max() >= len(names)):
        raise ValueError("type codes must index the type names")
    offsets = offsets.astype(np.int64, copy=False)
    if len(offsets) != n + 1 or offsets[0] != 0 or offsets[-1] != len(values) or np.any(np.diff(offsets) < 0):
        raise ValueError("water offsets must partition the waters, one entry per cage plus one")
    if len(values) and (values.min() < 0 or values.max() > _INT32_MAX):
        raise ValueError("waters must be non-negative 32-bit indices")
    values = values.astype("<i4")
    if n == 0:
        return []
    # Waters in ascending order within every cage, as the cage search gives
    # them; sort the cages that are not, so the key does not depend on order.
    lengths = np.diff(offsets)
    cage_of_entry = np.repeat(np.arange(n), lengths)
    step_down = np.flatnonzero((values[1:] < values[:-1]) & (cage_of_entry[1:] == cage_of_entry[:-1]))
    if len(step_down):
        values = values[np.lexsort((values, cage_of_entry))]
    blob = values.tobytes()
    bounds = (offsets * 4).tolist()
    kinds = [names[c] for c in codes.tolist()]
    return [(kind, blob[a:b]) for kind, a, b in zip(kinds, bounds[:-1], bounds[1:])]
