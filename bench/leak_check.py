"""Leak check of the recording service: reference counts and resident memory around many calls.

Every operation, loop step and timing function is called many times, watching the reference
counts of every object handed to the service and the resident memory of the process.

Four layers: `fakes` (in-process store, link and recorder), `store` (the real SQLite store in a
file, the real recorder, Wi-Fi poller, job test and message record, with an in-process link that
answers at once), `link` (the same over a real robot link signed in to the simulated robot on
loopback) and `timing` (the six timing functions). Error paths are cases of their own: a link
that raises, a store that raises, a closed store, a dropped link, collaborators that raise and
calls with bad arguments. Operations that start threads (start/stop, a new follow-up burst) run
as many whole sessions as fit in `--seconds`.

    python bench/leak_check.py [--calls 1000000] [--link-calls 100000] [--seconds 20]
                               [--jobs N] [--only TEXT ...] [--tracemalloc]

Prints one row per case and exits 1 when a reference count moved, resident memory grew by more
than 1 MiB after the warm-up, or a case did not take the path it exists for.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import gc
import json
import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable

try:
    import tamberlo.service  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tamberlo import recorder as recorder_module
from tamberlo import service
from tamberlo.messages import Message
from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport

RSS_LIMIT_KIB = 1024
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
# Sample times that never grow old during a run, so that every call takes the same path.
FUTURE = time.time() + 10 * 365 * 86400.0
MODULES = {"service": service, "recorder": recorder_module}
CONSTANTS = [name for name, value in vars(service).items()
             if name.isupper() and isinstance(value, (float, tuple))]
SESSION_FIELDS = ("_thread", "_progress_thread", "_wifi_thread", "_active_thread", "_saver_thread",
                  "_snapshot_thread", "_follow_thread")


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


class FakeLink:
    """A robot link that answers at once, or raises a fresh `fail` from every request."""

    def __init__(self, fail=None):
        self.fail = fail
        self.wifi = {"name": fresh("home"), "rssi": -40}
        self.device = {"planning_status": 2, "planning_paused": 0, "working_state": 1,
                       "recharging_status": 0, "wifi_connection": self.wifi}
        self.progress = {"percent": float("42.5")}
        self.connected = True
        self.seconds_since_message = float("1.25")
        self.last_message_at = float("1700000000.5")
        self.host = fresh("127.0.0.1:7")
        self.streaming = True
        self.stream = True

    def _answer(self, value):
        if self.fail is not None:
            raise self.fail("the link is down")
        return value

    def fetch_device_msg(self, serial):
        return self._answer(self.device)

    def fetch_plan_feedback(self, serial):
        return self._answer(self.progress)

    def fetch_wifi(self, serial):
        return self._answer(self.wifi)

    def keep_app_active(self, serial):
        self._answer(None)

    def set_stream(self, flag):
        self.streaming = flag

    def recv(self, timeout_s=None):
        time.sleep(timeout_s or 0.0)  # nothing is streamed
        return None

    def close(self):
        pass


class FakeStore:
    """A sample store with one scripted answer per question; raises a fresh error when told to."""

    def __init__(self, fail_query=None, fail_add=None):
        self.fail_query, self.fail_add = fail_query, fail_add
        ts = float(FUTURE)
        self.flags = [{"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0}]
        self.phase = [{"ts": ts, "planning_status": 2, "planning_paused": 0}]
        self.fresh = [{"n": 0}]
        self.heartbeat = [{"ts": ts, "hb_working_state": 1}]
        self.added = 0

    def query(self, sql, params=()):
        if self.fail_query is not None:
            raise self.fail_query("database is locked")
        if "count(*)" in sql:
            return self.fresh
        if "hb_working_state" in sql:
            return self.heartbeat
        if "recharging_status" in sql:
            return self.flags
        return self.phase

    def add(self, message, session_id):
        if self.fail_add is not None:
            raise self.fail_add("disk is full")
        self.added += 1

    def flush(self):
        pass


SESSION = int("100001")
COUNTS = (int("1234"), {"heart_beat": int("1000"), "device_msg": int("234")})


class FakeRecorder:
    """A recorder as the service sees it; its session runs until stop()."""

    run_error = None
    stamp_error = None

    def __init__(self, *, transport, storage, serial, note, idle_interval_s):
        self.transport = transport
        self.session_id = SESSION
        self.counts = COUNTS
        self.skipped_idle = 0
        self._stop = threading.Event()

    def run(self):
        if self.run_error is not None:
            raise self.run_error("the recorder failed")
        self._stop.wait()

    def stop(self):
        self._stop.set()

    def stamp_wifi(self, details):
        if self.stamp_error is not None:
            raise self.stamp_error("the session is gone")


class FailingRecorder(FakeRecorder):
    run_error = OSError


class Parked:
    """A live thread standing in for a session's recording thread, so that `running` is true."""

    def __init__(self):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.done.wait, name="recorder", daemon=True)
        self.thread.start()

    def end(self):
        self.done.set()
        self.thread.join(5)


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


def make_service(env: Env, store, factory, serial, *, running: bool, locate=None, data_saver=None,
                 snapshots=True):
    env.give(store=store, factory=factory, serial=serial, robot_host=fresh("127.0.0.1"),
             note=fresh("leak check"), timeout=float("5.0"), before=(fresh("flags before"),))
    if locate is not None:
        env.give(locate=locate)
    if data_saver is not None:
        env.give(data_saver=data_saver)
    env.give(svc=service.RecorderService(store, factory, serial=serial, robot_host=env.robot_host,
                                         snapshots=snapshots, locate=locate, data_saver=data_saver))
    if running:
        env.parked = Parked()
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
        join_session_threads(svc)


@contextlib.contextmanager
def fakes(*, running=True, link_fails=None, query_fails=None, add_fails=None, factory_fails=None,
          locate_fails=None, saver=False, saver_fails=False, stamp_fails=None, serial=None, snapshots=True):
    env = Env()
    env.give(link=FakeLink(link_fails), where=fresh("127.0.0.1:9001"))
    env.give(wifi=env.link.wifi, device=env.link.device, progress=env.link.progress,
             link_host=env.link.host, silence=env.link.seconds_since_message)
    store = FakeStore(query_fails, add_fails)
    for name in ("flags", "phase", "fresh", "heartbeat"):
        env.track(f"rows.{name}", getattr(store, name))
    env.give(session=SESSION, counts=COUNTS)
    env.give(rec=FakeRecorder(transport=env.link, storage=store, serial=None, note=None, idle_interval_s=30.0))
    env.rec.stamp_error = stamp_fails
    factory = fail_with(factory_fails, "no route to the robot") if factory_fails else (lambda: env.link)
    locate = fail_with(locate_fails, "discovery failed") if locate_fails else (lambda serial: env.where)
    data_saver = fail_with(RuntimeError, "setting unreadable") if saver_fails else (lambda: saver)
    make_service(env, store, factory, serial if serial is not None else fresh("LEAK0001"), running=running,
                 locate=locate, data_saver=data_saver, snapshots=snapshots)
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
        store.add(Message(f"brenvik/{other}/device/HeartBeat", i, {"working_state": 0}), 1)
        if i % 500 == 0:
            store.flush()  # in small transactions, so that seeding leaves no high-water mark
    topic = f"brenvik/{serial}/device/"
    store.add(Message(topic + "DeviceMSG", FUTURE, {"planning_status": 2, "planning_paused": 0,
                                                   "working_state": 1, "recharging_status": 0}), session)
    store.add(Message(topic + "HeartBeat", FUTURE, {"working_state": 1}), session)
    store.flush()
    env.give(session=session)
    env.at_rest.append(store.flush)  # what is queued holds its session id until committed
    return tmp, store


@contextlib.contextmanager
def real_store(*, running=True, closed=False, saver=False):
    env = Env()
    serial = fresh("LEAK0002")
    tmp, store = open_store(env, serial)
    env.give(link=FakeLink())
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
    make_service(env, store, lambda: Transport(host, port, serial, key, stream=False), serial,
                 running=running, data_saver=lambda: saver)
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
    env.give(f5=float("5.5"), f12=float("12.5"), f30=float("30.5"), f95=float("95.0"), f100=float("100.0"),
             f400=float("400.0"), f700=float("700.0"), big=10 ** int("40"), many=int("5000"),
             like=IntLike(int("7")), text=fresh("3x"), error=fresh("link failed"),
             waiting=fresh("waiting"), searching=fresh("searching"))
    yield env


# -- session helpers ---------------------------------------------------------------------


def join_session_threads(svc, timeout_s=5.0):
    """Waits for every thread the service made; AssertionError when one is still alive."""
    for name in SESSION_FIELDS:
        t = getattr(svc, name, None)
        if t is not None:
            t.join(timeout_s)
            if t.is_alive():
                raise AssertionError(f"thread {t.name} still running after its session")


def wait_for(predicate, timeout_s=5.0, what="the session's loops"):
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not get going")
        time.sleep(0.0005)


def session_cycle(env: Env, *, end="stop", loops=True):
    """One whole session: start, let every loop make a pass, end it, wait for its threads."""
    svc = env.svc

    def cycle():
        if not svc.start(env.note):
            raise AssertionError("start() did not start a session")
        thread = svc._thread
        if loops:
            reads, signals = svc._progress_reads, svc._active_signals
            wait_for(lambda: svc._progress_reads != reads and svc._active_signals != signals)
        if end == "stop":
            svc.stop(env.timeout)
        else:
            svc.close()
        thread.join(5)
        join_session_threads(svc)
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
    wait_for(lambda: env.svc._follow_thread is None, what="the follow-up burst's end")


# -- cases -------------------------------------------------------------------------------

ANY = object()
QUICK_LOOPS = {f"service.{name}": 0.001 for name in (
    "SNAPSHOT_INTERVAL_S", "PROGRESS_EVERY_S", "WIFI_WORKING_EVERY_S", "KEEP_ACTIVE_EVERY_S", "SAVER_TICK_S")}
QUICK_LOOPS["recorder.RECV_WAIT_S"] = 0.001
QUICK_BURST = {"service.FOLLOW_UP_AT_S": (0.0001, 0.0002, 0.0003, 0.0004, 0.0005)}
SAVER_DUE = {"service.SAVER_WORKING_EVERY_S": 0.0, "service.SAVER_AWAKE_EVERY_S": 0.0,
             "service.SAVER_PROGRESS_EVERY_S": 0.0}
INT_BACKOFF = {"service.RECONNECT_EVERY_S": 300, "service.RECONNECT_MAX_S": 10 ** 400}
NEVER_FRESH = {"service.PROGRESS_FRESH_S": 0.0}


@dataclass
class Case:
    layer: str
    name: str                                  # the call, as a host would write it
    env: Callable[[], Any]                     # context manager factory giving the Env
    step: Callable[[Env], Callable[[], Any]]   # makes the zero-argument call
    result: Any = ANY                          # what the first call must return
    raises: type[BaseException] | None = None  # what every call must raise instead
    logs: bool = False                         # every call must log
    kind: str = "calls"                        # "calls", "link" (fewer calls) or "seconds" (threads)
    patch: dict = field(default_factory=dict)  # module globals set for the case
    settle: Callable[[Env], None] | None = None  # brings background work to rest before counting

    @property
    def title(self) -> str:
        return f"{self.layer}: {self.name}"


def op(name, *args, **kwargs):
    """A step calling `svc.<name>(*args, **kwargs)`, the arguments named after Env attributes."""
    def make(env):
        bound = getattr(env.svc, name)
        return functools.partial(bound, *(getattr(env, a) for a in args),
                                 **{k: getattr(env, v) for k, v in kwargs.items()})
    return make


def raw(name, *args, **kwargs):
    """A step calling `svc.<name>` with literal arguments (for bad-argument calls)."""
    return lambda env: functools.partial(getattr(env.svc, name), *args, **kwargs)


def fn(name, *args, **kwargs):
    """A step calling the module function `name`, the arguments named after Env attributes
    (a name that is not one is passed as it stands)."""
    def make(env):
        value = lambda a: getattr(env, a) if isinstance(a, str) and hasattr(env, a) else a
        return functools.partial(getattr(service, name), *map(value, args),
                                 **{k: value(v) for k, v in kwargs.items()})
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
        Case("fakes", "follow_up(), burst running", fakes, op("follow_up"), True, patch=QUICK_BURST,
             settle=settle_burst),
        Case("fakes", "_job_phase()", fakes, op("_job_phase"), "working"),
        Case("fakes", "_progress_is_fresh()", fakes, op("_progress_is_fresh"), False),
        Case("fakes", "_progress_is_fresh(within_s)", fakes, op("_progress_is_fresh", within_s="timeout"), False),
        Case("fakes", "progress_once()", fakes, op("progress_once"), True),
        Case("fakes", "_store_progress(session, transport)", fakes, op("_store_progress", "session", "link"), True),
        Case("fakes", "keep_active_once()", fakes, op("keep_active_once"), True),
        Case("fakes", "wifi_once()", fakes, op("wifi_once"), True),
        Case("fakes", "_robot_awake()", fakes, op("_robot_awake"), True),
        Case("fakes", "_saver_tick()", fakes, op("_saver_tick"), None),
        Case("fakes", "_saver_tick(now), saver on, readings due", P(fakes, saver=True),
             op("_saver_tick", "started_at"), None, patch=SAVER_DUE),
        Case("fakes", "health()", fakes, op("health")),
        Case("fakes", "health() while stopped", stopped, op("health")),
        Case("fakes", "status()", fakes, op("status")),
        Case("fakes", "status() while stopped", stopped, op("status")),
        Case("fakes", "uptime()", fakes, op("uptime")),
        Case("fakes", "rediscover()", stopped, op("rediscover"), ANY, logs=True),
        Case("fakes", "close() while stopped", stopped, op("close"), None),
        # fakes: error paths
        Case("fakes", "start(), factory raises", P(fakes, running=False, factory_fails=ConnectionError),
             op("start"), False, logs=True),
        Case("fakes", "rediscover(), locate raises", P(fakes, running=False, locate_fails=OSError),
             op("rediscover"), None, logs=True),
        Case("fakes", "_saver_on(), data saver raises", P(fakes, saver_fails=True), op("_saver_on"), False),
    ]
    for name, result in [("_snapshot_once", False), ("progress_once", False), ("keep_active_once", False),
                         ("wifi_once", False), ("_saver_tick", None)]:
        env = P(fakes, link_fails=ConnectionError, saver=name == "_saver_tick")
        cases.append(Case("fakes", f"{name}(), link raises", env, op(name), result, logs=True))
    cases.append(Case("fakes", "_store_progress(session, transport), link raises",
                      P(fakes, link_fails=TimeoutError), op("_store_progress", "session", "link"), False, logs=True))
    for name in ("_job_flags", "_job_phase", "_progress_is_fresh", "_robot_awake", "progress_once",
                 "keep_active_once", "follow_up", "_saver_tick"):
        env = P(fakes, query_fails=RuntimeError, saver=name == "_saver_tick")
        cases.append(Case("fakes", f"{name}(), store query raises", env, op(name), raises=RuntimeError))
    cases.append(Case("fakes", "_job_flags_moved(before), store query raises", P(fakes, query_fails=RuntimeError),
                      op("_job_flags_moved", "before"), raises=RuntimeError))
    cases.append(Case("fakes", "_snapshot_once(), store add raises", P(fakes, add_fails=OSError),
                      op("_snapshot_once"), raises=OSError))
    cases.append(Case("fakes", "_store_progress(session, transport), store add raises", P(fakes, add_fails=OSError),
                      op("_store_progress", "session", "link"), raises=OSError))
    cases.append(Case("fakes", "wifi_once(), recorder's stamp_wifi raises", P(fakes, stamp_fails=LookupError),
                      op("wifi_once"), raises=LookupError))
    for name in ("_snapshot_once", "follow_up", "rediscover", "wifi_once", "keep_active_once"):
        cases.append(Case("fakes", f"{name}(), serial's truth test raises", P(fakes, serial=Unready()), op(name),
                          raises=ValueError))
    bad_calls = [("start", (1, 2), {}), ("stop", (), {"wait": 1}), ("sign_in_refused", (1,), {}),
                 ("_transport", (1,), {}), ("_saver_on", (), {"x": 1}), ("_snapshot_once", (1, 2), {}),
                 ("_job_flags", (1,), {}), ("_job_flags_moved", (), {}), ("follow_up", (1,), {}),
                 ("_job_phase", (1,), {}), ("_progress_is_fresh", (1, 2), {}), ("progress_once", (1,), {}),
                 ("_store_progress", (1,), {"session": 2}), ("_store_progress", (), {}),
                 ("keep_active_once", (1,), {}), ("wifi_once", (1,), {}), ("_robot_awake", (), {"now": 1}),
                 ("_saver_tick", (1, 2), {}), ("health", (1,), {}), ("uptime", (1,), {}),
                 ("rediscover", (1,), {}), ("status", (), {"full": True}), ("close", (1,), {}),
                 ("__init__", (1,), {})]
    for name, args, kwargs in bad_calls:
        shown = ", ".join([*map(repr, args), *(f"{k}={v!r}" for k, v in kwargs.items())])
        cases.append(Case("fakes", f"{name}({shown}): bad arguments", fakes, raw(name, *args, **kwargs),
                          raises=TypeError))
    # threads: whole sessions and bursts, as many as fit in the time given
    cases += [
        Case("fakes", "start(note) + stop(timeout), loops running", stopped, session_cycle, True,
             kind="seconds", patch={**QUICK_LOOPS, "service.Recorder": FakeRecorder}),
        Case("fakes", "start(note) + close(), loops running", stopped, P(session_cycle, end="close"), True,
             kind="seconds", patch={**QUICK_LOOPS, "service.Recorder": FakeRecorder}),
        # The snapshot loop's first wait (5 s) outlasts a session that ends at once.
        Case("fakes", "start(note) + stop(timeout), recorder's run raises", P(stopped, snapshots=False),
             P(session_cycle, loops=False), True, logs=True, kind="seconds",
             patch={**QUICK_LOOPS, "service.Recorder": FailingRecorder}),
        Case("fakes", "follow_up(), a new burst each call", fakes, burst_cycle, True, kind="seconds",
             patch=QUICK_BURST),
    ]

    # the real store, recorder, poller and job test, with an in-process link
    store_ok = [("_snapshot_once", (), True), ("_job_flags", (), (2, 0, 1, 0)),
                ("_job_flags_moved", ("before",), True), ("_job_phase", (), "working"),
                ("_progress_is_fresh", (), ANY), ("progress_once", (), ANY),
                ("_store_progress", ("session", "link"), True), ("keep_active_once", (), True),
                ("wifi_once", (), True), ("_robot_awake", (), True), ("health", (), ANY),
                ("status", (), ANY), ("uptime", (), ANY), ("_transport", (), ANY)]
    for name, args, result in store_ok:
        cases.append(Case("store", called(name, args), real_store, op(name, *args), result))
    cases += [
        Case("store", "progress_once(), storing each call", real_store, op("progress_once"), True,
             patch=NEVER_FRESH),
        Case("store", "_saver_tick(), saver on, readings due", P(real_store, saver=True), op("_saver_tick"),
             None, patch=SAVER_DUE),
        Case("store", "follow_up(), burst running", real_store, op("follow_up"), True, patch=QUICK_BURST,
             settle=settle_burst),
        Case("store", "start(note) + stop(timeout), loops running", P(real_store, running=False), session_cycle,
             True, kind="seconds", patch={**QUICK_LOOPS, **NEVER_FRESH}),
    ]
    for name in ("_job_flags", "_job_phase", "_progress_is_fresh", "_robot_awake", "progress_once",
                 "keep_active_once"):
        cases.append(Case("store", f"{name}(), store closed", P(real_store, closed=True), op(name),
                          raises=RuntimeError))

    # a real robot link to the simulated robot
    link_ok = [("_snapshot_once", (), True), ("_store_progress", ("session", "link"), True),
               ("progress_once", (), ANY), ("keep_active_once", (), True), ("wifi_once", (), True),
               ("health", (), ANY), ("status", (), ANY)]
    for name, args, result in link_ok:
        cases.append(Case("link", called(name, args), real_link, op(name, *args), result, kind="link"))
    cases += [
        Case("link", "_saver_tick(), saver on, readings due", P(real_link, saver=True), op("_saver_tick"), None,
             kind="link", patch=SAVER_DUE),
        Case("link", "start(note) + stop(timeout), loops running", P(real_link, running=False), session_cycle,
             True, kind="seconds", patch={**QUICK_LOOPS, **NEVER_FRESH}),
    ]
    for name, result in [("_snapshot_once", False), ("keep_active_once", False), ("wifi_once", False)]:
        cases.append(Case("link", f"{name}(), link dropped", P(real_link, dropped=True), op(name), result,
                          logs=True))
    cases.append(Case("link", "_store_progress(session, transport), link dropped", P(real_link, dropped=True),
                      op("_store_progress", "session", "link"), False, logs=True))
    cases.append(Case("link", "health(), link dropped", P(real_link, dropped=True), op("health")))

    # the timing functions
    cases += [
        Case("timing", "reconnect_wait(attempts)", timing, fn("reconnect_wait", "like")),
        Case("timing", "reconnect_wait(huge)", timing, fn("reconnect_wait", "big"), 1800.0),
        Case("timing", "reconnect_wait(attempts), integer constants", timing, fn("reconnect_wait", "many"),
             patch=INT_BACKOFF),
        Case("timing", "reconnect_wait(huge), integer constants", timing, fn("reconnect_wait", "big"),
             patch=INT_BACKOFF),
        Case("timing", "restart_after_error_wait(attempts)", timing, fn("restart_after_error_wait", "f5")),
        Case("timing", "needs_restart_after_error(...)", timing,
             fn("needs_restart_after_error", "error", False, False, since_last="f12", attempts="like")),
        Case("timing", "needs_reconnect(...)", timing,
             fn("needs_reconnect", True, "f30", "f100", since_last="f400", attempts="like")),
        Case("timing", "needs_reconnect(...), deaf", timing, fn("needs_reconnect", True, None, "f700")),
        Case("timing", "rediscovery_wait(heard_ever, attempts)", timing, fn("rediscovery_wait", True, "like")),
        Case("timing", "rediscovery_wait(heard_ever, float)", timing, fn("rediscovery_wait", False, "f5")),
        Case("timing", "needs_rediscovery(...)", timing,
             fn("needs_rediscovery", "waiting", "f12", "f100", "like", None)),
        Case("timing", "needs_rediscovery(...), never heard", timing,
             fn("needs_rediscovery", "searching", None, "f95", since_last="f100")),
        Case("timing", "reconnect_wait(text): bad argument", timing, fn("reconnect_wait", "text"),
             raises=ValueError),
        Case("timing", "restart_after_error_wait(1, 2): bad arguments", timing,
             fn("restart_after_error_wait", 1, 2), raises=TypeError),
        Case("timing", "needs_restart_after_error(error): bad arguments", timing,
             fn("needs_restart_after_error", "error"), raises=TypeError),
        Case("timing", "needs_reconnect(True, text, uptime): bad argument", timing,
             fn("needs_reconnect", True, "text", "f100"), raises=TypeError),
        Case("timing", "rediscovery_wait(True, text): bad argument", timing,
             fn("rediscovery_wait", True, "text"), raises=TypeError),
        Case("timing", "needs_rediscovery(..., bogus=1): bad arguments", timing,
             fn("needs_rediscovery", "waiting", "f12", "f100", bogus=1), raises=TypeError),
    ]
    return cases


CASES = build_cases()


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


def run_case(case: Case, calls: int, seconds: float, link_calls: int, *, warmup_share=0.1,
             trace=False) -> Result:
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


# -- running -----------------------------------------------------------------------------


def run_in_worker(case: Case, args) -> Result:
    cmd = [sys.executable, __file__, "--case", case.title, "--json", "--calls", str(args.calls),
           "--link-calls", str(args.link_calls), "--seconds", str(args.seconds)]
    if args.tracemalloc:
        cmd.append("--tracemalloc")
    proc = subprocess.run(cmd, capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if lines and lines[-1].startswith("{"):
        return Result(**json.loads(lines[-1]))
    return Result(case.title, problems=[f"worker exited with {proc.returncode}: {proc.stderr[-2000:]}"])


def run_here(case: Case, args) -> Result:
    try:
        return run_case(case, args.calls, args.seconds, args.link_calls, trace=args.tracemalloc)
    except Exception as exc:
        return Result(case.title, problems=[f"{type(exc).__name__}: {exc}"])


def table(results: list[Result], traced: bool) -> str:
    head = "| operation | calls | refcount Δ | RSS Δ KiB |" + (" traced Δ KiB |" if traced else "") + " s |"
    lines = [head, "|---|---:|---|---:|" + ("---:|" if traced else "") + "---:|"]
    for r in results:
        delta = ", ".join(f"{k} {v:+d}" for k, v in r.deltas.items()) or "0"
        row = f"| {r.title} | {r.calls:,} | {delta} | {r.rss_kib:+d} |"
        if traced:
            row += f" {r.traced_kib:+.1f} |" if r.traced_kib is not None else " |"
        lines.append(row + f" {r.seconds:.1f} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1_000_000, help="calls per operation (default 1000000)")
    ap.add_argument("--link-calls", type=int, default=100_000,
                    help="calls per operation over the real robot link (default 100000)")
    ap.add_argument("--seconds", type=float, default=20.0,
                    help="time given to each thread-starting case (default 20)")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                    help="cases run at once, each in a process of its own (default min(8, cores))")
    ap.add_argument("--only", nargs="*", metavar="TEXT", help="only the cases whose title contains a TEXT")
    ap.add_argument("--tracemalloc", action="store_true", help="also report the growth of traced memory")
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.case:
        (case,) = [c for c in CASES if c.title == args.case]
        result = run_here(case, args)
        print(json.dumps(asdict(result)) if args.json else table([result], args.tracemalloc))
        return 1 if result.leaked else 0

    chosen = [c for c in CASES if not args.only or any(t in c.title for t in args.only)]
    print(f"Python {sys.version.split()[0]}; {args.calls:,} calls per operation, {args.link_calls:,} over the "
          f"robot link, {args.seconds:g} s per thread-starting case; {len(chosen)} cases, {args.jobs} at once",
          flush=True)
    t0 = time.perf_counter()
    if args.jobs > 1:
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda c: run_in_worker(c, args), chosen))
    else:
        results = [run_here(c, args) for c in chosen]
    print(table(results, args.tracemalloc))
    failed = [r for r in results if r.leaked]
    for r in failed:
        print(f"LEAK or wrong path: {r.title}: " + "; ".join(
            [*(f"{k} count {v:+d}" for k, v in r.deltas.items()),
             *([f"RSS {r.rss_kib:+d} KiB"] if r.rss_kib > RSS_LIMIT_KIB else []), *r.problems]))
    print(f"{len(results) - len(failed)} of {len(results)} cases clean in {time.perf_counter() - t0:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
