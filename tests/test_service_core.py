"""The module surface, the service object, sessions and rediscovery."""

import inspect
import logging
import threading
import time
import traceback

import pytest

from support import reference
from support.common import FakeStorage, FakeTransport, SessionRecorder, make_service
from tamberlo import keep_active, service
from tamberlo.facts import JOB_PHASE_SQL, THREAD_FIELDS
from tamberlo.service import RecorderService

# The threads a session starts, in their order: all but the follow-up burst's.
SESSION_THREADS = [name for name in THREAD_FIELDS.values() if name != "follow-up"]


class TestSurface:
    # The order of the module's names and of the class's operations is the shipped stub's
    # (test_stubs.py); what a host relies on beyond the order is here.
    def test_module_attributes(self):
        assert isinstance(service.__notice__, str) and service.__notice__
        assert service.log.name == "tamberlo.service"
        assert service.FOLLOW_UP_AT_S == (3.0, 8.0, 15.0, 30.0, 60.0)
        assert service.KEEP_ACTIVE_EVERY_S == keep_active.KEEP_ACTIVE_EVERY_S
        assert service.TransportFactory.__args__ == (service.Transport,)

    def test_a_genuine_python_class(self):
        assert RecorderService.__bases__ == (object,)
        assert type(RecorderService) is type
        assert RecorderService.__module__ == "tamberlo.service"
        assert isinstance(vars(RecorderService)["running"], property)
        assert vars(RecorderService)["running"].fset is None
        assert "__del__" not in vars(RecorderService)

    def test_fields_in_order_with_initial_values(self):
        storage, factory = FakeStorage(), (lambda: None)
        svc = RecorderService(storage, factory, "S1", "10.0.0.9", 0, 12, None, None)
        plain = reference.plain_class()(storage, factory, "S1", "10.0.0.9", 0, 12, None, None)
        assert list(vars(svc)) == list(vars(plain))
        v = vars(svc)
        assert v["_storage"] is storage and v["_make_transport"] is factory
        assert v["_snapshots_enabled"] == 0 and v["_idle_interval_s"] == 12
        assert type(v["_idle_interval_s"]) is int
        for f in ("_saver_last_reading", "_saver_last_progress", "_follow_from", "_wifi_seen_at"):
            assert v[f] == 0.0 and type(v[f]) is float
        for f in ("_snapshots", "_progress_reads", "_active_signals"):
            assert v[f] == 0 and type(v[f]) is int
        assert type(v["_lock"]) is type(threading.Lock())
        assert isinstance(v["_snapshot_stop"], threading.Event)
        assert isinstance(v["_follow_wake"], threading.Event)
        assert isinstance(v["_wifi_poller"], service.WifiPoller)
        assert v["_robot_host"] == "10.0.0.9"

    def test_signatures(self):
        sig = inspect.signature(RecorderService)
        assert str(sig) == (
            "(storage, transport_factory, serial=None, robot_host=None, snapshots=True, "
            "idle_interval_s=30.0, locate=None, data_saver=None)"
        )
        expected = {
            "start": ["note=None"],
            "stop": ["timeout=10.0"],
            "_snapshot_once": ["wifi=True"],
            "_follow_loop": ["stop"],
            "_job_flags_moved": ["before"],
            "_progress_is_fresh": ["within_s=20.0"],
            "_store_progress": ["session", "transport"],
            "_saver_tick": ["now=None"],
            "health": [],
            "close": [],
        }
        svc, _, _ = make_service()
        for name, params in expected.items():
            bound = inspect.signature(getattr(svc, name))
            assert [str(p) for p in bound.parameters.values()] == params, name
            for p in bound.parameters.values():
                assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda s: s.start(1, 2), "takes from 1 to 2 positional arguments but 3 were given"),
            (lambda s: s.start(colour=1), "got an unexpected keyword argument 'colour'"),
            (lambda s: s.start(1, note=2), "got multiple values for argument 'note'"),
            (lambda s: s._follow_loop(), "missing 1 required positional argument: 'stop'"),
            (lambda s: s._store_progress(), "missing 2 required positional arguments: 'session' and 'transport'"),
            (lambda s: s.health(1), "takes 1 positional argument but 2 were given"),
            (lambda s: RecorderService(), "missing 2 required positional arguments"),
            (lambda s: RecorderService(1, 2, 3, 4, 5, 6, 7, 8, 9), "positional arguments but 10 were given"),
            (lambda s: RecorderService(1, 2, port=3), "unexpected keyword argument 'port'"),
        ],
    )
    def test_argument_errors_are_the_interpreters(self, call, message):
        svc, _, _ = make_service()
        with pytest.raises(TypeError, match=message):
            call(svc)

    def test_subclass_and_instance_overrides_are_called_through_self(self):
        calls = []

        class Mine(RecorderService):
            def _transport(self):
                calls.append("sub")
                return FakeTransport()

        svc = Mine(FakeStorage(), lambda: None, serial="S1")
        assert svc.keep_active_once() is False  # job not running: nothing stored
        assert calls == ["sub"]
        svc._saver_on = lambda: True  # an instance attribute replaces the callee
        assert svc.keep_active_once() is False
        svc.extra = 1  # instances have a __dict__
        assert svc.__dict__["extra"] == 1

    def test_globals_are_looked_up_at_use(self, monkeypatch):
        svc, _, _ = make_service()
        monkeypatch.setattr(service, "WifiPoller", lambda: "poller")
        assert RecorderService(None, None)._wifi_poller == "poller"
        monkeypatch.setattr(service, "threading", None)
        with pytest.raises(AttributeError, match="Lock"):
            RecorderService(None, None)


class TestSmallOperations:
    @pytest.mark.parametrize(
        "saver, expected",
        [
            (None, False),
            (lambda: 1, True),
            (lambda: "on", True),
            (lambda: 0, False),
            (lambda: None, False),
            (lambda: 1 / 0, False),
        ],
    )
    def test_saver_on(self, saver, expected, caplog):
        svc, _, _ = make_service(data_saver=saver)
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc._saver_on() is expected
        assert caplog.records == []

    def test_saver_on_passes_base_exceptions(self):
        def interrupt():
            raise KeyboardInterrupt

        svc, _, _ = make_service(data_saver=interrupt)
        with pytest.raises(KeyboardInterrupt):
            svc._saver_on()

    def test_transport_and_running(self, running_thread):
        svc, _, _ = make_service()
        assert svc._transport() is None and svc.running is False
        svc._recorder = type("R", (), {})()
        assert svc._transport() is None  # a recorder without a link
        link = object()
        svc._recorder.transport = link
        assert svc._transport() is link
        svc._thread = running_thread()
        assert svc.running is True
        with pytest.raises(AttributeError):
            svc.running = False

    @pytest.mark.parametrize("kind_class, refused", [("AuthenticationError", True), ("Other", False)])
    def test_sign_in_refused_by_class_name(self, kind_class, refused, fake_recorder):
        base = type(kind_class, (Exception,), {})
        derived = type("Derived", (base,), {})

        def factory():
            raise base("no")

        svc = RecorderService(FakeStorage(), factory, serial="S1")
        assert svc.start() is False
        assert svc.sign_in_refused() is refused
        svc._make_transport = lambda: (_ for _ in ()).throw(derived("no"))
        assert svc.start() is False
        assert svc.sign_in_refused() is False

    def test_sign_in_refused_false_while_running(self, running_thread):
        svc, _, _ = make_service()
        svc._last_error_kind = "AuthenticationError"
        assert svc.sign_in_refused() is True
        svc._thread = running_thread()
        assert svc.sign_in_refused() is False


class TestSessions:
    def test_start_and_stop(self, fake_recorder, caplog):
        svc, storage, link = make_service(idle_interval_s=7)
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            assert svc.start("a note") is True
            assert svc.running
            rec = fake_recorder.instances[-1]
            assert rec.kwargs == dict(transport=link, storage=storage, serial="S1", note="a note", idle_interval_s=7)
            assert link.stream is True
            names = [t.name for t in threading.enumerate()]
            for n in SESSION_THREADS:
                assert n in names
            assert svc.start() is False  # already running: nothing happens
            assert len(fake_recorder.instances) == 1
            stop_event = svc._snapshot_stop
            assert svc.stop() is True
        assert stop_event.is_set()
        assert svc._last_session == rec.session_id
        assert (svc._recorder, svc._thread, svc._started_at) == (None, None, None)
        assert svc.running is False and svc.stop() is False
        msgs = [(r.levelname, r.getMessage()) for r in caplog.records]
        assert ("INFO", f"recording started (session {rec.session_id})") in msgs
        assert msgs[-1] == ("INFO", "recording stopped")

    def test_threads_are_daemons_in_their_order(self, fake_recorder, monkeypatch):
        made = []
        real = threading.Thread

        class Spy(real):
            def __init__(self, *a, **kw):
                made.append((kw.get("name"), kw.get("daemon")))
                super().__init__(*a, **kw)

        monkeypatch.setattr(service.threading, "Thread", Spy)
        svc, _, _ = make_service()
        svc.start()
        svc.stop()
        assert made == [(n, True) for n in SESSION_THREADS]

    def test_snapshots_off_starts_no_snapshot_thread(self, fake_recorder):
        svc, _, _ = make_service(snapshots="")
        svc.start()
        assert svc._snapshot_thread is None
        assert "snapshots" not in [t.name for t in threading.enumerate()]
        svc.stop()

    def test_stream_follows_data_saver_and_is_optional(self, fake_recorder):
        svc, _, link = make_service(data_saver=lambda: True)
        svc.start()
        assert link.stream is False
        svc.stop()

        class Bare:
            pass

        bare = Bare()
        svc = RecorderService(FakeStorage(), lambda: bare, serial="S1")
        svc.start()
        assert not hasattr(bare, "stream")
        svc.stop()

    def test_factory_failure_is_recorded(self, fake_recorder, caplog):
        svc, _, _ = make_service()

        def factory():
            raise ValueError("no route")

        svc._make_transport = factory
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert svc.start() is False
        assert (svc._last_error, svc._last_error_kind) == ("no route", "ValueError")
        assert svc.running is False and svc._thread is None and fake_recorder.instances == []
        [record] = caplog.records
        assert record.getMessage() == "could not build transport"
        assert isinstance(record.exc_info[1], ValueError)

    def test_factory_base_exception_passes_and_releases_the_lock(self, fake_recorder):
        def factory():
            raise KeyboardInterrupt

        svc, _, _ = make_service()
        svc._make_transport = factory
        with pytest.raises(KeyboardInterrupt):
            svc.start()
        assert svc._lock.acquire(blocking=False)

    @pytest.mark.slow
    def test_session_id_never_comes(self, fake_recorder, caplog):
        fake_recorder.session_after_s = None
        svc, _, _ = make_service()
        t0 = time.monotonic()
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            assert svc.start() is True
        assert time.monotonic() - t0 >= 2.0
        assert "recording started (session None)" in caplog.text
        svc.stop()
        assert svc._last_session is None

    def test_run_raising_ends_the_wait_and_the_session(self, fake_recorder, quick, caplog):
        AuthenticationError = type("AuthenticationError", (Exception,), {})
        fake_recorder.run_error = AuthenticationError("refused")
        svc, _, _ = make_service(snapshots=False)
        t0 = time.monotonic()
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            assert svc.start() is True
        assert time.monotonic() - t0 < 1.5
        svc._thread.join(5)
        assert svc.running is False and svc.sign_in_refused() is True
        assert svc._last_error == "refused"
        record = next(r for r in caplog.records if r.getMessage() == "recording stopped on error")
        assert isinstance(record.exc_info[1], AuthenticationError)
        assert svc.stop() is False  # ended by itself: stop changes nothing
        assert svc._recorder is fake_recorder.instances[-1]
        assert svc._transport() is svc._recorder.transport

    def test_stop_gives_up_on_a_stuck_recorder(self, fake_recorder):
        fake_recorder.ignore_stop = True
        svc, _, _ = make_service()
        svc.start()
        thread = svc._thread
        t0 = time.monotonic()
        assert svc.stop(timeout=0.2) is True
        assert 0.2 <= time.monotonic() - t0 < 2.0
        assert svc.running is False and svc._thread is None and thread.is_alive()
        fake_recorder.instances[-1]._release.set()

    def test_stop_passes_recorder_errors_with_the_event_set(self, fake_recorder):
        svc, _, _ = make_service()
        svc.start()
        rec = svc._recorder
        boom = RuntimeError("stuck")
        rec.stop = lambda: (_ for _ in ()).throw(boom)
        with pytest.raises(RuntimeError) as info:
            svc.stop()
        assert info.value is boom and svc._snapshot_stop.is_set() and svc._recorder is rec
        rec._stop.set()

    def test_restart_gives_new_session_and_keeps_counters(self, fake_recorder):
        svc, _, _ = make_service()
        svc.start()
        first = (svc._recorder, svc._thread, svc._snapshot_stop)
        svc._snapshots = 4
        svc.stop()
        svc._saver_last_reading = 5.0
        svc.start()
        assert svc._recorder is not first[0] and svc._snapshot_stop is not first[2]
        assert svc._snapshots == 4 and svc._saver_last_reading == 0.0
        svc.close()
        assert svc.running is False

    def test_close(self, fake_recorder):
        svc, _, _ = make_service()
        assert svc.close() is None
        svc.start()
        assert svc.close() is None and svc.running is False

    def test_concurrent_starts_make_one_session(self, fake_recorder):
        svc, _, _ = make_service()
        results = []
        threads = [threading.Thread(target=lambda: results.append(svc.start())) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
            assert not t.is_alive()
        assert sorted(results) == [False] * 5 + [True]
        assert len(fake_recorder.instances) == 1
        svc.stop()


class TestRediscover:
    def test_found(self, caplog):
        svc, _, _ = make_service(robot_host="old", locate=lambda serial: f"{serial}.lan")
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            assert svc.rediscover() == "S1.lan"
        assert [r.getMessage() for r in caplog.records] == ["looking for S1 at a new address", "found S1 at S1.lan"]
        assert svc._robot_host == "old"

    @pytest.mark.parametrize("serial, locate", [(None, lambda s: "x"), ("", lambda s: "x"), ("S1", None)])
    def test_nothing_to_look_with(self, serial, locate, caplog):
        svc, _, _ = make_service(serial=serial, locate=locate)
        with caplog.at_level(logging.DEBUG, "tamberlo.service"):
            assert svc.rediscover() is None
        assert caplog.records == []

    @pytest.mark.parametrize("result", ["", None])
    def test_not_found_returns_the_false_value(self, result, caplog):
        svc, _, _ = make_service(locate=lambda s: result)
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            assert svc.rediscover() is result
        assert [r.getMessage() for r in caplog.records] == ["looking for S1 at a new address"]

    def test_failure(self, caplog):
        def locate(serial):
            raise OSError("no network")

        svc, _, _ = make_service(locate=locate)
        with caplog.at_level(logging.INFO, "tamberlo.service"):
            assert svc.rediscover() is None
        last = caplog.records[-1]
        assert last.getMessage() == "rediscovery failed" and last.levelname == "ERROR"
        assert isinstance(last.exc_info[1], OSError)


class TestStopRace:
    def test_stop_leaves_a_session_started_meanwhile_in_place(self, fake_recorder):
        svc, _, _ = make_service(snapshots=False)
        svc.start()
        first = svc._recorder
        second = []
        real_join = svc._thread.join

        def join(timeout=None):
            real_join(timeout)  # the first session has ended ...
            second.append(svc.start())  # ... and another caller starts the next before stop clears

        svc._thread.join = join
        assert svc.stop() is True
        assert second == [True]
        assert svc._last_session == first.session_id
        assert svc._recorder is not first and svc._recorder is not None and svc.running
        assert svc.stop() is True and svc.running is False


def entries(tb):
    """The function names of a traceback, outermost first."""
    return [frame.name for frame in traceback.extract_tb(tb)]


class TestTracebacks:
    def test_an_error_of_the_module_names_the_operation_it_left(self):
        svc, storage, _ = make_service()
        storage.rows[JOB_PHASE_SQL] = [{"ts": "not a time", "planning_status": 1, "planning_paused": 0}]

        def host():
            return svc._job_phase()

        with pytest.raises(ValueError) as info:
            host()
        names = entries(info.value.__traceback__)
        assert names[-2:] == ["host", "RecorderService._job_phase"]
        assert traceback.extract_tb(info.value.__traceback__)[-1].filename.endswith("src/core/progress.cpp")

    def test_a_collaborators_error_passes_with_its_own_frames_below_the_operation(self):
        svc, storage, _ = make_service()
        boom = OSError("disk I/O error")
        storage.fail_query = boom
        with pytest.raises(OSError) as info:
            svc._job_flags()
        assert info.value is boom
        assert entries(boom.__traceback__)[-2:] == ["RecorderService._job_flags", "query"]

    def test_a_loop_logs_the_operation_that_failed_under_the_loop_that_caught_it(
        self, monkeypatch, caplog, running_thread
    ):
        svc, storage, _ = make_service()
        svc._thread = running_thread()
        svc._recorder = SessionRecorder(FakeTransport(), session_id=1)

        def bad_phase(params):
            svc._snapshot_stop.set()  # one pass, then the loop's next wait ends it
            return [{"ts": "not a time", "planning_status": 1, "planning_paused": 0}]

        storage.rows[JOB_PHASE_SQL] = bad_phase
        monkeypatch.setattr(service, "PROGRESS_EVERY_S", 0.001)
        with caplog.at_level(logging.ERROR, "tamberlo.service"):
            svc._progress_loop()
        [record] = [r for r in caplog.records if r.getMessage() == "progress loop failed"]
        assert isinstance(record.exc_info[1], ValueError)
        assert entries(record.exc_info[2]) == [
            "RecorderService._progress_loop",
            "RecorderService.progress_once",
            "RecorderService._job_phase",
        ]
        assert "RecorderService.progress_once" in logging.Formatter().formatException(record.exc_info)

    def test_a_timing_function_names_itself(self):
        with pytest.raises(ValueError) as info:
            service.reconnect_wait("three")
        assert entries(info.value.__traceback__)[-1] == "reconnect_wait"

    def test_argument_errors_carry_no_entry_of_the_operation(self):
        svc, _, _ = make_service()
        with pytest.raises(TypeError) as info:
            svc.health(1)
        assert "RecorderService.health" not in entries(info.value.__traceback__)
