"""Shared pieces of the benchmarks: the C++ timing programs of bench/cpp, built and linked against the core; best-of timing."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
from collections.abc import Iterator
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The sources of the timing programs, one per program; a program's own
# includes (files of this directory, such as frame_reader.hpp) are pasted into
# its source, so that it also builds against an older revision of the core.
CPP = ROOT / "bench" / "cpp"
_LOCAL_INCLUDE = re.compile(r'^#include "([^"/]+)"\n', re.M)


def program_source(name: str) -> str:
    """The source of bench/cpp/<name>.cpp, with its includes of files of bench/cpp pasted in."""
    def paste(match: re.Match) -> str:
        path = CPP / match.group(1)
        return path.read_text() if path.is_file() else match.group(0)

    return _LOCAL_INCLUDE.sub(paste, (CPP / f"{name}.cpp").read_text())


@contextlib.contextmanager
def _checkout(commit: str, build: pathlib.Path) -> Iterator[pathlib.Path]:
    """A temporary git worktree of `commit`, removed afterwards; an old `build` tree configured for an earlier
    checkout (one that is gone) is cleared first."""
    with tempfile.TemporaryDirectory(prefix="tkz-baseline-") as tmp:
        checkout = pathlib.Path(tmp) / "src"
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", "--quiet", str(checkout), commit],
                       check=True)
        try:
            if build.exists():
                shutil.rmtree(build)
            yield checkout
        finally:
            subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(checkout)], check=False)


def build_core_program(name: str, tree: str = "bench-core", rev: str | None = None) -> pathlib.Path:
    """Build the core library with the project's CMake settings and link the program bench/cpp/<name>.cpp against it.

    The build lives in build/envs/$TKZ_ENV/<tree>, so each developer's environment keeps its own.
    With `rev` (any git revision) the core and the program are built from that revision instead, in a
    temporary git worktree that is removed afterwards (the build stays, as <tree>-<commit>), so that a
    benchmark can time the previous code in the same run.
    """
    source_text = program_source(name)
    env_name = os.environ.get("TKZ_ENV", "default")
    if rev is None:
        return _build(ROOT, ROOT / "build" / "envs" / env_name / tree, source_text, name)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", f"{rev}^{{commit}}"], check=True,
                            capture_output=True, text=True).stdout.strip()
    build = ROOT / "build" / "envs" / env_name / f"{tree}-{commit[:12]}"
    exe = build / name
    if exe.exists() and (build / f"{name}.cpp").read_text() == source_text:
        return exe
    with _checkout(commit, build) as checkout:
        return _build(checkout, build, source_text, name)


def _build(source_root: pathlib.Path, build: pathlib.Path, source_text: str, name: str) -> pathlib.Path:
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(source_root), "-B", str(build), "-DTKZ_BUILD_MODULE=OFF",
                        "-DTKZ_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2), "--target", "tkz_core"],
                   check=True, stdout=subprocess.DEVNULL)
    source = build / f"{name}.cpp"
    source.write_text(source_text)
    exe = build / name
    subprocess.run(["c++", "-O3", "-DNDEBUG", "-std=c++17", "-pthread", f"-I{source_root}", str(source),
                    str(build / "core" / "libtkz_core.a"), "-o", str(exe)], check=True)
    return exe


def best_of(reps: int, fn: Callable[[], Any]) -> tuple[float, Any]:
    """Shortest wall time of `reps` calls of `fn`, with the last call's value."""
    best, value = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - t0)
    return best, value


def run_program_json(exe: pathlib.Path, args: list[str], cpus: str | None = None) -> dict:
    """Runs a timing program with `args` (pinned with ``taskset -c cpus`` when given) and reads the JSON it prints."""
    cmd = [str(exe), *args]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def fastest_in_turns(rounds: int, run_build: Callable[[str], dict], times: tuple[str, ...], same: tuple[str, ...],
                     label: str) -> dict[str, dict]:
    """The outputs of run_build("baseline") and run_build("this"), called in turns `rounds` times (the first
    alternating), each build's first output with the fastest value of every key of `times`; a build whose keys
    of `same` change between its runs stops the benchmark."""
    best: dict[str, dict] = {}
    for r in range(rounds):
        for which in (["baseline", "this"] if r % 2 == 0 else ["this", "baseline"]):
            out = run_build(which)
            keep = best.setdefault(which, out)
            if any(out[k] != keep[k] for k in same):
                raise SystemExit(f"{label}: {which} is not deterministic")
            for k in times:
                keep[k] = min(keep[k], out[k])
    return best


def build_module(rev: str | None = None, tree: str = "bench-module") -> pathlib.Path:
    """Build the _tkz_cpp extension (Release, the running interpreter's pybind11) and return its folder.

    Without `rev` it is built from this checkout; with `rev` (any git revision) from that revision, in
    a temporary git worktree that is removed afterwards (the build stays, as <tree>-<commit>). Both
    are built the same way, so that a benchmark compares code, not build settings. Put the returned
    folder first on sys.path (PYTHONPATH) to import that build.
    """
    import pybind11  # the build dependency of the module, present wherever the module is built

    env_name = os.environ.get("TKZ_ENV", "default")
    if rev is None:
        build = ROOT / "build" / "envs" / env_name / tree
        _build_module(ROOT, build, pybind11.get_cmake_dir())
        return build / "module"
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", f"{rev}^{{commit}}"], check=True,
                            capture_output=True, text=True).stdout.strip()
    build = ROOT / "build" / "envs" / env_name / f"{tree}-{commit[:12]}"
    if list((build / "module").glob("_tkz_cpp*.so")):
        return build / "module"  # a commit's sources never change
    with _checkout(commit, build) as checkout:
        _build_module(checkout, build, pybind11.get_cmake_dir())
    return build / "module"


def _build_module(source_root: pathlib.Path, build: pathlib.Path, pybind11_dir: str) -> None:
    import sys

    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(source_root), "-B", str(build), "-DTKZ_BUILD_MODULE=ON",
                        "-DTKZ_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={pybind11_dir}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2), "--target", "_tkz_cpp"],
                   check=True, stdout=subprocess.DEVNULL)
