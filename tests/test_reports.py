"""The health, uptime and status reports of a service."""

import sys
import threading

import pytest

from support.common import Clock, FakeTransport, SessionRecorder
from tamberlo import service

HEALTH_KEYS = ["connected", "state", "secondsSinceMessage", "host"]
STATUS_KEYS = HEALTH_KEYS + [
    "running",
    "sessionId",
    "startedAt",
    "elapsed",
    "messages",
    "byKind",
    "error",
    "snapshots",
    "skippedIdle",
    "activeSignals",
]


def Link(connected=True, seconds_since_message=1.0, last_message_at=100.0, host="127.0.0.1"):
    """A robot link with the attributes the reports read."""
    return FakeTransport(
        connected=connected, seconds_since_message=seconds_since_message, last_message_at=last_message_at, host=host
    )


@pytest.fixture
def svc():
    return service.RecorderService(object(), lambda: None, serial="S1")


@pytest.fixture
def live(svc, running_thread):
    """`svc` with `running` true: a real recording thread that waits until the test is over."""
    svc._thread = running_thread()
    return svc


@pytest.fixture
def clock(monkeypatch):
    c = Clock(1000.0)
    monkeypatch.setattr(service, "time", c)
    return c


def in_thread(fn):
    """Runs fn on a thread of its own; returns what it returned or raised."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            out["error"] = exc

    t = threading.Thread(target=body, name="report", daemon=True)
    t.start()
    t.join(5)
    assert not t.is_alive(), "the report did not finish: the lock was taken twice"
    if "error" in out:
        raise out["error"]
    return out["value"]


# --- a service that never started --------------------------------------------


def test_never_started(svc):
    assert svc.health() == {"connected": False, "state": "stopped", "secondsSinceMessage": None, "host": None}
    assert svc.uptime() == 0.0 and type(svc.uptime()) is float
    report = svc.status()
    assert list(report) == STATUS_KEYS
    assert report == {
        "connected": False,
        "state": "stopped",
        "secondsSinceMessage": None,
        "host": None,
        "running": False,
        "sessionId": None,
        "startedAt": None,
        "elapsed": 0.0,
        "messages": 0,
        "byKind": {},
        "error": None,
        "snapshots": 0,
        "skippedIdle": 0,
        "activeSignals": 0,
    }
    assert type(report["elapsed"]) is float


# --- health ------------------------------------------------------------------


@pytest.mark.parametrize(
    "link, state, rounded",
    [
        (Link(True, 59.94), "recording", 59.9),
        (Link(True, 60.0), "waiting", 60.0),  # the limit itself is no longer quiet
        (Link(True, 60.0, last_message_at=None), "searching", 60.0),
        (Link(True, None), "recording", None),
        (Link(True, None, last_message_at=None), "recording", None),
        (Link(False, 1.0), "waiting", 1.0),
        (Link(False, None, last_message_at=None), "searching", None),
        (Link(1, 5), "recording", 5),  # truth of connected; round keeps an int an int
        (Link("", 5.0), "waiting", 5.0),
        (Link(True, 0.25), "recording", 0.2),  # halfway: to the even digit
        (Link(True, 0.75), "recording", 0.8),
        (Link(True, 0.35), "recording", 0.3),  # 0.35 is stored just below the half
        (Link(True, 59.95), "recording", 60.0),
        (object(), "searching", None),  # a link without any of the attributes
        (None, "searching", None),
    ],
)
def test_health_while_running(live, link, state, rounded):
    live._recorder = SessionRecorder(link)
    report = live.health()
    assert list(report) == HEALTH_KEYS
    assert report["state"] == state
    assert report["secondsSinceMessage"] == rounded
    assert type(report["secondsSinceMessage"]) is type(rounded)
    assert report["connected"] is bool(getattr(link, "connected", False))
    assert report["host"] is getattr(link, "host", None)


def test_health_of_a_running_service_without_a_recorder_or_its_link(live):
    assert live.health()["state"] == "searching"

    class Bare:
        pass

    live._recorder = Bare()
    assert live.health() == {"connected": False, "state": "searching", "secondsSinceMessage": None, "host": None}

    class FalseRec(SessionRecorder):
        def __bool__(self):
            return False

    live._recorder = FalseRec(Link(True, 1.0))
    assert live.health()["state"] == "searching"  # a false recorder counts as none


def test_health_of_a_stopped_service_still_describes_the_link(svc):
    svc._recorder = SessionRecorder(Link(True, 12.34, host="10.1.2.3"))
    assert svc.health() == {"connected": True, "state": "stopped", "secondsSinceMessage": 12.3, "host": "10.1.2.3"}


def test_health_reads_attributes_and_never_calls_them(live):
    def trap(*args):
        raise AssertionError("called")

    link = Link()
    link.connected = trap  # a function is true
    link.host = trap
    live._recorder = SessionRecorder(link)
    report = live.health()
    assert report["connected"] is True and report["host"] is trap


def test_health_reads_quiet_seconds_at_use(live, monkeypatch):
    live._recorder = SessionRecorder(Link(True, 100.0))
    assert live.health()["state"] == "waiting"
    monkeypatch.setattr(service, "QUIET_SECONDS", 101.0)
    assert live.health()["state"] == "recording"
    monkeypatch.setattr(service, "QUIET_SECONDS", 100)
    assert live.health()["state"] == "waiting"

    class Uncomparable:
        def __gt__(self, other):
            raise ArithmeticError("compared")

    monkeypatch.setattr(service, "QUIET_SECONDS", Uncomparable())
    for link in (Link(False, 100.0), Link(True, None)):
        live._recorder = SessionRecorder(link)
        live.health()  # the constant is not needed, so not compared
    live._recorder = SessionRecorder(Link(True, 100.0))
    with pytest.raises(ArithmeticError, match="compared"):
        live.health()


def test_health_rounds_with_the_builtin_round(live, monkeypatch):
    class Seconds(float):
        def __round__(self, ndigits=None):
            return ("rounded", float(self), ndigits)

    live._recorder = SessionRecorder(Link(False, Seconds(3.14159)))
    assert live.health()["secondsSinceMessage"] == ("rounded", 3.14159, 1)
    monkeypatch.setattr(service, "round", lambda x, n: "shadowed", raising=False)
    assert live.health()["secondsSinceMessage"] == "shadowed"


def test_health_passes_on_errors_other_than_a_missing_attribute(live):
    failure = RuntimeError("link broke")

    class Failing:
        connected = True

        @property
        def seconds_since_message(self):
            raise failure

    live._recorder = SessionRecorder(Failing())
    with pytest.raises(RuntimeError) as got:
        live.health()
    assert got.value is failure

    class Missing:
        connected = True
        seconds_since_message = 1.0

        @property
        def host(self):
            raise AttributeError("host")

    live._recorder = SessionRecorder(Missing())
    assert live.health() == {"connected": True, "state": "recording", "secondsSinceMessage": 1.0, "host": None}

    live._recorder = SessionRecorder(Link(True, "soon"))  # a silence that cannot be compared
    with pytest.raises(TypeError, match="'<' not supported"):
        live.health()


# --- uptime ------------------------------------------------------------------


@pytest.mark.parametrize(
    "started, expected", [(None, 0.0), (0.0, 0.0), (0, 0.0), (400.0, 600.0), (400, 600.0), (1500.0, -500.0)]
)
def test_uptime_follows_the_wall_clock(svc, clock, started, expected):
    svc._started_at = started
    assert svc.uptime() == expected and type(svc.uptime()) is float


def test_uptime_shrinks_when_the_clock_is_set_back(svc, clock):
    svc._started_at = 900.0
    assert svc.uptime() == 100.0
    clock.now = 950.0
    assert svc.uptime() == 50.0


# --- status ------------------------------------------------------------------


def test_status_while_recording(live, clock):
    kinds = {"device_msg": 3, "heartbeat": 9}
    link = Link(True, 2.26, host="10.0.0.9")
    live._recorder = SessionRecorder(link, counts=(12, kinds), session_id=41, skipped_idle=5)
    live._started_at = 900.0
    live._last_error = "old"
    live._last_session = 40
    live._snapshots, live._active_signals = 3, 2
    report = live.status()
    assert list(report) == STATUS_KEYS
    assert report == {
        "connected": True,
        "state": "recording",
        "secondsSinceMessage": 2.3,
        "host": "10.0.0.9",
        "running": True,
        "sessionId": 41,
        "startedAt": 900.0,
        "elapsed": 100.0,
        "messages": 12,
        "byKind": kinds,
        "error": "old",
        "snapshots": 3,
        "skippedIdle": 5,
        "activeSignals": 2,
    }
    assert report["byKind"] is kinds


def test_status_after_stop_keeps_what_outlives_the_session(svc, clock):
    svc._recorder, svc._thread, svc._started_at = None, None, None
    svc._last_session, svc._last_error = 41, "link lost"
    svc._snapshots, svc._active_signals = 8, 4
    report = svc.status()
    assert list(report) == STATUS_KEYS
    assert {k: report[k] for k in STATUS_KEYS[4:]} == {
        "running": False,
        "sessionId": 41,
        "startedAt": None,
        "elapsed": 0.0,
        "messages": 0,
        "byKind": {},
        "error": "link lost",
        "snapshots": 8,
        "skippedIdle": 0,
        "activeSignals": 4,
    }


def test_status_elapsed_follows_the_wall_clock(svc, clock):
    svc._started_at = 990.0
    assert svc.status()["elapsed"] == 10.0
    clock.now = 980.0
    assert svc.status()["elapsed"] == -10.0
    svc._started_at = 0.0
    assert svc.status()["elapsed"] == 0.0


def test_status_of_a_session_that_ended_by_itself(svc):
    ended = threading.Thread(target=lambda: None, name="recorder")
    ended.start()
    ended.join(5)
    assert not ended.is_alive()
    svc._thread = ended
    svc._recorder = SessionRecorder(Link(False, 30.0), counts=[5, {"x": 5}], session_id=9)
    report = svc.status()
    assert (report["running"], report["state"], report["sessionId"], report["messages"]) == (False, "stopped", 9, 5)


def counts_cases():
    def gen(n):
        return lambda: (i for i in range(n))

    return [
        pytest.param(lambda: (1, 2, 3), id="tuple-of-3"),
        pytest.param(lambda: [1], id="list-of-1"),
        pytest.param(lambda: (), id="empty"),
        pytest.param(gen(3), id="iterator-of-3"),
        pytest.param(gen(1), id="iterator-of-1"),
        pytest.param(lambda: 5, id="int"),
        pytest.param(lambda: None, id="none"),
        pytest.param(lambda: {"a": 1, "b": 2, "c": 3}, id="dict-of-3"),
        pytest.param(lambda: "abc", id="text-of-3"),
    ]


@pytest.mark.parametrize("make", counts_cases())
def test_counts_must_split_into_two_items_as_python_splits_them(svc, make):
    try:
        _messages, _by_kind = make()
    except (TypeError, ValueError) as exc:
        expected = exc
    svc._recorder = SessionRecorder(counts=make())
    with pytest.raises(type(expected)) as got:
        svc.status()
    assert str(got.value) == str(expected)


@pytest.mark.parametrize(
    "counts, messages, by_kind",
    [
        ((4, {"a": 4}), 4, {"a": 4}),
        ([4, {"a": 4}], 4, {"a": 4}),
        (iter([4, {"a": 4}]), 4, {"a": 4}),
        ({"m": 1, "k": 2}, "m", "k"),
        ("ab", "a", "b"),
    ],
)
def test_counts_any_two_item_iterable(svc, counts, messages, by_kind):
    svc._recorder = SessionRecorder(counts=counts)
    report = svc.status()
    assert (report["messages"], report["byKind"]) == (messages, by_kind)


def test_counts_iterator_errors_pass_on(svc):
    failure = OSError("count failed")

    def counts():
        yield 1
        raise failure

    svc._recorder = SessionRecorder(counts=counts())
    with pytest.raises(OSError) as got:
        svc.status()
    assert got.value is failure


@pytest.mark.parametrize("missing", ["counts", "session_id", "skipped_idle"])
def test_a_recorder_missing_an_attribute_fails_the_report(svc, missing):
    recorder = SessionRecorder(Link())
    delattr(recorder, missing)
    svc._recorder = recorder
    with pytest.raises(AttributeError, match=missing):
        svc.status()


@pytest.mark.parametrize("name", ["counts", "session_id", "skipped_idle"])
def test_errors_of_recorder_attributes_pass_on(svc, name):
    failure = LookupError(name)

    def fail(self):
        raise failure

    class Failing:
        transport = Link()
        counts = (0, {})
        session_id = 1
        skipped_idle = 0

    setattr(Failing, name, property(fail))
    recorder = Failing()
    svc._recorder = recorder
    with pytest.raises(LookupError) as got:
        svc.status()
    assert got.value is failure


def test_status_without_a_transport_on_the_recorder_falls_back(live):
    recorder = SessionRecorder(counts=(1, {}))
    del recorder.transport
    live._recorder = recorder
    report = live.status()
    assert (report["connected"], report["state"], report["host"], report["messages"]) == (False, "searching", None, 1)


# --- the lock ------------------------------------------------------------------


def test_status_asks_for_health_after_giving_the_lock_back(live):
    class Careful(service.RecorderService):
        def health(self):
            with self._lock:  # not reentrant: would never return under status's lock
                return super().health()

    svc = Careful(object(), lambda: None)
    svc._thread = live._thread
    svc._recorder = SessionRecorder(Link(True, 3.0), counts=(2, {}))
    report = in_thread(svc.status)
    assert list(report) == STATUS_KEYS and report["state"] == "recording"


def test_fields_are_read_under_the_lock(svc):
    seen = {}

    class Watched(service.RecorderService):
        def __getattribute__(self, name):
            if name in ("_recorder", "_started_at", "_last_error", "_last_session", "running", "_snapshots"):
                lock = object.__getattribute__(self, "__dict__").get("_lock")
                if lock is not None:
                    seen.setdefault(name, []).append(lock.locked())
            return super().__getattribute__(name)

    w = Watched(object(), lambda: None)
    seen.clear()
    in_thread(w.uptime)
    assert seen == {"_started_at": [True]}
    seen.clear()
    in_thread(w.status)
    # the five fields under the lock, then health() and the counters without it
    assert seen == {
        "running": [True, False],
        "_recorder": [True, False],
        "_started_at": [True],
        "_last_error": [True],
        "_last_session": [True],
        "_snapshots": [False],
    }
    assert not w._lock.locked()


def test_the_lock_is_given_back_when_a_read_fails(svc):
    svc._recorder = SessionRecorder(counts=None)
    with pytest.raises(TypeError):
        svc.status()
    assert not svc._lock.locked()
    svc._started_at = "yesterday"
    with pytest.raises(TypeError):
        svc.uptime()
    assert not svc._lock.locked()
    assert in_thread(svc.health)["state"] == "stopped"


def test_reports_go_through_the_instance(live):
    live.health = lambda: {"connected": "replaced", "extra": 1}
    report = live.status()
    assert list(report) == ["connected", "extra"] + STATUS_KEYS[4:]
    assert report["connected"] == "replaced"
    live.health = lambda: 5
    with pytest.raises(TypeError, match="'int' object is not a mapping"):
        live.status()


def test_status_is_a_new_mapping_each_time(svc):
    first = svc.status()
    first["byKind"]["x"] = 1
    second = svc.status()
    assert second["byKind"] == {} and second is not first


@pytest.mark.parametrize("report", ["health", "uptime", "status"])
def test_reports_take_no_arguments(svc, report):
    fn = getattr(svc, report)
    with pytest.raises(TypeError, match=rf"{report}\(\) takes 1 positional argument but 2 were given"):
        fn(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        fn(x=1)


def test_reports_keep_reference_counts(live, clock):
    link = Link(True, 2.5)
    kinds = {"a": 1}
    recorder = SessionRecorder(link, counts=(3, kinds))
    live._recorder = recorder
    live._started_at = 990.0
    watched = [link, kinds, recorder, live._thread]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(2000):
        live.health()
        live.uptime()
        live.status()
    assert [sys.getrefcount(o) for o in watched] == before
