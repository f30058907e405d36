"""The session loops over scripted collaborators: one pass at a time, then as threads."""

import logging
import threading
import time

import pytest

from support.common import FakeStorage, Poller, live_service, make_service, wait_for
from tamberlo import service
from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, topic
from tamberlo.messages import Message
from tamberlo.threads import join_threads, service_threads


@pytest.fixture
def live(running_thread):
    """Makes services whose session looks live: a recorder over a fake link and a running
    recording thread."""

    def make(storage=None, transport=None, session_id=7, **kw):
        return live_service(storage, transport, thread=running_thread(), session_id=session_id, **kw)

    return make


def phase_row(status, paused=None, age=0.0):
    return {"ts": time.time() - age, "planning_status": status, "planning_paused": paused}


def run_loop(svc, name, until, timeout=5.0):
    """Runs a loop method on a thread until `until()` holds, then stops it."""
    svc._snapshot_stop = threading.Event()
    t = threading.Thread(target=getattr(svc, name), name="loop-under-test", daemon=True)
    t.start()
    ok = wait_for(until, timeout)
    svc._snapshot_stop.set()
    t.join(5)
    assert not t.is_alive()
    return ok


class TestSnapshot:
    def test_stores_merged_snapshot(self, live):
        svc, storage, link = live()
        link.device_msg = {"planning_status": 1, "wifi_connection": "robot's"}
        svc._wifi_poller = Poller({"wifi_connection": {"name": "poller"}, "extra": 1})
        t0 = time.time()
        assert svc._snapshot_once() is True
        [(msg, sid)] = storage.added
        assert isinstance(msg, Message) and sid == 7
        assert msg.topic == topic("S1", "DeviceMSG") and msg.raw is None
        assert msg.data == {"planning_status": 1, "wifi_connection": {"name": "poller"}, "extra": 1}
        assert link.device_msg == {"planning_status": 1, "wifi_connection": "robot's"}
        assert msg.ts >= t0 and svc._wifi_seen_at >= t0
        assert svc._recorder.stamped == [{"name": "poller"}]
        assert svc._snapshots == 1

    @pytest.mark.parametrize("answer", [{}, [("a", 1)], None, "text"])
    def test_unusable_answers_store_nothing(self, live, answer):
        svc, storage, link = live()
        link.device_msg = answer
        assert svc._snapshot_once() is False
        assert storage.added == [] and svc._wifi_poller.calls == []

    def test_failed_request_is_one_warning(self, live, caplog):
        svc, storage, link = live()
        err = TimeoutError("slow")
        link.device_msg = err
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc._snapshot_once() is False
        [r] = caplog.records
        assert r.levelname == "WARNING" and r.msg == "could not ask the robot for a status snapshot: %s"
        assert r.args == (err,)
        assert svc._snapshots == 0 and svc._wifi_poller.calls == []

    def test_no_serial_or_link_asks_nothing(self, live, caplog):
        svc, storage, link = live(serial="")
        assert svc._snapshot_once() is False and link.calls == []
        svc, storage, link = live()
        svc._recorder = None
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc._snapshot_once() is False
        assert caplog.records == []

    def test_without_wifi_still_handles_the_robots_details(self, live):
        svc, storage, link = live(session_id=None)
        link.device_msg = {"planning_status": 1, "wifi_connection": ""}
        assert svc._snapshot_once(wifi=False) is False  # no session id: nothing stored
        assert svc._wifi_poller.calls == [] and storage.added == []
        assert svc._recorder.stamped == [""] and svc._wifi_seen_at > 0

    def test_none_details_are_not_stamped(self, live):
        svc, _, link = live()
        link.device_msg = {"planning_status": 1, "wifi_connection": None}
        assert svc._snapshot_once() is True
        assert svc._recorder.stamped == [] and svc._wifi_seen_at == 0.0

    def test_poller_returning_none_propagates(self, live):
        svc, _, _ = live()
        svc._wifi_poller = Poller()
        svc._wifi_poller.details = None
        with pytest.raises(TypeError):
            svc._snapshot_once()

    @pytest.mark.slow
    @pytest.mark.quick(0.01)
    def test_loop_first_snapshot_then_interval_and_guarded(self, live, quick, caplog):
        svc, storage, link = live()
        calls = []

        def snapshot_once(wifi=True):
            calls.append(wifi)
            if len(calls) == 2:
                raise RuntimeError("store down")
            return True

        svc._snapshot_once = snapshot_once
        t0 = time.monotonic()
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert run_loop(svc, "_snapshot_loop", lambda: len(calls) >= 4, timeout=10)
        assert time.monotonic() - t0 >= 5.0  # the first snapshot waits 5 s
        assert "snapshot loop failed" in [r.getMessage() for r in caplog.records]

    def test_loop_stopped_early_takes_nothing(self, live):
        svc, _, link = live()
        svc._snapshot_stop.set()
        svc._snapshot_loop()
        assert link.calls == []


@pytest.mark.quick(0.1)  # attempts 0.05 s to 0.25 s after the request
class TestFollowUp:
    @pytest.fixture
    def burst(self, live, quick):
        return live

    def test_refused_without_serial_or_session(self, live):
        svc, storage, _ = live(serial=None)
        assert svc.follow_up() is False and storage.queries == []
        svc, storage, _ = make_service()
        assert svc.follow_up() is False and storage.queries == []

    def test_flags_that_never_change_give_five_attempts(self, burst):
        storage = FakeStorage(
            {JOB_FLAGS_SQL: [{"planning_status": 1, "planning_paused": 0, "working_state": 1, "recharging_status": 0}]}
        )
        svc, storage, link = burst(storage)
        t0 = time.monotonic()
        assert svc.follow_up() is True
        thread = svc._follow_thread
        assert thread.name == "follow-up" and thread.daemon
        thread.join(5)
        assert not thread.is_alive() and svc._follow_thread is None
        assert [c for c in link.calls if c[0] == "fetch_device_msg"] == [("fetch_device_msg", "S1")] * 5
        assert storage.flushes == 5
        assert time.monotonic() - t0 >= 0.25
        assert svc._wifi_poller.calls == []  # burst snapshots carry no Wi-Fi details

    def test_moved_flags_end_the_burst_after_one_attempt(self, burst):
        flags = [{"planning_status": 1, "planning_paused": 0, "working_state": 1, "recharging_status": 0}]
        storage = FakeStorage({JOB_FLAGS_SQL: lambda p: list(flags)})
        svc, storage, link = burst(storage)
        svc._storage.add = lambda m, s: flags.__setitem__(0, dict(flags[0], planning_status=2))
        svc.follow_up()
        svc._follow_thread.join(5)
        assert [c[0] for c in link.calls].count("fetch_device_msg") == 1

    def test_no_baseline_and_first_snapshot_stores_one(self, burst):
        rows = []
        storage = FakeStorage({JOB_FLAGS_SQL: lambda p: list(rows)})
        svc, storage, link = burst(storage)
        svc._storage.add = lambda m, s: rows.append(
            {"planning_status": 0, "planning_paused": 2, "working_state": 0, "recharging_status": 0}
        )
        svc.follow_up()
        svc._follow_thread.join(5)
        assert [c[0] for c in link.calls].count("fetch_device_msg") == 1

    @pytest.mark.slow
    @pytest.mark.quick(0.6)  # attempts 0.3 s to 1.5 s after the request
    def test_second_request_restarts_the_burst_in_the_same_thread(self, burst):
        svc, storage, link = burst()
        svc.follow_up()
        first = svc._follow_thread
        assert wait_for(lambda: link.calls)  # one attempt made
        assert svc.follow_up() is True and svc._follow_thread is first
        first.join(5)
        assert not first.is_alive()
        # one attempt before the second request, five after it
        assert [c[0] for c in link.calls].count("fetch_device_msg") == 6

    def test_every_request_is_seen_and_one_thread_at_most(self, burst):
        svc, storage, link = burst()
        seen, most = set(), [0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                alive = [t for t in threading.enumerate() if t.name == "follow-up"]
                seen.update(t.ident for t in alive)
                most[0] = max(most[0], len(alive))
                time.sleep(0.001)

        w = threading.Thread(target=watch, name="follow-up-watch")
        w.start()
        for _ in range(40):
            assert svc.follow_up() is True
            time.sleep(0.01)
        slot = svc._follow_thread
        if slot is not None:
            slot.join(5)
        assert svc._follow_thread is None
        stop.set()
        w.join(5)
        assert not w.is_alive()
        assert seen and most[0] == 1
        last_request = svc._follow_from
        # the last request was served: five attempts after it
        assert [c[0] for c in link.calls].count("fetch_device_msg") >= 5
        assert time.monotonic() - last_request >= 0.25

    def test_failing_snapshot_and_comparison_are_debug_and_free_the_slot(self, burst, caplog):
        storage = FakeStorage()
        svc, storage, link = burst(storage)
        link.device_msg = {"planning_status": 1}
        storage.fail_add = RuntimeError("disk")
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            svc.follow_up()
            svc._follow_thread.join(5)
        failures = [r for r in caplog.records if r.getMessage() == "follow-up status read failed"]
        assert len(failures) == 5 and all(r.levelname == "DEBUG" and r.exc_info for r in failures)
        assert svc._follow_thread is None

        storage.fail_add = None
        baseline = svc._job_flags()
        storage.fail_query = RuntimeError("locked")
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            svc._follow_before = baseline
            burst = threading.Thread(target=svc._follow_loop, args=(svc._snapshot_stop,), name="follow-up", daemon=True)
            svc._follow_thread = burst
            burst.start()
            burst.join(5)
            assert not burst.is_alive()
        assert svc._follow_thread is None
        assert len([r for r in caplog.records if r.getMessage() == "follow-up status read failed"]) >= 9

    @pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
    def test_slot_freed_when_the_loop_dies(self, burst, monkeypatch):
        svc, storage, link = burst()
        monkeypatch.setattr(service, "FOLLOW_UP_AT_S", None)  # len() fails inside the loop
        svc.follow_up()
        thread = svc._follow_thread
        thread.join(5)
        assert not thread.is_alive() and svc._follow_thread is None

    @pytest.mark.quick(0.4)  # attempts 0.2 s to 1 s after the request
    def test_stop_event_ends_the_burst_without_attempts(self, burst):
        svc, storage, link = burst()
        svc.follow_up()
        svc._snapshot_stop.set()
        svc._follow_thread.join(5)
        assert link.calls == [] and svc._follow_thread is None

    @pytest.mark.parametrize(
        "now, before, moved",
        [
            (None, (1, 0, 1, 0), False),
            ((1, 0, 1, 0), (1, 0, 1, 0), False),
            ((2, 0, 1, 0), (1, 0, 1, 0), True),
            ((1, 0, 1, 0), None, True),
        ],
    )
    def test_flags_moved(self, live, now, before, moved):
        svc, _, _ = live()
        svc._job_flags = lambda: now
        assert svc._job_flags_moved(before) is moved

    def test_job_flags_reads_the_newest_row(self, live):
        storage = FakeStorage(
            {
                JOB_FLAGS_SQL: [
                    {"planning_status": "1", "planning_paused": None, "working_state": 3, "recharging_status": 0}
                ]
            }
        )
        svc, storage, _ = live(storage)
        assert svc._job_flags() == ("1", None, 3, 0)
        assert storage.queries == [(JOB_FLAGS_SQL, ("S1",))]


class TestJobPhase:
    @pytest.mark.parametrize(
        "status, paused, age, phase",
        [
            (2, 2, 0.0, "working"),
            (1, None, 0.0, "working"),
            (3.7, None, 0.0, "working"),
            ("3", None, 0.0, "working"),
            (0, 2, 0.0, "parked"),
            (0, "2", 0.0, "parked"),
            (4, None, 0.0, None),
            ("idle", 2, 0.0, None),
            (0, "x", 0.0, None),
            (10**30, 2, 0.0, "parked"),
            (float("nan"), 2, 0.0, None),
            (1, None, 170.0, "working"),
            (1, None, 180.5, None),
            (1, None, -50.0, "working"),
        ],
    )
    def test_phase_table(self, live, status, paused, age, phase):
        svc, _, _ = live(FakeStorage({JOB_PHASE_SQL: [phase_row(status, paused, age)]}))
        assert svc._job_phase() == phase

    def test_exactly_at_the_age_limit_counts(self, live, monkeypatch):
        svc, _, _ = live(FakeStorage({JOB_PHASE_SQL: [{"ts": 1000.0, "planning_status": 1, "planning_paused": 0}]}))
        monkeypatch.setattr(service.time, "time", lambda: 1180.0)
        assert svc._job_phase() == "working"
        monkeypatch.setattr(service.time, "time", lambda: 1180.5)
        assert svc._job_phase() is None

    def test_empty_store(self, live):
        svc, _, _ = live()
        assert svc._job_phase() is None

    def test_freshness(self, live, monkeypatch):
        storage = FakeStorage({PROGRESS_FRESH_SQL: [{"n": 1}]})
        svc, storage, _ = live(storage)
        monkeypatch.setattr(service.time, "time", lambda: 1000.0)
        assert svc._progress_is_fresh() is True
        assert storage.queries[-1] == (PROGRESS_FRESH_SQL, ("S1", 980.0))
        assert svc._progress_is_fresh(300.0) is True
        assert storage.queries[-1][1] == ("S1", 700.0)
        storage.rows[PROGRESS_FRESH_SQL] = [{"n": None}]
        assert svc._progress_is_fresh() is False
        storage.rows[PROGRESS_FRESH_SQL] = []
        assert svc._progress_is_fresh() is False

    def test_default_window_is_taken_when_the_class_is_made(self, live, monkeypatch):
        storage = FakeStorage({PROGRESS_FRESH_SQL: [{"n": 0}]})
        svc, storage, _ = live(storage)
        monkeypatch.setattr(service, "PROGRESS_FRESH_S", 1.0)
        monkeypatch.setattr(service.time, "time", lambda: 100.0)
        svc._progress_is_fresh()
        assert storage.queries[-1][1] == ("S1", 80.0)

    @pytest.mark.parametrize("phase, fresh_window", [("working", 20.0), ("parked", 300.0)])
    def test_progress_once_reads_when_not_fresh(self, live, phase, fresh_window):
        svc, storage, link = live()
        windows = []
        svc._job_phase = lambda: phase
        svc._progress_is_fresh = lambda within_s: windows.append(within_s) or False
        assert svc.progress_once() is True
        assert windows == [fresh_window]
        [(msg, sid)] = storage.added
        assert msg.topic == topic("S1", "plan_feedback") and msg.raw is None and sid == 7
        assert msg.data == link.plan_feedback and svc._progress_reads == 1

    def test_progress_once_holds_back(self, live):
        svc, storage, link = live()
        svc._job_phase = lambda: "working"
        svc._progress_is_fresh = lambda within_s: True
        assert svc.progress_once() is False and link.calls == []
        svc._job_phase = lambda: None
        assert svc.progress_once() is False and link.calls == []

    @pytest.mark.parametrize(
        "setup",
        [
            lambda s: setattr(s, "_serial", None),
            lambda s: setattr(s, "_recorder", None),
            lambda s: setattr(s._recorder, "session_id", None),
            lambda s: setattr(s._recorder, "transport", object()),
        ],
    )
    def test_progress_once_queries_nothing_without_the_means(self, live, setup):
        svc, storage, link = live()
        setup(svc)
        assert svc.progress_once() is False
        assert storage.queries == [] and link.calls == []

    @pytest.mark.parametrize("answer", [{}, ["x"], TimeoutError("slow")])
    def test_store_progress_failures(self, live, answer, caplog):
        svc, storage, link = live()
        link.plan_feedback = answer
        with caplog.at_level(logging.WARNING, "tamberlo.service"):
            assert svc._store_progress(7, link) is False
        assert storage.added == [] and svc._progress_reads == 0
        warned = [r.msg for r in caplog.records]
        assert warned == (["could not ask the robot for job progress: %s"] if isinstance(answer, Exception) else [])

    def test_loop_skips_while_saver_on_and_logs_failures(self, live, quick, caplog):
        svc, storage, _ = live(data_saver=lambda: True)
        passes = []
        svc.progress_once = lambda: passes.append(1)
        assert run_loop(svc, "_progress_loop", lambda: False, timeout=0.3) is False
        assert passes == [] and storage.queries == []
        svc._data_saver = None

        def failing():
            passes.append(1)
            raise RuntimeError("store down")

        svc.progress_once = failing
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert run_loop(svc, "_progress_loop", lambda: len(passes) >= 3)
        assert [r.getMessage() for r in caplog.records].count("progress loop failed") >= 3


class TestKeepActive:
    def test_signal_sent_while_a_job_runs(self, live, monkeypatch):
        svc, storage, link = live()
        seen = []
        monkeypatch.setattr(
            service.keep_active,
            "job_running",
            lambda query, serial, max_age: seen.append((query, serial, max_age)) or 1,
        )
        assert svc.keep_active_once() is True
        assert seen == [(storage.query, "S1", 180.0)] and svc._active_signals == 1
        assert link.calls == [("keep_app_active", "S1")]

    @pytest.mark.parametrize(
        "setup",
        [
            lambda s: setattr(s, "_serial", None),
            lambda s: setattr(s, "_recorder", None),
            lambda s: setattr(s, "_data_saver", lambda: True),
        ],
    )
    def test_nothing_asked(self, live, setup, monkeypatch):
        svc, storage, link = live()
        setup(svc)
        monkeypatch.setattr(service.keep_active, "job_running", lambda *a: pytest.fail("asked"))
        assert svc.keep_active_once() is False and link.calls == []

    def test_no_job_and_failed_signal(self, live, monkeypatch, caplog):
        svc, storage, link = live()
        monkeypatch.setattr(service.keep_active, "job_running", lambda *a: 0)
        assert svc.keep_active_once() is False and link.calls == []
        monkeypatch.setattr(service.keep_active, "job_running", lambda *a: True)
        err = ConnectionError("gone")
        link.keep_app_active = lambda serial: (_ for _ in ()).throw(err)
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc.keep_active_once() is False
        [r] = caplog.records
        assert r.levelname == "DEBUG" and r.args == ("S1", err) and svc._active_signals == 0

    def test_loop_logs_failures_and_goes_on(self, live, quick, monkeypatch, caplog):
        svc, _, _ = live()
        calls = []

        def job_running(*a):
            calls.append(1)
            raise RuntimeError("query failed")

        monkeypatch.setattr(service.keep_active, "job_running", job_running)
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert run_loop(svc, "_keep_active_loop", lambda: len(calls) >= 2)
        assert "stay-active loop failed" in caplog.text


class TestWifi:
    def test_poll_stamps_the_very_dictionary(self, live):
        svc, _, link = live()
        t0 = time.time()
        assert svc.wifi_once() is True
        assert svc._recorder.stamped[0] is link.wifi and svc._wifi_seen_at >= t0

    @pytest.mark.parametrize("answer", [{"name": ""}, {"rssi": 1}, ["name"], OSError("down")])
    def test_unusable_answers(self, live, answer, caplog):
        svc, _, link = live()
        link.wifi = answer
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc.wifi_once() is False
        assert svc._recorder.stamped == [] and svc._wifi_seen_at == 0.0
        assert [r.levelname for r in caplog.records] == (["DEBUG"] if isinstance(answer, Exception) else [])

    def test_no_recorder_asks_nothing(self, live):
        svc, _, link = live()
        svc._recorder = None
        assert svc.wifi_once() is False and link.calls == []

    def test_seen_at_is_set_before_stamping(self, live):
        svc, _, _ = live()
        svc._recorder.stamp_wifi = lambda d: (_ for _ in ()).throw(RuntimeError("closed"))
        with pytest.raises(RuntimeError):
            svc.wifi_once()
        assert svc._wifi_seen_at > 0

    @pytest.mark.parametrize(
        "seen_ago, phase, saver, polls",
        [
            (None, "working", False, False),  # never obtained
            (3599.0, "working", False, True),
            (3601.0, "working", False, False),
            (10.0, "parked", False, False),
            (10.0, None, False, False),
            (10.0, "working", True, False),
        ],
    )
    def test_loop_skip_tests(self, live, quick, seen_ago, phase, saver, polls):
        svc, storage, link = live(data_saver=lambda: saver)
        svc._wifi_seen_at = 0.0 if seen_ago is None else time.time() - seen_ago
        phases = []
        svc._job_phase = lambda: phases.append(1) or phase
        polled = []
        svc.wifi_once = lambda: polled.append(1)
        run_loop(svc, "_wifi_loop", lambda: len(polled) >= 2 or len(phases) >= 3, timeout=1.0)
        assert bool(polled) is polls
        if saver:
            assert phases == []

    @pytest.mark.quick(0.01)
    def test_exactly_an_hour_still_counts(self, live, quick, monkeypatch):
        svc, _, _ = live()
        svc._wifi_seen_at = 1000.0
        monkeypatch.setattr(service.time, "time", lambda: 4600.0)
        svc._job_phase = lambda: "working"
        polled = []
        svc.wifi_once = lambda: polled.append(1)
        run_loop(svc, "_wifi_loop", lambda: bool(polled), timeout=2.0)
        assert polled

    def test_failing_phase_query_is_logged_and_the_loop_goes_on(self, live, quick, caplog):
        svc, storage, _ = live()
        svc._wifi_seen_at = time.time()
        storage.fail_query = RuntimeError("locked")
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert run_loop(svc, "_wifi_loop", lambda: caplog.text.count("Wi-Fi loop failed") >= 2)


class TestDataSaver:
    def saver_service(self, live, *, saver=True, awake=True, phase="working", **kw):
        svc, storage, link = live(data_saver=lambda: saver, **kw)
        svc._robot_awake = lambda: awake
        svc._job_phase = lambda: phase
        self.snaps, self.reads = [], []
        svc._snapshot_once = lambda: self.snaps.append(1) or True
        svc._store_progress = lambda session, transport: self.reads.append((session, transport)) or True
        return svc, storage, link

    @pytest.mark.parametrize(
        "saver, streaming, expected",
        [
            (True, True, [("set_stream", False)]),
            (True, False, []),
            (False, False, [("set_stream", True)]),
            (False, True, []),
        ],
    )
    def test_stream_switch(self, live, saver, streaming, expected):
        svc, _, link = self.saver_service(live, saver=saver)
        link.streaming = streaming
        svc._saver_tick(now=1000.0)
        assert [c for c in link.calls if c[0] == "set_stream"] == expected

    def test_absent_streaming_counts_as_in_the_wanted_state(self, live):
        svc, _, link = self.saver_service(live)
        del link.streaming
        svc._saver_tick(now=1000.0)
        assert link.calls == [] and self.snaps == [1]

    def test_no_recorder_does_nothing(self, live):
        svc, _, link = self.saver_service(live)
        svc._recorder = None
        svc._saver_on = lambda: pytest.fail("asked")
        svc._saver_tick()

    @pytest.mark.parametrize(
        "phase, last_reading, snap, reads",
        [
            ("working", 980.0, True, True),
            ("working", 980.5, False, True),
            ("parked", 900.0, False, True),
            ("parked", 880.0, True, True),
            (None, 880.0, True, False),
        ],
    )
    def test_schedule(self, live, phase, last_reading, snap, reads):
        svc, _, link = self.saver_service(live, phase=phase)
        svc._saver_last_reading = last_reading
        svc._saver_last_progress = 880.0
        svc._saver_tick(now=1000.0)
        assert bool(self.snaps) is snap
        assert svc._saver_last_reading == (1000.0 if snap else last_reading)
        assert self.reads == ([(7, link)] if reads else [])
        assert svc._saver_last_progress == (1000.0 if reads else 880.0)

    def test_progress_held_back_strictly_inside_its_interval(self, live):
        svc, _, _ = self.saver_service(live)
        svc._saver_last_progress = 880.5
        svc._saver_tick(now=1000.0)
        assert self.reads == []

    def test_asleep_no_serial_no_session(self, live):
        svc, _, _ = self.saver_service(live, awake=False)
        svc._saver_tick(now=1000.0)
        assert self.snaps == [] and self.reads == []
        svc, _, link = self.saver_service(live, serial="")
        link.streaming = True
        svc._saver_tick(now=1000.0)
        assert self.snaps == [] and link.calls == [("set_stream", False)]
        svc, _, _ = self.saver_service(live, session_id=None)
        svc._saver_tick(now=1000.0)
        assert self.snaps == [1] and self.reads == [] and svc._saver_last_progress == 0.0

    def test_false_snapshot_keeps_the_time(self, live):
        svc, _, _ = self.saver_service(live)
        svc._snapshot_once = lambda: False
        svc._saver_tick(now=1000.0)
        assert svc._saver_last_reading == 0.0

    @pytest.mark.parametrize(
        "row, awake",
        [
            (None, False),
            ({"age": 120.1, "hb_working_state": 1}, False),
            ({"age": 10, "hb_working_state": 0}, False),
            ({"age": 10, "hb_working_state": None}, False),
            ({"age": 10, "hb_working_state": "busy"}, False),
            ({"age": 10, "hb_working_state": "1"}, True),
            ({"age": 10, "hb_working_state": 1.9}, True),
            ({"age": 119.0, "hb_working_state": 1}, True),
        ],
    )
    def test_robot_awake(self, live, row, awake):
        rows = [] if row is None else [{"ts": time.time() - row["age"], "hb_working_state": row["hb_working_state"]}]
        svc, storage, _ = live(FakeStorage({HEARTBEAT_SQL: rows}))
        assert svc._robot_awake() is awake
        assert storage.queries == [(HEARTBEAT_SQL, ("S1",))]

    def test_heartbeat_exactly_at_the_limit(self, live, monkeypatch):
        svc, _, _ = live(FakeStorage({HEARTBEAT_SQL: [{"ts": 1000.0, "hb_working_state": 1}]}))
        monkeypatch.setattr(service.time, "time", lambda: 1120.0)
        assert svc._robot_awake() is True

    def test_loop_logs_failures(self, live, quick, caplog):
        svc, storage, _ = live(data_saver=lambda: True)
        storage.fail_query = RuntimeError("locked")
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert run_loop(svc, "_saver_loop", lambda: caplog.text.count("data saver failed") >= 2)


class TestLoopsEndWithTheSession:
    def test_every_loop_ends_within_an_interval_after_stop(self, fake_recorder, quick):
        svc, _, _ = make_service()
        assert svc.start()
        threads = service_threads(svc)
        assert len(threads) == 6  # the recording thread and five loops
        svc.stop()
        assert join_threads(threads, 1.0) == []

    def test_loops_end_when_the_session_ends_by_itself(self, fake_recorder, quick):
        svc, _, _ = make_service(snapshots=False)
        svc.start()
        fake_recorder.instances[-1].stop()
        svc._thread.join(5)
        assert join_threads(service_threads(svc), 1.0) == []

    @pytest.mark.quick(0.3)
    def test_loops_of_a_session_that_ended_by_itself_do_not_run_into_the_next(self, fake_recorder, quick):
        svc, _, _ = make_service(snapshots=False)
        svc.start()
        old = service_threads(svc)
        fake_recorder.instances[-1].stop()  # the session ends by itself ...
        svc._thread.join(5)
        assert svc.start() is True  # ... and the next starts before their next pass
        assert join_threads(old, 2.0) == []
        names = [t.name for t in threading.enumerate()]
        for name in ("progress", "wifi", "keep-active", "datasaver"):
            assert names.count(name) == 1, name
        svc.stop()
