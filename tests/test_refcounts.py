"""A short run of the leak check (tests/support/leaks.py) over in-process collaborators: no
operation, loop step or timing function may move the reference count of anything handed to it,
leave Python memory behind, or crash when it is the first thing a process calls; and none is left
without a case."""

from __future__ import annotations

import contextlib
import math
import subprocess
import sys
from pathlib import Path

import pytest

from support import leaks
from tamberlo import service

COMMAND = Path(__file__).resolve().parents[1] / "bench" / "leak_check.py"

CALLS = 20_000
SESSIONS = 30  # whole sessions or bursts for the cases that start threads
TRACED_LIMIT_KIB = 32  # one 16-byte object leaked per call leaves ten times this

CASES = [c for c in leaks.CASES if c.layer in ("fakes", "timing")]


@pytest.mark.slow
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.title)
def test_calls_leave_no_reference_or_memory_behind(case):
    calls = SESSIONS if case.kind == "seconds" else CALLS
    result = leaks.run_case(case, calls, math.inf, calls, trace=True)
    assert result.problems == []
    assert result.calls == calls
    assert result.deltas == {}
    assert result.traced_kib < TRACED_LIMIT_KIB


# Each operation on its working path, once per process, so that none relies on state that
# another operation happens to set up first.
def _one_case_per_operation():
    seen = {}
    for c in CASES:
        if c.layer == "fakes" and c.kind == "calls" and c.raises is None:
            seen.setdefault(c.name.split("(")[0], c)
    return list(seen.values())


FIRST_CALLS = _one_case_per_operation()


@pytest.mark.parametrize("case", FIRST_CALLS, ids=lambda c: c.title)
def test_each_operation_works_as_the_first_call_of_a_process(case):
    proc = subprocess.run(
        [sys.executable, str(COMMAND), "--case", case.title, "--calls", "1"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]


def test_the_check_sees_a_leaked_reference_and_leaked_memory(monkeypatch):
    """The measuring itself: a step that keeps what it is given, and one that hoards new objects."""
    kept, hoard = [], []

    @contextlib.contextmanager
    def env():
        e = leaks.Env()
        e.give(thing=object())
        yield e

    keeps = leaks.Case("fakes", "keeps its argument", env, lambda e: lambda: kept.append(e.thing))
    hoards = leaks.Case("fakes", "hoards objects", env, lambda e: lambda: hoard.append(object()))
    assert leaks.run_case(keeps, 1000, math.inf, 1000).deltas == {"thing": 1000}
    assert leaks.run_case(hoards, CALLS, math.inf, CALLS, trace=True).traced_kib > TRACED_LIMIT_KIB


def test_an_operation_or_timing_function_without_a_case_is_named(monkeypatch):
    assert leaks.uncovered(leaks.CASES) == []

    def later_wait(attempts=0):
        return 0.0

    later_wait.__module__ = service.__name__
    monkeypatch.setattr(service.RecorderService, "later_step", lambda self: None, raising=False)
    monkeypatch.setattr(service, "later_wait", later_wait, raising=False)
    assert leaks.uncovered(leaks.CASES) == ["later_step", "later_wait"]
