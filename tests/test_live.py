"""The service over the real host layer: a file store, the robot link and the simulated robot."""

import logging
import threading
import time

import pytest

from support.common import STORE_FILE, robot_service, stored_kinds, wait_for
from tamberlo.storage import Storage
from tamberlo.threads import join_threads, service_threads
from tamberlo.transport import AuthenticationError

# One job cycle of an hour's robot time in six seconds; where the loops are quick, a tenth of a
# second between passes.
pytestmark = [pytest.mark.robot(speed=600.0), pytest.mark.quick(0.1)]


class TestSessions:
    @pytest.mark.slow
    def test_records_into_the_file_and_restarts_with_a_new_id(self, robot, store, tmp_path):
        svc = robot_service(robot, store, snapshots=False)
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
        got = stored_kinds(store, first)
        assert got.get("heart_beat", 0) >= 1 and got.get("device_msg", 0) >= 1
        with Storage(tmp_path / STORE_FILE) as again:
            rows = again.query("SELECT id, note, ended_at FROM sessions ORDER BY id")
        assert [(r["id"], r["note"]) for r in rows] == [(first, "first"), (second, "second")]
        assert all(r["ended_at"] is not None for r in rows)

    @pytest.mark.parametrize("how", ["wrong key", "robot refuses"])
    def test_refused_sign_in(self, robot, store, how, caplog):
        if how == "robot refuses":
            robot.refuse_sign_in()
        svc = robot_service(robot, store, key="not-the-key" if how == "wrong key" else None)
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert svc.start() is False
        assert svc.sign_in_refused() is True and svc._last_error_kind == AuthenticationError.__name__
        assert robot.key not in caplog.text

    @pytest.mark.slow
    def test_dropped_link_ends_the_session_and_keeps_what_was_recorded(self, robot, store, quick):
        svc = robot_service(robot, store, snapshots=False)
        svc.start()
        session = svc._recorder.session_id
        assert wait_for(lambda: svc.status()["messages"] >= 5)
        before = svc.status()["messages"]
        robot.drop_links()
        svc._thread.join(5)
        assert svc.running is False and svc._last_error is not None
        assert svc.health()["state"] == "stopped"
        assert join_threads(service_threads(svc), 2.0) == []
        store.flush()
        assert sum(stored_kinds(store, session).values()) >= before
        [row] = store.query("SELECT ended_at, error FROM sessions WHERE id = ?", (session,))
        assert row["ended_at"] is not None and row["error"]


class TestLoopsOverTheRealStore:
    @pytest.mark.slow
    def test_a_working_cycle(self, robot, store, quick):
        svc = robot_service(robot, store)
        svc.start()
        session = svc._recorder.session_id
        try:
            # Snapshots become device messages, and one brings Wi-Fi details.
            assert wait_for(lambda: svc._snapshots >= 2, timeout=10)
            assert svc._wifi_seen_at > 0
            # The phase follows the robot: it reaches "working" and then "parked".
            phases = set()
            assert wait_for(lambda: phases.add(svc._job_phase()) or {"working", "parked"} <= phases, timeout=15)
            # While it works, progress is read and the robot is kept active.
            assert wait_for(lambda: svc._progress_reads >= 1 and svc._active_signals >= 1, timeout=15)
        finally:
            svc.stop()
        store.flush()
        got = stored_kinds(store, session)
        assert got["device_msg"] >= svc._snapshots and got["plan_feedback"] == svc._progress_reads
        # a signal the robot took as the session stopped is not counted by the service
        assert svc._active_signals <= robot.keep_active_count <= svc._active_signals + 1

    @pytest.mark.slow
    def test_progress_not_read_while_fresh(self, robot, store, quick):
        svc = robot_service(robot, store, snapshots=False)
        svc.start()
        try:
            assert wait_for(lambda: svc._job_phase() == "working", timeout=15)
            assert wait_for(lambda: svc.progress_once() or svc._progress_is_fresh(), timeout=5)
            assert svc._progress_is_fresh() is True
            assert svc.progress_once() is False  # a fresh reading is stored
        finally:
            svc.stop()

    @pytest.mark.slow
    def test_data_saver_switches_the_stream_and_follows_its_schedule(self, robot, store, quick):
        saver = threading.Event()
        saver.set()
        svc = robot_service(robot, store, snapshots=False, data_saver=saver.is_set)
        svc.start()
        try:
            link = svc._transport()
            assert wait_for(lambda: link.streaming is False, timeout=5)
            # Readings come on the reduced schedule only while the heartbeat says awake.
            assert wait_for(lambda: svc._saver_last_reading > 0, timeout=15)
            assert svc._robot_awake() is True
            assert svc.keep_active_once() is False  # nothing is kept active in saver mode
            saver.clear()
            assert wait_for(lambda: link.streaming is True, timeout=5)
        finally:
            svc.stop()

    def test_follow_up_burst_ends_when_the_flags_change(self, robot, store, quick):
        svc = robot_service(robot, store, snapshots=False)
        svc.start()
        try:
            assert wait_for(lambda: svc._job_flags() is not None, timeout=10)
            assert svc.follow_up() is True
            burst = svc._follow_thread
            burst.join(10)
            assert not burst.is_alive() and svc._follow_thread is None
        finally:
            svc.stop()

    @pytest.mark.slow
    def test_wifi_refreshed_while_working(self, robot, store, quick):
        svc = robot_service(robot, store, snapshots=False)
        svc.start()
        try:
            stamped = []
            rec = svc._recorder
            real = rec.stamp_wifi
            rec.stamp_wifi = lambda d: (stamped.append(d), real(d))
            assert wait_for(lambda: svc._job_phase() == "working", timeout=15)
            assert not stamped  # details never obtained: no polling
            svc._wifi_seen_at = time.time()
            assert wait_for(lambda: len(stamped) >= 2, timeout=5)
            assert all(d.get("name") for d in stamped)
        finally:
            svc.stop()
