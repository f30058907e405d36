"""Tests of the keep-active job test over a real store, and of the Wi-Fi details poller."""

import logging
import threading
import types

import pytest

from support.common import FakeTransport
from tamberlo import keep_active
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage
from tamberlo.wifi import WifiPoller

NOW = 1_800_000_000.0
MAX_AGE = 180.0
JOIN_S = 10.0


@pytest.fixture
def store(monkeypatch):
    monkeypatch.setattr(keep_active, "time", types.SimpleNamespace(time=lambda: NOW))
    with Storage() as s:
        yield s


def device(serial, age, status, kind="DeviceMSG"):
    return Message(topic=topic(serial, kind), ts=NOW - age, data={"planning_status": status, "planning_paused": 0})


def test_keep_active_interval():
    assert keep_active.KEEP_ACTIVE_EVERY_S == 60.0


@pytest.mark.parametrize(
    "age, status, running",
    [
        (0.0, 1, True),
        (10.0, 2, True),
        (10.0, 3, True),
        (MAX_AGE, 1, True),  # exactly at the limit still counts
        (MAX_AGE + 0.001, 1, False),
        (-5.0, 2, True),  # a clock slightly ahead on the robot
        (10.0, 0, False),
        (10.0, 4, False),
        (10.0, -1, False),
        (10.0, "2", True),
        (10.0, " 3 ", True),
        (10.0, 2.9, True),  # int() truncates
        (10.0, 3.5, True),
        (10.0, 0.5, False),
        (10.0, True, True),
        (10.0, "2.0", False),
        (10.0, "working", False),
        (10.0, float("nan"), False),
        (10.0, float("inf"), False),
        (10.0, {"a": 1}, False),
    ],
)
def test_job_running_by_the_newest_planning_status(store, age, status, running):
    store.add(device("SN1", age, status), 1)
    assert keep_active.job_running(store.query, "SN1", MAX_AGE) is running


def test_job_running_looks_only_at_the_newest_status_of_that_serial(store):
    assert keep_active.job_running(store.query, "SN1", MAX_AGE) is False
    store.add(device("SN1", 30.0, 2), 1)
    store.add(device("SN1", 20.0, 0), 1)  # newer: the job ended
    store.add(device("SN2", 5.0, 1), 1)
    store.add(Message(topic=topic("SN1", "DeviceMSG"), ts=NOW, data={"battery": 5}), 1)
    assert keep_active.job_running(store.query, "SN1", MAX_AGE) is False
    assert keep_active.job_running(store.query, "SN2", MAX_AGE) is True
    assert keep_active.job_running(store.query, "SN3", MAX_AGE) is False
    assert keep_active.job_running(store.query, None, MAX_AGE) is False
    store.add(Message(topic="elsewhere/DeviceMSG", ts=NOW, data={"planning_status": 1}), 1)
    assert keep_active.job_running(store.query, None, MAX_AGE) is True


def test_job_running_passes_store_errors_on(store):
    store.close()
    with pytest.raises(RuntimeError, match="storage is closed"):
        keep_active.job_running(store.query, "SN1", MAX_AGE)


# -- Wi-Fi --------------------------------------------------------------------


HOME = {"name": "home", "rssi": -48}


def asked(link):
    return [serial for name, serial in link.calls if name == "fetch_wifi"]


def test_wifi_poller_asks_at_most_once_per_interval():
    assert WifiPoller.min_interval_s == 60.0
    poller = WifiPoller()
    link, other = FakeTransport(wifi=HOME), FakeTransport()
    assert poller.snapshot(link, "SN1") == {"wifi_connection": HOME}
    assert poller.snapshot(link, "SN1") == {"wifi_connection": HOME}
    assert poller.snapshot(other, "SN1") == {"wifi_connection": HOME}
    assert asked(link) == ["SN1"] and asked(other) == []
    # what a caller does with the answer does not change the cache
    poller.snapshot(link, "SN1")["wifi_connection"]["name"] = "changed"
    assert poller.snapshot(link, "SN1") == {"wifi_connection": HOME}


@pytest.mark.parametrize(
    "answers, results",
    [
        ([HOME, {"name": "cafe"}], [HOME, {"name": "cafe"}]),
        ([HOME, OSError("timed out"), ValueError("garbled")], [HOME, HOME, HOME]),
        ([OSError("timed out"), HOME], [None, HOME]),
        ([HOME, {"name": ""}, OSError("timed out")], [HOME, None, None]),
        ([{}, {"rssi": -3}, {"name": None}, "home", None, ["home"]], [None] * 6),
    ],
)
def test_wifi_poller_answers(answers, results, caplog):
    poller = WifiPoller()
    poller.min_interval_s = 0.0
    link = FakeTransport()
    got = []
    with caplog.at_level(logging.DEBUG, logger="tamberlo.wifi"):
        for answer in answers:
            link.wifi = answer
            got.append(poller.snapshot(link, "SN1"))
    assert asked(link) == ["SN1"] * len(answers)
    assert got == [{} if r is None else {"wifi_connection": r} for r in results]
    failures = [a for a in answers if isinstance(a, Exception)]
    logged = [r for r in caplog.records if r.name == "tamberlo.wifi"]
    assert [r.levelno for r in logged] == [logging.DEBUG] * len(failures)
    assert all("SN1" in r.getMessage() and str(e) in r.getMessage() for r, e in zip(logged, failures))


@pytest.mark.parametrize("link", [None, object()])
def test_wifi_poller_without_a_way_to_ask(link):
    poller = WifiPoller()
    assert poller.snapshot(link, "SN1") == {}
    # not having asked, the next link is asked at once
    assert poller.snapshot(FakeTransport(wifi=HOME), "SN1") == {"wifi_connection": HOME}


def test_wifi_poller_asks_once_for_concurrent_callers():
    poller = WifiPoller()
    entered, release = threading.Event(), threading.Event()
    calls = []

    class SlowLink:
        def fetch_wifi(self, serial):
            calls.append(serial)
            entered.set()
            release.wait(JOIN_S)
            return HOME

    link = SlowLink()
    results = []
    first = threading.Thread(target=lambda: results.append(poller.snapshot(link, "SN1")))
    first.start()
    assert entered.wait(JOIN_S)
    others = [threading.Thread(target=lambda: results.append(poller.snapshot(link, "SN1"))) for _ in range(6)]
    for t in others:
        t.start()
    for t in others:
        t.join(JOIN_S)
    release.set()
    first.join(JOIN_S)
    assert not any(t.is_alive() for t in [first, *others])
    assert calls == ["SN1"]
    # the callers that came while the robot was being asked got the (empty) cache, never None
    assert sorted(map(len, results)) == [0] * 6 + [1]
    assert results[-1] == {"wifi_connection": HOME}
