"""An OpenMM reporter that analyses the hydrate while the simulation runs.

:class:`HydrateReporter` is a standard OpenMM reporter: add it to
``simulation.reporters`` and every ``report_interval`` steps it asks OpenMM
for the positions and the periodic box only, analyses the frame as ``tkz``
does (cages, occupancy, clusters, tracks, F3/F4) and writes the same results
folder, row by row::

    from tkz.openmm import HydrateReporter

    reporter = HydrateReporter("hydrate-run", 1000, simulation.topology,
                               guest_selection="resname CH4", guest_center="C",
                               stop_when="largest_cluster_cages < 20")
    simulation.reporters.append(reporter)
    while not reporter.stopped:
        simulation.step(10_000)
    reporter.close()

With ``background=True`` (the default) the frames are analysed on a thread
of their own, so that the simulation does not wait for them; the rows still
come in step order, and :meth:`HydrateReporter.close` waits for the last.
Needs the ``openmm`` extra (``pip install 'tkz[openmm]'``).
"""

from __future__ import annotations

import queue
import threading
import time
from collections.abc import Iterator, Sequence
from importlib import metadata
from pathlib import Path
from typing import Any

import numpy as np

from .follow import FollowedFrame
from .frames import DEFAULT_HYDROGEN_NAMES, DEFAULT_OXYGEN_NAMES, DEFAULT_WATER_SELECTION
from .results_folder import FolderLock, remove_earlier_outputs, versions

__all__ = ["HydrateReporter", "universe_of_topology"]

_END = object()


def universe_of_topology(topology: Any) -> Any:
    """An MDAnalysis Universe with the atoms, names and residues of an OpenMM topology (no coordinates).

    The selections of tkz (``resname SOL HOH ...``, atom names) then work on
    the OpenMM system as they do on a GROMACS or PDB topology.
    """
    import MDAnalysis as mda

    atoms = list(topology.atoms())
    residues = list(topology.residues())
    index_of = {residue.index: k for k, residue in enumerate(residues)}
    universe = mda.Universe.empty(len(atoms), n_residues=len(residues),
                                  atom_resindex=[index_of[a.residue.index] for a in atoms], trajectory=True)
    universe.add_TopologyAttr("names", [a.name for a in atoms])
    universe.add_TopologyAttr("resnames", [r.name for r in residues])
    universe.add_TopologyAttr("resids", [int(r.id) if str(r.id).lstrip("-").isdigit() else k + 1
                                         for k, r in enumerate(residues)])
    return universe


class _Reports:
    """The driver of the reporter's run: the frames that ``report`` hands over, in step order."""

    def __init__(self, reporter: HydrateReporter) -> None:
        self.reporter = reporter
        self.frames: queue.Queue[Any] = queue.Queue()
        self.stopping = False
        self.outstanding = False

    def __iter__(self) -> Iterator[Any]:
        from .outcome import analyze_timestep, wants_labels

        a = self.reporter.analysis
        position = 0
        while True:
            item = self.frames.get()
            self.outstanding = True
            try:
                if item is _END or self.stopping:
                    self._done()
                    return
                outcome = analyze_timestep(a.builder, a.resolved_options, item, position, a.guest_kinds,
                                           labels=wants_labels(a._label_frames, item.frame), profile=a.profile)
            except BaseException:
                self._done()
                raise
            position += 1
            yield outcome
            self._done()  # the ordered step has taken it: a waiting report() may return

    def _done(self) -> None:
        if self.outstanding:
            self.outstanding = False
            self.frames.task_done()

    def advance(self, delivered: int) -> None:
        pass

    def stop(self) -> list[Any]:
        # The run ends here (stopped, or failed): the frame last handed over is done.
        self.stopping = True
        self._done()
        return []


class HydrateReporter:
    """Analyse a running OpenMM simulation every ``report_interval`` steps into a tkz results folder.

    Parameters
    ----------
    out : str or path-like
        The results folder (created; an existing folder with earlier results
        is refused unless ``overwrite``).
    report_interval : int
        Steps between analysed frames.
    topology : openmm.app.Topology
        The simulation's topology: waters and guests are chosen by its residue
        and atom names, with the defaults of the ``tkz`` command.
    water_selection, oxygen_names, hydrogen_names, guest_selection, guest_center
        As for :class:`tkz.analysis.HydrateAnalysis`.
    options : dict, optional
        Analysis options (those of ``tkz -O``).
    track_gap : int
        Cage tracks bridge absences of at most this many frames.
    stop_when : str, optional
        A condition over the ``frames.csv`` columns (:mod:`tkz.conditions`);
        once it holds (for ``stop_after`` frames in a row) :attr:`stopped`
        turns True and no further frame is analysed.
    stop_after : int
        Frames in a row for which ``stop_when`` must hold.
    background : bool
        Analyse on a thread of its own (the simulation does not wait); False
        analyses each frame inside ``report``.
    plots : bool
        Draw the run's pictures when the reporter is closed (needs matplotlib).
    overwrite : bool
        Replace the results of an earlier run in ``out``.
    """

    def __init__(
        self,
        out: str | Path,
        report_interval: int,
        topology: Any,
        *,
        water_selection: str = DEFAULT_WATER_SELECTION,
        oxygen_names: str | Sequence[str] = DEFAULT_OXYGEN_NAMES,
        hydrogen_names: str | Sequence[str] = DEFAULT_HYDROGEN_NAMES,
        guest_selection: str | None = None,
        guest_center: str | dict[str, str] | None = None,
        options: dict[str, Any] | None = None,
        track_gap: int = 0,
        stop_when: str | None = None,
        stop_after: int = 1,
        background: bool = True,
        plots: bool = False,
        overwrite: bool = False,
    ) -> None:
        from . import output
        from .analysis import HydrateAnalysis

        if int(report_interval) < 1:
            raise ValueError(f"report_interval must be at least 1 step, not {report_interval}")
        self.report_interval = int(report_interval)
        self.out = Path(out)
        if self.out.exists() and not self.out.is_dir():
            raise ValueError(f"the results folder {self.out} is a file")
        if self.out.is_dir() and any(output.is_output_name(p.name) for p in self.out.iterdir()) and not overwrite:
            raise ValueError(f"{self.out} holds the results of an earlier run; pass overwrite=True to replace them")
        self.analysis = HydrateAnalysis(
            universe_of_topology(topology), water_selection=water_selection, oxygen_names=oxygen_names,
            hydrogen_names=hydrogen_names, guest_selection=guest_selection, guest_center=guest_center,
            options=options or {}, track_gap=track_gap)
        self._stop_rule = self.analysis._stop_rule(stop_when, stop_after)
        self.background = background
        self.plots = plots
        self.out.mkdir(parents=True, exist_ok=True)
        # One writer per results folder, as for the tkz command; released by close().
        self._lock = FolderLock(self.out)
        if overwrite:
            remove_earlier_outputs(self.out)
        b = self.analysis.builder
        self.writer = output.RunWriter(self.out, with_guests=b.n_guests > 0, guest_kinds=self.analysis.guest_kinds)
        self._started = time.time()
        self._steps: list[int] = []
        self._reports = _Reports(self)
        self._error: BaseException | None = None
        self._closed = False
        self._record = self._run_record()
        output.write_json(self.out / "run.json", self._record)
        self._thread = threading.Thread(target=self._run, name="tkz-openmm-reporter", daemon=True)
        self._thread.start()

    # -- the OpenMM reporter interface ---------------------------------------------------
    def describeNextReport(self, simulation: Any) -> dict[str, Any]:  # noqa: N802 - OpenMM's name
        """The steps until the next report, and what it needs: positions and the box only."""
        steps = self.report_interval - simulation.currentStep % self.report_interval
        return {"steps": steps, "periodic": False, "include": ["positions"]}

    def report(self, simulation: Any, state: Any) -> None:
        """Hand the frame of this step to the analysis (and wait for it unless in the background)."""
        if self._closed:
            raise RuntimeError("the reporter is closed")
        if self._error is not None:
            raise RuntimeError(f"the analysis of an earlier report failed: {self._error!r}") from self._error
        if self.stopped:
            return
        from openmm import unit

        positions = state.getPositions(asNumpy=True).value_in_unit(unit.angstrom)
        vectors = state.getPeriodicBoxVectors(asNumpy=True).value_in_unit(unit.angstrom)
        from MDAnalysis.lib.mdamath import triclinic_box

        frame = FollowedFrame(len(self._steps), float(state.getTime().value_in_unit(unit.picosecond)),
                              np.asarray(positions, dtype=np.float64),
                              np.asarray(triclinic_box(*np.asarray(vectors, dtype=np.float64))),
                              {"step": int(simulation.currentStep)})
        self._steps.append(int(simulation.currentStep))
        self._reports.frames.put(frame)
        if not self.background:
            self._reports.frames.join()
            if self._error is not None:
                raise RuntimeError(f"the analysis failed: {self._error!r}") from self._error

    # -- state ---------------------------------------------------------------------------
    @property
    def stopped(self) -> bool:
        """Whether the stop condition has held (the simulation loop may end)."""
        return self._stop_rule is not None and self._stop_rule.met

    @property
    def results(self) -> Any:
        """The run's results (:class:`tkz.analysis.HydrateResults`), complete after :meth:`close`."""
        return self.analysis.results

    def close(self) -> None:
        """Wait for every reported frame to be analysed, finish the tables and run.json."""
        if self._closed:
            return
        self._closed = True
        self._reports.frames.put(_END)
        self._thread.join()
        try:
            self._finish()
        finally:
            self._lock.release()
        if self._error is not None:
            raise RuntimeError(f"the analysis failed: {self._error!r}") from self._error

    def __enter__(self) -> HydrateReporter:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- the analysis thread and the record ----------------------------------------------
    def _run(self) -> None:
        try:
            self.analysis._sinks, self.analysis._store_rows = [self.writer], False
            self.analysis._label_frames = None
            self.analysis._stream([], self._reports, False, {}, self._stop_rule, total=None)
        except BaseException as exc:  # noqa: BLE001 - reported to the simulation's thread
            self._error = exc
            # Keep taking reports so that a waiting report() or close() returns.
            while True:
                item = self._reports.frames.get()
                self._reports.frames.task_done()
                if item is _END:
                    break

    def _run_record(self) -> dict[str, Any]:

        a = self.analysis
        return {
            "status": "running",
            "versions": {**versions(), "openmm": _openmm_version()},
            "options": a.resolved_options,
            "options_given": a.options,
            "openmm": {"report_interval": self.report_interval, "first_step": None, "last_step": None,
                       "frames_reported": 0},
            "tracking": {"track_gap": a.track_gap, "definition": "intermittent" if a.track_gap else "continuous"},
            "stop": None if self._stop_rule is None else self._stop_rule.record(),
            "waters": a.builder.n_waters,
            "guests": a.builder.n_guests,
            "guest_kinds": a.guest_kinds,
            "frames": {"analysed": 0},
            "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self._started)),
            "finished_utc": None,
        }

    def _finish(self) -> None:
        from . import output

        results = self.analysis.results
        rows = results.get("frames", [])
        lifetimes = results.get("lifetimes", [])
        written: list[str] = []
        failure: Exception | None = None
        try:
            written = self.writer.close(rows, lifetimes)
            if self.plots and rows:
                from .replot import plot_folder

                written += plot_folder(self.out)
        except Exception as exc:  # a full disk, say: run.json still records the failure
            failure = exc
        error = self._error or failure
        status = "failed" if error is not None else results.get("status", "complete")
        self._record.update(
            status=status,
            error=None if error is None else f"{type(error).__name__}: {error}",
            cage_types=results.get("cage_types", []),
            warnings=results.get("warning_summary", []),
            files=[*written, "run.json"],
            finished_utc=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        )
        self._record["frames"]["analysed"] = len(rows)
        self._record["openmm"].update(first_step=self._steps[0] if self._steps else None,
                                      last_step=self._steps[-1] if self._steps else None,
                                      frames_reported=len(self._steps))
        if self._stop_rule is not None:
            self._record["stop"] = self._stop_rule.record()
        output.write_json(self.out / "run.json", self._record)
        if failure is not None:
            raise failure


def _openmm_version() -> str | None:
    try:
        return metadata.version("openmm")
    except metadata.PackageNotFoundError:
        return None
