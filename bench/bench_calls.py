"""Measures the per-call cost of the service's reports and timing functions, beside an empty Python call."""

from __future__ import annotations

import argparse
import sys
import timeit

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support.common import FakeLink, LiveThread, SessionRecorder
from tamberlo import service


def empty():
    pass


class Plain:
    def method(self):
        pass


def per_call_ns(stmt, names, number, repeat=5):
    """Best of `repeat` timings of `number` runs of `stmt`, in nanoseconds per run."""
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=names)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--number", type=int, default=200_000, help="calls per timing (default 200000)")
    args = parser.parse_args()

    svc = service.RecorderService(object(), lambda: None, serial="SN0001")
    recording = LiveThread()
    svc._thread = recording.thread
    link = FakeLink(seconds_since_message=2.345, last_message_at=1_700_000_000.0, host="127.0.0.1")
    svc._recorder = SessionRecorder(
        link, session_id=42, counts=(1234, {"device_msg": 100, "heart_beat": 1134}), skipped_idle=7
    )
    svc._started_at = 1_700_000_000.0
    plain = Plain()

    names = {"svc": svc, "plain": plain, "empty": empty, "s": service}
    cases = [
        ("empty Python function call", "empty()"),
        ("empty Python method call", "plain.method()"),
        ("health()", "svc.health()"),
        ("uptime()", "svc.uptime()"),
        ("status()", "svc.status()"),
        ("reconnect_wait(2)", "s.reconnect_wait(2)"),
        ("restart_after_error_wait(3)", "s.restart_after_error_wait(3)"),
        (
            "needs_restart_after_error('e', False, False, 100.0, 2)",
            "s.needs_restart_after_error('e', False, False, 100.0, 2)",
        ),
        ("needs_reconnect(True, 30.0, 5000.0, 400.0, 1)", "s.needs_reconnect(True, 30.0, 5000.0, 400.0, 1)"),
        ("rediscovery_wait(True, 2)", "s.rediscovery_wait(True, 2)"),
        ("needs_rediscovery('waiting', 700.0, 5000.0, 1)", "s.needs_rediscovery('waiting', 700.0, 5000.0, 1)"),
    ]
    # The timing loop's own cost, measured with an empty statement, is
    # subtracted so that each row is the call alone.
    loop = per_call_ns("pass", names, args.number)
    print(f"Python {sys.version.split()[0]}, best of 5 x {args.number} calls, timing loop ({loop:.1f} ns) subtracted")
    width = max(len(name) for name, _ in cases)
    print(f"{'call':<{width}}  ns/call")
    try:
        for name, stmt in cases:
            print(f"{name:<{width}}  {per_call_ns(stmt, names, args.number) - loop:7.1f}")
    finally:
        recording.end()


if __name__ == "__main__":
    main()
