"""Host values of every unexpected kind, handed to the service where it reads one: it answers
exactly as the same code in plain Python does (tests/support/reference.py), value and exception
alike, lets an interrupt through untouched, and never brings the interpreter down. And what a
user hands the commands where a path, a number or a robot should be (a folder, a device, a pipe,
a file no one may read, a damaged file, a full disk, a robot that is not what it claims): each
ends in one line, with the exit status it promises, and never in a traceback or a hang.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pyarrow.parquet as pq
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from support import common, reference
from support.common import (
    Clock,
    FakeStorage,
    FakeTransport,
    SessionRecorder,
    command_env,
    free_port,
    program,
    program_env,
    robot_summaries,
    run,
    write_config,
)
from support.intervals import TIMING_CONSTANTS
from support.peers import ScriptedRobot
from tamberlo import service
from tamberlo.cli import main
from tamberlo.facts import JOB_PHASE_SQL, topic
from tamberlo.recorder import Recorder
from tamberlo.storage import Storage
from tamberlo.threads import join_threads, service_threads

NOW = 1_000_000.0

# The calls are quick, but a first call may build the module's texts and hostile values take
# their time to shrink: no deadline.
examples = settings(deadline=None, max_examples=150, suppress_health_check=[HealthCheck.too_slow])


# -- host values ------------------------------------------------------------------------------


class HostError(Exception):
    """What a hostile host value raises."""


def _raiser(name):
    def method(self, *args):
        raise HostError(f"{name} of {type(self).__name__}")

    return method


def hostile(name, *dunders):
    """A class whose listed special methods raise HostError."""
    ns = {d: _raiser(d) for d in dunders}
    ns["__repr__"] = lambda self: f"<{name}>"
    return type(name, (), ns)


BadBool = hostile("BadBool", "__bool__", "__len__")
BadEq = hostile("BadEq", "__eq__", "__ne__")
BadOrder = hostile("BadOrder", "__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__")
BadNumber = hostile(
    "BadNumber",
    "__int__",
    "__index__",
    "__float__",
    "__trunc__",
    "__round__",
    "__sub__",
    "__rsub__",
    "__add__",
    "__radd__",
    "__mul__",
    "__rmul__",
    "__pow__",
    "__rpow__",
)
BadIter = hostile("BadIter", "__iter__", "__getitem__", "__len__")
Everything = hostile(
    "Everything",
    "__bool__",
    "__len__",
    "__eq__",
    "__ne__",
    "__lt__",
    "__le__",
    "__gt__",
    "__ge__",
    "__int__",
    "__index__",
    "__float__",
    "__round__",
    "__sub__",
    "__rsub__",
    "__add__",
    "__radd__",
    "__iter__",
    "__getitem__",
)


class Count(int):
    """An int subclass that only inherits."""


class Sly(int):
    """An int subclass that answers for itself: int() gives 1, comparisons are inverted."""

    def __int__(self):
        return 1

    def __lt__(self, other):
        return int.__ge__(self, other)

    def __ge__(self, other):
        return int.__lt__(self, other)

    def __gt__(self, other):
        return int.__le__(self, other)

    def __le__(self, other):
        return int.__gt__(self, other)


class Seconds(float):
    """A float subclass that only inherits."""


class Slanted(float):
    """A float subclass with its own subtraction, comparison and rounding."""

    def __rsub__(self, other):
        return 7.0

    def __sub__(self, other):
        return -7.0

    def __lt__(self, other):
        return True

    def __ge__(self, other):
        return True

    def __round__(self, ndigits=None):
        return "rounded"


class Text(str):
    """A str subclass that only inherits."""


class Always(str):
    """A str subclass equal to everything."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = str.__hash__


SPECIAL = [
    0,
    1,
    2,
    3,
    -1,
    10**400,
    -(10**400),
    2**63,
    2**64,
    -(2**63) - 1,
    True,
    False,
    0.0,
    -0.0,
    0.5,
    2.9,
    59.94,
    59.95,
    60.0,
    119.9,
    120.0,
    180.0,
    899.9,
    900.0,
    1e308,
    math.nan,
    math.inf,
    -math.inf,
    "1",
    "2",
    "3",
    " 2 ",
    "1_0",
    "\u0663",
    "2.0",
    "1e3",
    "nan",
    "inf",
    "-0",
    "",
    "abc",
    "working",
    "parked",
    "recording",
    "AuthenticationError",
    b"1",
    b"2",
    b"x",
    b"",
    None,
    [],
    [1],
    (),
    {},
    {"a": 1},
    Count(0),
    Count(1),
    Count(2),
    Count(10**400),
    Sly(0),
    Sly(2),
    Sly(500),
    Seconds(2.5),
    Seconds(math.nan),
    Slanted(30.0),
    Text("1"),
    Text("working"),
    Always("x"),
    Fraction(5, 2),
    Fraction(-1, 3),
    Decimal("2"),
    Decimal("2.5"),
    Decimal("NaN"),
    Decimal("sNaN"),
    Decimal("Infinity"),
    BadBool(),
    BadEq(),
    BadOrder(),
    BadNumber(),
    BadIter(),
    Everything(),
]

host_values = st.one_of(
    st.sampled_from(SPECIAL),
    st.integers(),
    st.floats(),
    st.text(alphabet="0123456789 .-+eEnaif_x", max_size=6),
)


def around(*points):
    """Numbers at and near the given thresholds, as floats and ints."""
    offsets = st.sampled_from([0.0, 0.05, -0.05, 0.1, -0.1, 1.0, -1.0, 0.5, -0.5])
    return st.one_of(
        st.builds(lambda p, d: p + d, st.sampled_from(points), offsets),
        st.sampled_from([int(p) for p in points]),
    )


def mostly(strategy):
    """The given values, or now and then any host value."""
    return st.one_of(strategy, strategy, strategy, host_values)


# -- the comparison ---------------------------------------------------------------------------


def outcome(call):
    """("value", result) or ("raised", exception type, its text)."""
    try:
        return ("value", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def same(a, b):
    """Same type and value; NaN is the same as NaN, the same object is the same whatever it is."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, Decimal) and a.is_nan():
        return b.is_nan()
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    try:
        return bool(a == b)
    except Exception:
        return False


@contextlib.contextmanager
def module_globals(**values):
    """Sets module globals of the service for the duration (hypothesis runs many examples in
    one test, so the function-scoped monkeypatch does not fit)."""
    saved = {name: getattr(service, name) for name in values}
    for name, value in values.items():
        setattr(service, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(service, name, value)


def _plain(value):
    """An exception as its type and text (each run raises its own); anything else as it is."""
    if isinstance(value, BaseException):
        return ("exception", type(value), str(value))
    return value


class Log:
    """A stand-in for the module's logger: notes each call, its level, text and arguments, and
    the exception being handled when the record carries one."""

    def __init__(self, trace):
        self.trace = trace

    def _note(self, level, msg, *args, **kwargs):
        handled = sys.exc_info()[1] if level == "exception" or kwargs.get("exc_info") else None
        self.trace.append(("log", level, msg, tuple(_plain(a) for a in args), _plain(handled)))

    def debug(self, msg, *args, **kwargs):
        self._note("debug", msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self._note("info", msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        self._note("warning", msg, *args, **kwargs)

    def exception(self, msg, *args, **kwargs):
        self._note("exception", msg, *args, **kwargs)


def compare(operation, build, *args, fields=(), args_of=None, patch=None):
    """Runs the module's `operation` on one service made by `build(trace)` and the reference on
    another; both see the same values. Their answers, their calls on the collaborators and on
    the logger, and the listed fields afterwards must be the same. `args_of(svc)` gives
    arguments that belong to each run; `patch(trace)` module globals that do."""
    runs = []
    for form in (lambda svc, *a: getattr(svc, operation)(*a), lambda svc, *a: getattr(reference, operation)(svc, *a)):
        trace = []
        svc = build(trace)
        given = args_of(svc) if args_of else args
        with module_globals(time=Clock(NOW), log=Log(trace), **(patch(trace) if patch else {})):
            result = outcome(lambda: form(svc, *given))
        runs.append((result, trace, svc))
    (got, module_trace, ours), (want, reference_trace, theirs) = runs
    assert same(got, want), f"{operation}{args}: module {got!r}, Python {want!r}"
    assert same(module_trace, reference_trace), f"calls: module {module_trace}, Python {reference_trace}"
    for name in fields:
        assert same(getattr(ours, name), getattr(theirs, name)), name
    return got


def new_service(**kwargs):
    return service.RecorderService(None, None, **kwargs)


class Store:
    """A store that answers every query with `rows` and notes what it was asked and given."""

    def __init__(self, trace, rows=()):
        self.trace, self.rows = trace, rows

    def query(self, sql, params=()):
        self.trace.append(("query", sql, params))
        return self.rows

    def add(self, message, session_id):
        self.trace.append(("add", message, session_id))


MISSING, RAISES, RAISES_ATTRIBUTE = "<missing>", "<raises>", "<raises AttributeError>"
attribute_values = st.one_of(st.sampled_from([MISSING, RAISES, RAISES_ATTRIBUTE]), host_values)


def thing(name, **attributes):
    """An object with the given attributes: MISSING leaves one out, RAISES makes its read raise
    HostError, an exception makes it raise that very exception, RAISES_ATTRIBUTE makes it raise
    AttributeError (which counts as missing); a function becomes a method without `self`."""
    ns = {"__repr__": lambda self: f"<{name}>"}
    for key, value in attributes.items():
        if value is MISSING:
            continue
        if value is RAISES:
            ns[key] = property(_raiser(key))
        elif isinstance(value, BaseException):

            def raising(self, exc=value):
                raise exc

            ns[key] = property(raising)
        elif value is RAISES_ATTRIBUTE:

            def missing(self, key=key):
                raise AttributeError(key)

            ns[key] = property(missing)
        elif callable(value) and not isinstance(value, type):
            ns[key] = staticmethod(value)
        else:
            ns[key] = property(lambda self, v=value: v)
    return type(name, (), ns)()


def alive(value):
    """A stand-in recording thread whose is_alive() answers `value` (RAISES: raises)."""

    def is_alive():
        if value is RAISES:
            raise HostError("is_alive")
        return value

    return thing("Thread", is_alive=is_alive)


threads = st.one_of(st.none(), st.builds(alive, st.one_of(st.booleans(), st.booleans(), st.just(RAISES), host_values)))


# -- the six timing functions -----------------------------------------------------------------

counts = mostly(st.one_of(st.integers(-3, 8), st.floats(-3, 8)))
seconds = mostly(around(0.0, 60.0, 90.0, 120.0, 180.0, 240.0, 300.0, 600.0, 900.0, 1200.0, 1800.0))
optional_seconds = st.one_of(st.none(), seconds)
flags = st.one_of(st.booleans(), st.sampled_from([None, "", "boom", 0, 1]), host_values)
states = st.one_of(st.sampled_from(["recording", "waiting", "searching", "stopped"]), host_values)

TIMING_ARGUMENTS = {
    "reconnect_wait": st.tuples(counts),
    "restart_after_error_wait": st.tuples(counts),
    "needs_restart_after_error": st.tuples(flags, flags, flags, optional_seconds, counts),
    "needs_reconnect": st.tuples(flags, optional_seconds, seconds, optional_seconds, counts),
    "rediscovery_wait": st.tuples(flags, counts),
    "needs_rediscovery": st.tuples(states, optional_seconds, seconds, counts, optional_seconds),
}


@pytest.mark.parametrize("name", list(TIMING_ARGUMENTS))
@given(data=st.data())
@examples
def test_timing_functions_answer_as_python(name, data):
    args = data.draw(TIMING_ARGUMENTS[name])
    got = outcome(lambda: getattr(service, name)(*args))
    want = outcome(lambda: getattr(reference, name)(*args))
    assert same(got, want), f"{name}{args}: module {got!r}, Python {want!r}"


# No float subclass among them: past 1023 doublings its product overflows as the written formula
# does, where a plain float's is capped.
constant_values = st.sampled_from([300.0, 300, Fraction(600, 7), Count(45), 12.5, 0.0, 1e-300])


@pytest.mark.parametrize("name", list(TIMING_ARGUMENTS))
@given(data=st.data())
@examples
def test_timing_functions_with_host_constants(name, data):
    """A host that sets the constants to numbers of other types gets Python's arithmetic."""
    constants = {c: data.draw(constant_values, label=c) for c in TIMING_CONSTANTS}
    args = data.draw(TIMING_ARGUMENTS[name])
    with module_globals(**constants):
        got = outcome(lambda: getattr(service, name)(*args))
        want = outcome(lambda: getattr(reference, name)(*args))
    assert same(got, want), f"{name}{args} with {constants}: module {got!r}, Python {want!r}"


# -- the service object -----------------------------------------------------------------------

recorders = st.one_of(
    st.none(),
    st.builds(lambda t: thing("Recorder", transport=t), attribute_values),
    st.sampled_from([BadBool(), 0, "", Everything()]),
)


@given(thread=threads, kind=host_values, recorder=recorders)
@examples
def test_running_sign_in_refused_and_transport(thread, kind, recorder):
    def build(trace):
        svc = new_service()
        svc._thread, svc._last_error_kind, svc._recorder = thread, kind, recorder
        return svc

    got = outcome(lambda: build([]).running)
    want = outcome(lambda: reference.running(build([])))
    assert same(got, want)
    compare("sign_in_refused", build)
    compare("_transport", build)


@given(answer=st.one_of(st.just(RAISES), host_values))
@example(answer=BadBool())
@example(answer=RAISES)
@examples
def test_data_saver_answers_as_its_truth_and_a_failure_is_off(answer):
    def saver():
        if answer is RAISES:
            raise HostError("data saver")
        return answer

    def build(trace):
        return new_service(data_saver=saver)

    got = compare("_saver_on", build)
    assert got[0] == "value" and type(got[1]) is bool


# -- decisions read from the store ------------------------------------------------------------

ages = around(0.0, 120.0, 180.0)
timestamps = mostly(
    st.one_of(
        st.builds(lambda age: NOW - age, ages), st.sampled_from([NOW + 5, "abc", math.nan, 10**400, str(NOW - 1)])
    )
)
serials = st.one_of(st.sampled_from(["S1", "", None]), host_values)


def rows_of(row):
    """The shapes a query result may take around one row."""
    return st.one_of(
        st.just([row]),
        st.just([row]),
        st.just([row, {}]),
        st.just((row,)),
        st.just([]),
        st.just(None),
        st.just([{k: v for k, v in row.items() if k != "ts"}]),
        st.sampled_from([BadBool(), BadIter(), [BadIter()], 5, ["row"]]),
    )


@given(data=st.data(), serial=serials)
@examples
def test_job_phase_decides_as_python(data, serial):
    row = {
        "ts": data.draw(timestamps, label="ts"),
        "planning_status": data.draw(mostly(st.integers(-1, 5)), label="planning_status"),
        "planning_paused": data.draw(mostly(st.one_of(st.none(), st.integers(0, 3))), label="paused"),
    }
    rows = data.draw(rows_of(row), label="rows")

    def build(trace):
        svc = new_service(serial=serial)
        svc._storage = Store(trace, rows)
        return svc

    compare("_job_phase", build)


@given(data=st.data(), serial=serials)
@examples
def test_robot_awake_decides_as_python(data, serial):
    row = {
        "ts": data.draw(timestamps, label="ts"),
        "hb_working_state": data.draw(mostly(st.one_of(st.none(), st.integers(-1, 3))), label="hb"),
    }
    rows = data.draw(rows_of(row), label="rows")

    def build(trace):
        svc = new_service(serial=serial)
        svc._storage = Store(trace, rows)
        return svc

    compare("_robot_awake", build)


@given(data=st.data(), serial=serials)
@examples
def test_progress_freshness_decides_as_python(data, serial):
    n = data.draw(mostly(st.integers(-1, 3)), label="n")
    rows = data.draw(st.one_of(st.just([{"n": n}]), st.just([]), st.just([{}]), host_values), label="rows")
    within = data.draw(st.one_of(st.just(()), st.tuples(mostly(around(20.0, 300.0)))), label="within_s")

    def build(trace):
        svc = new_service(serial=serial)
        svc._storage = Store(trace, rows)
        return svc

    compare("_progress_is_fresh", build, *within)


def store_row(**row):
    svc = new_service(serial="S1")
    svc._storage = Store(
        [], [{"ts": NOW - 10.0, "planning_status": 1, "planning_paused": None, "hb_working_state": 1, **row}]
    )
    return svc


def decided(call):
    """The answer, or the type of the exception."""
    try:
        with module_globals(time=Clock(NOW)):
            return call()
    except Exception as exc:
        return type(exc)


@pytest.mark.parametrize(
    "ts, expected",
    [
        (NOW - 10.0, True),
        (str(NOW - 10.0), True),
        (Count(int(NOW)), True),
        (NOW + 50.0, True),  # stamped in the future: fresh
        (math.nan, True),  # a NaN age is not greater than the limit
        ("abc", ValueError),
        (10**400, OverflowError),
        (None, TypeError),
        (BadNumber(), HostError),
    ],
)
def test_sample_times_convert_as_float_does(ts, expected):
    svc = store_row(ts=ts)
    phase, awake = decided(svc._job_phase), decided(svc._robot_awake)
    assert (phase, awake) == (("working", True) if expected is True else (expected, expected))


class Stamp:
    """A sample time that notes when it is converted, and cannot be."""

    def __init__(self, trace):
        self.trace = trace

    def __float__(self):
        self.trace.append("float(ts)")
        raise HostError("unreadable time")


class NotingClock(Clock):
    """The stand-in clock, noting each reading of the wall clock."""

    def __init__(self, trace):
        super().__init__(NOW)
        self.trace = trace

    def time(self):
        self.trace.append("time.time()")
        return self.now


@pytest.mark.parametrize(
    "operation, args, oracle",
    [
        ("_job_phase", (), True),
        ("_robot_awake", (), True),
        ("progress_once", (), False),
        ("_saver_tick", (NOW,), False),  # by way of the two above
    ],
)
def test_the_clock_is_read_before_a_sample_time_is_converted(operation, args, oracle):
    def run(form):
        trace = []
        svc = new_service(serial="S1", data_saver=lambda: True)
        svc._storage = Store(
            trace, [{"ts": Stamp(trace), "planning_status": 1, "planning_paused": 0, "hb_working_state": 1}]
        )
        link = thing("Link", fetch_plan_feedback=lambda serial: {"percent": 1}, streaming=False)
        svc._recorder = thing("Recorder", transport=link, session_id=1)
        with module_globals(time=NotingClock(trace)):
            result = outcome(lambda: form(svc, *args))
        return result, [step for step in trace if isinstance(step, str)]

    module = run(lambda svc, *a: getattr(svc, operation)(*a))
    assert module == (("raised", HostError, "unreadable time"), ["time.time()", "float(ts)"])
    if oracle:
        assert module == run(lambda svc, *a: getattr(reference, operation)(svc, *a))


def test_a_failed_burst_reads_its_thread_field_before_it_asks_for_the_current_thread():
    def run(form):
        svc = new_service(serial="S1")
        del svc._follow_thread  # read first: AttributeError
        stop = thing("Event", is_set=RAISES)  # ends the burst on an error
        with module_globals(threading=thing("threading", current_thread=RAISES)):
            return outcome(lambda: form(svc, stop))

    module = run(lambda svc, stop: svc._follow_loop(stop))
    assert module[:2] == ("raised", AttributeError)
    assert module == run(lambda svc, stop: reference._follow_loop(svc, stop))


@pytest.mark.parametrize(
    "status, paused, phase",
    [
        (2, 2, "working"),
        (0, 2, "parked"),
        (4, None, None),
        (2.9, 0, "working"),
        ("3", 0, "working"),
        (b"1", 0, "working"),
        (Sly(7), 0, "working"),  # int() of it is 1
        (0, "2", "parked"),
        (0, 2.5, "parked"),
        (0, Count(2), "parked"),
        ("x", 2, None),
        ([1], 2, None),
        (math.inf, 2, None),
        (math.nan, 2, None),
        (0, math.inf, None),
        (BadNumber(), 2, HostError),  # a failure of the value itself is not a failed conversion
    ],
)
def test_planning_values_convert_as_int_does(status, paused, phase):
    assert decided(store_row(planning_status=status, planning_paused=paused)._job_phase) == phase


@pytest.mark.parametrize(
    "state, awake",
    [
        (1, True),
        ("1", True),
        (" 1 ", True),
        (1.9, True),
        (b"1", True),
        (Count(1), True),
        (Sly(5), True),
        (0, False),
        (None, False),
        ("", False),
        ("on", False),
        (2, False),
        (math.nan, False),
        ([1], False),
        (math.inf, OverflowError),  # only a type or value error counts as unreadable
    ],
)
def test_heartbeat_states_convert_as_int_does(state, awake):
    assert decided(store_row(hb_working_state=state)._robot_awake) == awake


# -- one data saver step ----------------------------------------------------------------------


def answering(trace, name, value):
    """A stand-in operation that notes its call and answers `value` (RAISES: raises)."""

    def op(*args, **kwargs):
        trace.append((name, *args, *sorted(kwargs.items())))
        if value is RAISES:
            raise HostError(name)
        return value

    return op


answers = st.one_of(st.booleans(), st.booleans(), st.just(RAISES), host_values)
phases = st.one_of(st.sampled_from(["working", "parked", None, None, Text("working"), Always("x")]), host_values)
saver_times = st.one_of(
    around(NOW - 120.0, NOW - 20.0, NOW, 0.0),
    around(NOW - 120.0, NOW - 20.0, NOW, 0.0),
    st.sampled_from([math.nan, Seconds(math.nan), Slanted(NOW), Sly(NOW)]),
    host_values,
)


@given(
    link=st.fixed_dictionaries({}, optional={"set_stream": st.just(True), "streaming": attribute_values}),
    link_kind=st.sampled_from(["link", "link", "link", None, 5, "bad"]),
    saver=answers,
    awake=answers,
    phase=st.one_of(phases, st.just(RAISES)),
    snapshot=answers,
    progress=answers,
    serial=serials,
    recorder=st.one_of(
        st.none(),
        st.sampled_from([BadBool(), 0]),
        st.builds(
            lambda s: thing("Recorder", session_id=s),
            st.one_of(st.integers(0, 3), st.none(), st.just(RAISES), host_values),
        ),
    ),
    last_reading=saver_times,
    last_progress=saver_times,
    now=st.one_of(st.just(()), st.just((None,)), st.tuples(saver_times)),
)
@examples
def test_saver_step_decides_as_python(
    link, link_kind, saver, awake, phase, snapshot, progress, serial, recorder, last_reading, last_progress, now
):
    def build(trace):
        if link_kind == "link":
            attrs = {}
            if "set_stream" in link:
                attrs["set_stream"] = lambda flag: trace.append(("set_stream", flag))
            if "streaming" in link:
                attrs["streaming"] = link["streaming"]
            transport = thing("Link", **attrs)
        elif link_kind == "bad":
            transport = thing("BadLink", set_stream=RAISES, streaming=RAISES)
        else:
            transport = link_kind
        svc = new_service(serial=serial)
        svc._recorder = recorder
        svc._saver_last_reading, svc._saver_last_progress = last_reading, last_progress
        svc._transport = lambda: transport
        svc._saver_on = answering(trace, "_saver_on", saver)
        svc._robot_awake = answering(trace, "_robot_awake", awake)
        svc._job_phase = answering(trace, "_job_phase", phase)
        svc._snapshot_once = answering(trace, "_snapshot_once", snapshot)
        progress_op = answering(trace, "_store_progress", progress)
        # the link each run is handed is its own: the call notes whether it is the session's
        svc._store_progress = lambda session, link: progress_op(session, link is transport)
        return svc

    compare("_saver_tick", build, *now, fields=("_saver_last_reading", "_saver_last_progress"))


def test_a_saver_step_at_a_nan_time_still_reads_progress_when_due():
    """`now - last < every` holds nothing back for a NaN time, as in Python."""
    trace = []
    svc = new_service(serial="S1")
    svc._recorder = thing("Recorder", session_id=4)
    svc._transport = lambda: thing("Link")
    svc._saver_on = lambda: True
    svc._robot_awake = lambda: True
    svc._job_phase = lambda: "working"
    svc._snapshot_once = answering(trace, "_snapshot_once", True)
    svc._store_progress = answering(trace, "_store_progress", True)
    svc._saver_tick(math.nan)
    assert [c[0] for c in trace] == ["_store_progress"]  # no snapshot: nan - 0.0 >= 20.0 is false
    assert math.isnan(svc._saver_last_progress) and svc._saver_last_reading == 0.0


# -- the loop steps ---------------------------------------------------------------------------

CALL_RAISES = "<call raises>"


def usually(good, other):
    """Mostly the good values that let a step go on, often another."""
    return st.one_of(good, good, other)


robot_answers = st.one_of(
    st.sampled_from([{"planning_status": 1}, {"name": "net", "wifi_connection": {"name": "net"}}, {"name": "net"}]),
    st.just(CALL_RAISES),
    st.sampled_from(
        [{}, {"name": ""}, {"wifi_connection": None}, [("name", "x")], None, "text", CALL_RAISES, MISSING, RAISES]
    ),
    st.builds(lambda v: {"name": v, "wifi_connection": v, "planning_status": v}, host_values),
    st.builds(lambda v: type("Answer", (dict,), {})(name=v), host_values),
    host_values,
)


def request(trace, name, answer):
    """A link operation: absent, unreadable, raising when called, or answering."""
    if answer is MISSING or answer is RAISES:
        return answer

    def op(*args):
        trace.append((name, *args))
        if answer is CALL_RAISES:
            raise HostError(name)
        return answer

    return op


@pytest.mark.parametrize(
    "op",
    [
        "_snapshot_once",
        "_store_progress",
        "progress_once",
        "keep_active_once",
        "wifi_once",
        "_job_flags",
        "_job_flags_moved",
        "rediscover",
    ],
)
@given(
    link=st.fixed_dictionaries(
        {n: robot_answers for n in ["fetch_device_msg", "fetch_plan_feedback", "fetch_wifi", "keep_app_active"]}
    ),
    link_kind=usually(st.just("link"), st.sampled_from([None, 5])),
    serial=usually(st.just("S1"), serials),
    recorder=usually(
        st.just((7, "stamps")),
        st.one_of(
            st.none(),
            st.sampled_from([BadBool(), 0, "recorder"]),
            st.tuples(
                st.one_of(st.integers(0, 3), st.none(), st.just(RAISES), host_values),
                st.sampled_from(["stamps", CALL_RAISES]),
            ),
        ),
    ),
    details=usually(
        st.sampled_from([{}, {"wifi_connection": {"name": "p"}}]),
        st.one_of(st.sampled_from([None, CALL_RAISES]), host_values),
    ),
    rows=usually(
        st.just([{"planning_status": 1, "planning_paused": 0, "working_state": 1, "recharging_status": 0}]),
        st.one_of(st.just([]), host_values),
    ),
    stubs=st.fixed_dictionaries(
        {
            "_saver_on": usually(st.just(False), answers),
            "_job_phase": usually(st.just("working"), phases),
            "_progress_is_fresh": usually(st.just(False), answers),
            "_store_progress": answers,
            "job_running": usually(st.just(True), answers),
        }
    ),
    locate=usually(st.just("10.0.0.9"), st.one_of(st.none(), st.just(CALL_RAISES), host_values)),
    counters=st.fixed_dictionaries(
        {c: usually(st.just(0), host_values) for c in ["_snapshots", "_progress_reads", "_active_signals"]}
    ),
    argument=st.one_of(st.sampled_from([(), (True,), (False,), ((1, 0, 1, 0),), (None,)]), st.tuples(host_values)),
)
@settings(parent=examples, max_examples=200)
def test_loop_steps_act_as_python(
    op, link, link_kind, serial, recorder, details, rows, stubs, locate, counters, argument
):
    """The steps that ask the robot and store what it says, over links, recorders, stores and
    answers of every kind: the same calls in the same order, the same log lines, the same
    stored messages and counters, the same result or exception."""

    def build(trace):
        if link_kind == "link":
            transport = thing("Link", **{n: request(trace, n, a) for n, a in link.items()})
        else:
            transport = link_kind
        svc = new_service(serial=serial, locate=None if locate is None else request(trace, "locate", locate))
        svc._storage = Store(trace, rows)
        if isinstance(recorder, tuple):  # (session id, "stamps" or CALL_RAISES)
            session, stamp = recorder
            stamp_wifi = request(trace, "stamp_wifi", CALL_RAISES if stamp is CALL_RAISES else None)
            svc._recorder = thing("Recorder", session_id=session, stamp_wifi=stamp_wifi)
        else:
            svc._recorder = recorder
        svc._transport = lambda: transport
        svc._wifi_poller = thing(
            "Poller", snapshot=lambda link, s: request(trace, "snapshot", details)(link is transport, s)
        )
        for name in ("_saver_on", "_job_phase", "_progress_is_fresh"):
            setattr(svc, name, answering(trace, name, stubs[name]))
        if op != "_store_progress":
            progress = answering(trace, "_store_progress", stubs["_store_progress"])
            svc._store_progress = lambda session, link: progress(session, link is transport)
        for name, value in counters.items():
            setattr(svc, name, value)
        return svc

    def keep_active(trace):
        job_running = answering(trace, "job_running", stubs["job_running"])
        return {
            "keep_active": thing(
                "keep_active",
                job_running=lambda query, serial, age: job_running(
                    type(query.__self__).__name__, query.__name__, serial, age
                ),
            )
        }

    args_of = {
        "_store_progress": lambda svc: (argument[0] if argument else 7, svc._transport()),
        "_snapshot_once": lambda svc: argument,
        "_job_flags_moved": lambda svc: argument or ((1, 0, 1, 0),),
    }.get(op, lambda svc: ())
    compare(
        op,
        build,
        args_of=args_of,
        patch=keep_active,
        fields=("_snapshots", "_progress_reads", "_active_signals", "_wifi_seen_at"),
    )


# -- reports ----------------------------------------------------------------------------------

links = st.one_of(
    st.builds(
        lambda c, s, h, at: thing("Link", connected=c, seconds_since_message=s, host=h, last_message_at=at),
        st.one_of(st.booleans(), attribute_values),
        mostly(st.one_of(st.none(), around(0.0, 59.95, 60.0))),
        attribute_values,
        st.one_of(st.none(), st.just(1.0), attribute_values),
    ),
    host_values,
)
health_recorders = st.one_of(
    st.none(),
    st.sampled_from([BadBool(), 0]),
    st.builds(lambda t: thing("Recorder", transport=t), st.one_of(links, st.sampled_from([MISSING, RAISES]))),
)


@given(recorder=health_recorders, thread=threads)
@examples
def test_health_reports_as_python(recorder, thread):
    def build(trace):
        svc = new_service()
        svc._recorder, svc._thread = recorder, thread
        return svc

    compare("health", build)


def counts_of(kind):
    """A recorder's `counts` of the given shape, made afresh for each run."""
    return {
        "pair": lambda: (3, {"heart_beat": 3}),
        "list": lambda: [1, {}],
        "iterator": lambda: iter([2, {}]),
        "three": lambda: (1, {}, 0),
        "one": lambda: (1,),
        "number": lambda: 5,
        "text": lambda: "ab",
        "bad": BadIter,
        "none": lambda: None,
    }[kind]()


@given(
    started=mostly(st.one_of(st.none(), around(NOW - 100.0, 0.0))),
    counts=st.sampled_from(
        ["pair", "list", "iterator", "three", "one", "number", "text", "bad", "none", MISSING, RAISES]
    ),
    has_recorder=st.booleans(),
    session=attribute_values,
    skipped=attribute_values,
    error=host_values,
    last_session=host_values,
    snapshots=host_values,
    signals=host_values,
    health=st.one_of(st.just("real"), st.sampled_from([{}, {"state": 1}, [("a", 1)], [], 5, BadIter()])),
    thread=threads,
)
@examples
def test_status_and_uptime_report_as_python(
    started, counts, has_recorder, session, skipped, error, last_session, snapshots, signals, health, thread
):
    def build(trace):
        svc = new_service()
        if has_recorder:
            svc._recorder = thing(
                "Recorder",
                session_id=session,
                skipped_idle=skipped,
                transport=None,
                counts=counts if counts in (MISSING, RAISES) else counts_of(counts),
            )
        svc._thread, svc._started_at, svc._last_error = thread, started, error
        svc._last_session, svc._snapshots, svc._active_signals = last_session, snapshots, signals
        if health != "real":
            svc.health = lambda: health
        return svc

    compare("status", build)
    compare("uptime", build)


# -- bad values where the loop steps read them ------------------------------------------------


class Truthless:
    """A value whose truth raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


def running_job_store():
    """A store whose every look for the job finds one running now."""
    return FakeStorage(
        {JOB_PHASE_SQL: lambda params: [{"ts": time.time(), "planning_status": 1, "planning_paused": 0}]}
    )


def live_service(link=None, **kw):
    """A service whose session looks live, over `link` (a FakeTransport by default), without any
    thread of its own."""
    kw.setdefault("serial", "S1")
    svc, _, link = common.live_service(running_job_store(), link, thread=alive(True), **kw)
    return svc, link


@pytest.mark.parametrize(
    "op", ["_snapshot_once", "follow_up", "progress_once", "keep_active_once", "wifi_once", "rediscover"]
)
def test_a_serial_whose_truth_raises_reaches_the_caller(op):
    err = HostError("serial truth")
    svc, link = live_service(serial=Truthless(err), locate=lambda serial: "10.0.0.1")
    with pytest.raises(HostError) as caught:
        getattr(svc, op)()
    assert caught.value is err and link.calls == []


@pytest.mark.parametrize(
    "serial, topic",
    [
        (Count(5), topic("5", "DeviceMSG")),
        (10**40, topic(str(10**40), "DeviceMSG")),
        (Text("S9"), topic("S9", "DeviceMSG")),
    ],
)
def test_a_serial_of_another_type_is_used_as_its_text(serial, topic):
    svc, link = live_service(serial=serial)
    assert svc._snapshot_once() is True
    [(message, sid)] = svc._storage.added
    assert message.topic == topic and sid == 7


COUNTED = {
    "_snapshots": lambda svc, link: svc._snapshot_once(),
    "_progress_reads": lambda svc, link: svc._store_progress(7, link),
    "_active_signals": lambda svc, link: svc.keep_active_once(),
}


@pytest.mark.parametrize(
    "counter, value, expected",
    [
        ("_snapshots", Count(3), 4),
        ("_snapshots", 10**400, 10**400 + 1),
        ("_snapshots", 2.5, 3.5),
        ("_snapshots", "3", TypeError),
        ("_snapshots", BadNumber(), HostError),
        ("_progress_reads", None, TypeError),
        ("_progress_reads", math.nan, math.nan),
        ("_active_signals", Fraction(1, 2), Fraction(3, 2)),
        ("_active_signals", [1], TypeError),
    ],
)
def test_counters_add_one_as_python_does(counter, value, expected):
    svc, link = live_service()
    setattr(svc, counter, value)
    if isinstance(expected, type):
        with pytest.raises(expected):
            COUNTED[counter](svc, link)
        assert getattr(svc, counter) is value
    else:
        assert COUNTED[counter](svc, link) is True
        assert same(getattr(svc, counter), expected)


class EmptyDict(dict):
    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "answer, stored",
    [
        ({"planning_status": 1}, True),
        (type("Answer", (dict,), {})(planning_status=1), True),  # a dict subclass is a dict
        (EmptyDict(a=1), False),  # its own len says empty
        ({}, False),
        ([("a", 1)], False),
        ("text", False),
        (None, False),
        (BadBool(), False),
    ],
)
@pytest.mark.parametrize("op", ["_snapshot_once", "_store_progress"])
def test_robot_answers_are_used_only_when_a_non_empty_dict(op, answer, stored):
    svc, link = live_service(FakeTransport(device_msg=answer, plan_feedback=answer))
    result = svc._snapshot_once() if op == "_snapshot_once" else svc._store_progress(7, link)
    assert result is stored and len(svc._storage.added) == int(stored)


def test_a_dict_answer_whose_len_raises_reaches_the_caller():
    err = HostError("len")

    class Answer(dict):
        def __len__(self):
            raise err

    svc, link = live_service(FakeTransport(device_msg=Answer(a=1)))
    with pytest.raises(HostError) as caught:
        svc._snapshot_once()
    assert caught.value is err and svc._storage.added == []


class AnyName(dict):
    def get(self, key, default=None):
        return "x"


@pytest.mark.parametrize(
    "details, stamped",
    [
        ({"name": "home"}, True),
        ({"name": ""}, False),
        ({"name": 0}, False),
        ({}, False),
        ({"name": Count(1)}, True),
        (AnyName(), True),
        ([("name", "home")], False),
        (None, False),
    ],
)
def test_wifi_details_count_by_the_truth_of_their_name(details, stamped):
    svc, link = live_service(FakeTransport(wifi=details))
    assert svc.wifi_once() is stamped
    assert svc._recorder.stamped == ([details] if stamped else [])


def test_wifi_details_whose_name_truth_raises_reach_the_caller():
    err = HostError("name")
    svc, link = live_service(FakeTransport(wifi={"name": Truthless(err)}))
    with pytest.raises(HostError) as caught:
        svc.wifi_once()
    assert caught.value is err and svc._wifi_seen_at == 0.0 and svc._recorder.stamped == []


LINK_ERROR = HostError("link attribute")


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({"connected": LINK_ERROR}, LINK_ERROR),
        ({"connected": RAISES_ATTRIBUTE}, False),  # as getattr's default does
        ({"connected": Truthless(LINK_ERROR)}, LINK_ERROR),
        ({"seconds_since_message": LINK_ERROR}, LINK_ERROR),
        ({"last_message_at": LINK_ERROR}, LINK_ERROR),
        ({"host": LINK_ERROR}, LINK_ERROR),
    ],
)
def test_health_passes_on_what_a_link_attribute_raises(attrs, expected):
    svc, _ = live_service()
    svc._recorder = SessionRecorder(
        thing("Link", **{"connected": True, "seconds_since_message": 1.0, "host": "h", "last_message_at": 1.0, **attrs})
    )
    if expected is LINK_ERROR:
        with pytest.raises(HostError) as caught:
            svc.health()
        assert caught.value is LINK_ERROR
    else:
        assert svc.health()["connected"] is expected


def test_status_passes_on_the_counts_error_itself():
    err = HostError("counts")
    svc, _ = live_service()
    svc._recorder = thing("Recorder", counts=err, session_id=1, skipped_idle=0, transport=None)
    with pytest.raises(HostError) as caught:
        svc.status()
    assert caught.value is err
    assert svc._lock.acquire(blocking=False)  # the lock was given back
    svc._lock.release()


@pytest.mark.parametrize(
    "started, expected",
    [
        (Count(int(NOW) - 10), 10.0),
        (Seconds(NOW - 2.5), 2.5),
        (Slanted(NOW), 7.0),
        (0, 0.0),
        (None, 0.0),
        (math.nan, math.nan),
        ("abc", TypeError),
        (10**400, OverflowError),
        (BadBool(), HostError),
    ],
)
def test_uptime_and_elapsed_follow_the_started_time_as_python(started, expected):
    svc, _ = live_service()
    svc._started_at = started
    with module_globals(time=Clock(NOW)):
        if isinstance(expected, type):
            with pytest.raises(expected):
                svc.uptime()
            with pytest.raises(expected):
                svc.status()
        else:
            assert same(svc.uptime(), expected)
            assert same(svc.status()["elapsed"], expected)


@pytest.mark.parametrize(
    "field, value, expected, recording",
    [
        ("_idle_interval_s", "abc", ValueError, False),  # the real recorder's float() refuses it
        ("_snapshots_enabled", Truthless(HostError("enabled")), HostError, True),  # after the loops started
    ],
)
def test_start_passes_on_a_bad_setting_and_gives_the_lock_back(field, value, expected, recording, fake_recorder):
    svc, link = live_service()
    svc._thread, svc._recorder = None, None
    setattr(svc, field, value)
    recorder = Recorder if field == "_idle_interval_s" else fake_recorder
    with module_globals(Recorder=recorder), pytest.raises(expected):
        svc.start()
    assert svc.running is recording
    assert common.stop_and_join(svc) is recording  # stop takes the lock: start gave it back
    assert svc._snapshot_thread is None


# -- interrupts are never swallowed -----------------------------------------------------------

INTERRUPTS = [KeyboardInterrupt, SystemExit]


def _interrupting(kind):
    def raise_it(*args, **kwargs):
        raise kind("from the host")

    return raise_it


def _on_link(name):
    return lambda svc, link, raise_it: setattr(link, name, raise_it)


STEP_INTERRUPTS = [
    ("_snapshot_once", (), _on_link("fetch_device_msg")),
    ("_store_progress", (7, None), _on_link("fetch_plan_feedback")),
    ("keep_active_once", (), _on_link("keep_app_active")),
    ("wifi_once", (), _on_link("fetch_wifi")),
    ("rediscover", (), lambda svc, link, raise_it: setattr(svc, "_locate", raise_it)),
    ("_saver_on", (), lambda svc, link, raise_it: setattr(svc, "_data_saver", raise_it)),
    ("_saver_on", (), lambda svc, link, raise_it: setattr(svc, "_data_saver", lambda: thing("On", __bool__=raise_it))),
    ("start", (), lambda svc, link, raise_it: setattr(svc, "_make_transport", raise_it)),
]


@pytest.mark.parametrize("kind", INTERRUPTS)
@pytest.mark.parametrize(
    "op, args, arrange", STEP_INTERRUPTS, ids=[f"{op}-{i}" for i, (op, _, _) in enumerate(STEP_INTERRUPTS)]
)
def test_steps_let_interrupts_through(op, args, arrange, kind, caplog):
    svc, link = live_service(locate=lambda s: None)
    if op == "start":
        svc._thread = None
    arrange(svc, link, _interrupting(kind))
    args = tuple(link if a is None else a for a in args)
    with pytest.raises(kind):
        getattr(svc, op)(*args)
    assert svc._last_error is None and caplog.records == []
    assert svc._lock.acquire(blocking=False)
    svc._lock.release()


@pytest.mark.parametrize("kind", INTERRUPTS)
@pytest.mark.parametrize(
    "loop, step",
    [
        ("_progress_loop", "progress_once"),
        ("_keep_active_loop", "keep_active_once"),
        ("_wifi_loop", "wifi_once"),
        ("_saver_loop", "_saver_tick"),
        ("_snapshot_loop", "_snapshot_once"),
    ],
)
def test_loops_let_interrupts_through(loop, step, kind, caplog):
    svc, link = live_service()
    svc._snapshot_stop = thing("Event", wait=lambda timeout: False)  # every wait times out at once
    svc._wifi_seen_at = time.time()
    svc._job_phase = lambda: "working"
    setattr(svc, step, _interrupting(kind))
    with pytest.raises(kind):
        getattr(svc, loop)()
    assert [r for r in caplog.records if r.levelname == "ERROR"] == []


@pytest.mark.parametrize("kind", INTERRUPTS)
def test_the_follow_up_burst_lets_an_interrupt_through_and_frees_its_slot(kind):
    svc, link = live_service()
    svc._snapshot_once = _interrupting(kind)
    svc._follow_from = -1e9  # every attempt is overdue: no wait
    svc._follow_thread = threading.current_thread()
    with pytest.raises(kind):
        svc._follow_loop(threading.Event())
    assert svc._follow_thread is None


@pytest.mark.parametrize("kind", INTERRUPTS)
def test_a_recorder_interrupted_is_not_recorded_as_an_error(kind, fake_recorder):
    fake_recorder.run_error = kind("from the recorder")
    seen = []
    hook = threading.excepthook
    threading.excepthook = lambda args: seen.append(args.exc_type)
    try:
        svc, _ = live_service()
        svc._thread = None
        assert svc.start() is True
        svc._thread.join(5)
        svc._snapshot_stop.set()
        assert join_threads(service_threads(svc), 10.0) == []
    finally:
        threading.excepthook = hook
    assert seen == [kind] and svc._last_error is None and svc._last_error_kind is None


# -- never a crash ----------------------------------------------------------------------------


def test_hostile_values_everywhere_never_crash_the_interpreter(tmp_path):
    """Every field and every module global set to hostile values, every operation called: the
    interpreter (with its debug allocator and fault handler) lives on and exits cleanly."""
    env = program_env(PYTHONFAULTHANDLER="1")
    env.setdefault("PYTHONMALLOC", "debug")  # a sanitizer run brings its own allocator
    proc = subprocess.run(
        [sys.executable, "-X", "dev", program("hostile_values")],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "survived" in proc.stdout
    assert "Fatal Python error" not in proc.stderr


# -- what the commands are handed: one line, never a traceback nor a hang ---------------------


def said_in_one_line(stderr: str, code: int) -> str:
    """The one line a command that ended with `code` said on standard error (after argparse's
    usage lines, for a usage error); it never shows a traceback."""
    assert "Traceback" not in stderr, stderr
    lines = stderr.splitlines()
    if code == 2 and lines and lines[0].startswith("usage: "):
        assert all(line.startswith(("usage: ", " ")) for line in lines[:-1]), stderr
        lines = lines[-1:]
    assert len(lines) == 1 and lines[0].startswith("tamberlo"), stderr
    return lines[0]


def tamberlo(*args, prefix=(), env=None, timeout=60.0) -> subprocess.CompletedProcess:
    """`tamberlo *args`, run after `prefix` (a command that runs another); ended by the timeout
    only when it hangs, which fails the test."""
    return subprocess.run(
        [*prefix, sys.executable, "-m", "tamberlo", *args],
        capture_output=True,
        text=True,
        env=env or command_env(),
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


@pytest.mark.parametrize(
    "argv",
    [
        ["record", "--speed", "1e-10"],
        ["record", "--speed", "1e-300"],
        ["record", "--speed", "1000.5"],
        ["record", "--speed", "1e308"],
        ["simulate", "--speed", "0.009"],
        ["simulate", "--speed", "5000"],
    ],
)
def test_a_speed_out_of_range_is_told_with_the_range(argv, capsys):
    assert main(argv) == 2
    line = said_in_one_line(capsys.readouterr().err, 2)
    assert line == f"tamberlo {argv[0]}: error: argument --speed: from 0.01 to 1000 times real time, not {argv[2]}"


# Every flag that takes a path, in every command; {} is the path.
PATH_FLAGS = [
    ["sessions", "--db", "{}"],
    ["sessions", "--robot", "S1", "--config", "{}"],
    ["show", "last", "--db", "{}"],
    ["show", "last", "--plot", "{}"],
    ["export", "last", "--db", "{}", "-o", "x.csv"],
    ["export", "last", "-o", "{}", "--format", "csv"],
    ["export", "last", "-o", "x.csv", "--config", "{}"],
    ["check", "--db", "{}"],
    ["purge", "--keep-days", "1", "--db", "{}"],
    ["serve", "--db", "{}"],
    ["simulate", "--replay", "{}"],
    ["record", "--db", "{}"],
    ["record", "--config", "{}"],
    ["record", "--log-file", "{}"],
]
NO_FILE_CAN_HAVE = {
    "a NUL character": ("x\x00.sqlite3", "a path cannot hold a NUL character"),
    "5,000 characters": ("a" * 5000, "a path of 5,000 bytes is longer than the system takes (4,095)"),
    "a name of 300 bytes": ("d/" + "é" * 150, "a file name in the path is longer than the system takes (255 bytes)"),
}


@pytest.mark.parametrize("kind", NO_FILE_CAN_HAVE)
@pytest.mark.parametrize("argv", PATH_FLAGS, ids=[" ".join(a[:3]) for a in PATH_FLAGS])
def test_a_path_no_file_can_have_is_a_usage_error_in_every_flag(argv, kind, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path, expected = NO_FILE_CAN_HAVE[kind]
    flag = argv[argv.index("{}") - 1]
    assert main([path if a == "{}" else a for a in argv]) == 2
    line = said_in_one_line(capsys.readouterr().err, 2)
    assert line.startswith(f"tamberlo {argv[0]}: error: argument {flag}") and line.endswith(expected), line
    assert os.listdir(tmp_path) == []


# -- paths that are there but hold no recording -----------------------------------------------

# Capabilities that let root read whatever the permission bits say.
_READ_OVERRIDES = "-dac_override,-dac_read_search,-fowner"


def without_read_rights(path) -> list[str]:
    """The command prefix that runs a program as a user who may read only where the permission
    bits let it, which `path` does not; skips the test when none can be had here."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("the tests run as root and setpriv (util-linux) is not installed to drop root's rights")
    prefix = [setpriv, f"--bounding-set={_READ_OVERRIDES}", f"--inh-caps={_READ_OVERRIDES}", "--"]
    probe = subprocess.run(
        [*prefix, sys.executable, "-c", "import os, sys; sys.exit(os.access(sys.argv[1], os.R_OK))", str(path)],
        capture_output=True,
    )
    if probe.returncode != 0:
        pytest.skip(
            "setpriv could not drop root's rights to read: "
            + (probe.stderr.decode(errors="replace").strip() or "the file stays readable")
        )
    return prefix


def not_a_recording(kind, folder):
    """(path, prefix to run the command with, what the message says the path is) of a `kind`."""
    if kind == "a folder":
        (folder / "rec.sqlite3").mkdir()
        return folder / "rec.sqlite3", [], "is a folder"
    if kind == "a device":
        return "/dev/null", [], "is a device, not a file"
    if kind == "a named pipe":
        os.mkfifo(folder / "rec.sqlite3")
        return folder / "rec.sqlite3", [], "is a named pipe, not a file"
    path = folder / "rec.sqlite3"
    Storage(path).close()
    if kind == "unreadable":
        path.chmod(0)
        return path, without_read_rights(path), "cannot be read: permission denied"
    (folder / "locked").mkdir()
    inner = folder / "locked" / "rec.sqlite3"
    path.rename(inner)
    (folder / "locked").chmod(0)
    return inner, without_read_rights(inner), "cannot be looked at: Permission denied"


DB_COMMANDS = {
    "sessions": ["sessions", "--db"],
    "show": ["show", "last", "--db"],
    "export": ["export", "last", "-o", "{out}", "--db"],
    "check": ["check", "--db"],
    "check --repair": ["check", "--repair", "--db"],
    "purge": ["purge", "--keep-days", "1", "--db"],
    "purge --dry-run": ["purge", "--max-size-mb", "1", "--dry-run", "--db"],
    "serve": ["serve", "--port", "0", "--db"],
    "simulate --replay": ["simulate", "--replay"],
    "record": ["record", "--duration", "5", "--db"],
}


@pytest.mark.parametrize("kind", ["a folder", "a device", "a named pipe", "unreadable", "in a folder no one may enter"])
@pytest.mark.parametrize("command", DB_COMMANDS)
def test_a_recording_path_that_is_no_file_to_read_is_told_as_what_it_is(command, kind, tmp_path):
    path, prefix, what = not_a_recording(kind, tmp_path)
    out = tmp_path / "out.csv"
    try:
        done = tamberlo(*[a.replace("{out}", str(out)) for a in DB_COMMANDS[command]], str(path), prefix=prefix)
    finally:
        if (tmp_path / "locked").exists():
            (tmp_path / "locked").chmod(0o755)  # for the test's folder to be removed
    assert done.returncode == 1, done.stdout + done.stderr
    line = said_in_one_line(done.stderr, 1)
    if command == "record" and kind == "a folder":
        assert line.startswith(f"tamberlo: cannot record into {path}: it is a folder; name a file in it"), line
    else:
        assert line == f"tamberlo: {path} {what}", line
    assert "record into it first" not in line and not out.exists()
    assert "serving" not in done.stdout and "address:" not in done.stdout


# -- outputs that are there already ----------------------------------------------------------


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["export", "last", "--format", "csv", "-o", "{}"], "{} exists; --force replaces it"),
        (["record", "--duration", "5", "--db", "{db}", "--log-file", "{}"], "cannot write the log file {}: "),
    ],
    ids=["export -o", "record --log-file"],
)
def test_an_output_that_is_a_named_pipe_is_refused_without_waiting_for_a_reader(argv, expected, tmp_path):
    db = tmp_path / "rec.sqlite3"
    with Storage(db) as store:
        store.end_session(store.begin_session("SN1", None, 1.0), 2.0)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    done = tamberlo(
        *[a.replace("{}", str(pipe)).replace("{db}", str(tmp_path / "new.sqlite3")) for a in argv],
        *([] if "--db" in argv else ["--db", str(db)]),
        timeout=30.0,
    )
    assert done.returncode == 1, done.stdout + done.stderr
    assert said_in_one_line(done.stderr, 1).startswith("tamberlo: " + expected.replace("{}", str(pipe)))
    assert not (tmp_path / "new.sqlite3").exists()


# -- a damaged file is not served -------------------------------------------------------------


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """A recording file with 30 KB of random bytes written over its middle."""
    path = tmp_path_factory.mktemp("damaged") / "damaged.sqlite3"
    with Storage(path) as store:
        store.end_session(store.begin_session("SN1", None, 1.0), 2.0)
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        conn.executemany(
            "INSERT INTO samples (session_id, serial, kind, topic, ts, data) VALUES (1, 'SN1', ?, ?, ?, ?)",
            [
                ("heart_beat", topic("SN1", "HeartBeat"), float(i), json.dumps({"i": i, "pad": "x" * 150}))
                for i in range(2000)
            ],
        )
    data = bytearray(path.read_bytes())
    middle = len(data) // 2
    data[middle - 15_000 : middle + 15_000] = random.Random(7).randbytes(30_000)
    path.write_bytes(bytes(data))
    return path


def test_serve_refuses_a_damaged_file_in_one_line_and_does_not_start(damaged, tmp_path):
    path = tmp_path / "copy.sqlite3"
    shutil.copyfile(damaged, path)
    before = path.read_bytes()
    done = tamberlo("serve", "--db", str(path), "--port", str(free_port()), timeout=30.0)
    assert done.returncode == 1, done.stdout + done.stderr
    assert said_in_one_line(done.stderr, 1) == (
        f"tamberlo: {path} is damaged (database disk image is malformed); "
        f"nothing was written to it. See what is wrong with: tamberlo check "
        f"--db {path}"
    )
    assert done.stdout == "" and path.read_bytes() == before


# -- a full disk under an export --------------------------------------------------------------


@pytest.fixture
def tiny_disk(tmp_path):
    """A folder on a file system of its own that holds 2 MiB; skips where none can be mounted."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = (
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)], capture_output=True, text=True)
        if shutil.which("mount") and os.geteuid() == 0
        else None
    )
    if mounted is None or mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + (mounted.stderr.strip() if mounted else "not root"))
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=True)


@pytest.fixture(scope="module")
def sizeable(tmp_path_factory):
    """A recording of two sessions whose samples take some 6 MB in any format: random text
    does not compress."""
    path = tmp_path_factory.mktemp("sizeable") / "rec.sqlite3"
    rnd = random.Random(3)
    with Storage(path) as store:
        for n in range(2):
            store.end_session(store.begin_session("SN1", None, 1e9 + n), 2e9)
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        conn.executemany(
            "INSERT INTO samples (session_id, serial, kind, topic, ts, data) VALUES (?, 'SN1', ?, ?, ?, ?)",
            [
                (
                    1 + i % 2,
                    "heart_beat",
                    topic("SN1", "HeartBeat"),
                    1e9 + i / 2,
                    json.dumps({"i": i, "pad": rnd.randbytes(300).hex()}),
                )
                for i in range(10_000)
            ],
        )
    return path


def fill(disk) -> None:
    """Leaves not a byte free on `disk`."""
    with open(disk / "filler", "wb") as file:
        with contextlib.suppress(OSError):
            while True:
                file.write(b"\0" * 65536)
                file.flush()


@pytest.mark.parametrize(
    "full, out",
    [
        ("output", "out.csv"),
        ("output", "out.jsonl"),
        ("output", "out.parquet"),
        ("output", "out.mcap"),
        ("output", "fleet/"),
        ("temporary files", "out.mcap"),
        ("output and temporary files", "out.csv"),
        ("output and temporary files", "out.mcap"),
    ],
)
def test_an_export_onto_a_full_disk_blames_the_disk_and_leaves_nothing_behind(full, out, sizeable, tiny_disk, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    temporary = tiny_disk if "temporary" in full else elsewhere
    output = (tiny_disk if "output" in full else elsewhere) / out
    if full == "temporary files":
        fill(tiny_disk)
    before = sorted(os.listdir(output.parent))
    recording = sizeable.read_bytes()
    done = tamberlo(
        "export",
        "all",
        "--db",
        str(sizeable),
        "-o",
        str(output) + ("/" if out.endswith("/") else ""),
        env=command_env(TMPDIR=str(temporary), SQLITE_TMPDIR=str(temporary)),
    )
    if full == "temporary files":  # the export reads in order from the indexes: it needs no temporary files
        assert done.returncode == 0, done.stdout + done.stderr
        assert output.stat().st_size > 0 and sizeable.read_bytes() == recording
        return
    assert done.returncode == 1, done.stdout + done.stderr
    line = said_in_one_line(done.stderr, 1)
    blames = []
    if "output" in full:
        blames.append(f"tamberlo: cannot write {output}")
    if "temporary" in full:
        blames.append(f"tamberlo: cannot export: the disk of SQLite's temporary files ({temporary}) is full")
    assert line.startswith(tuple(blames)) and "cannot read" not in line, line
    assert "No space left on device" in line or "is full" in line, line
    assert not [p for p in output.parent.rglob("*") if p.name.startswith(".")]  # no part of a file
    if out.endswith("/"):  # a dataset keeps the files of the sessions written whole before
        assert sorted(os.listdir(output.parent)) == sorted([*before, "fleet"])
        for part in output.rglob("*.parquet"):
            assert pq.read_table(part).num_rows > 0
    else:
        assert sorted(os.listdir(output.parent)) == before
    assert sizeable.read_bytes() == recording


# -- robots that cannot be recorded -----------------------------------------------------------


@contextlib.contextmanager
def peer(kind):
    """(address, serial, key to sign in with) of a robot that is not what the sign-in wants."""
    if kind == "cannot prove it holds the key":
        with ScriptedRobot(bad_proof=True) as robot:
            yield robot.address, robot.serial, robot.key
    elif kind == "refuses the sign-in":
        with common.sim_robot(speed=60.0) as robot:
            yield robot.address, robot.serial, "not-the-key-5c2e81"
    else:  # nothing listens at its address
        yield ("127.0.0.1", free_port()), "S1", "no-one-listens-4a7d"


ROBOT_WORDS = {  # what is said of it, and what must not be
    "cannot prove it holds the key": ("did not prove it holds the key", "refused the sign-in"),
    "refuses the sign-in": ("refused the sign-in", "did not prove"),
    "is not there": ("cannot reach the robot", "refused the sign-in"),
}


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("kind", ROBOT_WORDS)
def test_a_robot_alone_that_cannot_be_recorded_is_told_as_what_it_did(kind, verbose, tmp_path):
    said, not_said = ROBOT_WORDS[kind]
    log = tmp_path / "job.log"
    with peer(kind) as ((host, port), serial, key):
        done = run(
            "record",
            "--host",
            host,
            "--port",
            str(port),
            "--serial",
            serial,
            "--db",
            str(tmp_path / "r.sqlite3"),
            "--duration",
            "5",
            "--log-file",
            str(log),
            *(["-v"] if verbose else []),
            env=command_env(TAMBERLO_KEY=key),
        )
    assert done.returncode == 1, done.stdout + done.stderr
    line = said_in_one_line(done.stderr, 1)
    assert said in line and not_said not in line, line
    if kind == "refuses the sign-in":
        assert line.endswith(f"refused the sign-in: check its key (--key or $TAMBERLO_KEY) and serial ({serial})")
    assert key not in done.stdout + done.stderr
    assert "Traceback" not in log.read_text()


@pytest.mark.parametrize("verbose", [False, True])
def test_robots_of_a_job_that_cannot_be_recorded_are_each_told_as_what_they_did(verbose, tmp_path):
    log = tmp_path / "job.log"
    with (
        peer("cannot prove it holds the key") as (fake, fake_serial, fake_key),
        peer("refuses the sign-in") as (held, held_serial, wrong_key),
        peer("is not there") as (gone, gone_serial, gone_key),
    ):
        config = write_config(
            tmp_path,
            [
                {"name": "fake", "host": fake[0], "port": fake[1], "serial": fake_serial, "key": fake_key},
                {"name": "held", "host": held[0], "port": held[1], "serial": held_serial, "key": wrong_key},
                {"name": "gone", "host": gone[0], "port": gone[1], "serial": gone_serial, "key": gone_key},
            ],
        )
        done = run(
            "record",
            "--config",
            str(config),
            "--duration",
            "3",
            "--plain",
            "--log-file",
            str(log),
            *(["-v"] if verbose else []),
        )
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    results = {name: block["result"] for name, block in robot_summaries(lines).items()}
    for name, kind in (
        ("fake", "cannot prove it holds the key"),
        ("held", "refuses the sign-in"),
        ("gone", "is not there"),
    ):
        said, not_said = ROBOT_WORDS[kind]
        assert results[name].startswith("not recorded: ") and said in results[name], results
        assert not_said not in results[name], results
        told = [line for line in lines if line.startswith((f"attention: {name}: ", f"  {name}: "))]
        assert told and all(not_said not in line for line in told), told
    assert [line for line in lines if line.startswith("attention: held: the robot refused the sign-in")]
    assert "Traceback" not in done.stderr + log.read_text()
    assert all(line.startswith("tamberlo: ") for line in done.stderr.splitlines()), done.stderr
    assert fake_key not in done.stdout + done.stderr and wrong_key not in done.stdout + done.stderr
