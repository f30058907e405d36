"""The suite's fixtures, built from support.common: the simulated robot and the file store, the
session's waits shrunk, the scripted recorder, a live recording thread, `tamberlo` subprocesses,
and thread hygiene."""

from __future__ import annotations

import threading

import pytest

from support import common, intervals
from tamberlo import service
from tamberlo.facts import THREAD_FIELDS
from tamberlo.threads import join_threads


def pytest_configure(config):
    config.addinivalue_line("markers", "robot(**options): how the `robot` fixture's SimRobot is made")
    config.addinivalue_line("markers", "quick(unit): the seconds of one loop pass under the `quick` fixture")
    config.addinivalue_line("markers", "slow: a test that takes a second or more; `./run tests --quick` leaves it out")


@pytest.fixture
def robot(request):
    """A simulated robot on loopback, made with the options of the nearest `robot` mark."""
    mark = request.node.get_closest_marker("robot")
    with common.sim_robot(**(mark.kwargs if mark else {})) as sim:
        yield sim


@pytest.fixture
def store(tmp_path):
    """A file store in the test's folder (common.STORE_FILE), closed at the end."""
    s = common.file_store(tmp_path)
    yield s
    s.close()


@pytest.fixture
def quick(request, monkeypatch):
    """Every wait of a session shrunk in proportion, one loop pass taking the nearest `quick`
    mark's seconds (a twentieth of a second without one)."""
    mark = request.node.get_closest_marker("quick")
    intervals.shrink_intervals(mark.args[0] if mark else 0.05, monkeypatch.setattr)


@pytest.fixture
def fake_recorder(monkeypatch):
    """The service builds ScriptedRecorders, scripted afresh for the test; every session they
    ran has ended when the test is over."""
    monkeypatch.setattr(common.ScriptedRecorder, "instances", [])
    monkeypatch.setattr(common.ScriptedRecorder, "session_after_s", 0.0)
    monkeypatch.setattr(common.ScriptedRecorder, "run_error", None)
    monkeypatch.setattr(common.ScriptedRecorder, "ignore_stop", False)
    monkeypatch.setattr(service, "Recorder", common.ScriptedRecorder)
    yield common.ScriptedRecorder
    for r in common.ScriptedRecorder.instances:
        r.end()


@pytest.fixture
def running_thread():
    """Makes live recording threads (common.LiveThread), each ended at the end of the test."""
    made = []

    def make():
        made.append(common.LiveThread())
        return made[-1].thread

    yield make
    for live in made:
        live.end()


@pytest.fixture
def commands():
    """Starts `tamberlo` subprocesses (common.Command); each is killed, if it still runs, at the
    end of the test."""
    started: list[common.Command] = []

    def start(*args, **kw) -> common.Command:
        command = common.Command(*args, **kw)
        started.append(command)
        return command

    yield start
    for command in started:
        command.kill()


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Every service thread a test starts has ended when the test is over (found by its name,
    whichever service or session it served)."""
    before = set(threading.enumerate())
    yield
    names = set(THREAD_FIELDS.values())
    left = join_threads([t for t in set(threading.enumerate()) - before if t.name in names], common.JOIN_S)
    assert left == [], f"still running after the test: {[t.name for t in left]}"
