"""Shared pieces of the benchmarks: C++ timing programs linked against the core, best-of timing."""

from __future__ import annotations

import os
import pathlib
import subprocess
import time
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_core_program(source_text: str, name: str, tree: str = "bench-core") -> pathlib.Path:
    """Build the core library with the project's CMake settings and link one C++ program against it.

    The build lives in build/envs/$TKZ_ENV/<tree>, so each developer's environment keeps its own.
    """
    env_name = os.environ.get("TKZ_ENV", "default")
    build = ROOT / "build" / "envs" / env_name / tree
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DTKZ_BUILD_MODULE=OFF",
                        "-DTKZ_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2), "--target", "tkz_core"],
                   check=True, stdout=subprocess.DEVNULL)
    source = build / f"{name}.cpp"
    source.write_text(source_text)
    exe = build / name
    subprocess.run(["c++", "-O3", "-DNDEBUG", "-std=c++17", f"-I{ROOT}", str(source),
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
