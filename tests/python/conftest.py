"""Shared test settings: Hypothesis profiles and a crash-isolating child runner."""

import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings

# Test helpers next to this file (for example `lattices`) import by plain name,
# here and in the child interpreters of `run_isolated`.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

# Fixed seed and no example database: every run tries the same inputs, so a
# failure reproduces and nothing is written into the checkout. No deadline,
# because the sanitizer build is several times slower than the release build.
_COMMON = dict(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.register_profile("default", **_COMMON)
# `--hypothesis-profile=fuzz` (or TKZ_HYPOTHESIS_PROFILE=fuzz): ten times the
# examples of every property test, for long runs under the sanitizer build.
settings.register_profile("fuzz", max_examples=1000, **_COMMON)
settings.load_profile(os.environ.get("TKZ_HYPOTHESIS_PROFILE", "default"))

# True when the suite runs under the ASan/UBSan build (`./run.sh sanitize`).
SANITIZED = bool(os.environ.get("TKZ_SANITIZED"))


def memory_cap(megabytes):
    """Code to prepend to a child snippet and environment entries for it that cap
    the child's memory: an address-space limit in the release build; the
    sanitizer build reserves terabytes of shadow address space, so there ASan's
    own resident-memory limit stands in, with a refusal of any single
    allocation above the cap, as the address-space limit would refuse it."""
    if SANITIZED:
        limits = f":hard_rss_limit_mb={megabytes}:max_allocation_size_mb={megabytes}"
        return "", {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + limits}
    code = (
        "import resource\n"
        f"resource.setrlimit(resource.RLIMIT_AS, ({megabytes} << 20, {megabytes} << 20))\n"
    )
    return code, {}


@pytest.fixture
def run_isolated():
    """Run a Python snippet in a child interpreter and return its stdout.

    A crash, a sanitizer report or a hang of the child fails the calling test
    instead of killing the test run. The child inherits the environment, so
    under the sanitizer build it runs sanitized as well.
    """

    def run(code, timeout=120, env=None):
        child_env = dict(os.environ)
        child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIR, child_env.get("PYTHONPATH")]))
        child_env.update(env or {})
        try:
            proc = subprocess.run(
                [sys.executable, "-c", textwrap.dedent(code)],
                capture_output=True,
                text=True,
                timeout=timeout,
                env=child_env,
            )
        except subprocess.TimeoutExpired as exc:
            pytest.fail(f"child process hung for more than {timeout} s\n{exc.stderr or ''}")
        if proc.returncode != 0:
            pytest.fail(f"child process exited with {proc.returncode}\n--- stderr ---\n{proc.stderr[-20000:]}")
        return proc.stdout

    return run
