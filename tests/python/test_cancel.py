"""Cancellation, Ctrl-C and interpreter exit while an analysis runs.

Every call that could hang, crash or eat memory runs in a child interpreter
with a timeout and a memory cap (`run_isolated`, `memory_cap`). The long calls
below would run for many seconds to minutes uncancelled; each one is built so
that one stage takes nearly all of that time, so a stage that does not poll
its cancellation flag leaves the call running until the child's timeout.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import _tkz_cpp
from conftest import SANITIZED, memory_cap
from tkz import structures

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
ICE = str(DATA / "ice_Ih_tip4p.npz")
MEMORY_CAP_MB = 4000

# Builders of frames that keep one stage busy for a long time, run in the child.
LONG_CALLS = r"""
import numpy as np
import lattices
import tkz.structures

def random_waters(n, density, seed=0):
    rng = np.random.default_rng(seed)
    length = (n / density) ** (1.0 / 3.0)
    return {"positions": rng.random((n, 3)) * length, "waters": [{"oxygen": i} for i in range(n)],
            "box": [length] * 3}

def long_call(stage):
    if stage == "bond graph":
        # 400,000 waters at liquid density without a box, and 121 far out, one
        # in each band of magnitude from 2^48 to 2^1008: the grid scan meets
        # the far waters band by band, each band binning all 400,000 again.
        near = random_waters(400000, 33.0)["positions"]
        far = np.array([[2.0 ** (8 * k), 0.5, 0.5] for k in range(6, 127)])
        positions = np.vstack([near, far])
        return ({"positions": positions, "waters": [{"oxygen": i} for i in range(len(positions))]},
                {"bond_mode": "oo", "ring_sizes": [4], "cage_enabled": False})
    if stage == "rings":
        # Every simple cycle of a dense random network: millions of rings.
        return random_waters(30000, 33.0), {"bond_mode": "oo", "chordless": False, "cage_enabled": False}
    if stage == "cages":
        # Ice Ih with the whole catalogue: hexagon-rich types keep the search going.
        frame = tkz.structures.read_frame(@ICE@)
        return frame, {"max_total_states": 2**31 - 1, "max_states_per_seed": 2**31 - 1}
    if stage == "F3/F4":
        # One water bonded to all others: its F3 alone has n^2/2 angle pairs.
        n = 60000
        frame = {"positions": np.random.default_rng(0).random((n, 3)), "waters": [{"oxygen": i} for i in range(n)],
                 "pair_edges": [(0, i) for i in range(1, n)]}
        return frame, {"bond_mode": "pairs", "ring_sizes": [4]}
    if stage == "occupancy":
        # 2000 copies of one dodecahedral cage on the same spot, with 50,000
        # guests at its centre: every cage tests every guest.
        cage = lattices.dodecahedron()
        copies, guests = 2000, 50000
        n = cage.n_waters
        positions = np.vstack([np.tile(cage.positions, (copies, 1)), np.repeat(cage.small_centers, guests, axis=0)])
        edges = [(a + k * n, b + k * n) for k in range(copies) for a, b in cage.edges]
        frame = {"positions": positions, "waters": [{"oxygen": i} for i in range(copies * n)],
                 "guests": [{"atoms": [copies * n + g]} for g in range(guests)], "pair_edges": edges}
        return frame, {"bond_mode": "pairs", "cage_target_types": "512"}
    raise KeyError(stage)
""".replace("@ICE@", repr(ICE))

STAGES = ["bond graph", "rings", "cages", "F3/F4", "occupancy"]
CAP_CODE, CAP_ENV = memory_cap(MEMORY_CAP_MB)
TIMEOUT = 300 if SANITIZED else 120


def tiny_frame():
    return {"positions": np.array([[0.0, 0.0, 0.0], [0.28, 0.0, 0.0]]), "waters": [{"oxygen": 0}, {"oxygen": 1}]}


def test_token_starts_active_and_stays_cancelled():
    token = _tkz_cpp.CancelToken()
    assert token.cancelled is False and "active" in repr(token)
    token.cancel()
    token.cancel()  # idempotent
    assert token.cancelled is True and "cancelled" in repr(token)
    assert issubclass(_tkz_cpp.AnalysisCancelled, Exception)
    assert not issubclass(_tkz_cpp.AnalysisCancelled, (ValueError, RuntimeError, KeyboardInterrupt))
    with pytest.raises(AttributeError):
        token.cancelled = False


@pytest.mark.parametrize("options", [{}, {"bond_mode": "oo", "cage_target_types": "I"}])
def test_an_active_token_changes_nothing(options):
    frame = structures.load_example()
    token = _tkz_cpp.CancelToken()
    assert _tkz_cpp.analyze(frame, options, cancel=token) == _tkz_cpp.analyze(frame, options)
    assert _tkz_cpp.analyze(frame, options, cancel=None) == _tkz_cpp.analyze(frame, options)
    assert token.cancelled is False


def _compact(frame):
    from tkz import arrays

    return arrays.compact_frame(frame)


@pytest.mark.parametrize("entry, prepare", [
    (_tkz_cpp.analyze, lambda f: f),
    (_tkz_cpp.analyze_arrays, lambda f: f),
    (_tkz_cpp.analyze_arrays, _compact),
], ids=["analyze", "analyze_arrays", "analyze_arrays-compact"])
def test_a_cancelled_token_cancels_every_call_it_is_given(entry, prepare):
    token = _tkz_cpp.CancelToken()
    token.cancel()
    for frame in (structures.load_example(), tiny_frame(), {"positions": np.zeros((0, 3)), "waters": []}):
        with pytest.raises(_tkz_cpp.AnalysisCancelled, match="^analysis cancelled$"):
            entry(prepare(frame), cancel=token)
    # Conversion errors are raised before the analysis starts; a fresh token works.
    with pytest.raises(RuntimeError):
        entry(prepare(tiny_frame()), {"max_faces": 2.0}, cancel=token)
    assert len(entry(prepare(tiny_frame()), cancel=_tkz_cpp.CancelToken())["edges"]) == 1


@pytest.mark.parametrize("bad", [1, "token", object()])
def test_cancel_must_be_a_token_or_none(bad):
    with pytest.raises(TypeError):
        _tkz_cpp.analyze(tiny_frame(), cancel=bad)
    with pytest.raises(TypeError):
        _tkz_cpp.analyze(tiny_frame(), {}, _tkz_cpp.CancelToken())  # keyword only


CANCEL_EACH_STAGE = CAP_CODE + LONG_CALLS + r"""
import json, threading, time
import _tkz_cpp

frame, options = long_call(@STAGE@)
outcomes = []

def cancelled_call():
    token = _tkz_cpp.CancelToken()
    threading.Timer(0.2, token.cancel).start()
    try:
        _tkz_cpp.analyze(frame, options, cancel=token)
        return "finished"
    except _tkz_cpp.AnalysisCancelled:
        return "cancelled"

outcomes.append(cancelled_call())                 # on the main thread
worker = threading.Thread(target=lambda: outcomes.append(cancelled_call()))
worker.start()                                    # and on another thread
worker.join()
# The interpreter and the module are usable afterwards.
small = {"positions": [[0.0, 0.0, 0.0], [0.28, 0.0, 0.0]], "waters": [{"oxygen": 0}, {"oxygen": 1}]}
outcomes.append(_tkz_cpp.analyze(small)["edges"])
print(json.dumps(outcomes))
"""


@pytest.mark.timeout(2 * TIMEOUT)
@pytest.mark.parametrize("stage", STAGES)
def test_a_token_stops_a_long_call_in_every_stage(run_isolated, stage):
    code = CANCEL_EACH_STAGE.replace("@STAGE@", repr(stage))
    out = run_isolated(code, timeout=TIMEOUT, env=CAP_ENV)
    assert json.loads(out.strip().splitlines()[-1]) == ["cancelled", "cancelled", [[0, 1]]]


def test_one_token_stops_calls_on_several_threads_at_once(run_isolated):
    code = CAP_CODE + LONG_CALLS + r"""
import json, threading, time
import _tkz_cpp
frame, options = long_call("cages")
token = _tkz_cpp.CancelToken()
outcomes = []
def call():
    try:
        _tkz_cpp.analyze(frame, options, cancel=token)
        outcomes.append("finished")
    except _tkz_cpp.AnalysisCancelled:
        outcomes.append("cancelled")
threads = [threading.Thread(target=call) for _ in range(4)]
for t in threads:
    t.start()
time.sleep(0.3)
token.cancel()
for t in threads:
    t.join()
# A call started with the cancelled token stops too.
call()
print(json.dumps(outcomes))
"""
    out = run_isolated(code, timeout=TIMEOUT, env=CAP_ENV)
    assert json.loads(out.strip().splitlines()[-1]) == ["cancelled"] * 5


CTRL_C = CAP_CODE + LONG_CALLS + r"""
import ctypes, gc, json, os, signal, threading, time
import _tkz_cpp

def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

def settle():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_kb()

frame, options = long_call("cages")

def interrupted_call(delay):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        _tkz_cpp.analyze(frame, options)
        return "finished"
    except KeyboardInterrupt:
        return "KeyboardInterrupt"
    finally:
        timer.join()

first = [interrupted_call(0.3) for _ in range(3)]
# The first rounds grow the allocator's per-thread arenas to their steady size.
repeated = [interrupted_call(@MIN_DELAY@ + 0.02 * (k % 5)) for k in range(@REPEATS@)]
before = settle()
repeated += [interrupted_call(@MIN_DELAY@ + 0.02 * (k % 5)) for k in range(@REPEATS@)]
after = settle()

# A signal handler that does not raise leaves the call running; one that
# cancels a token shows that handlers run while the analysis does.
token = _tkz_cpp.CancelToken()
signal.signal(signal.SIGUSR1, lambda *_: token.cancel())
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
try:
    _tkz_cpp.analyze(frame, options, cancel=token)
    by_handler = "finished"
except _tkz_cpp.AnalysisCancelled:
    by_handler = "cancelled"
ok = _tkz_cpp.analyze(frame, {"cage_target_types": "I"})
print(json.dumps({"first": first, "repeated": sorted(set(repeated)), "growth_kb": after - before,
                  "by_handler": by_handler, "rings": len(ok["rings"])}))
"""


@pytest.mark.timeout(2 * TIMEOUT)
def test_ctrl_c_interrupts_a_long_call_and_leaves_the_interpreter_usable(run_isolated):
    repeats = 10 if SANITIZED else 40
    code = CTRL_C.replace("@REPEATS@", str(repeats)).replace("@MIN_DELAY@", "0.2" if SANITIZED else "0.05")
    # One malloc arena: the helper threads of the calls would otherwise spread
    # their allocations over many arenas, whose fragmentation reads as growth.
    env = dict(CAP_ENV, MALLOC_ARENA_MAX="1")
    if SANITIZED:  # freed blocks would wait in ASan's quarantine, which reads as growth
        env["ASAN_OPTIONS"] = CAP_ENV["ASAN_OPTIONS"] + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    out = run_isolated(code, timeout=TIMEOUT, env=env)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["first"] == ["KeyboardInterrupt"] * 3
    assert report["repeated"] == ["KeyboardInterrupt"]
    assert report["by_handler"] == "cancelled"
    assert report["rings"] == 864
    # An interrupted call frees its records: the search of each one holds
    # several MB, so keeping them would show as 100 MB or more.
    assert report["growth_kb"] < 4096, report


# Daemon threads analysing when the main thread ends: the interpreter shuts
# down around them. Each kind keeps the threads in one stage (or in the
# conversions) most of the time; the main thread exits after a varying delay
# so that shutdown meets them at different points.
EXIT_WHILE_ANALYSING = r"""
import sys, threading, time
import numpy as np
import _tkz_cpp
import lattices
import tkz.structures

kind, delay = sys.argv[1], float(sys.argv[2])
hydrate = tkz.structures.load_example()
rng = np.random.default_rng(0)

def waters(n, density):
    length = (n / density) ** (1.0 / 3.0)
    return {"positions": rng.random((n, 3)) * length, "waters": [{"oxygen": i} for i in range(n)], "box": [length] * 3}

if kind == "bond graph":
    frame, options = waters(4000, 300.0), {"bond_mode": "hbond", "hbond_distance_nm": 0.8}
elif kind == "rings":
    frame, options = waters(3000, 33.0), {"bond_mode": "oo", "oo_cutoff_nm": 0.4, "cage_enabled": False}
elif kind == "cages":
    frame, options = tkz.structures.read_frame(@ICE@), {"max_states_per_seed": 300}
elif kind == "F3/F4":
    n = 3000
    frame = {"positions": rng.random((n, 3)), "waters": [{"oxygen": i} for i in range(n)],
             "pair_edges": [(0, i) for i in range(1, n)]}
    options = {"bond_mode": "pairs"}
elif kind == "occupancy":
    frame = dict(hydrate, guests=hydrate["guests"] * 200)
    options = {"occupancy_mode": "auto"}
else:  # whole analyses of a small hydrate, much of the time in the conversions
    frame, options = hydrate, {}

def loop():
    while True:
        _tkz_cpp.analyze(frame, options)

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(delay)
print("main thread done", flush=True)
"""


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", STAGES + ["conversions"])
def test_interpreter_exit_with_daemon_threads_inside_analyze(kind, tmp_path):
    script = tmp_path / "exit_while_analysing.py"
    script.write_text(EXIT_WHILE_ANALYSING.replace("@ICE@", repr(ICE)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(pathlib.Path(__file__).parent),
                                                                     os.environ.get("PYTHONPATH")])))
    runs = 4 if SANITIZED else 8
    for k in range(runs):
        delay = 0.05 + 0.1 * k
        proc = subprocess.run([sys.executable, str(script), kind, str(delay)], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env)
        assert proc.returncode == 0 and "terminate called" not in proc.stderr, (k, proc.returncode, proc.stderr[-3000:])
        assert proc.stdout.strip() == "main thread done"


@pytest.mark.timeout(600)
def test_tkz_command_with_threads_survives_three_ctrl_c(tmp_path):
    from test_trajectory import write_trajectory

    # Long enough that the analysis is still under way when Ctrl-C comes (the
    # array path analyses about 300 of these frames per second on 4 threads).
    system = write_trajectory(tmp_path, n_frames=3000)
    tkz = pathlib.Path(sys.executable).with_name("tkz")
    for trial in range(3):
        proc = subprocess.Popen(
            [str(tkz), system.topology, system.trajectory, "--water", "resname SOL", "--guest", "resname CH4",
             "--threads", "4", "-q", "-o", str(tmp_path / f"out{trial}")],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        # Ctrl-C three times once the analysis is under way.
        time.sleep(8.0 if SANITIZED else 2.0)
        for _ in range(3):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.05)
        try:
            _, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            pytest.fail("tkz did not end after three Ctrl-C")
        assert "terminate called" not in err, err[-3000:]
        # 130 from tkz's own handler, however late the last Ctrl-C lands (the
        # console script keeps ignoring it to the end); never an abort.
        assert proc.returncode in (0, 130), (proc.returncode, err[-3000:])


FORK_AFTER_CALLS = r"""
import json, multiprocessing, os, warnings
import _tkz_cpp
import tkz.structures

warnings.simplefilter("ignore", DeprecationWarning)  # fork with helper threads alive is what is tested
frame = tkz.structures.load_example()
want = len(_tkz_cpp.analyze(frame)["cages"])  # a main-thread call: its helper thread now exists

def child(queue):
    queue.put(len(_tkz_cpp.analyze(frame)["cages"]))

context = multiprocessing.get_context("fork")
queue = context.Queue()
process = context.Process(target=child, args=(queue,))
process.start()
got = queue.get(timeout=60)
process.join()
print(json.dumps([want, got, process.exitcode]))
"""


def test_a_forked_child_analyses_on_the_main_thread(run_isolated):
    # The helper threads of main-thread calls do not exist in a forked child;
    # its calls must not wait for them.
    out = run_isolated(FORK_AFTER_CALLS, timeout=TIMEOUT)
    assert json.loads(out.strip().splitlines()[-1]) == [64, 64, 0]


FORK_AND_EXIT_WHILE_FREEING = r"""
import os, warnings
import _tkz_cpp
import tkz.structures
from tkz import arrays

warnings.simplefilter("ignore", DeprecationWarning)  # fork with helper threads alive is what is tested
frame = arrays.compact_frame(tkz.structures.replicate_frame(tkz.structures.load_example(), (2, 2, 1)))
want = len(_tkz_cpp.analyze_arrays(frame)["cage_types"])
for trial in range(12):
    # Forked as the call returns, while its helper may still be freeing the
    # frame and the records the result was packed from.
    got = len(_tkz_cpp.analyze_arrays(frame, {"n_threads": 1 + trial % 3})["cage_types"])
    pid = os.fork()
    if pid == 0:
        ok = len(_tkz_cpp.analyze_arrays(frame)["cage_types"]) == want
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert got == want and os.waitstatus_to_exitcode(status) == 0, (trial, got, want, status)
_tkz_cpp.analyze_arrays(frame)  # exit follows at once: what it left is freed first
print(want)
"""


def test_fork_and_exit_right_after_calls_whose_leftovers_are_being_freed(run_isolated):
    # A main-thread call's helper frees the frame and the packed records after
    # handing the result back: a fork then or the exit of the interpreter must
    # neither hang nor crash, and a forked child analyses as its parent does.
    out = run_isolated(FORK_AND_EXIT_WHILE_FREEING, timeout=TIMEOUT)
    assert int(out.strip().splitlines()[-1]) == 4 * 64
