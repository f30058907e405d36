"""Joining a recording service's threads through its thread fields."""

import threading
import time
from types import SimpleNamespace

import pytest

from support.common import robot_service
from tamberlo.facts import THREAD_FIELDS
from tamberlo.threads import join_threads, service_threads


@pytest.fixture
def release():
    """An event that ends every `stuck` thread of the test, set and joined at its end."""
    event = threading.Event()
    started: list[threading.Thread] = []
    yield event, started
    event.set()
    for thread in started:
        thread.join(10.0)
        assert not thread.is_alive()


def stuck(release, name="stuck"):
    event, started = release
    thread = threading.Thread(target=event.wait, name=name, daemon=True)
    thread.start()
    started.append(thread)
    return thread


@pytest.mark.robot(speed=60.0)
def test_every_thread_of_a_session_is_in_a_field_under_its_name(robot, store):
    before = set(threading.enumerate())
    svc = robot_service(robot, store)
    try:
        assert svc.start()
        threads = service_threads(svc)
        fields = {f: getattr(svc, f) for f in THREAD_FIELDS if getattr(svc, f) is not None}
        assert threads == list(fields.values())
        assert {THREAD_FIELDS[f] for f in fields} >= set(THREAD_FIELDS.values()) - {"follow-up"}
        assert all(thread.name == THREAD_FIELDS[f] for f, thread in fields.items())
        # Every thread the session started is in a field: only the link's and the robot's
        # (serving that link) are not.
        theirs = ("sim-", "transport-reader")
        started = {t for t in set(threading.enumerate()) - before if not t.name.startswith(theirs)}
        assert started <= set(threads) | {svc._follow_thread}
    finally:
        svc.close()
    assert join_threads(threads, 10.0) == []


def test_fields_missing_or_empty_are_left_out_and_the_order_is_the_sessions(release):
    late, early = stuck(release, "snapshots"), stuck(release, "recorder")
    fake = SimpleNamespace(_snapshot_thread=late, _wifi_thread=None, _thread=early)
    assert service_threads(fake) == [early, late]
    assert service_threads(object()) == []


def test_one_deadline_for_all_and_the_living_are_returned(release):
    done = threading.Thread(target=lambda: None)
    done.start()
    first, second = stuck(release), stuck(release)
    began = time.monotonic()
    assert join_threads([done, first, second], 1.0) == [first, second]
    assert 1.0 <= time.monotonic() - began < 2.0  # a deadline each would take 2 s


def test_give_up_ends_the_waiting_early(release):
    thread = stuck(release)
    asked = []
    began = time.monotonic()
    assert join_threads([thread], 60.0, give_up=lambda: asked.append(1) or len(asked) == 3) == [thread]
    assert len(asked) == 3 and time.monotonic() - began < 10.0
