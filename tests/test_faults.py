"""The service over the real host layer while its collaborators fail: a link that drops, a
store that refuses for a while, a recorder that breaks, a data saver and a locate that raise
or hang. The service goes on as designed, ends every thread on stop and, with the
supervisor, records again once the fault has cleared, keeping all it stored before."""

from __future__ import annotations

import contextlib
import logging
import sqlite3
import threading
import time
from collections import Counter

import pytest

from support.common import JOIN_S, LOOP_THREADS, robot_service, stop_and_join, wait_for
from tamberlo import service
from tamberlo.recorder import Recorder
from tamberlo.storage import Storage
from tamberlo.supervisor import Endpoint, Supervisor
from tamberlo.threads import join_threads, service_threads
from tamberlo.transport import locate

# A whole job cycle (parked, working, recharging) every three seconds; loops, bursts and the
# supervisor's checks and backoffs in tenths of a second.
pytestmark = [pytest.mark.robot(speed=1200.0, discovery_port=0), pytest.mark.quick(0.1)]


@pytest.fixture
def new_service(robot):
    """Makes services of the robot over a given store; stops any a failed test left running."""
    made = []

    def make(storage, endpoint=None, **kw):
        kw.setdefault("snapshots", False)
        made.append(robot_service(robot, storage, endpoint=endpoint, timeout_s=0.3, **kw))
        return made[-1]

    yield make
    for svc in made:
        svc.stop()


@contextlib.contextmanager
def supervised(svc, endpoint=None):
    sup = Supervisor(svc, endpoint, tell=lambda text: None)
    stop = threading.Event()
    thread = threading.Thread(target=sup.run, args=(stop,), name="test-supervisor", daemon=True)
    thread.start()
    try:
        yield sup
    finally:
        stop.set()
        thread.join(10)
        assert not thread.is_alive()


def rows(store, session_id):
    return store.query("SELECT count(*) AS n FROM samples WHERE session_id IS ?", (session_id,))[0]["n"]


def session_row(store, session_id):
    return store.query("SELECT ended_at, error FROM sessions WHERE id IS ?", (session_id,))[0]


def current_session(svc):
    status = svc.status()
    return status["sessionId"] if status["running"] else None


def recording_again(svc, store, *, after):
    """Wait until a session other than `after` runs and has rows; return its id."""
    found = []

    def again():
        sid = current_session(svc)
        if sid is not None and sid != after and rows(store, sid) >= 3:
            found.append(sid)
            return True
        return False

    assert wait_for(again, timeout=10.0), svc.status()
    return found[0]


def one_thread_per_loop(names=("progress", "wifi", "keep-active", "datasaver")):
    """Eventually exactly one thread of each loop serves the running session."""
    want = Counter(names)
    return wait_for(
        lambda: Counter(t.name for t in threading.enumerate() if t.name in LOOP_THREADS) == want, timeout=5.0
    )


def messages(caplog, text):
    return [r for r in caplog.records if r.name == "tamberlo.service" and r.getMessage() == text]


class FailingStore:
    """A real store whose `add` and `query` raise while the test says so."""

    def __init__(self, real: Storage) -> None:
        self.real = real
        self.failing: set[str] = set()
        self.refused = Counter()

    def _check(self, op):
        if op in self.failing:
            self.refused[op] += 1
            raise sqlite3.OperationalError("database or disk is full")

    def add(self, message, session_id):
        self._check("add")
        self.real.add(message, session_id)

    def query(self, sql, params=()):
        self._check("query")
        return self.real.query(sql, params)

    def begin_session(self, serial, note, started_at):
        self._check("begin_session")
        return self.real.begin_session(serial, note, started_at)

    def __getattr__(self, name):
        return getattr(self.real, name)


class TestLinkDrops:
    @pytest.mark.slow
    @pytest.mark.parametrize("outage", [False, True], ids=["drops", "drops and stays away"])
    def test_the_session_ends_and_the_supervisor_records_again(self, robot, store, quick, new_service, outage, caplog):
        endpoint = Endpoint(*robot.address)
        svc = new_service(store, endpoint)
        assert svc.start() is True
        first = svc.status()["sessionId"]
        with supervised(svc, endpoint) as sup:
            assert wait_for(lambda: rows(store, first) >= 5)
            if outage:
                robot.go_silent()  # no sign-in is answered until it is back
            kept = rows(store, first)
            robot.drop_links()
            if outage:
                assert wait_for(lambda: sup.totals["restarts"] >= 2)
                assert wait_for(lambda: svc._last_error_kind == "TimeoutError") and not svc.running
                robot.go_silent(False)
            second = recording_again(svc, store, after=first)
            # The loops of the dropped session have ended; the new session has one of each.
            assert one_thread_per_loop()
        assert stop_and_join(svc) is True
        assert rows(store, first) >= kept
        ended = session_row(store, first)
        assert ended["ended_at"] is not None and "ConnectionError" in ended["error"]
        assert session_row(store, second)["ended_at"] is not None
        failed = messages(caplog, "recording stopped on error")
        assert failed and isinstance(failed[0].exc_info[1], ConnectionError)


class TestStoreFails:
    @pytest.mark.slow
    def test_queries_fail_for_a_while_the_loops_log_and_go_on(self, robot, store, quick, new_service, caplog):
        flaky = FailingStore(store)
        svc = new_service(flaky)
        assert svc.start() is True
        session = svc.status()["sessionId"]
        loops = [svc._progress_thread, svc._wifi_thread, svc._active_thread, svc._saver_thread]
        try:
            svc._wifi_seen_at = time.time()  # the Wi-Fi loop asks for the phase too
            with caplog.at_level(logging.ERROR, "tamberlo.service"):
                flaky.failing = {"query"}
                assert wait_for(
                    lambda: all(
                        len(messages(caplog, text)) >= 2
                        for text in ("progress loop failed", "stay-active loop failed", "Wi-Fi loop failed")
                    )
                )
                # The failure reaches a host that asks for a follow-up; reports need no query.
                with pytest.raises(sqlite3.OperationalError):
                    svc.follow_up()
                assert svc.health()["state"] == "recording"
                during = rows(store, session)
                assert wait_for(lambda: rows(store, session) > during)  # the recorder goes on
                flaky.failing = set()
            signals, reads = svc._active_signals, svc._progress_reads
            assert wait_for(lambda: svc._active_signals > signals and svc._progress_reads > reads)
            assert svc.follow_up() is True
            assert all(t.is_alive() for t in loops) and svc.status()["sessionId"] == session
        finally:
            stop_and_join(svc)
        assert session_row(store, session)["error"] is None

    @pytest.mark.slow
    @pytest.mark.parametrize("failing", [{"add"}, {"add", "query"}], ids=["add", "add and query"])
    def test_adds_fail_for_a_while_the_supervisor_records_again(
        self, robot, store, quick, new_service, failing, caplog
    ):
        flaky = FailingStore(store)
        svc = new_service(flaky)
        assert svc.start() is True
        first = svc.status()["sessionId"]
        with supervised(svc) as sup:
            assert wait_for(lambda: rows(store, first) >= 5)
            kept = rows(store, first)
            flaky.failing = set(failing)
            # Each session now ends at its first message; the supervisor keeps trying.
            assert wait_for(lambda: sup.totals["restarts"] >= 2 and flaky.refused["add"] >= 2)
            assert wait_for(lambda: svc._last_error_kind == "OperationalError")
            flaky.failing = set()
            last = recording_again(svc, store, after=first)
            assert one_thread_per_loop()
        assert stop_and_join(svc) is True
        assert rows(store, first) >= kept
        assert all(r["ended_at"] is not None for r in store.query("SELECT ended_at FROM sessions"))
        assert session_row(store, last)["error"] is None
        assert "OperationalError" in session_row(store, first)["error"]


class TestRecorderBreaks:
    @pytest.mark.slow
    @pytest.mark.parametrize("when", ["at once", "mid-session"])
    def test_run_raises_the_session_ends_and_the_supervisor_records_again(
        self, robot, store, quick, new_service, when, monkeypatch, caplog
    ):
        # At once: the store cannot begin a session. Mid-session: filing a message fails.
        broken = threading.Event()
        flaky = FailingStore(store)

        class Breaking(Recorder):
            def _record(self, message, session_id):
                if broken.is_set():
                    raise RuntimeError("the recorder broke")
                super()._record(message, session_id)

        monkeypatch.setattr(service, "Recorder", Breaking)
        svc = new_service(flaky)
        assert svc.start() is True
        first = svc.status()["sessionId"]
        assert wait_for(lambda: rows(store, first) >= 5)
        kept = rows(store, first)
        if when == "at once":
            assert svc.stop() is True
            flaky.failing = {"begin_session"}
            assert svc.start() is True  # run() raised before any session id
            assert svc.status()["sessionId"] is None
            error = ("OperationalError", "database or disk is full")
        else:
            broken.set()
            error = ("RuntimeError", "the recorder broke")
        # The error is recorded just before the recording thread ends: wait for both.
        assert wait_for(lambda: (svc._last_error_kind, svc._last_error) == error and not svc.running)
        with supervised(svc) as sup:
            assert wait_for(lambda: sup.totals["restarts"] >= 2)
            broken.clear()
            flaky.failing = set()
            recording_again(svc, store, after=first)
            assert one_thread_per_loop()
        assert stop_and_join(svc) is True
        assert rows(store, first) >= kept
        assert len(messages(caplog, "recording stopped on error")) >= 2


class TestDataSaverFails:
    @pytest.mark.slow
    def test_a_raising_data_saver_counts_as_off(self, store, quick, new_service, caplog):
        mode = {"value": RuntimeError("settings unavailable")}

        def data_saver():
            if isinstance(mode["value"], BaseException):
                raise mode["value"]
            return mode["value"]

        svc = new_service(store, data_saver=data_saver)
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc.start() is True
            try:
                link = svc._transport()
                assert link.stream is True and svc._saver_on() is False
                session = svc.status()["sessionId"]
                signals = svc._active_signals
                assert wait_for(lambda: svc._active_signals > signals)  # the regular loops run
                mode["value"] = True
                assert wait_for(lambda: link.streaming is False)  # saver mode takes over
                mode["value"] = RuntimeError("settings unavailable again")
                assert wait_for(lambda: link.streaming is True)
                assert svc.status()["sessionId"] == session and svc.running
                # Nothing of the raising data saver was logged as an error. (A request of the
                # saver's that the stop below cuts short is the stop's, and not asked about.)
                assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
            finally:
                stop_and_join(svc)

    @pytest.mark.slow
    def test_a_data_saver_that_hangs_briefly_holds_up_nothing_for_good(self, store, quick, new_service):
        hanging, release = threading.Event(), threading.Event()
        hanging.set()
        calls = Counter()

        def data_saver():
            calls[threading.current_thread().name] += 1
            if hanging.is_set():
                release.wait(0.3)
            return False

        svc = new_service(store, data_saver=data_saver)
        assert svc.start() is True  # after one hang, under the lock
        try:
            session = svc.status()["sessionId"]
            assert wait_for(lambda: rows(store, session) >= 3)
            assert wait_for(lambda: {"progress", "keep-active", "datasaver"} <= set(calls))
            hanging.clear()
            release.set()
            signals = svc._active_signals
            assert wait_for(lambda: svc._active_signals > signals)
            assert svc.follow_up() is True
        finally:
            threads = service_threads(svc)
            hanging.set()  # stop while the loops are in a hang
            release.clear()
            assert svc.stop() is True
            release.set()
        assert join_threads(threads, JOIN_S) == []


class TestLocateFails:
    @pytest.mark.slow
    @pytest.mark.parametrize("fault", ["raises", "hangs"])
    def test_the_robot_moves_and_is_found_once_locate_works(self, robot, store, quick, new_service, fault, caplog):
        endpoint = Endpoint(*robot.address)
        broken, in_locate, release, left_locate = (threading.Event() for _ in range(4))
        broken.set()

        def find(serial):
            if broken.is_set():
                if fault == "raises":
                    raise OSError("discovery unavailable")
                in_locate.set()
                release.wait(5)
                left_locate.set()
            return locate(serial, robot.discovery_address[1], timeout_s=0.5)

        svc = new_service(store, endpoint, locate=find)
        assert svc.start() is True
        first = svc.status()["sessionId"]
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            with supervised(svc, endpoint) as sup:
                assert wait_for(lambda: rows(store, first) >= 5)
                kept = rows(store, first)
                robot.move_port()
                if fault == "raises":
                    assert wait_for(lambda: len(messages(caplog, "rediscovery failed")) >= 2)
                    assert sup.totals["rediscoveries"] >= 2
                else:
                    # The supervisor waits in locate; the service answers meanwhile.
                    assert in_locate.wait(8)
                    assert svc.health()["state"] == "stopped" and svc.uptime() >= 0.0
                    assert svc.status()["running"] is False and not left_locate.is_set()
                broken.clear()
                release.set()
                recording_again(svc, store, after=first)
                assert endpoint.get() == robot.address
        assert stop_and_join(svc) is True
        assert rows(store, first) >= kept
        assert messages(caplog, f"found {robot.serial} at {endpoint.address}")
