"""The supervision timing functions: backoff waits and the reconnect, restart and rediscovery decisions."""

import inspect
import math
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from tamberlo import service
from tamberlo.service import (
    needs_reconnect,
    needs_rediscovery,
    needs_restart_after_error,
    reconnect_wait,
    rediscovery_wait,
    restart_after_error_wait,
)

CONSTANTS = {
    "SEARCH_AFTER_S": 90.0,
    "REDISCOVER_AFTER_S": 600.0,
    "REDISCOVER_MAX_S": 1800.0,
    "SUPERVISE_INTERVAL_S": 60.0,
    "DEAF_AFTER_S": 120.0,
    "SILENT_AFTER_S": 900.0,
    "RECONNECT_EVERY_S": 300.0,
    "RECONNECT_MAX_S": 1800.0,
    "RESTART_AFTER_ERROR_S": 60.0,
    "RESTART_AFTER_ERROR_MAX_S": 900.0,
}


class Boom:
    """A value whose truth, if anyone asks for it, raises."""

    def __bool__(self):
        raise AssertionError("truth asked for")


class Count(int):
    pass


class Index:
    def __index__(self):
        return 2


def python_error(expr):
    """The exception the same expression raises in Python."""
    try:
        expr()
    except Exception as exc:  # noqa: BLE001 - the oracle for any error
        return exc
    raise AssertionError("no error")


# --- the module surface ----------------------------------------------------
# Where the constants and functions stand in the module is the shipped stub's (test_stubs.py).


def test_constants_and_their_values():
    for name, value in CONSTANTS.items():
        assert type(getattr(service, name)) is float and getattr(service, name) == value
    assert type(service.TELL_AFTER_RESTARTS) is int and service.TELL_AFTER_RESTARTS == 3


@pytest.mark.parametrize(
    "fn, signature",
    [
        (reconnect_wait, "(attempts=0)"),
        (restart_after_error_wait, "(attempts=0)"),
        (needs_restart_after_error, "(last_error, sign_in_refused, held, since_last=None, attempts=0)"),
        (needs_reconnect, "(connected, silence, uptime, since_last=None, attempts=0)"),
        (rediscovery_wait, "(heard_ever, attempts=0)"),
        (needs_rediscovery, "(state, silence, uptime, attempts=0, since_last=None)"),
    ],
)
def test_signature_and_argument_errors_are_those_of_a_python_function(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "tamberlo.service"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(fn).parameters.values())
    ns = {}
    exec(f"def {fn.__name__}{signature}: pass", ns)
    twin = ns[fn.__name__]
    first = next(iter(inspect.signature(fn).parameters))
    for args, kwargs in [
        ((1,) * 6, {}),
        ((), {"nope": 1}),
        ((), {}),
        ((1,), {first: 1}),
        ((1,), {"attempts": 1, "heard_ever": 1}),
    ]:
        try:
            twin(*args, **kwargs)
            continue  # a call the signature accepts
        except TypeError as exc:
            expected = exc
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == str(expected)


def test_every_parameter_can_be_given_by_keyword():
    assert reconnect_wait(attempts=1) == 600.0
    assert restart_after_error_wait(attempts=1) == 120.0
    assert rediscovery_wait(heard_ever=False, attempts=1) == 180.0
    assert (
        needs_restart_after_error(last_error="e", sign_in_refused=False, held=False, since_last=60.0, attempts=1)
        is True
    )
    assert needs_reconnect(connected=True, silence=None, uptime=120.0, since_last=None, attempts=0) is True
    assert needs_rediscovery(state="waiting", silence=None, uptime=90.0, attempts=0, since_last=None) is True


# --- backoff waits -----------------------------------------------------------

# attempts, reconnect_wait, restart_after_error_wait, rediscovery heard, rediscovery never heard
VALUES = [
    (0, 300.0, 60.0, 600.0, 90.0),
    (-1, 300.0, 60.0, 600.0, 90.0),
    (-3, 300.0, 60.0, 600.0, 90.0),
    (1, 600.0, 120.0, 1200.0, 180.0),
    (2, 1200.0, 240.0, 1800.0, 360.0),
    (3, 1800.0, 480.0, 1800.0, 720.0),
    (4, 1800.0, 900.0, 1800.0, 1440.0),
    (5, 1800.0, 900.0, 1800.0, 1800.0),
    (50, 1800.0, 900.0, 1800.0, 1800.0),
    (100000, 1800.0, 900.0, 1800.0, 1800.0),
    (10**100, 1800.0, 900.0, 1800.0, 1800.0),
    (-(10**100), 300.0, 60.0, 600.0, 90.0),
]


@pytest.mark.parametrize("attempts, reconnect, restart, heard, unheard", VALUES)
def test_wait_table(attempts, reconnect, restart, heard, unheard):
    got = [
        reconnect_wait(attempts),
        restart_after_error_wait(attempts),
        rediscovery_wait(True, attempts),
        rediscovery_wait(False, attempts),
    ]
    assert got == [reconnect, restart, heard, unheard]
    assert all(type(x) is float for x in got)


def test_defaults_count_no_attempt():
    assert (reconnect_wait(), restart_after_error_wait(), rediscovery_wait(True), rediscovery_wait(False)) == (
        300.0,
        60.0,
        600.0,
        90.0,
    )


@pytest.mark.parametrize(
    "attempts, expected",
    [
        (2.9, 1200.0),  # truncated toward zero
        (-2.9, 300.0),
        ("2", 1200.0),  # int("2")
        (b"1", 600.0),
        (True, 600.0),
        (False, 300.0),
        (Count(2), 1200.0),
        (Index(), 1200.0),
        (1023, 1800.0),
        (1024, 1800.0),  # past the largest power a float holds: still the cap
        (2**64, 1800.0),
    ],
)
def test_backoff_count_is_converted_with_int(attempts, expected):
    assert reconnect_wait(attempts) == expected
    assert type(reconnect_wait(attempts)) is float


@pytest.mark.parametrize("attempts", [None, "2.5", "x", 2.5j, [], float("nan"), float("inf")])
def test_backoff_count_that_int_refuses_raises_what_int_raises(attempts):
    expected = python_error(lambda: int(attempts))
    for fn in (reconnect_wait, restart_after_error_wait):
        with pytest.raises(type(expected)) as got:
            fn(attempts)
        assert str(got.value) == str(expected)


def test_backoff_matches_the_formula_for_every_count_a_float_can_hold():
    for n in range(-3, 1030):
        k = max(n, 0)
        if k <= 1023:
            assert reconnect_wait(n) == min(300.0 * 2**k, 1800.0)
            assert restart_after_error_wait(n) == min(60.0 * 2**k, 900.0)


@pytest.mark.parametrize(
    "heard_ever, attempts, expected",
    [
        (False, 4, 1440.0),
        (False, 5, 1800.0),
        (False, 50, 1800.0),
        (True, 0, 600.0),
        (False, 2.5, 90.0 * 2**2.5),  # no integer conversion
        (False, 0.5, 90.0 * 2**0.5),
        (False, -0.5, 90.0),
        (False, 7.5, 1800.0),
        (False, True, 180.0),
        (False, Count(3), 720.0),
        (False, Fraction(1, 2), 90.0 * 2**0.5),
        (1, 1, 1200.0),  # only the truth of heard_ever counts
        ("", 1, 180.0),
        (False, 10**100, 1800.0),
    ],
)
def test_rediscovery_wait(heard_ever, attempts, expected):
    assert rediscovery_wait(heard_ever, attempts) == expected


@pytest.mark.parametrize("attempts", ["2", None, 2j, [1]])
def test_rediscovery_count_that_cannot_be_compared_raises_what_python_raises(attempts):
    expected = python_error(lambda: max(attempts, 0))
    with pytest.raises(TypeError) as got:
        rediscovery_wait(False, attempts)
    assert str(got.value) == str(expected)


def test_rediscovery_nan_count_stays_nan():
    assert math.isnan(rediscovery_wait(False, float("nan")))


# --- constants a host changes ----------------------------------------------


def test_changed_constants_are_seen_at_the_next_call(monkeypatch):
    monkeypatch.setattr(service, "RECONNECT_EVERY_S", 1.0)
    monkeypatch.setattr(service, "RECONNECT_MAX_S", 4.0)
    assert [reconnect_wait(n) for n in range(4)] == [1.0, 2.0, 4.0, 4.0]
    monkeypatch.setattr(service, "RESTART_AFTER_ERROR_S", 0.5)
    assert restart_after_error_wait(1) == 1.0
    monkeypatch.setattr(service, "SEARCH_AFTER_S", 0.25)
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 1.0)
    assert [rediscovery_wait(False, n) for n in range(4)] == [0.25, 0.5, 1.0, 1.0]
    monkeypatch.setattr(service, "DEAF_AFTER_S", 5.0)
    assert needs_reconnect(True, None, 5.0) is True
    monkeypatch.setattr(service, "SILENT_AFTER_S", 5.0)
    assert needs_reconnect(True, 5.0, 0.0) is True
    assert needs_reconnect(True, 1000.0, 0.0, since_last=1.5, attempts=1) is False  # wait 2.0
    assert needs_rediscovery("waiting", None, 0.25) is True


@pytest.mark.parametrize(
    "base, cap, attempts, expected",
    [
        (1, 10, 3, 8),  # ints in, ints out, as the formula gives
        (1, 10, 4, 10),
        (1, 10, 10**100, 10),
        (0, 10, 10**100, 0),  # a zero base stays zero for any count
        (1, 2**3000, 2999, 2**2999),  # a cap beyond any float
        (1, 2**3000, 10**100, 2**3000),
        (Decimal("300"), Decimal("1800"), 2, Decimal("1200")),
        (Decimal("300"), Decimal("1800"), 10**100, Decimal("1800")),
        (Fraction(1, 3), Fraction(5), 2, Fraction(4, 3)),
        (300.0, 1800, 5, 1800),  # the cap object itself when it is smaller
        (300, 1800.0, 1, 600),
        (300.0, Decimal("1800"), 1, 600.0),
        (300.0, Decimal("1800"), 10**100, Decimal("1800")),
    ],
)
def test_constants_of_other_types_give_what_the_formula_gives(monkeypatch, base, cap, attempts, expected):
    monkeypatch.setattr(service, "RECONNECT_EVERY_S", base)
    monkeypatch.setattr(service, "RECONNECT_MAX_S", cap)
    got = reconnect_wait(attempts)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("attempts", [9, 9.5, Count(9), 10**100, Fraction(19, 2)])
def test_rediscovery_exponent_stops_at_five_below_a_far_cap(monkeypatch, attempts):
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 1e9)
    assert rediscovery_wait(False, attempts) == 90.0 * 32
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 10**9)
    assert rediscovery_wait(True, attempts) == 600.0 * 32


def test_rediscovery_constants_of_other_types(monkeypatch):
    monkeypatch.setattr(service, "SEARCH_AFTER_S", 3)
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 50)
    assert [rediscovery_wait(False, n) for n in (0, 2, 4, 9)] == [3, 12, 48, 50]
    assert type(rediscovery_wait(False, 2)) is int
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 10**6)
    assert rediscovery_wait(False, 9) == 96
    monkeypatch.setattr(service, "SEARCH_AFTER_S", 90.0)
    assert rediscovery_wait(False, 9) == 2880.0 and type(rediscovery_wait(False, 9)) is float
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 1000)
    assert rediscovery_wait(False, 9) == 1000 and type(rediscovery_wait(False, 9)) is int
    monkeypatch.setattr(service, "REDISCOVER_MAX_S", 1800.0)
    monkeypatch.setattr(service, "SEARCH_AFTER_S", Decimal("90"))
    assert rediscovery_wait(False, 3) == Decimal("720")


def test_a_cap_that_cannot_be_compared_raises_what_min_raises(monkeypatch):
    monkeypatch.setattr(service, "RECONNECT_MAX_S", "1800")
    expected = python_error(lambda: min(600.0, "1800"))
    for attempts in (1, 10**100):
        with pytest.raises(TypeError) as got:
            reconnect_wait(attempts)
        assert str(got.value) == str(expected)


def test_decisions_call_the_waits_the_module_holds_now(monkeypatch):
    seen = []

    def fixed(name, value):
        def wait(*args):
            seen.append((name, args))
            return value

        return wait

    monkeypatch.setattr(service, "reconnect_wait", fixed("reconnect", 5.0))
    monkeypatch.setattr(service, "restart_after_error_wait", fixed("restart", 5.0))
    monkeypatch.setattr(service, "rediscovery_wait", fixed("rediscovery", 5.0))
    assert needs_reconnect(True, 1000.0, 0.0, since_last=5.0, attempts=7) is True
    assert needs_restart_after_error("e", False, False, since_last=4.9, attempts=7) is False
    assert needs_rediscovery("waiting", 5.0, 0.0, attempts=7) is True
    assert seen == [("reconnect", (7,)), ("restart", (6,)), ("rediscovery", (True, 7))]


# --- decisions ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("boom", False, False), {}, True),
        (("", False, False), {}, False),
        ((None, False, False), {}, False),
        (("boom", True, False), {"since_last": 10**6}, False),
        (("boom", False, True), {"since_last": 10**6}, False),
        (("boom", 1, 0), {}, False),  # truth only
        (("boom", False, False), {"since_last": 59.9, "attempts": 1}, False),
        (("boom", False, False), {"since_last": 60.0, "attempts": 1}, True),
        (("boom", False, False), {"since_last": 60.0, "attempts": 0}, True),
        (("boom", False, False), {"since_last": 119.9, "attempts": 2}, False),
        (("boom", False, False), {"since_last": 120.0, "attempts": 2}, True),
        (("boom", False, False), {"since_last": 239.9, "attempts": 3}, False),
        (("boom", False, False), {"since_last": 479.9, "attempts": 4}, False),
        (("boom", False, False), {"since_last": 480.0, "attempts": 4}, True),
        (("boom", False, False), {"since_last": 899.9, "attempts": 5}, False),
        (("boom", False, False), {"since_last": 899.9, "attempts": 50}, False),
        (("boom", False, False), {"since_last": 900.0, "attempts": 50}, True),
        (("boom", False, False), {"since_last": 0.0, "attempts": -5}, False),
        # the first test that decides ends it: later values are never looked at
        ((None, Boom(), Boom()), {}, False),
        (("boom", True, Boom()), {}, False),
        (("boom", False, False), {"since_last": None, "attempts": "x"}, True),
    ],
)
def test_needs_restart_after_error(args, kwargs, expected):
    assert needs_restart_after_error(*args, **kwargs) is expected


def test_needs_restart_after_error_subtracts_with_python_semantics():
    expected = python_error(lambda: "2" - 1)
    with pytest.raises(TypeError) as got:
        needs_restart_after_error("boom", False, False, since_last=1.0, attempts="2")
    assert str(got.value) == str(expected)
    assert needs_restart_after_error("boom", False, False, since_last=100.0, attempts=2.5) is False  # wait(1.5): 120.0
    with pytest.raises(TypeError):
        needs_restart_after_error("boom", False, False, since_last="soon")


@pytest.mark.parametrize("connected", [True, False, Boom()])
@pytest.mark.parametrize(
    "silence, uptime, kwargs, expected",
    [
        (None, 119.9, {}, False),
        (None, 120.0, {}, True),
        (899.9, 5000.0, {}, False),
        (900.0, 5000.0, {}, True),
        (900.0, None, {}, True),  # uptime not looked at once heard
        (5000.0, 0.0, {"since_last": 299.9, "attempts": 0}, False),
        (5000.0, 0.0, {"since_last": 300.0, "attempts": 0}, True),
        (10.0, 0.0, {"since_last": 300.0, "attempts": 0}, False),  # then the silence decides
        (5000.0, 0.0, {"since_last": 599.9, "attempts": 1}, False),
        (5000.0, 0.0, {"since_last": 600.0, "attempts": 1}, True),
        (5000.0, 0.0, {"since_last": 1799.9, "attempts": 3}, False),
        (5000.0, 0.0, {"since_last": 1800.0, "attempts": 99}, True),
        (None, 120, {"since_last": 300, "attempts": Count(0)}, True),
    ],
)
def test_needs_reconnect(connected, silence, uptime, kwargs, expected):
    assert needs_reconnect(connected, silence, uptime, **kwargs) is expected


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("recording", None, 100000.0), {}, False),
        (("recording", None, None), {"attempts": "x"}, False),  # nothing else looked at
        (("waiting", None, 89.9), {}, False),
        (("waiting", None, 90.0), {}, True),
        (("searching", 599.0, 5000.0), {}, False),
        (("searching", 600.0, 5000.0), {}, True),
        (("searching", 600.0, None), {}, True),  # uptime not looked at once heard
        (("stopped", 5000.0, 5000.0), {"attempts": 1, "since_last": 1000.0}, False),
        (("stopped", 5000.0, 5000.0), {"attempts": 1, "since_last": 1200.0}, True),
        (("stopped", None, 0.0), {"attempts": 1, "since_last": 180.0}, True),
        (("stopped", None, 10**6), {"attempts": 4, "since_last": 1439.9}, False),
        (("waiting", None, 1800.0), {"attempts": 10**100}, True),
        (("waiting", None, 90 * 2**2.5), {"attempts": 2.5}, True),
    ],
)
def test_needs_rediscovery(args, kwargs, expected):
    assert needs_rediscovery(*args, **kwargs) is expected


def test_needs_rediscovery_compares_state_with_python_equality():
    class Recording(str):
        pass

    assert needs_rediscovery(Recording("recording"), None, 10**6) is False
    assert needs_rediscovery("Recording", None, 10**6) is True


@pytest.mark.parametrize(
    "call, expr",
    [
        (lambda: needs_reconnect(True, None, None), lambda: None >= 120.0),
        (lambda: needs_reconnect(True, "900", 0.0), lambda: "900" >= 900.0),
        (lambda: needs_rediscovery("waiting", None, None), lambda: None >= 90.0),
        (lambda: needs_rediscovery("waiting", None, 0.0, attempts="2"), lambda: 0 > "2"),
        (lambda: needs_reconnect(True, 1.0, 1.0, since_last=1.0, attempts=None), lambda: int(None)),
    ],
)
def test_values_that_cannot_be_compared_raise_what_python_raises(call, expr):
    expected = python_error(expr)
    with pytest.raises(type(expected)) as got:
        call()
    assert str(got.value) == str(expected)


def test_calls_keep_reference_counts(monkeypatch):
    class Seconds(float):
        pass

    since, silence, uptime, count = Seconds(400.0), Seconds(30.0), Seconds(5000.0), Count(2)
    error, state = "boom", "waiting"
    watched = [since, silence, uptime, count, error, state, service.RECONNECT_MAX_S]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(2000):
        reconnect_wait(count)
        restart_after_error_wait(count)
        rediscovery_wait(True, count)
        needs_restart_after_error(error, False, False, since, count)
        needs_reconnect(True, silence, uptime, since, count)
        needs_reconnect(True, None, uptime, since, count)
        needs_rediscovery(state, silence, uptime, count, since)
        needs_rediscovery(state, None, uptime, count, None)
    assert [sys.getrefcount(o) for o in watched] == before
    monkeypatch.setattr(service, "RECONNECT_EVERY_S", Decimal("300"))
    cap = Decimal("1800")
    monkeypatch.setattr(service, "RECONNECT_MAX_S", cap)
    before = sys.getrefcount(cap)
    for _ in range(2000):
        reconnect_wait(10**100)
        reconnect_wait(1)
    assert sys.getrefcount(cap) == before
