"""Scripted collaborators for the service's tests, and thread hygiene."""

from __future__ import annotations

import threading
import time

import pytest

from tamberlo import service


class FakeStorage:
    """A store that answers each query text with scripted rows and records writes."""

    def __init__(self, rows=None):
        self.rows = dict(rows or {})
        self.added = []
        self.queries = []
        self.flushes = 0
        self.fail_query = None
        self.fail_add = None
        self._lock = threading.Lock()

    def query(self, sql, params=()):
        with self._lock:
            self.queries.append((sql, params))
        if self.fail_query is not None:
            raise self.fail_query
        answer = self.rows.get(sql, [])
        return answer(params) if callable(answer) else list(answer)

    def add(self, message, session_id):
        if self.fail_add is not None:
            raise self.fail_add
        with self._lock:
            self.added.append((message, session_id))

    def flush(self):
        with self._lock:
            self.flushes += 1


class FakeTransport:
    """A robot link with every optional member; answers are set per test."""

    def __init__(self, **answers):
        self.calls = []
        self.device_msg = answers.get("device_msg", {"planning_status": 0})
        self.plan_feedback = answers.get("plan_feedback", {"percent": 10})
        self.wifi = answers.get("wifi", {"name": "home", "rssi": -40})
        self.connected = answers.get("connected", True)
        self.seconds_since_message = answers.get("seconds_since_message", 1.0)
        self.last_message_at = answers.get("last_message_at", 1.0)
        self.host = answers.get("host", "127.0.0.1:1")
        self.stream = None
        self.streaming = answers.get("streaming", True)

    def _answer(self, name, value, serial):
        self.calls.append((name, serial))
        if isinstance(value, BaseException):
            raise value
        return value

    def fetch_device_msg(self, serial):
        return self._answer("fetch_device_msg", self.device_msg, serial)

    def fetch_plan_feedback(self, serial):
        return self._answer("fetch_plan_feedback", self.plan_feedback, serial)

    def fetch_wifi(self, serial):
        return self._answer("fetch_wifi", self.wifi, serial)

    def keep_app_active(self, serial):
        return self._answer("keep_app_active", None, serial)

    def set_stream(self, flag):
        self.calls.append(("set_stream", flag))
        self.streaming = flag


class FakeRecorder:
    """A recorder whose session runs until stop(); behaviour set per test
    through class attributes that the fixture resets."""

    session_after_s = 0.0      # None: never gets a session id
    raise_in_run = None        # an exception to raise from run()
    ignore_stop = False
    instances: list = []
    next_id = 1

    def __init__(self, *, transport, storage, serial, note, idle_interval_s):
        self.kwargs = dict(transport=transport, storage=storage, serial=serial, note=note,
                           idle_interval_s=idle_interval_s)
        self.transport = transport
        self.session_id = None
        self.stamped = []
        self.counts = (0, {})
        self.skipped_idle = 0
        self._stop = threading.Event()
        self._release = threading.Event()
        FakeRecorder.instances.append(self)

    def run(self):
        if self.raise_in_run is not None:
            raise self.raise_in_run
        if self.session_after_s is not None:
            if self.session_after_s:
                time.sleep(self.session_after_s)
            self.session_id = FakeRecorder.next_id
            FakeRecorder.next_id += 1
        if self.ignore_stop:
            self._release.wait(10)
        else:
            self._stop.wait()

    def stop(self):
        self._stop.set()

    def stamp_wifi(self, details):
        self.stamped.append(details)


@pytest.fixture
def fake_recorder(monkeypatch):
    monkeypatch.setattr(FakeRecorder, "instances", [])
    monkeypatch.setattr(FakeRecorder, "session_after_s", 0.0)
    monkeypatch.setattr(FakeRecorder, "raise_in_run", None)
    monkeypatch.setattr(FakeRecorder, "ignore_stop", False)
    monkeypatch.setattr(service, "Recorder", FakeRecorder)
    yield FakeRecorder
    for r in FakeRecorder.instances:
        r._stop.set()
        r._release.set()


@pytest.fixture
def quick(monkeypatch):
    """Module constants small enough that a session shows its loops in moments."""
    for name, value in {
        "SNAPSHOT_INTERVAL_S": 0.05, "PROGRESS_EVERY_S": 0.05, "WIFI_WORKING_EVERY_S": 0.05,
        "KEEP_ACTIVE_EVERY_S": 0.05, "SAVER_TICK_S": 0.05,
    }.items():
        monkeypatch.setattr(service, name, value)


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Every thread a test starts has ended when the test is over."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 10.0
    for t in set(threading.enumerate()) - before:
        if t.name in ("recorder", "progress", "wifi", "keep-active", "datasaver", "snapshots", "follow-up"):
            t.join(max(0.0, deadline - time.monotonic()))
            assert not t.is_alive(), f"thread {t.name} still running after the test"


def make_service(storage=None, transport=None, **kwargs):
    """A service over fakes; returns (service, storage, transport)."""
    storage = storage if storage is not None else FakeStorage()
    transport = transport if transport is not None else FakeTransport()
    kwargs.setdefault("serial", "S1")
    svc = service.RecorderService(storage, lambda: transport, **kwargs)
    return svc, storage, transport


class Running:
    """Stands in for a live recording thread, so that `running` is true."""

    def __init__(self):
        self._event = threading.Event()
        self.thread = threading.Thread(target=self._event.wait, name="recorder", daemon=True)
        self.thread.start()

    def end(self):
        self._event.set()
        self.thread.join(5)
        assert not self.thread.is_alive()


@pytest.fixture
def running_thread():
    holder = []

    def make():
        r = Running()
        holder.append(r)
        return r.thread

    yield make
    for r in holder:
        r.end()
