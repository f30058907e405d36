"""The service over the real host layer: a file store, the robot link and the simulated robot."""

import logging
import threading
import time

import pytest

from tamberlo import service
from tamberlo.service import RecorderService
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import AuthenticationError, Transport


def wait_for(predicate, timeout=10.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


@pytest.fixture
def robot():
    # One job cycle of an hour's robot time in six seconds.
    with SimRobot(speed=600.0) as sim:
        yield sim


@pytest.fixture
def store(tmp_path):
    s = Storage(tmp_path / "rec.sqlite3")
    yield s
    s.close()


def service_for(sim, store, key=None, **kw):
    host, port = sim.address

    def factory():
        return Transport(host, port, sim.serial, key if key is not None else sim.key, timeout_s=2.0)

    return RecorderService(store, factory, serial=sim.serial, **kw)


def kinds(store, session_id):
    rows = store.query("SELECT kind, count(*) AS n FROM samples WHERE session_id = ? GROUP BY kind",
                       (session_id,))
    return {r["kind"]: r["n"] for r in rows}


@pytest.fixture
def fast(monkeypatch):
    for name, value in {
        "SNAPSHOT_INTERVAL_S": 0.2, "PROGRESS_EVERY_S": 0.1, "PROGRESS_FRESH_S": 0.3,
        "PARKED_PROGRESS_FRESH_S": 1.0, "WIFI_WORKING_EVERY_S": 0.1, "KEEP_ACTIVE_EVERY_S": 0.1,
        "SAVER_TICK_S": 0.1, "SAVER_WORKING_EVERY_S": 0.2, "SAVER_AWAKE_EVERY_S": 0.5,
        "SAVER_PROGRESS_EVERY_S": 0.5, "FOLLOW_UP_AT_S": (0.1, 0.2, 0.3, 0.4, 0.5),
    }.items():
        monkeypatch.setattr(service, name, value)


class TestSessions:
    def test_records_into_the_file_and_restarts_with_a_new_id(self, robot, store, tmp_path):
        svc = service_for(robot, store, snapshots=False)
        t0 = time.monotonic()
        assert svc.start("first") is True
        assert time.monotonic() - t0 < 2.0
        first = svc._recorder.session_id
        assert first is not None
        assert wait_for(lambda: svc.status()["messages"] >= 5)
        assert svc.health()["state"] == "recording"
        assert svc.stop() is True and svc._last_session == first
        assert svc.start("second") is True
        second = svc._recorder.session_id
        assert second != first
        svc.stop()
        store.flush()
        got = kinds(store, first)
        assert got.get("heart_beat", 0) >= 1 and got.get("device_msg", 0) >= 1
        with Storage(tmp_path / "rec.sqlite3") as again:
            rows = again.query("SELECT id, note, ended_at FROM sessions ORDER BY id")
        assert [(r["id"], r["note"]) for r in rows] == [(first, "first"), (second, "second")]
        assert all(r["ended_at"] is not None for r in rows)

    @pytest.mark.parametrize("how", ["wrong key", "robot refuses"])
    def test_refused_sign_in(self, robot, store, how, caplog):
        if how == "robot refuses":
            robot.refuse_sign_in()
        svc = service_for(robot, store, key="not-the-key" if how == "wrong key" else None)
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert svc.start() is False
        assert svc.sign_in_refused() is True and svc._last_error_kind == AuthenticationError.__name__
        assert robot.key not in caplog.text

    def test_dropped_link_ends_the_session_and_keeps_what_was_recorded(self, robot, store, fast):
        svc = service_for(robot, store, snapshots=False)
        svc.start()
        session = svc._recorder.session_id
        assert wait_for(lambda: svc.status()["messages"] >= 5)
        before = svc.status()["messages"]
        robot.drop_links()
        svc._thread.join(5)
        assert svc.running is False and svc._last_error is not None
        assert svc.health()["state"] == "stopped"
        for t in (svc._progress_thread, svc._wifi_thread, svc._active_thread, svc._saver_thread):
            t.join(2)
            assert not t.is_alive()
        store.flush()
        assert sum(kinds(store, session).values()) >= before
        [row] = store.query("SELECT ended_at, error FROM sessions WHERE id = ?", (session,))
        assert row["ended_at"] is not None and row["error"]


class TestLoopsOverTheRealStore:
    def test_a_working_cycle(self, robot, store, fast):
        svc = service_for(robot, store)
        svc.start()
        session = svc._recorder.session_id
        try:
            # Snapshots become device messages, and one brings Wi-Fi details.
            assert wait_for(lambda: svc._snapshots >= 2, timeout=10)
            assert svc._wifi_seen_at > 0
            # The phase follows the robot: it reaches "working" and then "parked".
            phases = set()
            assert wait_for(lambda: phases.add(svc._job_phase()) or {"working", "parked"} <= phases,
                            timeout=15)
            # While it works, progress is read and the robot is kept active.
            assert wait_for(lambda: svc._progress_reads >= 1 and svc._active_signals >= 1, timeout=15)
        finally:
            svc.stop()
        store.flush()
        got = kinds(store, session)
        assert got["device_msg"] >= svc._snapshots and got["plan_feedback"] == svc._progress_reads
        assert robot.keep_active_count == svc._active_signals

    def test_progress_not_read_while_fresh(self, robot, store, fast):
        svc = service_for(robot, store, snapshots=False)
        svc.start()
        try:
            assert wait_for(lambda: svc._job_phase() == "working", timeout=15)
            assert wait_for(lambda: svc.progress_once() or svc._progress_is_fresh(), timeout=5)
            assert svc._progress_is_fresh() is True
            assert svc.progress_once() is False          # a fresh reading is stored
        finally:
            svc.stop()

    def test_data_saver_switches_the_stream_and_follows_its_schedule(self, robot, store, fast):
        saver = threading.Event()
        saver.set()
        svc = service_for(robot, store, snapshots=False, data_saver=saver.is_set)
        svc.start()
        try:
            link = svc._transport()
            assert wait_for(lambda: link.streaming is False, timeout=5)
            # Readings come on the reduced schedule only while the heartbeat says awake.
            assert wait_for(lambda: svc._saver_last_reading > 0, timeout=15)
            assert svc._robot_awake() is True
            assert svc.keep_active_once() is False        # nothing is kept active in saver mode
            saver.clear()
            assert wait_for(lambda: link.streaming is True, timeout=5)
        finally:
            svc.stop()

    def test_follow_up_burst_ends_when_the_flags_change(self, robot, store, fast):
        svc = service_for(robot, store, snapshots=False)
        svc.start()
        try:
            assert wait_for(lambda: svc._job_flags() is not None, timeout=10)
            assert svc.follow_up() is True
            burst = svc._follow_thread
            burst.join(10)
            assert not burst.is_alive() and svc._follow_thread is None
        finally:
            svc.stop()

    def test_wifi_refreshed_while_working(self, robot, store, fast):
        svc = service_for(robot, store, snapshots=False)
        svc.start()
        try:
            stamped = []
            rec = svc._recorder
            real = rec.stamp_wifi
            rec.stamp_wifi = lambda d: (stamped.append(d), real(d))
            assert wait_for(lambda: svc._job_phase() == "working", timeout=15)
            assert not stamped                            # details never obtained: no polling
            svc._wifi_seen_at = time.time()
            assert wait_for(lambda: len(stamped) >= 2, timeout=5)
            assert all(d.get("name") for d in stamped)
        finally:
            svc.stop()
