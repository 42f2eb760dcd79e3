"""The ``tkz`` command end to end: tables, JSON, plots, XYZ and its errors."""

from __future__ import annotations

import csv
import json
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest
from matplotlib import image as mpimg

from test_trajectory import DT_PS, N_FRAMES, HydrateAnalysis, write_trajectory
from tkz.cli import main

SELECT = ["--water", "resname SOL", "--guest", "resname CH4", "--guest-center", "C"]


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    return write_trajectory(tmp_path_factory.mktemp("cli"))


def _csv(path: pathlib.Path) -> list[dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


def _assert_png_has_a_picture(path: pathlib.Path) -> None:
    pixels = mpimg.imread(path)[..., :3]
    assert pixels.shape[0] >= 300 and pixels.shape[1] >= 300
    ink = np.any(pixels < 0.9, axis=-1).mean()  # share of pixels that are not near white
    assert 0.01 < ink < 0.9
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 20  # lines, text and colours, not a flat fill


def test_end_to_end(system, tmp_path, capsys):
    out = tmp_path / "results"
    argv = [system.topology, system.trajectory, *SELECT, "-O", "occupancy_mode=auto", "-O", "ring_sizes=[4,5,6]",
            "-t", "2", "--stride", "2", "--snapshot", "2", "-o", str(out)]
    assert main(argv) == 0
    err = capsys.readouterr().err
    assert "analysing 3 frame(s) of 368 waters and 64 guests on 2 thread(s)" in err
    assert "3/3" in err  # the progress bar
    assert "analysed 3 frame(s)" in err and "Traceback" not in err

    want = HydrateAnalysis(system.universe(), water_selection="resname SOL", guest_selection="resname CH4",
                           guest_center="C", options={"occupancy_mode": "auto"}).run(step=2)
    frames = _csv(out / "frames.csv")
    assert [int(r["frame"]) for r in frames] == [0, 2, 4]
    assert [float(r["time_ps"]) for r in frames] == pytest.approx([0.0, 2 * DT_PS, 4 * DT_PS])
    for row, ref in zip(frames, want.results.frames):
        assert int(row["cages_512"]) == ref["cages_by_type"]["512"] == 16
        assert int(row["cages_51262"]) == ref["cages_by_type"]["51262"] == 48
        assert int(row["cages"]) == 64 and int(row["guests_caged"]) == ref["guests_caged"]
        assert float(row["f4_mean"]) == pytest.approx(ref["f4_mean"], rel=1e-12)
    cages = _csv(out / "cages.csv")
    assert len(cages) == len(want.results.cages) == 3 * 64
    first = want.results.cages[0]
    assert cages[0]["object_id"] == first["object_id"] and cages[0]["type"] == first["type"]
    assert [int(w) for w in cages[0]["waters"].split()] == first["waters"]
    assert float(cages[0]["center_x_nm"]) == pytest.approx(first["center_x_nm"], rel=1e-12)

    run = json.loads((out / "run.json").read_text())
    assert run["versions"]["core"] == "0.3.12" and run["versions"]["MDAnalysis"]
    assert run["options"] == {"occupancy_mode": "auto", "ring_sizes": [4, 5, 6]}
    assert run["argv"] == ["tkz", *argv] and run["command_line"].startswith("tkz ")
    assert run["frames"] == {"first": 0, "last": N_FRAMES - 1, "stride": 2, "analysed": 3}
    assert run["cage_types"] == ["512", "51262"]

    for png in ("cage_counts.png", "f4.png", "cages_frame2.png"):
        _assert_png_has_a_picture(out / png)
    lines = (out / "cages_frame2.xyz").read_text().splitlines()
    assert int(lines[0]) == 64 and len(lines) == 66
    assert 'Lattice="24.00' in lines[1] and "Properties=species:S:1:pos:R:3" in lines[1]
    species = [line.split()[0] for line in lines[2:]]
    assert sorted(set(species)) == ["512", "51262"] and species.count("512") == 16
    xyz = np.array([[float(v) for v in line.split()[1:4]] for line in lines[2:]])
    mine = [c for c in want.results.cages if c["frame"] == 2]
    centres = np.array([[c["center_x_nm"], c["center_y_nm"], c["center_z_nm"]] for c in mine])
    np.testing.assert_allclose(xyz / 10.0, centres % system.box_nm, atol=1e-5)  # wrapped into the box
    assert np.all((xyz >= 0) & (xyz < system.box_nm * 10.0))


def test_results_are_never_overwritten_silently(system, tmp_path, capsys):
    out = tmp_path / "out"
    base = [system.topology, system.trajectory, *SELECT, "--last", "0", "-q", "--no-plots", "-o", str(out)]
    assert main(base) == 0
    before = (out / "frames.csv").read_bytes()
    (out / "notes.txt").write_text("mine")
    assert main([*base, "-O", "compute_f4=false"]) == 2
    assert "already holds files; pass --overwrite" in capsys.readouterr().err
    assert (out / "frames.csv").read_bytes() == before
    assert main([*base, "-O", "compute_f4=false", "--overwrite"]) == 0
    assert _csv(out / "frames.csv")[0]["f4_mean"] == ""
    assert (out / "notes.txt").read_text() == "mine"


def test_options_file_and_pairs(system, tmp_path):
    options = tmp_path / "options.json"
    options.write_text(json.dumps({"bond_mode": "oo", "cage_target_types": "I", "compute_f3": False}))
    out = tmp_path / "out"
    argv = [system.topology, system.trajectory, *SELECT, "--options-file", str(options), "-O", "compute_f3=true",
            "--first", "1", "--last", "2", "-q", "--no-plots", "-o", str(out)]
    assert main(argv) == 0
    run = json.loads((out / "run.json").read_text())
    assert run["options"] == {"bond_mode": "oo", "cage_target_types": "I", "compute_f3": True}
    rows = _csv(out / "frames.csv")
    assert [r["frame"] for r in rows] == ["1", "2"] and all(r["f3_mean"] for r in rows)
    assert not (out / "f4.png").exists()


def test_dask_scheduler_address(system, tmp_path):
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, host="127.0.0.1",
                                           protocol="tcp://", dashboard_address=":0")
    try:
        a, b = tmp_path / "dask", tmp_path / "serial"
        common = [system.topology, system.trajectory, *SELECT, "-q", "--no-plots"]
        assert main([*common, "--scheduler", cluster.scheduler_address, "--blocks", "3", "-o", str(a)]) == 0
        assert main([*common, "-o", str(b)]) == 0
        assert main([*common, "--processes", "2", "--last", "2", "-o", str(tmp_path / "procs")]) == 0
        for name in ("frames.csv", "cages.csv"):
            assert (a / name).read_bytes() == (b / name).read_bytes()
            serial_rows = (b / name).read_text().splitlines()
            procs_rows = (tmp_path / "procs" / name).read_text().splitlines()
            assert procs_rows == [r for r in serial_rows if r.split(",")[0] in ("frame", "0", "1", "2")]
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cluster.close()


@pytest.fixture(scope="module")
def triclinic(tmp_path_factory):
    return write_trajectory(tmp_path_factory.mktemp("tric"), n_frames=1, angles=(90.0, 90.0, 60.0))


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.gro"], "input file 'missing.gro' does not exist"),
        (["{top}", "nothing.xtc"], "input file 'nothing.xtc' does not exist"),
        (["{top}", "{traj}", "--water", "resname HOH"], "the water selection 'resname HOH' matches no atoms"),
        (["{top}", "{traj}", "--water", "resname SOL", "--guest", "resname XE"],
         "the guest selection 'resname XE' matches no atoms"),
        (["{top}", "{traj}", "--water", "resname SOL", "--oxygen", "O"], "water residue SOL 1 has no oxygen named O"),
        (["{top}", "{traj}", "-O", "bond_cutoff=0.3"], "unknown analysis option 'bond_cutoff'"),
        (["{top}", "{traj}", "-O", "bond_mode"], "option 'bond_mode' is not of the form KEY=VALUE"),
        (["{top}", "{traj}", "-O", "bond_mode=xyz"], "bad analysis option: bond_mode must be auto, hbond, oo, or pairs"),
        (["{top}", "{traj}", "-O", "ring_sizes=[3]"], "bad analysis option: ring_sizes must be a nonempty subset"),
        (["{top}", "{traj}", "-O", "max_faces=many"], "bad analysis option: "),
        (["{top}", "{traj}", "--options-file", "{bad_json}"], "is not valid JSON"),
        (["{top}", "{traj}", "--options-file", "{list_json}"], "must hold a JSON object of options"),
        (["{top}", "{traj}", "--first", "7"], "first frame 7 is outside the trajectory (frames 0 to 4)"),
        (["{top}", "{traj}", "--first", "3", "--last", "1"], "last frame 1 is outside frames 3 to 4"),
        (["{top}", "{traj}", "--stride", "0"], "stride must be at least 1"),
        (["{top}", "{traj}", "-t", "0"], "threads must be at least 1"),
        (["{top}", "{traj}", "-t", "2", "-p", "2"], "use only one of --threads, --processes and --scheduler"),
        (["{top}", "{traj}", "-p", "0"], "processes must be at least 1"),
        (["{top}", "{traj}", "--stride", "2", "--snapshot", "1"], "snapshot frame 1 is not among the analysed frames"),
        (["{top}", "{bad_json}"], "cannot read"),
        (["{tric_top}", "{tric_traj}", "--water", "resname SOL"],
         "the box of frame 0 is not rectangular (angles 90, 90, 60 degrees)"),
    ],
)
def test_input_errors_give_one_line(system, triclinic, tmp_path, capsys, args, message):
    (tmp_path / "bad.json").write_text("{bond_mode: oo")
    (tmp_path / "list.json").write_text("[1, 2]")
    fill = {"top": system.topology, "traj": system.trajectory, "bad_json": str(tmp_path / "bad.json"),
            "list_json": str(tmp_path / "list.json"), "tric_top": triclinic.topology, "tric_traj": triclinic.trajectory}
    argv = [a.format(**fill) for a in args] + ["-q", "-o", str(tmp_path / "out")]
    assert main(argv) == 2
    err = capsys.readouterr().err.strip().splitlines()
    errors = [line for line in err if line.startswith("tkz: error: ")]
    assert len(errors) == 1 and message in errors[0]
    assert not any("Traceback" in line for line in err)
    assert not (tmp_path / "out").exists()  # nothing written on a failed run


def test_console_script(system, tmp_path):
    script = pathlib.Path(sys.executable).with_name("tkz")
    assert script.exists(), "the tkz command is installed with the package"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    done = subprocess.run([str(script), "--help"], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0 and "--scheduler" in done.stdout and "key=value".upper() in done.stdout.upper()
    done = subprocess.run([str(script), system.topology, system.trajectory, "--water", "resname NONE", "-o",
                           str(tmp_path / "o")], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.strip() == ("tkz: error: the water selection 'resname NONE' matches no atoms "
                                   "(residue names present: SOL (368), CH4 (64))")
