"""tkz.openmm.HydrateReporter on a few steps of the bundled structure I hydrate in OpenMM."""

from __future__ import annotations

import csv
import json

import pytest

pytest.importorskip("openmm")

from openmm_system import hydrate_simulation  # noqa: E402
from tkz.openmm import HydrateReporter  # noqa: E402

GUESTS = {"guest_selection": "resname CH4", "guest_center": "C", "options": {"bond_mode": "oo"}}


def _rows(folder):
    with open(folder / "frames.csv", newline="", encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


@pytest.mark.parametrize("background", [True, False])
def test_the_reporter_writes_the_rows_of_every_report(tmp_path, background):
    simulation = hydrate_simulation()
    reporter = HydrateReporter(tmp_path / "run", 5, simulation.topology, background=background, **GUESTS)
    simulation.reporters.append(reporter)
    simulation.step(20)
    reporter.close()
    rows = _rows(tmp_path / "run")
    assert [int(r["frame"]) for r in rows] == [0, 1, 2, 3]
    assert [float(r["time_ps"]) for r in rows] == pytest.approx([0.005, 0.010, 0.015, 0.020])
    first = rows[0]
    # The crystal's cages at the first report: 16 "512" and 48 "51262", a methane in each.
    assert (int(first["cages_512"]), int(first["cages_51262"]), int(first["cages_filled"])) == (16, 48, 64)
    assert int(first["n_waters"]) == 368 and int(first["n_guests"]) == 64
    record = json.loads((tmp_path / "run" / "run.json").read_text())
    assert record["status"] == "complete" and record["frames"]["analysed"] == 4
    assert record["openmm"] == {"report_interval": 5, "first_step": 5, "last_step": 20, "frames_reported": 4}
    assert record["versions"]["openmm"]


@pytest.mark.parametrize("background", [True, False])
def test_a_stop_condition_ends_the_simulation_loop(tmp_path, background):
    simulation = hydrate_simulation()
    reporter = HydrateReporter(tmp_path / "run", 4, simulation.topology, background=background,
                               stop_when="cages >= 60 and guests_caged > 60", **GUESTS)
    simulation.reporters.append(reporter)
    loops = 0
    while not reporter.stopped and loops < 500:
        simulation.step(4)
        loops += 1
    reporter.close()
    assert reporter.stopped and loops < 500
    assert len(_rows(tmp_path / "run")) == 1   # the condition holds at the first report, the run's last frame
    record = json.loads((tmp_path / "run" / "run.json").read_text())
    assert record["status"] == "stopped" and record["stop"]["frame"] == 0


def test_an_earlier_run_is_not_replaced_without_overwrite(tmp_path):
    simulation = hydrate_simulation()
    HydrateReporter(tmp_path / "run", 5, simulation.topology, **GUESTS).close()
    with pytest.raises(ValueError, match="holds the results of an earlier run; pass overwrite=True"):
        HydrateReporter(tmp_path / "run", 5, simulation.topology, **GUESTS)
    HydrateReporter(tmp_path / "run", 5, simulation.topology, overwrite=True, **GUESTS).close()


def test_a_folder_has_one_writer(tmp_path):
    simulation = hydrate_simulation()
    first = HydrateReporter(tmp_path / "run", 5, simulation.topology, **GUESTS)
    try:
        with pytest.raises(ValueError, match=r"output folder '.*run' is in use by another tkz run"):
            HydrateReporter(tmp_path / "run", 5, simulation.topology, overwrite=True, **GUESTS)
    finally:
        first.close()
    HydrateReporter(tmp_path / "run", 5, simulation.topology, overwrite=True, **GUESTS).close()


def test_a_failure_while_the_tables_are_closed_is_recorded(tmp_path, monkeypatch):
    from tkz import output

    def failing(path, lifetimes):
        raise ValueError("a lifetime row without its track")

    monkeypatch.setattr(output, "write_lifetimes_csv", failing)
    simulation = hydrate_simulation()
    reporter = HydrateReporter(tmp_path / "run", 5, simulation.topology, **GUESTS)
    simulation.reporters.append(reporter)
    simulation.step(10)
    with pytest.raises(ValueError, match="a lifetime row without its track"):
        reporter.close()
    record = json.loads((tmp_path / "run" / "run.json").read_text())
    assert (record["status"], record["error"]) == ("failed", "ValueError: a lifetime row without its track")
    assert record["frames"]["analysed"] == 2
    # The folder's lock was released: a new run may write it.
    monkeypatch.undo()
    HydrateReporter(tmp_path / "run", 5, simulation.topology, overwrite=True, **GUESTS).close()
