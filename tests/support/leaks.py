"""The leak check of the recording service: reference counts and resident memory around many
calls of every operation, loop step and timing function.

Four layers: `fakes` (in-process store, link and recorder), `store` (the real SQLite store in a
file, the real recorder, Wi-Fi poller, job test and message record, with an in-process link that
answers at once), `link` (the same over a real robot link signed in to the simulated robot on
loopback) and `timing` (the six timing functions). Error paths are cases of their own: a link
that raises, a store that raises, a closed store, a dropped link, collaborators that raise and
calls with bad arguments. Operations that start threads (start/stop, a new follow-up burst) run
as many whole sessions as a time given allows.

CASES holds every case, and importing this module fails when an operation of RecorderService or
a timing function of the module has none. run_case() runs one; bench/leak_check.py is the command
line over them, and test_refcounts.py runs a short form of each in the suite.
"""

from __future__ import annotations

import contextlib
import functools
import gc
import logging
import os
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from tamberlo import recorder as recorder_module
from tamberlo import service
from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, topic
from tamberlo.messages import Message
from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.threads import join_threads, service_threads
from tamberlo.transport import Transport

from .common import FakeLink, FakeRecorder, FakeStore, LiveThread, wait_for
from .intervals import LOOP_PERIODS

RSS_LIMIT_KIB = 1024
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
# Sample times that never grow old during a run, so that every call takes the same path.
FUTURE = time.time() + 10 * 365 * 86400.0
MODULES = {"service": service, "recorder": recorder_module}
CONSTANTS = [name for name, value in vars(service).items() if name.isupper() and isinstance(value, (float, tuple))]


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_KIB


def fresh(text: str) -> str:
    """A str object of our own (not interned, not shared), so that its count is ours alone."""
    return "".join(list(text))


class IntLike(int):
    """An int subclass, which the module must treat as Python does."""


class Unready:
    """A host value whose truth test raises."""

    def __bool__(self):
        raise ValueError("not read yet")


# -- in-process collaborators ------------------------------------------------------------


def own_link(fail=None) -> tuple[FakeLink, dict]:
    """A FakeLink whose answers are objects of its own, so that their counts are the leak check's
    alone, and those answers by name; with `fail`, every request raises a new `fail` instead."""
    wifi = {"name": fresh("home"), "rssi": -40}
    answers = {
        "device_msg": {
            "planning_status": 2,
            "planning_paused": 0,
            "working_state": 1,
            "recharging_status": 0,
            "wifi_connection": wifi,
        },
        "plan_feedback": {"percent": float("42.5")},
        "wifi": wifi,
    }
    given = dict.fromkeys([*answers, "keep_active"], fail) if fail is not None else answers
    link = FakeLink(
        **given,
        seconds_since_message=float("1.25"),
        last_message_at=float("1700000000.5"),
        host=fresh("127.0.0.1:7"),
        stream=True,
    )
    return link, answers


# The service's queries, by the name their answers are tracked under.
QUERIES = {"flags": JOB_FLAGS_SQL, "phase": JOB_PHASE_SQL, "fresh": PROGRESS_FRESH_SQL, "heartbeat": HEARTBEAT_SQL}


def own_store() -> FakeStore:
    """A FakeStore with an answer of its own to each of the service's queries: a job running now
    (in samples that never grow old), an awake robot and no fresh progress."""
    ts = float(FUTURE)
    return FakeStore(
        {
            JOB_FLAGS_SQL: [{"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0}],
            JOB_PHASE_SQL: [{"ts": ts, "planning_status": 2, "planning_paused": 0}],
            PROGRESS_FRESH_SQL: [{"n": 0}],
            HEARTBEAT_SQL: [{"ts": ts, "hb_working_state": 1}],
        }
    )


SESSION = int("100001")
COUNTS = (int("1234"), {"heart_beat": int("1000"), "device_msg": int("234")})


class OwnRecorder(FakeRecorder):
    """A FakeRecorder whose session id and counts are objects the leak check tracks."""

    session = SESSION
    counts = COUNTS


class FailingRecorder(OwnRecorder):
    run_error = OSError


# -- environments ------------------------------------------------------------------------


class Env:
    """What one case runs against, and every object it hands to the service."""

    def __init__(self):
        self.tracked: dict[str, Any] = {}
        self.at_rest: list[Callable[[], None]] = []  # bring background work to rest
        for name in CONSTANTS:
            self.track(f"service.{name}", getattr(service, name))

    def track(self, name: str, obj):
        if sys.getrefcount(obj) > 1 << 28:
            raise ValueError(f"{name} is immortal: its count would tell nothing")
        self.tracked[name] = obj
        return obj

    def rest(self):
        for settle in self.at_rest:
            settle()

    def give(self, **objects):
        """Sets and tracks attributes of the environment."""
        for name, obj in objects.items():
            setattr(self, name, self.track(name, obj))


def fail_with(error, message):
    def fail(*args):
        raise error(message)

    return fail


def make_service(env: Env, store, factory, serial, *, running: bool, locate=None, data_saver=None, snapshots=True):
    env.give(
        store=store,
        factory=factory,
        serial=serial,
        robot_host=fresh("127.0.0.1"),
        note=fresh("leak check"),
        timeout=float("5.0"),
        before=(fresh("flags before"),),
    )
    if locate is not None:
        env.give(locate=locate)
    if data_saver is not None:
        env.give(data_saver=data_saver)
    env.give(
        svc=service.RecorderService(
            store,
            factory,
            serial=serial,
            robot_host=env.robot_host,
            snapshots=snapshots,
            locate=locate,
            data_saver=data_saver,
        )
    )
    if running:
        env.parked = LiveThread()
        env.give(recording_thread=env.parked.thread, started_at=float(time.time()))
        env.svc._thread = env.parked.thread
        env.svc._recorder = env.rec
        env.svc._started_at = env.started_at


def end_service(env: Env):
    parked = getattr(env, "parked", None)
    if parked is not None:
        parked.end()
    svc = getattr(env, "svc", None)
    if svc is not None:
        svc._snapshot_stop.set()
        joined(service_threads(svc))


@contextlib.contextmanager
def fakes(
    *,
    running=True,
    link_fails=None,
    query_fails=None,
    add_fails=None,
    factory_fails=None,
    locate_fails=None,
    saver=False,
    saver_fails=False,
    stamp_fails=None,
    serial=None,
    snapshots=True,
):
    env = Env()
    link, answers = own_link(link_fails)
    env.give(link=link, where=fresh("127.0.0.1:9001"))
    env.give(
        wifi=answers["wifi"],
        device=answers["device_msg"],
        progress=answers["plan_feedback"],
        link_host=link.host,
        silence=link.seconds_since_message,
    )
    store = own_store()
    store.fail_query, store.fail_add = query_fails, add_fails
    for name, sql in QUERIES.items():
        env.track(f"rows.{name}", store.rows[sql])
    env.give(session=SESSION, counts=COUNTS)
    env.give(rec=OwnRecorder(transport=link, storage=store, serial=None, note=None, idle_interval_s=30.0))
    env.rec.stamp_error = stamp_fails
    factory = fail_with(factory_fails, "no route to the robot") if factory_fails else (lambda: env.link)
    locate = fail_with(locate_fails, "discovery failed") if locate_fails else (lambda serial: env.where)
    data_saver = fail_with(RuntimeError, "setting unreadable") if saver_fails else (lambda: saver)
    make_service(
        env,
        store,
        factory,
        serial if serial is not None else fresh("LEAK0001"),
        running=running,
        locate=locate,
        data_saver=data_saver,
        snapshots=snapshots,
    )
    try:
        yield env
    finally:
        end_service(env)


def open_store(env: Env, serial: str):
    """A real store in a file of its own, holding one current working status and heartbeat."""
    tmp = tempfile.TemporaryDirectory(prefix="leak-check-")
    store = Storage(os.path.join(tmp.name, "leak.sqlite3"), commit_every_s=0.05)
    for _ in range(300):  # a session id past the small integers the interpreter shares
        session = store.begin_session(serial, None, time.time())
    # Another robot's history, so that the page cache is full before anything is counted.
    other = fresh("OTHER")
    for i in range(20_000):
        store.add(Message(topic(other, "HeartBeat"), i, {"working_state": 0}), 1)
        if i % 500 == 0:
            store.flush()  # in small transactions, so that seeding leaves no high-water mark
    store.add(
        Message(
            topic(serial, "DeviceMSG"),
            FUTURE,
            {"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0},
        ),
        session,
    )
    store.add(Message(topic(serial, "HeartBeat"), FUTURE, {"working_state": 1}), session)
    store.flush()
    env.give(session=session)
    env.at_rest.append(store.flush)  # what is queued holds its session id until committed
    return tmp, store


@contextlib.contextmanager
def real_store(*, running=True, closed=False, saver=False):
    env = Env()
    serial = fresh("LEAK0002")
    tmp, store = open_store(env, serial)
    env.give(link=own_link()[0])
    env.give(rec=Recorder(transport=env.link, storage=store, serial=serial, note=None, idle_interval_s=30.0))
    env.rec.session_id = env.session
    make_service(env, store, lambda: env.link, serial, running=running, data_saver=lambda: saver)
    if closed:
        store.close()
        env.at_rest.clear()
    try:
        yield env
    finally:
        end_service(env)
        store.close()
        tmp.cleanup()


@contextlib.contextmanager
def real_link(*, running=True, dropped=False, saver=False):
    env = Env()
    sim = SimRobot(speed=1.0, parked_s=0.001, working_s=1e9, pause_s=0.0, recharging_s=1.0).start()
    serial = sim.serial
    tmp, store = open_store(env, serial)
    host, port = sim.address
    key = sim.key
    transport = Transport(host, port, serial, key, stream=False)
    env.give(link=transport)
    env.give(rec=Recorder(transport=transport, storage=store, serial=serial, note=None, idle_interval_s=30.0))
    env.rec.session_id = env.session
    make_service(
        env,
        store,
        lambda: Transport(host, port, serial, key, stream=False),
        serial,
        running=running,
        data_saver=lambda: saver,
    )
    if dropped:
        transport.close()
    try:
        yield env
    finally:
        end_service(env)
        transport.close()
        sim.stop()
        store.close()
        tmp.cleanup()


@contextlib.contextmanager
def timing():
    env = Env()
    env.give(
        f5=float("5.5"),
        f12=float("12.5"),
        f30=float("30.5"),
        f95=float("95.0"),
        f100=float("100.0"),
        f400=float("400.0"),
        f700=float("700.0"),
        big=10 ** int("40"),
        many=int("5000"),
        like=IntLike(int("7")),
        text=fresh("3x"),
        error=fresh("link failed"),
        waiting=fresh("waiting"),
        searching=fresh("searching"),
    )
    yield env


# -- session helpers ---------------------------------------------------------------------


def joined(threads, timeout_s=5.0):
    """Waits for the threads of a session; AssertionError when one is still alive."""
    left = join_threads(threads, timeout_s)
    if left:
        raise AssertionError(f"still running after their session: {[t.name for t in left]}")


def awaited(predicate, what, timeout_s=5.0):
    """Waits for `predicate()`, looking often, since every wait counts against the cases that
    run as many sessions as fit; AssertionError when it does not come."""
    if not wait_for(predicate, timeout_s, step=0.0005):
        raise AssertionError(f"{what} did not come")


def session_cycle(env: Env, *, end="stop", loops=True):
    """One whole session: start, let every loop make a pass, end it, wait for its threads."""
    svc = env.svc

    def cycle():
        if not svc.start(env.note):
            raise AssertionError("start() did not start a session")
        threads = service_threads(svc)
        if loops:
            reads, signals = svc._progress_reads, svc._active_signals
            awaited(
                lambda: svc._progress_reads != reads and svc._active_signals != signals, "a pass of the session's loops"
            )
        if end == "stop":
            svc.stop(env.timeout)
        else:
            svc.close()
        joined(threads)
        return True

    return cycle


def burst_cycle(env: Env):
    """One whole follow-up burst: requested, run to its end."""
    svc = env.svc

    def cycle():
        if not svc.follow_up():
            raise AssertionError("follow_up() did not start a burst")
        thread = svc._follow_thread
        if thread is not None:
            thread.join(5)
            if thread.is_alive():
                raise AssertionError("the follow-up burst did not end")
        return True

    return cycle


def settle_burst(env: Env):
    awaited(lambda: env.svc._follow_thread is None, "the follow-up burst's end")


# -- cases -------------------------------------------------------------------------------

ANY = object()
QUICK_LOOPS = {f"service.{name}": 0.001 for name in LOOP_PERIODS}
QUICK_LOOPS["recorder.RECV_WAIT_S"] = 0.001
QUICK_BURST = {"service.FOLLOW_UP_AT_S": (0.0001, 0.0002, 0.0003, 0.0004, 0.0005)}
SAVER_DUE = {
    "service.SAVER_WORKING_EVERY_S": 0.0,
    "service.SAVER_AWAKE_EVERY_S": 0.0,
    "service.SAVER_PROGRESS_EVERY_S": 0.0,
}
INT_BACKOFF = {"service.RECONNECT_EVERY_S": 300, "service.RECONNECT_MAX_S": 10**400}
NEVER_FRESH = {"service.PROGRESS_FRESH_S": 0.0}
# The loops a session runs, each on a thread of its own, which a whole-session case calls. The
# snapshot loop's first wait (5 s) outlasts such a session: its pass is _snapshot_once's cases.
SESSION_LOOPS = ("_progress_loop", "_wifi_loop", "_keep_active_loop", "_saver_loop", "_snapshot_loop")


@dataclass
class Case:
    layer: str
    name: str  # the call, as a host would write it
    env: Callable[[], Any]  # context manager factory giving the Env
    step: Callable[[Env], Callable[[], Any]]  # makes the zero-argument call
    result: Any = ANY  # what the first call must return
    raises: type[BaseException] | None = None  # what every call must raise instead
    logs: bool = False  # every call must log
    kind: str = "calls"  # "calls", "link" (fewer calls) or "seconds" (threads)
    patch: dict = field(default_factory=dict)  # module globals set for the case
    settle: Callable[[Env], None] | None = None  # brings background work to rest before counting
    covers: tuple[str, ...] = ()  # what it calls beyond the operation it is named after

    @property
    def title(self) -> str:
        return f"{self.layer}: {self.name}"

    @property
    def operations(self) -> set[str]:
        """The operations and functions the case calls: the one it is named after, and `covers`."""
        return {self.name.split("(")[0], *self.covers}


def op(name, *args, **kwargs):
    """A step calling `svc.<name>(*args, **kwargs)`, the arguments named after Env attributes."""

    def make(env):
        bound = getattr(env.svc, name)
        return functools.partial(
            bound, *(getattr(env, a) for a in args), **{k: getattr(env, v) for k, v in kwargs.items()}
        )

    return make


def raw(name, *args, **kwargs):
    """A step calling `svc.<name>` with literal arguments (for bad-argument calls)."""
    return lambda env: functools.partial(getattr(env.svc, name), *args, **kwargs)


def fn(name, *args, **kwargs):
    """A step calling the module function `name`, the arguments named after Env attributes
    (a name that is not one is passed as it stands)."""

    def make(env):
        value = lambda a: getattr(env, a) if isinstance(a, str) and hasattr(env, a) else a
        return functools.partial(getattr(service, name), *map(value, args), **{k: value(v) for k, v in kwargs.items()})

    return make


def called(name, args):
    """The call as a host would write it, the link being the `transport` parameter."""
    return f"{name}({', '.join('transport' if a == 'link' else a for a in args)})"


def prop(name):
    return lambda env: functools.partial(getattr, env.svc, name)


def build_cases() -> list[Case]:
    P = functools.partial
    stopped = P(fakes, running=False)
    cases = [
        # fakes: every operation on its working path
        Case("fakes", "running", fakes, prop("running"), True),
        Case("fakes", "sign_in_refused()", fakes, op("sign_in_refused"), False),
        Case("fakes", "start(note) while running", fakes, op("start", "note"), False),
        Case("fakes", "stop(timeout) while stopped", stopped, op("stop", "timeout"), False),
        Case("fakes", "_transport()", fakes, op("_transport")),
        Case("fakes", "_saver_on()", fakes, op("_saver_on"), False),
        Case("fakes", "_saver_on(), saver on", P(fakes, saver=True), op("_saver_on"), True),
        Case("fakes", "_snapshot_once()", fakes, op("_snapshot_once"), True),
        Case("fakes", "_snapshot_once(wifi=False)", fakes, raw("_snapshot_once", wifi=False), True),
        Case("fakes", "_job_flags()", fakes, op("_job_flags"), (2, 0, 1, 0)),
        Case("fakes", "_job_flags_moved(before)", fakes, op("_job_flags_moved", "before"), True),
        Case(
            "fakes",
            "follow_up(), burst running",
            fakes,
            op("follow_up"),
            True,
            patch=QUICK_BURST,
            settle=settle_burst,
            covers=("_follow_loop",),
        ),
        Case("fakes", "_job_phase()", fakes, op("_job_phase"), "working"),
        Case("fakes", "_progress_is_fresh()", fakes, op("_progress_is_fresh"), False),
        Case("fakes", "_progress_is_fresh(within_s)", fakes, op("_progress_is_fresh", within_s="timeout"), False),
        Case("fakes", "progress_once()", fakes, op("progress_once"), True),
        Case("fakes", "_store_progress(session, transport)", fakes, op("_store_progress", "session", "link"), True),
        Case("fakes", "keep_active_once()", fakes, op("keep_active_once"), True),
        Case("fakes", "wifi_once()", fakes, op("wifi_once"), True),
        Case("fakes", "_robot_awake()", fakes, op("_robot_awake"), True),
        Case("fakes", "_saver_tick()", fakes, op("_saver_tick"), None),
        Case(
            "fakes",
            "_saver_tick(now), saver on, readings due",
            P(fakes, saver=True),
            op("_saver_tick", "started_at"),
            None,
            patch=SAVER_DUE,
        ),
        Case("fakes", "health()", fakes, op("health")),
        Case("fakes", "health() while stopped", stopped, op("health")),
        Case("fakes", "status()", fakes, op("status")),
        Case("fakes", "status() while stopped", stopped, op("status")),
        Case("fakes", "uptime()", fakes, op("uptime")),
        Case("fakes", "rediscover()", stopped, op("rediscover"), ANY, logs=True),
        Case("fakes", "close() while stopped", stopped, op("close"), None),
        # fakes: error paths
        Case(
            "fakes",
            "start(), factory raises",
            P(fakes, running=False, factory_fails=ConnectionError),
            op("start"),
            False,
            logs=True,
        ),
        Case(
            "fakes",
            "rediscover(), locate raises",
            P(fakes, running=False, locate_fails=OSError),
            op("rediscover"),
            None,
            logs=True,
        ),
        Case("fakes", "_saver_on(), data saver raises", P(fakes, saver_fails=True), op("_saver_on"), False),
    ]
    for name, result in [
        ("_snapshot_once", False),
        ("progress_once", False),
        ("keep_active_once", False),
        ("wifi_once", False),
        ("_saver_tick", None),
    ]:
        env = P(fakes, link_fails=ConnectionError, saver=name == "_saver_tick")
        cases.append(Case("fakes", f"{name}(), link raises", env, op(name), result, logs=True))
    cases.append(
        Case(
            "fakes",
            "_store_progress(session, transport), link raises",
            P(fakes, link_fails=TimeoutError),
            op("_store_progress", "session", "link"),
            False,
            logs=True,
        )
    )
    for name in (
        "_job_flags",
        "_job_phase",
        "_progress_is_fresh",
        "_robot_awake",
        "progress_once",
        "keep_active_once",
        "follow_up",
        "_saver_tick",
    ):
        env = P(fakes, query_fails=RuntimeError, saver=name == "_saver_tick")
        cases.append(Case("fakes", f"{name}(), store query raises", env, op(name), raises=RuntimeError))
    cases.append(
        Case(
            "fakes",
            "_job_flags_moved(before), store query raises",
            P(fakes, query_fails=RuntimeError),
            op("_job_flags_moved", "before"),
            raises=RuntimeError,
        )
    )
    cases.append(
        Case(
            "fakes",
            "_snapshot_once(), store add raises",
            P(fakes, add_fails=OSError),
            op("_snapshot_once"),
            raises=OSError,
        )
    )
    cases.append(
        Case(
            "fakes",
            "_store_progress(session, transport), store add raises",
            P(fakes, add_fails=OSError),
            op("_store_progress", "session", "link"),
            raises=OSError,
        )
    )
    cases.append(
        Case(
            "fakes",
            "wifi_once(), recorder's stamp_wifi raises",
            P(fakes, stamp_fails=LookupError),
            op("wifi_once"),
            raises=LookupError,
        )
    )
    for name in ("_snapshot_once", "follow_up", "rediscover", "wifi_once", "keep_active_once"):
        cases.append(
            Case(
                "fakes",
                f"{name}(), serial's truth test raises",
                P(fakes, serial=Unready()),
                op(name),
                raises=ValueError,
            )
        )
    bad_calls = [
        ("start", (1, 2), {}),
        ("stop", (), {"wait": 1}),
        ("sign_in_refused", (1,), {}),
        ("_transport", (1,), {}),
        ("_saver_on", (), {"x": 1}),
        ("_snapshot_once", (1, 2), {}),
        ("_job_flags", (1,), {}),
        ("_job_flags_moved", (), {}),
        ("follow_up", (1,), {}),
        ("_job_phase", (1,), {}),
        ("_progress_is_fresh", (1, 2), {}),
        ("progress_once", (1,), {}),
        ("_store_progress", (1,), {"session": 2}),
        ("_store_progress", (), {}),
        ("keep_active_once", (1,), {}),
        ("wifi_once", (1,), {}),
        ("_robot_awake", (), {"now": 1}),
        ("_saver_tick", (1, 2), {}),
        ("health", (1,), {}),
        ("uptime", (1,), {}),
        ("rediscover", (1,), {}),
        ("status", (), {"full": True}),
        ("close", (1,), {}),
        ("__init__", (1,), {}),
    ]
    for name, args, kwargs in bad_calls:
        shown = ", ".join([*map(repr, args), *(f"{k}={v!r}" for k, v in kwargs.items())])
        cases.append(
            Case("fakes", f"{name}({shown}): bad arguments", fakes, raw(name, *args, **kwargs), raises=TypeError)
        )
    # threads: whole sessions and bursts, as many as fit in the time given
    cases += [
        Case(
            "fakes",
            "start(note) + stop(timeout), loops running",
            stopped,
            session_cycle,
            True,
            kind="seconds",
            patch={**QUICK_LOOPS, "service.Recorder": OwnRecorder},
            covers=("stop", *SESSION_LOOPS),
        ),
        Case(
            "fakes",
            "start(note) + close(), loops running",
            stopped,
            P(session_cycle, end="close"),
            True,
            kind="seconds",
            patch={**QUICK_LOOPS, "service.Recorder": OwnRecorder},
            covers=("close", *SESSION_LOOPS),
        ),
        # The snapshot loop's first wait (5 s) outlasts a session that ends at once.
        Case(
            "fakes",
            "start(note) + stop(timeout), recorder's run raises",
            P(stopped, snapshots=False),
            P(session_cycle, loops=False),
            True,
            logs=True,
            kind="seconds",
            patch={**QUICK_LOOPS, "service.Recorder": FailingRecorder},
            covers=("stop",),
        ),
        Case(
            "fakes",
            "follow_up(), a new burst each call",
            fakes,
            burst_cycle,
            True,
            kind="seconds",
            patch=QUICK_BURST,
            covers=("_follow_loop",),
        ),
    ]

    # the real store, recorder, poller and job test, with an in-process link
    store_ok = [
        ("_snapshot_once", (), True),
        ("_job_flags", (), (2, 0, 1, 0)),
        ("_job_flags_moved", ("before",), True),
        ("_job_phase", (), "working"),
        ("_progress_is_fresh", (), ANY),
        ("progress_once", (), ANY),
        ("_store_progress", ("session", "link"), True),
        ("keep_active_once", (), True),
        ("wifi_once", (), True),
        ("_robot_awake", (), True),
        ("health", (), ANY),
        ("status", (), ANY),
        ("uptime", (), ANY),
        ("_transport", (), ANY),
    ]
    for name, args, result in store_ok:
        cases.append(Case("store", called(name, args), real_store, op(name, *args), result))
    cases += [
        Case("store", "progress_once(), storing each call", real_store, op("progress_once"), True, patch=NEVER_FRESH),
        Case(
            "store",
            "_saver_tick(), saver on, readings due",
            P(real_store, saver=True),
            op("_saver_tick"),
            None,
            patch=SAVER_DUE,
        ),
        Case(
            "store",
            "follow_up(), burst running",
            real_store,
            op("follow_up"),
            True,
            patch=QUICK_BURST,
            settle=settle_burst,
            covers=("_follow_loop",),
        ),
        Case(
            "store",
            "start(note) + stop(timeout), loops running",
            P(real_store, running=False),
            session_cycle,
            True,
            kind="seconds",
            patch={**QUICK_LOOPS, **NEVER_FRESH},
            covers=("stop", *SESSION_LOOPS),
        ),
    ]
    for name in ("_job_flags", "_job_phase", "_progress_is_fresh", "_robot_awake", "progress_once", "keep_active_once"):
        cases.append(
            Case("store", f"{name}(), store closed", P(real_store, closed=True), op(name), raises=RuntimeError)
        )

    # a real robot link to the simulated robot
    link_ok = [
        ("_snapshot_once", (), True),
        ("_store_progress", ("session", "link"), True),
        ("progress_once", (), ANY),
        ("keep_active_once", (), True),
        ("wifi_once", (), True),
        ("health", (), ANY),
        ("status", (), ANY),
    ]
    for name, args, result in link_ok:
        cases.append(Case("link", called(name, args), real_link, op(name, *args), result, kind="link"))
    cases += [
        Case(
            "link",
            "_saver_tick(), saver on, readings due",
            P(real_link, saver=True),
            op("_saver_tick"),
            None,
            kind="link",
            patch=SAVER_DUE,
        ),
        Case(
            "link",
            "start(note) + stop(timeout), loops running",
            P(real_link, running=False),
            session_cycle,
            True,
            kind="seconds",
            patch={**QUICK_LOOPS, **NEVER_FRESH},
            covers=("stop", *SESSION_LOOPS),
        ),
    ]
    for name, result in [("_snapshot_once", False), ("keep_active_once", False), ("wifi_once", False)]:
        cases.append(Case("link", f"{name}(), link dropped", P(real_link, dropped=True), op(name), result, logs=True))
    cases.append(
        Case(
            "link",
            "_store_progress(session, transport), link dropped",
            P(real_link, dropped=True),
            op("_store_progress", "session", "link"),
            False,
            logs=True,
        )
    )
    cases.append(Case("link", "health(), link dropped", P(real_link, dropped=True), op("health")))

    # the timing functions
    cases += [
        Case("timing", "reconnect_wait(attempts)", timing, fn("reconnect_wait", "like")),
        Case("timing", "reconnect_wait(huge)", timing, fn("reconnect_wait", "big"), 1800.0),
        Case(
            "timing",
            "reconnect_wait(attempts), integer constants",
            timing,
            fn("reconnect_wait", "many"),
            patch=INT_BACKOFF,
        ),
        Case(
            "timing", "reconnect_wait(huge), integer constants", timing, fn("reconnect_wait", "big"), patch=INT_BACKOFF
        ),
        Case("timing", "restart_after_error_wait(attempts)", timing, fn("restart_after_error_wait", "f5")),
        Case(
            "timing",
            "needs_restart_after_error(...)",
            timing,
            fn("needs_restart_after_error", "error", False, False, since_last="f12", attempts="like"),
        ),
        Case(
            "timing",
            "needs_reconnect(...)",
            timing,
            fn("needs_reconnect", True, "f30", "f100", since_last="f400", attempts="like"),
        ),
        Case("timing", "needs_reconnect(...), deaf", timing, fn("needs_reconnect", True, None, "f700")),
        Case("timing", "rediscovery_wait(heard_ever, attempts)", timing, fn("rediscovery_wait", True, "like")),
        Case("timing", "rediscovery_wait(heard_ever, float)", timing, fn("rediscovery_wait", False, "f5")),
        Case(
            "timing", "needs_rediscovery(...)", timing, fn("needs_rediscovery", "waiting", "f12", "f100", "like", None)
        ),
        Case(
            "timing",
            "needs_rediscovery(...), never heard",
            timing,
            fn("needs_rediscovery", "searching", None, "f95", since_last="f100"),
        ),
        Case("timing", "reconnect_wait(text): bad argument", timing, fn("reconnect_wait", "text"), raises=ValueError),
        Case(
            "timing",
            "restart_after_error_wait(1, 2): bad arguments",
            timing,
            fn("restart_after_error_wait", 1, 2),
            raises=TypeError,
        ),
        Case(
            "timing",
            "needs_restart_after_error(error): bad arguments",
            timing,
            fn("needs_restart_after_error", "error"),
            raises=TypeError,
        ),
        Case(
            "timing",
            "needs_reconnect(True, text, uptime): bad argument",
            timing,
            fn("needs_reconnect", True, "text", "f100"),
            raises=TypeError,
        ),
        Case(
            "timing",
            "rediscovery_wait(True, text): bad argument",
            timing,
            fn("rediscovery_wait", True, "text"),
            raises=TypeError,
        ),
        Case(
            "timing",
            "needs_rediscovery(..., bogus=1): bad arguments",
            timing,
            fn("needs_rediscovery", "waiting", "f12", "f100", bogus=1),
            raises=TypeError,
        ),
    ]
    return cases


def operations() -> list[str]:
    """What the leak check must call: every operation of RecorderService, its constructor
    included, and every function of the module."""
    ops = [name for name in vars(service.RecorderService) if name == "__init__" or not name.startswith("__")]
    functions = [
        name
        for name, value in vars(service).items()
        if callable(value) and not isinstance(value, type) and getattr(value, "__module__", None) == service.__name__
    ]
    return ops + functions


def uncovered(cases: list[Case]) -> list[str]:
    """The operations and functions that no case calls."""
    called = set().union(*(case.operations for case in cases))
    return [name for name in operations() if name not in called]


CASES = build_cases()
if uncovered(CASES):
    raise RuntimeError(f"the leak check has no case for {', '.join(uncovered(CASES))}: add one to build_cases()")


# -- measuring ---------------------------------------------------------------------------


@dataclass
class Result:
    title: str
    calls: int = 0
    deltas: dict = field(default_factory=dict)  # tracked object -> change of its count
    rss_kib: int = 0
    traced_kib: float | None = None
    seconds: float = 0.0
    problems: list = field(default_factory=list)

    @property
    def leaked(self) -> bool:
        return bool(self.deltas) or self.rss_kib > RSS_LIMIT_KIB or bool(self.problems)


class LogCount(logging.Handler):
    """Counts the service's log records, formatting each as a handler would."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.n = 0

    def emit(self, record):
        record.getMessage()
        self.n += 1


@contextlib.contextmanager
def counting_logs():
    """The service logs everything into a counter; the rest of the package only its warnings."""
    package, svc_log = logging.getLogger("tamberlo"), logging.getLogger(service.__name__)
    saved = package.level, package.propagate, svc_log.level
    handler = LogCount()
    package.addHandler(handler)
    package.setLevel(logging.WARNING)
    package.propagate = False
    svc_log.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        package.removeHandler(handler)
        package.setLevel(saved[0])
        package.propagate = saved[1]
        svc_log.setLevel(saved[2])


@contextlib.contextmanager
def patched(values: dict):
    saved = []
    try:
        for target, value in values.items():
            module, name = target.split(".")
            saved.append((MODULES[module], name, getattr(MODULES[module], name)))
            setattr(MODULES[module], name, value)
        yield
    finally:
        for module, name, old in reversed(saved):
            setattr(module, name, old)


def counts(tracked: dict) -> dict:
    return {name: sys.getrefcount(obj) for name, obj in tracked.items()}


def steady_counts(tracked: dict, tries=20) -> dict:
    """Reference counts read twice in a row alike, so that a background thread caught holding
    a reference for a moment (a link's reader) does not show as a change."""
    gc.collect()
    last = counts(tracked)
    for _ in range(tries):
        time.sleep(0.01)
        now = counts(tracked)
        if now == last:
            return now
        last = now
    return last


def drive(step, n: int, raises, deadline: float | None, chunk: int, rest) -> tuple[int, int, int]:
    """Calls `step` n times, or until `deadline`, `chunk` calls at a time with `rest()` after
    each chunk; returns the calls made, how many of them did not raise `raises` when they had to,
    and the highest resident size seen meanwhile (KiB)."""
    done = missed = 0
    peak = rss_kib()
    while done < n and (deadline is None or time.monotonic() < deadline):
        k = min(chunk, n - done)
        if raises is None:
            for _ in range(k):
                step()
        else:
            for _ in range(k):
                try:
                    step()
                except raises:
                    continue
                missed += 1
        done += k
        rest()
        peak = max(peak, rss_kib())
    return done, missed, peak


def run_case(case: Case, calls: int, seconds: float, link_calls: int, *, warmup_share=0.1, trace=False) -> Result:
    """Runs one case: a warm-up, then the counted calls, measuring around them."""
    result = Result(case.title)
    t0 = time.perf_counter()
    with counting_logs() as logs, patched(case.patch), case.env() as env:
        step = case.step(env)
        if case.kind == "link":
            calls = link_calls
        bounded = case.kind == "seconds"
        try:
            first = step()
        except BaseException as exc:
            if case.raises is None or not isinstance(exc, case.raises):
                raise
            first = exc
        if case.raises is not None and not isinstance(first, case.raises):
            result.problems.append(f"returned {first!r} instead of raising {case.raises.__name__}")
        elif case.result is not ANY and first != case.result:
            result.problems.append(f"returned {first!r}, expected {case.result!r}")
        del first
        warm = max(1, int(calls * warmup_share))
        deadline = (lambda share: time.monotonic() + seconds * share) if bounded else (lambda share: None)
        # Chunks of one size in the warm-up and the counted calls, so that what a chunk leaves
        # queued in a real store (committed after each) peaks as high in both.
        chunk = 1 if bounded else max(1, calls // 200)
        _, missed, warm_peak = drive(step, warm, case.raises, deadline(warmup_share), chunk, env.rest)
        if case.settle:
            case.settle(env)
        env.rest()
        before = steady_counts(env.tracked)
        rss0 = max(warm_peak, rss_kib())
        started_tracing = trace and not tracemalloc.is_tracing()
        if started_tracing:
            tracemalloc.start()
        traced0 = tracemalloc.get_traced_memory()[0]
        logs0 = logs.n
        n, missed_n, run_peak = drive(step, calls, case.raises, deadline(1.0), chunk, env.rest)
        missed += missed_n
        if case.settle:
            case.settle(env)
        env.rest()
        after = steady_counts(env.tracked)
        if trace:
            result.traced_kib = (tracemalloc.get_traced_memory()[0] - traced0) / 1024
        if started_tracing:
            tracemalloc.stop()
        result.rss_kib = max(run_peak, rss_kib()) - rss0
        result.calls = n
        result.deltas = {k: after[k] - before[k] for k in before if after[k] != before[k]}
        if missed:
            result.problems.append(f"{missed} calls did not raise {case.raises.__name__}")
        if case.logs and logs.n - logs0 < n:
            result.problems.append(f"{logs.n - logs0} log records for {n} calls that must each log")
        if n == 0:
            result.problems.append("no call fitted in the time given")
    result.seconds = time.perf_counter() - t0
    return result
