"""The supervisor's decisions over a scripted service and a clock the test moves by hand."""

from __future__ import annotations

import logging
import threading
import time

import pytest

from tamberlo import service
from tamberlo.supervisor import Decision, Endpoint, Supervisor, parse_address


class Clock:
    def __init__(self, t: float = 1000.0) -> None:
        self.t = t

    def __call__(self) -> float:
        return self.t


class ScriptedService:
    """Answers the reports from fields the test sets, its silence growing with the clock;
    start and stop change them as the real service would. `start_at` makes start succeed
    only at that endpoint address."""

    def __init__(self, clock, endpoint: Endpoint | None = None) -> None:
        self.clock = clock
        self.endpoint = endpoint
        self.calls: list[tuple] = []
        self.start_ok = True
        self.start_at: str | None = None
        self.start_error = "ConnectionError: cannot reach the robot"
        self.found = None
        self.refused = False
        self.recording()

    def _heard(self, silence):
        self.heard_at = None if silence is None else self.clock() - silence

    def recording(self, silence=1.0):
        self.running, self.state, self.error, self.up = True, "recording", None, 100.0
        self._heard(silence)

    def quiet(self, silence):
        self.running, self.state = True, "waiting"
        self._heard(silence)

    def ended(self, error="ConnectionError: the link is down", silence=None, refused=False):
        self.running, self.state, self.error, self.up = False, "stopped", error, 0.0
        self.refused = refused
        self._heard(silence)

    @property
    def silence(self):
        return None if self.heard_at is None else self.clock() - self.heard_at

    def health(self):
        return {
            "connected": self.running,
            "state": self.state,
            "secondsSinceMessage": self.silence,
            "host": "127.0.0.1:1",
        }

    def uptime(self):
        return self.up

    def status(self):
        return {
            **self.health(),
            "running": self.running,
            "sessionId": 1,
            "startedAt": None,
            "elapsed": 0.0,
            "messages": 0,
            "byKind": {},
            "error": self.error,
            "snapshots": 0,
            "skippedIdle": 0,
            "activeSignals": 0,
        }

    def sign_in_refused(self):
        return self.refused and not self.running

    def start(self, note=None):
        where = self.endpoint.address if self.endpoint is not None else None
        self.calls.append(("start", where))
        ok = self.start_ok and (self.start_at is None or where == self.start_at)
        if ok:
            self.recording(silence=0.0)
        else:
            self.ended(self.start_error, silence=self.silence, refused=self.refused)
        return ok

    def stop(self):
        self.calls.append(("stop",))
        was, self.running, self.state, self.heard_at, self.up = self.running, False, "stopped", None, 0.0
        return was

    def rediscover(self):
        self.calls.append(("rediscover",))
        return self.found


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def told():
    return []


def make(svc, clock, told, endpoint=None):
    return Supervisor(svc, endpoint, clock=clock, tell=told.append)


def run_checks(sup, clock, until, step=10.0):
    """Check every `step` seconds from now until `until` seconds later; {time offset: action}."""
    start, seen = clock.t, {}
    while clock.t - start <= until:
        seen[clock.t - start] = sup.check().action
        clock.t += step
    return seen


def test_healthy_recording_takes_no_action_and_reads_the_interval_at_use(clock, told, monkeypatch):
    svc = ScriptedService(clock)
    sup = make(svc, clock, told)
    monkeypatch.setattr(service, "SUPERVISE_INTERVAL_S", 7.0)
    decision = sup.check()
    assert decision == Decision("healthy", decision.reason, 1007.0, checked_at=1000.0)
    assert svc.calls == [] and told == [] and sup.last_decision is decision


def test_restarts_after_an_error_back_off_and_searches_interleave(clock, told):
    svc = ScriptedService(clock)
    svc.ended()
    svc.start_ok = False
    sup = make(svc, clock, told)
    seen = run_checks(sup, clock, until=450)
    restarts = [t for t, a in seen.items() if a == "restart"]
    searches = [t for t, a in seen.items() if a == "rediscover"]
    # 60, 120, 240 s between restarts; the never-heard robot is searched for 90 s after the
    # trouble began (the stopped service reports no uptime), then 180 s after that search.
    assert restarts == [0, 60, 180, 420]
    assert searches == [90, 270]
    assert set(seen.values()) == {"restart", "rediscover", "wait"}
    assert sup.totals == {"reconnects": 0, "restarts": 4, "rediscoveries": 2}
    assert "keeps failing: 3 restarts in a row" in told[0] and len(told) == 1


def test_a_refused_sign_in_holds_back_restarts_and_searches(clock, told):
    svc = ScriptedService(clock)
    svc.ended("AuthenticationError: the robot refused the sign-in", refused=True)
    sup = make(svc, clock, told)
    seen = run_checks(sup, clock, until=5000, step=100)
    assert set(seen.values()) == {"hold"}
    assert svc.calls == []
    assert len(told) == 1 and "refused the sign-in" in told[0]


def test_the_supervisors_own_hold_stops_every_action_until_released(clock, told):
    svc = ScriptedService(clock)
    svc.ended()
    sup = make(svc, clock, told)
    sup.hold()
    assert set(run_checks(sup, clock, until=1000, step=100).values()) == {"held"}
    assert svc.calls == []
    sup.release()
    assert sup.check().action == "restart"
    assert svc.calls == [("start", None)]


def test_reconnects_a_silent_link_with_backoff(clock, told):
    svc = ScriptedService(clock)
    sup = make(svc, clock, told)
    svc.quiet(silence=service.SILENT_AFTER_S - 0.1)
    assert sup.check().action == "rediscover"  # searched for first, found nothing new
    svc.quiet(silence=service.SILENT_AFTER_S)
    decision = sup.check()
    assert decision.action == "reconnect" and "nothing heard" in decision.reason
    assert svc.calls == [("rediscover",), ("stop",), ("start", None)] and svc.state == "recording"
    # Silent again at once: the next reconnect waits reconnect_wait(1) after the first.
    svc.quiet(silence=5000.0)
    clock.t += service.reconnect_wait(1) - 1
    assert sup.check().action in ("wait", "rediscover")
    clock.t += 1
    assert sup.check().action == "reconnect"
    assert sup.totals["reconnects"] == 2


def test_tells_after_restarts_in_a_row_and_resets_once_recording_is_steady(clock, told):
    svc = ScriptedService(clock)
    sup = make(svc, clock, told)
    for due in (0, 60, 120):  # the robot drops out again right after each restart
        svc.ended()
        clock.t += due
        assert sup.check().action == "restart"
        clock.t += 1
        assert sup.check().action == "healthy"
    assert len(told) == 1 and "3 restarts in a row" in told[0]
    # A whole interval of healthy recording resets the counters and says so.
    clock.t += service.SUPERVISE_INTERVAL_S
    assert "counters reset" in sup.check().reason
    assert "steady again after 3 restarts" in told[1]
    svc.ended()
    clock.t += 1
    assert sup.check().action == "restart"  # no backoff left over from before
    assert len(told) == 2


@pytest.mark.parametrize(
    "found, address, linked",
    [
        ("127.0.0.1:5000", "127.0.0.1:5000", True),  # moved: used for a link made at once
        ("127.0.0.1:4000", "127.0.0.1:4000", False),  # still where it was
        (None, "127.0.0.1:4000", False),  # not found
        ("nonsense", "127.0.0.1:4000", False),  # not an address to connect to
    ],
)
def test_rediscovery_moves_the_endpoint_for_the_next_link(clock, told, found, address, linked):
    endpoint = Endpoint("127.0.0.1", 4000)
    svc = ScriptedService(clock, endpoint)
    svc.start_at = "127.0.0.1:5000"
    svc.ended(silence=30.0)  # heard 30 s ago: searched for once 600 s of silence are up
    svc.found = found
    sup = make(svc, clock, told, endpoint)
    seen = run_checks(sup, clock, until=service.REDISCOVER_AFTER_S - 30)
    assert [t for t, a in seen.items() if a == "rediscover"] == [service.REDISCOVER_AFTER_S - 30]
    assert endpoint.address == address
    assert (svc.calls[-1] == ("start", "127.0.0.1:5000")) is linked
    assert svc.running is linked
    assert (found or "not found") in sup.last_decision.reason


def test_a_new_address_found_while_running_replaces_the_link(clock, told):
    endpoint = Endpoint("127.0.0.1", 4000)
    svc = ScriptedService(clock, endpoint)
    svc.found = "127.0.0.1:5000"
    sup = make(svc, clock, told, endpoint)
    svc.quiet(silence=service.REDISCOVER_AFTER_S)  # connected but silent: not yet a reconnect
    assert sup.check().action == "rediscover"
    assert svc.calls == [("rediscover",), ("stop",), ("start", "127.0.0.1:5000")]


def test_a_failing_service_is_reported_as_an_error_decision(clock, told, caplog):
    svc = ScriptedService(clock)
    svc.health = lambda: (_ for _ in ()).throw(RuntimeError("store gone"))
    sup = make(svc, clock, told)
    with caplog.at_level(logging.ERROR, logger="tamberlo.supervisor"):
        decision = sup.check()
    assert decision.action == "error" and "store gone" in decision.reason
    assert "supervising check failed" in caplog.text


def test_run_waits_on_the_event_between_checks_and_ends_when_it_is_set(monkeypatch):
    monkeypatch.setattr(service, "SUPERVISE_INTERVAL_S", 1000.0)
    checked = threading.Event()
    decisions = []

    def seen(decision):
        decisions.append(decision)
        checked.set()

    sup = Supervisor(ScriptedService(time.monotonic), on_decision=seen)
    stop = threading.Event()
    thread = threading.Thread(target=sup.run, args=(stop,), name="supervisor")
    thread.start()
    assert checked.wait(5.0)
    stop.set()
    thread.join(5.0)
    assert not thread.is_alive()
    assert len(decisions) == 1  # it waited for the next check instead of polling


@pytest.mark.parametrize(
    "text, parsed",
    [
        ("127.0.0.1:5000", ("127.0.0.1", 5000)),
        ("[::1]:5000", ("::1", 5000)),
        ("localhost:1", ("localhost", 1)),
        ("127.0.0.1", ValueError),
        ("::1:5000", ValueError),
        ("127.0.0.1:0", ValueError),
        ("127.0.0.1:65536", ValueError),
        ("127.0.0.1:5x", ValueError),
        (":5000", ValueError),
        ("127.0.0.1:\uff15", ValueError),
        (None, ValueError),
    ],
)
def test_parse_address(text, parsed):
    if parsed is ValueError:
        with pytest.raises(ValueError):
            parse_address(text)
    else:
        assert parse_address(text) == parsed


def test_endpoint_update_reports_a_change():
    endpoint = Endpoint("::1", 4000)
    assert endpoint.address == "[::1]:4000"
    assert endpoint.update("[::1]:4000") is False
    assert endpoint.update("127.0.0.1:4001") is True
    assert endpoint.get() == ("127.0.0.1", 4001)


class TestHeldAfterARefusedSignIn:
    REFUSED = "AuthenticationError: the robot refused the sign-in"

    def held(self, clock, told, retry_s=900.0):
        svc = ScriptedService(clock)
        svc.ended(self.REFUSED, refused=True)
        svc.start_ok, svc.start_error = False, self.REFUSED
        return svc, Supervisor(svc, clock=clock, tell=told.append, sign_in_retry_s=retry_s)

    def test_one_sign_in_is_tried_at_each_interval_and_the_next_try_is_known(self, clock, told):
        svc, sup = self.held(clock, told)
        first = sup.check()
        assert first.action == "hold" and first.held and first.retry_at == clock.t + 900
        assert first.next_check_at == clock.t + service.SUPERVISE_INTERVAL_S
        seen = run_checks(sup, clock, until=1850, step=50)
        tries = [t for t, a in seen.items() if a == "sign-in"]
        assert tries == [900, 1800]  # from the refusal, then from the last try
        assert svc.calls == [("start", None)] * 2 and sup.sign_in_tries == 2
        assert set(seen.values()) == {"hold", "sign-in"} and sup.last_decision.held
        assert len(told) == 1 and "no sign-in is tried for 900 s, or until a new key is given" in told[0]
        assert sup.totals == {"reconnects": 0, "restarts": 0, "rediscoveries": 0}

    def test_asked_to_try_now_it_records_again_with_the_new_key(self, clock, told):
        svc, sup = self.held(clock, told)
        assert sup.check().action == "hold"
        clock.t += 10
        svc.start_ok = True  # the robot takes the new key
        decision = sup.retry_sign_in()
        assert decision.action == "sign-in" and "recording again" in decision.reason
        assert decision.retry_at is None and not decision.held
        assert svc.calls == [("start", None)]
        clock.t += 10
        assert sup.check().action == "healthy"

    def test_a_try_that_fails_otherwise_hands_over_to_the_restart_schedule(self, clock, told):
        svc, sup = self.held(clock, told, retry_s=100.0)
        sup.check()
        clock.t += 100
        svc.start_error = "ConnectionError: cannot reach the robot"
        refusing_start = svc.start
        svc.start = lambda note=None: setattr(svc, "refused", False) or refusing_start(note)
        decision = sup.check()
        assert decision.action == "sign-in" and not decision.held
        assert "cannot reach the robot" in decision.reason
        clock.t += 1
        assert sup.check().action == "restart"

    def test_asking_to_try_now_does_nothing_to_a_robot_that_records(self, clock, told):
        svc = ScriptedService(clock)
        sup = Supervisor(svc, clock=clock, tell=told.append, sign_in_retry_s=900.0)
        assert sup.retry_sign_in().action == "healthy" and svc.calls == []
        svc.ended(self.REFUSED, refused=True)
        assert sup.check().action == "hold" and svc.calls == []  # the request is not kept for later


class NoSessionService(ScriptedService):
    """A service whose start comes back true without a session: its recording thread failed to
    begin one (a store that cannot be written)."""

    def start(self, note=None):
        self.calls.append(("start", None))
        self.ended("OperationalError: attempt to write a readonly database")
        return True

    def status(self):
        return {**super().status(), "sessionId": None}


def test_a_start_without_a_session_is_no_restart_that_worked(clock, told):
    svc = NoSessionService(clock)
    svc.ended("OperationalError: attempt to write a readonly database")
    sup = make(svc, clock, told)
    decision = sup.check()
    assert decision.action == "restart" and "recording again" not in decision.reason
    assert decision.reason == "tried to start again: OperationalError: attempt to write a readonly database"


class Store:
    trouble = None


def test_the_store_s_trouble_is_told_when_it_comes_and_when_it_goes(clock, told):
    store = Store()
    sup = Supervisor(ScriptedService(clock), clock=clock, tell=told.append, storage=store)
    assert "store" not in sup.check().reason
    store.trouble = "the disk is full: 1,234 samples wait to be stored"
    assert sup.check().reason.endswith("; the store: the disk is full: 1,234 samples wait to be stored")
    store.trouble = "the disk is full: 2,000 samples wait to be stored"
    sup.check()
    store.trouble = None
    assert "store" not in sup.check().reason
    assert told == ["the store: the disk is full: 1,234 samples wait to be stored", "the store takes samples again"]
