"""The results folder of a `tkz` run: one writer at a time, a clean end on a
full disk, exit status 130 however often Ctrl-C is pressed.

Everything that races, fills a disk or sends signals runs in a child process
with a timeout."""

import fcntl
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SANITIZED
from test_trajectory import write_trajectory
from tkz.cli import LOCK_NAME, main

SELECT = ["--water", "resname SOL", "--guest", "resname CH4", "--guest-center", "C", "-q", "--no-plots"]
TIMEOUT = 600 if SANITIZED else 180
TESTS = str(pathlib.Path(__file__).resolve().parent)


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    return write_trajectory(tmp_path_factory.mktemp("folder"), n_frames=40)


def child(code, *args, timeout=TIMEOUT):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    env.pop("PYTHONWARNINGS", None)
    return subprocess.run([sys.executable, "-W", "always::ResourceWarning", "-c", code, *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def test_a_held_folder_is_refused_before_anything_is_written(system, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    with open(out / LOCK_NAME, "w") as held:
        held.write("12345\n")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for extra in ([], ["--overwrite"]):
            assert main([system.topology, system.trajectory, *SELECT, "-o", str(out), *extra]) == 2
            err = capsys.readouterr().err
            assert f"tkz: error: output folder '{out}' is in use by another tkz run (process 12345)" in err, err
            assert sorted(p.name for p in out.iterdir()) == [LOCK_NAME]
    # Released (the holder ended): the next run writes the folder, and the lock
    # file does not count as an earlier run's output.
    assert main([system.topology, system.trajectory, *SELECT, "-o", str(out)]) == 0
    assert json.loads((out / "run.json").read_text())["status"] == "complete"
    assert main([system.topology, system.trajectory, *SELECT, "-o", str(tmp_path / "out")]) == 2
    assert "already holds files" in capsys.readouterr().err


RACE = r"""
import json, subprocess, sys
topology, trajectory, out = sys.argv[1:4]
select = ["--water", "resname SOL", "--guest", "resname CH4", "--guest-center", "C", "-q", "--no-plots"]
runs = [subprocess.Popen([sys.executable, "-c", "import sys; from tkz.cli import main; sys.exit(main(sys.argv[1:]))",
                          topology, trajectory, *select, "--stride", str(stride), "-o", out],
                         stderr=subprocess.PIPE, text=True) for stride in (1, 7, 3)]
print(json.dumps([[run.wait(), run.stderr.read()] for run in runs]))
"""


def test_runs_started_together_into_one_folder_leave_one_runs_results(system, tmp_path):
    for trial in range(2):
        out = tmp_path / f"mixed{trial}"
        done = child(RACE, system.topology, system.trajectory, out)
        assert done.returncode == 0, done.stderr[-3000:]
        runs = json.loads(done.stdout)
        codes = sorted(code for code, _ in runs)
        assert codes == [0, 2, 2], runs
        for code, err in runs:
            if code == 2:
                assert f"output folder '{out}'" in err and ("in use by another tkz run" in err
                                                            or "already holds files" in err), err
        # The folder holds exactly one run: its frames are that run's stride.
        record = json.loads((out / "run.json").read_text())
        assert record["status"] == "complete"
        stride = record["frames"]["stride"]
        frames = [line.split(",")[0] for line in (out / "frames.csv").read_text().splitlines()[1:]]
        assert frames == [str(f) for f in range(0, 40, stride)]
        cage_frames = {line.split(",")[0] for line in (out / "cages.csv").read_text().splitlines()[1:]}
        assert cage_frames <= set(frames)


# A disk of `capacity` bytes for the results folder: every file the run writes
# goes through tkz.output's open, whose writes fail with ENOSPC once the
# folder's files would hold more. Truncating or removing a file frees its room.
FULL_DISK = r"""
import errno, gc, io, json, os, pathlib, sys
import tkz.output
from tkz.cli import main

topology, trajectory, out, capacity = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3]), int(sys.argv[4])

class Disk(io.RawIOBase):
    def __init__(self, path, mode):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if "w" in mode else os.O_APPEND), 0o644)
    def writable(self):
        return True
    def write(self, data):
        used = sum(p.stat().st_size for p in out.iterdir() if p.is_file())
        if used + len(data) > capacity:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return os.write(self.fd, data)
    def close(self):
        if not self.closed:
            os.close(self.fd)
        super().close()

def small_disk_open(path, mode="r", newline=None, encoding=None):
    assert "w" in mode or "a" in mode, mode
    return io.TextIOWrapper(io.BufferedWriter(Disk(path, mode), 4096), encoding=encoding, newline=newline)

tkz.output.open = small_disk_open
code = main([topology, trajectory, "--water", "resname SOL", "--guest", "resname CH4", "--guest-center", "C",
             "-q", "--no-plots", "-o", str(out)])
gc.collect()
print(json.dumps({"code": code, "files": sorted(p.name for p in out.iterdir())}))
"""


@pytest.mark.parametrize("capacity", [6_000, 30_000, 60_000])
def test_a_full_disk_ends_the_run_cleanly(system, tmp_path, capacity):
    out = tmp_path / "out"
    out.mkdir()
    done = child(FULL_DISK, system.topology, system.trajectory, out, capacity)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["code"] == 1
    assert "tkz: error: OSError: [Errno 28] No space left on device" in done.stderr
    assert "ResourceWarning" not in done.stderr, done.stderr[-3000:]
    assert not [name for name in report["files"] if name.endswith(".tmp")], report
    record = json.loads((out / "run.json").read_text())
    assert record["status"] == "failed" and "No space left on device" in record["error"], record


def test_a_failure_while_the_tables_are_closed_is_recorded(system, tmp_path, capsys, monkeypatch):
    """Not only a full disk: whatever fails as the run's files are finished,
    run.json says "failed" with the reason, not "running"."""
    from tkz import output

    def failing(path, lifetimes):
        raise ValueError("a lifetime row without its track")

    monkeypatch.setattr(output, "write_lifetimes_csv", failing)
    out = tmp_path / "out"
    assert main([system.topology, system.trajectory, *SELECT, "-o", str(out)]) == 1
    assert "tkz: error: ValueError: a lifetime row without its track" in capsys.readouterr().err
    record = json.loads((out / "run.json").read_text())
    assert (record["status"], record["error"]) == ("failed", "ValueError: a lifetime row without its track")


# Ctrl-C pressed three times in quick succession at a random moment of a run,
# trial after trial in one interpreter (the command's handler is restored
# after each; this process ignores Ctrl-C outside the runs).
CTRL_C = r"""
import io, json, os, pathlib, random, signal, sys, threading, time
from tkz.cli import main

topology, trajectory, folder, trials = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3]), int(sys.argv[4])
args = [topology, trajectory, "--water", "resname SOL", "--guest", "resname CH4", "--guest-center", "C",
        "-q", "--no-plots"]
signal.signal(signal.SIGINT, signal.SIG_IGN)
durations = []
for k in range(2):  # the first run also imports what the command needs
    start = time.perf_counter()
    main([*args, "-o", str(folder / f"timing{k}")])
    durations.append(time.perf_counter() - start)
duration = min(durations)
rng = random.Random(5)
report = []
for trial in range(trials):
    out = folder / f"run{trial}"
    delay = rng.uniform(0.0, duration)
    gaps = [rng.uniform(0.0, 0.003) for _ in range(2)]

    def press():
        time.sleep(delay)
        for gap in [0.0, *gaps]:
            time.sleep(gap)
            os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press)
    stderr, sys.stderr = sys.stderr, io.StringIO()
    try:
        presser.start()
        code = main([*args, "-o", str(out)])
        presser.join()
    finally:
        err, sys.stderr = sys.stderr.getvalue(), stderr
    status = json.loads((out / "run.json").read_text())["status"] if (out / "run.json").exists() else None
    report.append([code, status, [line for line in err.splitlines() if "error" in line or "Traceback" in line]])
print(json.dumps(report))
"""


def test_repeated_ctrl_c_at_random_moments_always_exits_130(system, tmp_path):
    done = child(CTRL_C, system.topology, system.trajectory, tmp_path, 6 if SANITIZED else 30)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    for code, status, errors in report:
        assert errors == [], report
        # Interrupted before the folder was written, or while it was; or the
        # run had ended when the presses came.
        assert (code, status) in ((130, None), (130, "interrupted"), (0, "complete")), report
    assert sum(code == 130 for code, _, _ in report) >= len(report) // 4, report


@pytest.mark.parametrize("where", ["the first write of run.json", "the start-up message",
                                   "the analysis' own first-frame check", "the start of the tables"])
def test_ctrl_c_before_the_first_frame_exits_130(system, tmp_path, capsys, monkeypatch, where):
    """A Ctrl-C that lands after the folder is written but before the results
    exist (the moment the runs of the issue hit, about 0.7 s in): run.json
    ends "interrupted", never "running"."""
    from tkz import analysis, cli, output

    if where == "the first write of run.json":
        write_json = output.write_json
        writes = []

        def write_then_interrupt(path, data):
            write_json(path, data)
            writes.append(data["status"])
            if len(writes) == 1:  # just after the file is in place, as the write returns
                raise KeyboardInterrupt

        monkeypatch.setattr(output, "write_json", write_then_interrupt)
    elif where == "the start-up message":
        say = cli._say

        def say_then_interrupt(text):
            say(text)
            if text.startswith("analysing"):
                raise KeyboardInterrupt

        monkeypatch.setattr(cli, "_say", say_then_interrupt)
    elif where == "the analysis' own first-frame check":
        calls = []
        original = analysis.HydrateAnalysis._preflight

        def preflight(self, indices):
            calls.append(1)
            if len(calls) == 2:  # the command checks the first frame once itself, then the run does
                raise KeyboardInterrupt
            return original(self, indices)

        monkeypatch.setattr(analysis.HydrateAnalysis, "_preflight", preflight)
    else:
        def start(self, analysis, frames):
            raise KeyboardInterrupt

        monkeypatch.setattr(output.RunWriter, "start", start)
    out = tmp_path / "out"
    assert main([system.topology, system.trajectory, *SELECT, "-o", str(out)]) == 130
    err = capsys.readouterr().err
    assert "error" not in err and "interrupted: 0 finished frame(s)" in err, err
    assert json.loads((out / "run.json").read_text())["status"] == "interrupted"


def test_a_ctrl_c_swallowed_by_a_finaliser_still_stops_the_run(system, tmp_path, capsys, monkeypatch):
    """The handler may run inside a __del__ that the garbage collector calls;
    the interpreter swallows the KeyboardInterrupt there ("Exception
    ignored"). The run must still stop at once with 130, not run to its end."""
    import gc
    import signal

    from tkz import output

    class Finalised:
        def __del__(self):
            signal.getsignal(signal.SIGINT)(signal.SIGINT, None)  # the Ctrl-C, handled in here

    add = output.RunWriter.add
    frames = []

    def add_then_collect(self, outcome):
        frames.append(outcome.frame)
        if len(frames) == 2:
            garbage = Finalised()
            garbage.cycle = garbage
            del garbage
            gc.collect()
        return add(self, outcome)

    monkeypatch.setattr(output.RunWriter, "add", add_then_collect)
    out = tmp_path / "out"
    assert main([system.topology, system.trajectory, *SELECT, "-o", str(out)]) == 130
    err = capsys.readouterr().err
    assert "Traceback" not in err and "interrupted: " in err, err
    record = json.loads((out / "run.json").read_text())
    assert record["status"] == "interrupted" and record["frames"]["analysed"] < 40, record["frames"]


def test_the_ctrl_c_handler_raises_once():
    """CPython runs the handler again for a Ctrl-C that arrived while it ran:
    that second call must not raise into the clean-up."""
    import signal

    from tkz.cli import _CtrlC

    ctrl_c = _CtrlC()
    try:
        handler = signal.getsignal(signal.SIGINT)
        with pytest.raises(KeyboardInterrupt):
            handler(signal.SIGINT, None)
        assert handler(signal.SIGINT, None) is None
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    finally:
        ctrl_c.restore()
