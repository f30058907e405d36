"""Many threads drive one service at random over the file store and the simulated robot,
while a monitor checks that sessions never overlap and that every thread of an ended
session ends."""

from __future__ import annotations

import logging
import os
import random
import sys
import threading
import time
import traceback
import types
from collections import Counter

import pytest

from support.common import LOOP_THREADS, robot_service
from tamberlo import service
from tamberlo.recorder import Recorder
from tamberlo.service import RecorderService
from tamberlo.threads import join_threads
from tamberlo.transport import RequestError, address_text, locate

# A whole job cycle (parked, working, recharging) every three seconds; a loop pass every fiftieth
# of a second.
pytestmark = [pytest.mark.robot(speed=1200.0, discovery_port=0), pytest.mark.quick(0.02)]

# Seconds of random calls; CI runs the full 30, TAMBERLO_STRESS_S=5 suits a quick local run.
STRESS_S = float(os.environ.get("TAMBERLO_STRESS_S", "30"))
WORKERS = 8
# The longest any one call may take before it counts as hung: a start holds the lock for
# up to about 3 s (sign-in, then the session-id wait), and several may queue for it.
CALL_BOUND_S = 15.0
# How long a thread may outlive the end of its session: one interval of its loop (the
# snapshot loop's first wait is a fixed 5 s) plus room for a pass under load.
ENDS_WITHIN_S = {"snapshots": 8.0}
ENDS_WITHIN_DEFAULT_S = 3.0

# Errors the service logs by design: the data saver's step passes on a failing stream
# switch, as on the link of a session that has just been stopped.
# What a busy machine may make of the robot's link (a sign-in slower than the link's one-second
# timeout under the sanitizers on two cores): told, and the service goes on.
EXPECTED_ERRORS = {
    "data saver failed": (ConnectionError, TimeoutError, RequestError),
    "could not build transport": (TimeoutError,),
}

OPS = ("start", "stop", "follow_up", "status", "health", "uptime", "rediscover", "close")
WEIGHTS = (6, 5, 4, 4, 4, 3, 1, 1)


def thread_stacks() -> str:
    names = {t.ident: t.name for t in threading.enumerate()}
    parts = []
    for ident, frame in sys._current_frames().items():
        stack = "".join(traceback.format_stack(frame))
        parts.append(f"--- thread {names.get(ident, '?')} ({ident})\n{stack}")
    return "\n".join(parts)


class Watch:
    """Knows every thread and stop event the service makes, and which session each belongs to.

    The service makes its threads and events through its module's `threading`, which
    `install` replaces with one whose `Thread` and `Event` note what they are used for.
    """

    def __init__(self) -> None:
        self.svc: RecorderService | None = None
        self.threads: list[threading.Thread] = []  # every thread the service made
        self.loops: dict = {}  # loop thread -> (stop event, recording thread)
        self.loops_lock = threading.Lock()  # the monitor copies `loops` while threads add
        self.set_at: dict = {}  # event -> monotonic time of its first set()
        self.recorders: list = []  # recorders whose run() began
        self.foreign_waits: Counter = Counter()  # loop thread -> waits on later sessions' events
        self.violations: list[str] = []

    def violate(self, text: str) -> None:
        if len(self.violations) < 20:
            self.violations.append(f"{text}\n{thread_stacks()}" if not self.violations else text)

    def install(self, monkeypatch) -> None:
        watch = self

        class Thread(threading.Thread):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                watch.threads.append(self)
                if self.name in LOOP_THREADS:
                    # Made by start, under its lock, after it put the session's event in place.
                    with watch.loops_lock:
                        watch.loops[self] = (watch.svc._snapshot_stop, watch.svc._thread)

        class Event(threading.Event):
            def set(self):
                watch.set_at.setdefault(self, time.monotonic())
                super().set()

            def wait(self, timeout=None):
                # A loop may wait once on a later session's event (the wait after which it
                # finds itself replaced); a second such wait means it made a pass there.
                me = threading.current_thread()
                own = watch.loops.get(me)
                if own is not None and own[0] is not self:
                    watch.foreign_waits[me] += 1
                    if watch.foreign_waits[me] == 2:
                        watch.violate(f"a {me.name} thread of an ended session made a pass for a later one")
                return super().wait(timeout)

        class TrackedRecorder(Recorder):
            told_to_stop = False
            thread = None

            def stop(self):
                self.told_to_stop = True
                super().stop()

            def run(self):
                self.thread = threading.current_thread()
                watch.recorders.append(self)
                super().run()

        names = {k: getattr(threading, k) for k in dir(threading) if not k.startswith("__")}
        monkeypatch.setattr(service, "threading", types.SimpleNamespace(**{**names, "Thread": Thread, "Event": Event}))
        monkeypatch.setattr(service, "Recorder", TrackedRecorder)

    def watch_bursts(self, svc: RecorderService) -> None:
        """A burst thread takes snapshots only while it holds the service's one burst slot."""
        real = svc._snapshot_once

        def snapshot_once(wifi=True):
            me = threading.current_thread()
            if me.name == "follow-up" and svc._follow_thread is not me:
                self.violate("a follow-up thread took a snapshot without holding the burst slot")
            return real(wifi=wifi)

        svc._snapshot_once = snapshot_once

    def check(self, ended_seen: dict) -> None:
        """One sample of the invariants; `ended_seen` keeps when each ending was first seen."""
        now = time.monotonic()
        live = [r for r in list(self.recorders) if not r.told_to_stop and r.thread.is_alive()]
        if len(live) > 1:
            self.violate(f"{len(live)} recording sessions run at once, none of them told to stop")
        current: Counter = Counter()
        with self.loops_lock:
            loops = list(self.loops.items())
        for t, (event, recording) in loops:
            if not t.is_alive():
                continue
            ended = self.set_at.get(event)
            if ended is None and not recording.is_alive():
                ended = ended_seen.setdefault(recording, now)
            if ended is None:
                current[t.name] += 1
            elif now - ended > ENDS_WITHIN_S.get(t.name, ENDS_WITHIN_DEFAULT_S) and t not in ended_seen:
                ended_seen[t] = now
                self.violate(f"a {t.name} thread still runs {now - ended:.1f} s after its session ended")
        for name, n in current.items():
            if n > 1:
                self.violate(f"{n} {name} threads serve the running session")
        slot = self.svc._follow_thread
        for t in list(self.threads):
            if t.name == "follow-up" and t is not slot and t.is_alive():
                left = ended_seen.setdefault(t, now)
                if now - left > ENDS_WITHIN_DEFAULT_S and ("burst", t) not in ended_seen:
                    ended_seen[("burst", t)] = now
                    self.violate("a follow-up thread runs on after giving up the burst slot")


def expected_error(record: logging.LogRecord) -> bool:
    kinds = EXPECTED_ERRORS.get(record.getMessage())
    return bool(kinds and record.exc_info and isinstance(record.exc_info[1], kinds))


class _Errors(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def error_log():
    handler = _Errors()
    logger = logging.getLogger("tamberlo")
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


@pytest.fixture
def thread_failures(monkeypatch):
    failures = []
    monkeypatch.setattr(
        threading,
        "excepthook",
        lambda args: failures.append((args.thread.name if args.thread else "?", repr(args.exc_value))),
    )
    return failures


@pytest.fixture
def watch(robot, store, monkeypatch):
    w = Watch()
    w.install(monkeypatch)
    yield w
    # Whatever the test found, end every session and thread it left behind.
    for r in list(w.recorders):
        r.stop()
    with w.loops_lock:
        events = {e for e, _ in w.loops.values()}
    for event in events:
        event.set()
    join_threads(list(w.threads), 10.0)


@pytest.mark.slow
def test_eight_threads_at_random_on_one_service(robot, store, quick, watch, error_log, thread_failures):
    seed = int(os.environ.get("TAMBERLO_STRESS_SEED", "0")) or random.randrange(1, 1 << 31)
    saver = threading.Event()
    svc = robot_service(
        robot,
        store,
        timeout_s=1.0,
        data_saver=saver.is_set,
        locate=lambda serial: locate(serial, robot.discovery_address[1], timeout_s=0.5),
    )
    watch.svc = svc
    watch.watch_bursts(svc)
    address = address_text(*robot.address)

    done = threading.Event()
    busy: list = [None] * WORKERS  # per worker: (operation, monotonic start) while in a call
    counts = [Counter() for _ in range(WORKERS)]
    errors: list[str] = []

    def check_result(op, result):
        if op in ("start", "stop", "follow_up"):
            assert isinstance(result, bool), (op, result)
        elif op == "close":
            assert result is None
        elif op == "uptime":
            assert isinstance(result, float) and result >= 0.0, result
        elif op == "rediscover":
            assert result in (None, address), result
        else:
            assert isinstance(result, dict) and "state" in result, result

    def worker(i):
        rng = random.Random(seed * 100 + i)
        while not done.is_set():
            op = rng.choices(OPS, WEIGHTS)[0]
            busy[i] = (op, time.monotonic())
            try:
                if op == "start":
                    result = svc.start(note=f"worker {i}")
                elif op == "stop":
                    result = svc.stop(timeout=rng.choice((0.0, 0.02, 0.5, 10.0)))
                else:
                    result = getattr(svc, op)()
                check_result(op, result)
            except BaseException:
                errors.append(f"worker {i}, {op}:\n{traceback.format_exc()}")
                return
            finally:
                busy[i] = None
            counts[i][f"{op}={result}" if op in ("start", "stop", "follow_up") else op] += 1
            if rng.random() < 0.3:
                done.wait(rng.random() * 0.005)

    def monitor():
        ended_seen: dict = {}
        flips = 0
        while not done.wait(0.005):
            watch.check(ended_seen)
            flips += 1
            if flips % 60 == 0:  # data saver mode on and off every 0.3 s or so
                saver.clear() if saver.is_set() else saver.set()

    workers = [threading.Thread(target=worker, args=(i,), name=f"stress-{i}", daemon=True) for i in range(WORKERS)]
    watcher = threading.Thread(target=monitor, name="stress-monitor", daemon=True)
    for t in (*workers, watcher):
        t.start()

    hung = None
    deadline = time.monotonic() + STRESS_S
    try:
        while time.monotonic() < deadline and not (errors or watch.violations):
            done.wait(0.05)
            now = time.monotonic()
            for i, entry in enumerate(list(busy)):
                if entry is not None and now - entry[1] > CALL_BOUND_S:
                    hung = f"worker {i} has been in {entry[0]}() for {now - entry[1]:.1f} s\n" + thread_stacks()
            if hung:
                break
    finally:
        done.set()
        for t in (*workers, watcher):
            t.join(CALL_BOUND_S)
    assert hung is None, f"seed {seed}: {hung}"
    stuck = [t.name for t in (*workers, watcher) if t.is_alive()]
    assert not stuck, f"seed {seed}: calls did not return: {stuck}\n{thread_stacks()}"
    assert not errors, f"seed {seed}: " + "\n".join(errors[:3])
    assert not watch.violations, f"seed {seed}: " + "\n\n".join(watch.violations[:3])

    # The final stop: then every thread the service made ends within its bound.
    svc.stop()
    svc.close()
    assert svc.running is False
    left = [t.name for t in join_threads(watch.threads, max(ENDS_WITHIN_S.values()))]
    assert not left, f"seed {seed}: threads still running after the final stop: {left}"

    # Nothing went wrong on the service's own threads, and every session is complete.
    assert not thread_failures, f"seed {seed}: {thread_failures[:5]}"
    unexpected = [
        f"{r.name}: {r.getMessage()} {r.exc_info[1]!r}" if r.exc_info else r.getMessage()
        for r in error_log
        if not expected_error(r)
    ]
    assert not unexpected, f"seed {seed}: " + "\n".join(unexpected[:5])
    total = sum(counts, Counter())
    print(f"\nseed {seed}, {STRESS_S:.0f} s: " + ", ".join(f"{k} {v}" for k, v in sorted(total.items())))
    assert total["start=True"] > 0 and total["stop=True"] > 0 and total["follow_up=True"] > 0
    sessions = store.query("SELECT id, ended_at FROM sessions ORDER BY id")
    begun = sorted(r.session_id for r in watch.recorders if r.session_id is not None)
    assert [r["id"] for r in sessions] == begun
    assert all(r["ended_at"] is not None for r in sessions)
    assert store.query("SELECT count(*) AS n FROM samples")[0]["n"] > 0
