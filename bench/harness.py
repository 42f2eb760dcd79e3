"""Shared pieces of the benchmarks: C++ timing programs linked against the core, best-of timing."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile
import time
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]

# C++ of the timing programs that read a frame file of bench_cage_search.write_frame (the water count, their
# positions, three box lengths, the pair count and the pairs) into a core Frame, and write rings and bonds for
# the peers. It is pasted into each
# program's source at @FRAME_READER@, so that a program also builds against an older revision of the core.
FRAME_READER = r"""
[[maybe_unused]] static bool read_frame_file(const char* path, tkz_cpp::Frame& frame) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    long long n = 0, pairs = 0;
    double box[3];
    bool ok = std::fread(&n, 8, 1, f) == 1 && n >= 0;
    std::vector<double> xyz(ok ? static_cast<std::size_t>(3 * n) : 0);
    ok = ok && std::fread(xyz.data(), 8, xyz.size(), f) == xyz.size() && std::fread(box, 8, 3, f) == 3 &&
         std::fread(&pairs, 8, 1, f) == 1 && pairs >= 0;
    std::vector<long long> pp(ok ? static_cast<std::size_t>(2 * pairs) : 0);
    ok = ok && (pp.empty() || std::fread(pp.data(), 8, pp.size(), f) == pp.size());
    std::fclose(f);
    if (!ok) return false;
    frame.positions.reserve(static_cast<std::size_t>(n));
    frame.waters.reserve(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i) {
        frame.positions.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        frame.waters.push_back({static_cast<int>(i), {}});
    }
    frame.box = tkz_cpp::make_box(box[0], box[1], box[2]);
    frame.pair_edges.reserve(static_cast<std::size_t>(pairs));
    for (long long k = 0; k < pairs; ++k)
        frame.pair_edges.push_back({static_cast<int>(pp[2 * k]), static_cast<int>(pp[2 * k + 1])});
    return true;
}

// Writes the rings (one line of waters each) to `path` and the bonds to `path`.edges, for the peers.
[[maybe_unused]] static void write_rings_for_peers(const char* path, const std::vector<tkz_cpp::Ring>& rings,
                                                   const std::vector<std::pair<int, int>>& edges) {
    std::FILE* out = std::fopen(path, "w");
    for (const tkz_cpp::Ring& ring : rings) {
        for (std::size_t k = 0; k < ring.nodes.size(); ++k) std::fprintf(out, k ? " %d" : "%d", ring.nodes[k]);
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    std::FILE* bonds = std::fopen((std::string(path) + ".edges").c_str(), "w");
    for (const auto& e : edges) std::fprintf(bonds, "%d %d\n", e.first, e.second);
    std::fclose(bonds);
}
"""


def build_core_program(source_text: str, name: str, tree: str = "bench-core", rev: str | None = None) -> pathlib.Path:
    """Build the core library with the project's CMake settings and link one C++ program against it.

    The build lives in build/envs/$TKZ_ENV/<tree>, so each developer's environment keeps its own.
    With `rev` (any git revision) the core and the program are built from that revision instead, in a
    temporary git worktree that is removed afterwards (the build stays, as <tree>-<commit>), so that a
    benchmark can time the previous code in the same run.
    """
    env_name = os.environ.get("TKZ_ENV", "default")
    if rev is None:
        return _build(ROOT, ROOT / "build" / "envs" / env_name / tree, source_text, name)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", f"{rev}^{{commit}}"], check=True,
                            capture_output=True, text=True).stdout.strip()
    build = ROOT / "build" / "envs" / env_name / f"{tree}-{commit[:12]}"
    exe = build / name
    if exe.exists() and (build / f"{name}.cpp").read_text() == source_text:
        return exe
    with tempfile.TemporaryDirectory(prefix="tkz-baseline-") as tmp:
        checkout = pathlib.Path(tmp) / "src"
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", "--quiet", str(checkout), commit],
                       check=True)
        try:
            if build.exists():
                shutil.rmtree(build)  # configured for a checkout that is gone
            return _build(checkout, build, source_text, name)
        finally:
            subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(checkout)], check=False)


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
