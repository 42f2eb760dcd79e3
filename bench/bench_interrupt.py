"""How soon a running analysis stops: a CancelToken cancelled from another
thread, and Ctrl-C (SIGINT) on the main thread.

Each call keeps one stage busy for many seconds (the long calls of
tests/python/test_cancel.py); the stop is requested 0.3 s in, and the time
from the request to the exception is reported (median of five).

Usage: ./run.sh bench bench_interrupt.py
"""

import os
import pathlib
import signal
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _tkz_cpp  # noqa: E402
from test_cancel import LONG_CALLS, STAGES  # noqa: E402

exec(LONG_CALLS)  # defines long_call(stage)


def stop_after(frame, options, how):
    requested = {}
    token = _tkz_cpp.CancelToken()

    def request():
        time.sleep(0.3)
        requested["at"] = time.perf_counter()
        if how == "token":
            token.cancel()
        else:
            os.kill(os.getpid(), signal.SIGINT)

    helper = threading.Thread(target=request)
    helper.start()
    try:
        _tkz_cpp.analyze(frame, options, cancel=token)
        raise RuntimeError("the call finished before it was stopped")
    except (_tkz_cpp.AnalysisCancelled, KeyboardInterrupt):
        stopped = time.perf_counter()
    helper.join()
    return stopped - requested["at"]


def main():
    print(f"load: {pathlib.Path('/proc/loadavg').read_text().split()[:3]}\n")
    print("| stage kept busy | token.cancel() to AnalysisCancelled (ms) | SIGINT to KeyboardInterrupt (ms) |")
    print("|---|---:|---:|")
    for stage in STAGES:
        frame, options = long_call(stage)  # noqa: F821
        token_ms = statistics.median(stop_after(frame, options, "token") for _ in range(5)) * 1e3
        sigint_ms = statistics.median(stop_after(frame, options, "sigint") for _ in range(5)) * 1e3
        print(f"| {stage} | {token_ms:.1f} | {sigint_ms:.1f} |")


if __name__ == "__main__":
    main()
