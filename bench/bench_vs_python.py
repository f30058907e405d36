"""Every operation of the service and every timing function, side by side with its plain-Python
form (tests/support/reference.py), in one process and over the same in-process collaborators.

    python bench/bench_vs_python.py [--repeat 9] [--target-ms 20] [--only TEXT ...]

The collaborators that stand for input and output are the suite's quiet fakes (a store that
answers each query with rows of SQLite's own row type, a robot link that answers at once, a
recorder's session); the rest are what the service is given in production: a real recording
thread, an Event's is_set as the data saver (as the command line hands it), the host's Wi-Fi
poller and keep-active module.
Each row is the best of `--repeat` timings of each form, the two forms taking turns; the ratio
is plain Python's time over the compiled module's (above 1: the module is faster). The two
`_saver_on()` rows differ only in the data saver, a Python method in the first and a builtin in
the second: the difference between them is what one call into a Python function costs each
form (the compiled module enters the interpreter for it, plain Python stays in it).

The operations whose work is only calls into Python (`running`, `sign_in_refused`,
`rediscover`) are timed a third time, written as plainly as C allows (bench/plain_calls.c,
compiled here with the interpreter's own compiler and headers): the same reads and calls through
the C API, without the service's shortcuts or its fidelity to Python's semantics. The
compiled module's time over that form's is what the service's own layer costs them.
"""

from __future__ import annotations

import argparse
import importlib
import shlex
import sqlite3
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import timeit
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support import reference
from support.common import FakeLink, FakeRecorder, FakeStore, LiveThread, SessionRecorder
from tamberlo import facts, service
from tamberlo.wifi import WifiPoller

SERIAL = "SN0001"
FUTURE = time.time() + 10 * 365 * 86400.0  # sample times that stay fresh for the whole run


def _rows(sql: str, *values) -> list[sqlite3.Row]:
    db = sqlite3.connect(":memory:")
    db.row_factory = sqlite3.Row
    return db.execute(sql, values).fetchall()


# What the store answers: a working robot, no fresh progress, an awake heartbeat.
ANSWERS = {
    facts.JOB_FLAGS_SQL: _rows(
        "SELECT 2 AS planning_status, 0 AS planning_paused, 1 AS working_state, 0 AS recharging_status"
    ),
    facts.JOB_PHASE_SQL: _rows("SELECT ? AS ts, 2 AS planning_status, 0 AS planning_paused", FUTURE),
    facts.PROGRESS_FRESH_SQL: _rows("SELECT 0 AS n"),
    facts.HEARTBEAT_SQL: _rows("SELECT ? AS ts, 1 AS hb_working_state", FUTURE),
}


class Scene:
    """One service of a form, mid-session: its store, link, recorder and recording thread."""

    def __init__(self, cls, live: LiveThread):
        self.store = FakeStore(ANSWERS)
        self.link = FakeLink(
            device_msg={
                "planning_status": 2,
                "planning_paused": 0,
                "working_state": 1,
                "recharging_status": 0,
                "battery": 80,
            },
            plan_feedback={"job": 3, "percent": 41.5},
            wifi={"name": "home", "rssi": -48},
            streaming=False,
        )
        self.saver = threading.Event()
        self.cls = cls
        self.svc = cls(
            self.store,
            lambda: self.link,
            serial=SERIAL,
            robot_host="10.0.0.9:8883",
            locate=lambda serial: "10.0.0.9:8883",
            data_saver=self.saver.is_set,
        )
        self.svc._recorder = SessionRecorder(self.link, session_id=7, counts=(1234, {"heart_beat": 1000}))
        self.svc._thread = live.thread
        self.svc._started_at = time.time()
        self.svc._wifi_poller = WifiPoller()
        self.stopped = threading.Event()
        self.stopped.set()


def _idle(scene: Scene) -> None:
    scene.svc._recorder = scene.svc._thread = scene.svc._started_at = None


def _bursting(scene: Scene) -> None:
    scene.svc._follow_thread = threading.current_thread()  # a burst runs: a request only wakes it


def _loop_ends_at_once(scene: Scene) -> None:
    scene.svc._snapshot_stop = scene.stopped


def _builtin_saver(scene: Scene) -> None:
    scene.svc._data_saver = bool  # a data saver that is no Python function: bool() is False


def _fresh_sessions(scene: Scene) -> None:
    _idle(scene)
    service.Recorder = FakeRecorder


# (what is timed, the statement, how the scene is prepared)
OPERATIONS = [
    ("RecorderService(store, factory, serial)", "cls(store, factory, serial='SN0001')", None),
    ("running", "svc.running", None),
    ("sign_in_refused()", "svc.sign_in_refused()", None),
    ("start() + stop()", "svc.start(); svc.stop()", _fresh_sessions),
    ("_transport()", "svc._transport()", None),
    ("_snapshot_once()", "svc._snapshot_once()", None),
    ("_job_flags()", "svc._job_flags()", None),
    ("follow_up(), during a burst", "svc.follow_up()", _bursting),
    ("_follow_loop(stop), stop set", "svc._follow_loop(stopped)", None),
    ("_job_flags_moved(before)", "svc._job_flags_moved(None)", None),
    ("_job_phase()", "svc._job_phase()", None),
    ("_progress_is_fresh()", "svc._progress_is_fresh()", None),
    ("progress_once()", "svc.progress_once()", None),
    ("_store_progress(session, link)", "svc._store_progress(7, link)", None),
    ("_progress_loop(), stop set", "svc._progress_loop()", _loop_ends_at_once),
    ("keep_active_once()", "svc.keep_active_once()", None),
    ("_keep_active_loop(), stop set", "svc._keep_active_loop()", _loop_ends_at_once),
    ("wifi_once()", "svc.wifi_once()", None),
    ("_wifi_loop(), stop set", "svc._wifi_loop()", _loop_ends_at_once),
    ("_snapshot_loop(), stop set", "svc._snapshot_loop()", _loop_ends_at_once),
    ("_saver_on()", "svc._saver_on()", None),
    ("_saver_on(), a builtin as the data saver", "svc._saver_on()", _builtin_saver),
    ("_robot_awake()", "svc._robot_awake()", None),
    ("_saver_tick(now), saver off", "svc._saver_tick(1e9)", None),
    ("_saver_loop(), stop set", "svc._saver_loop()", _loop_ends_at_once),
    ("health()", "svc.health()", None),
    ("uptime()", "svc.uptime()", None),
    ("rediscover()", "svc.rediscover()", None),
    ("status()", "svc.status()", None),
    ("close(), no session", "svc.close()", _idle),
]

# The rows timed a third time, beside the same calls in plain C.
PLAIN_C = ("running", "sign_in_refused()", "rediscover()")
PLAIN_C_SOURCE = Path(__file__).with_name("plain_calls.c")

TIMING = [
    ("reconnect_wait(2)", "reconnect_wait", (2,)),
    ("restart_after_error_wait(3)", "restart_after_error_wait", (3,)),
    ("needs_restart_after_error(...)", "needs_restart_after_error", ("link failed", False, False, 100.0, 2)),
    ("needs_reconnect(...)", "needs_reconnect", (True, 30.0, 5000.0, 400.0, 1)),
    ("rediscovery_wait(True, 2)", "rediscovery_wait", (True, 2)),
    ("needs_rediscovery(...)", "needs_rediscovery", ("waiting", 700.0, 5000.0, 1)),
]


def _number(timer: timeit.Timer, target_s: float) -> int:
    """How many runs take about `target_s`."""
    n = 1
    while True:
        if timer.timeit(n) >= target_s / 4 or n >= 1 << 22:
            return max(1, int(n * target_s / max(timer.timeit(n), 1e-9)))
        n *= 4


def side_by_side(timers: list[timeit.Timer], repeat: int, target_s: float) -> list[float]:
    """The best time of each form in ns per run, the forms taking turns."""
    number = _number(timers[0], target_s)
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number)
    return [b * 1e9 for b in best]


def plain_c_class(into: Path):
    """The plain-Python class with `running`, `sign_in_refused` and `rediscover` replaced by their
    plain-C forms, compiled into `into`; or the reason it could not be built."""
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    library = into / f"plain_calls{sysconfig.get_config_var('EXT_SUFFIX')}"
    command = [*cc, "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_path('include')}", str(PLAIN_C_SOURCE)]
    try:
        built = subprocess.run([*command, "-o", str(library)], capture_output=True, text=True)
    except OSError as e:
        return f"{cc[0]} could not be run: {e}"
    if built.returncode != 0:
        return f"{shlex.join(command)} failed: {built.stderr.strip().splitlines()[-1:]}"
    sys.path.insert(0, str(into))
    try:
        plain_calls = importlib.import_module("plain_calls")
    finally:
        sys.path.remove(str(into))
    cls = reference.plain_class()
    plain_calls.install(cls, service)
    cls.new_float = staticmethod(plain_calls.new_float)
    return cls


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=9, help="timings of each form per row (default 9)")
    parser.add_argument("--target-ms", type=float, default=20.0, help="milliseconds per timing (default 20)")
    parser.add_argument("--only", nargs="*", default=(), help="rows whose name holds one of these texts")
    args = parser.parse_args()
    target_s = args.target_ms / 1000.0

    plain_class = reference.plain_class()
    built = tempfile.TemporaryDirectory()
    c_class = plain_c_class(Path(built.name))
    live = LiveThread()
    saved_recorder = service.Recorder
    print(
        f"Python {sys.version.split()[0]}, best of {args.repeat} timings of about {args.target_ms:g} ms "
        "each per form; ratio = plain Python / compiled"
    )
    print()
    print("| operation | compiled ns | plain Python ns | ratio |")
    print("|---|---:|---:|---:|")
    ratios = []
    in_c: list[tuple[str, float, float]] = []
    try:
        for title, stmt, prepare in OPERATIONS:
            if args.only and not any(text in title for text in args.only):
                continue
            classes = [service.RecorderService, plain_class]
            if title in PLAIN_C and not isinstance(c_class, str):
                classes.append(c_class)
            timers = []
            answers = []
            for cls in classes:
                scene = Scene(cls, live)
                if prepare is not None:
                    prepare(scene)
                names = {
                    "svc": scene.svc,
                    "link": scene.link,
                    "stopped": scene.stopped,
                    "cls": cls,
                    "store": scene.store,
                    "factory": lambda: scene.link,
                }
                timers.append(timeit.Timer(stmt, globals=names))
                if len(classes) == 3:
                    answers.append(eval(stmt, names))
            if answers and answers.count(answers[0]) != len(answers):
                raise SystemExit(f"{title}: the forms answer differently: {answers}")
            try:
                c, p, *plain_c = side_by_side(timers, args.repeat, target_s)
            finally:
                service.Recorder = saved_recorder
            ratios.append(p / c)
            if plain_c:
                in_c.append((title, c, plain_c[0]))
            print(f"| {title} | {c:,.0f} | {p:,.0f} | {p / c:.2f}x |", flush=True)
        if ratios:
            print()
            print(
                f"service operations: median {statistics.median(ratios):.2f}x, "
                f"lowest {min(ratios):.2f}x, highest {max(ratios):.2f}x"
            )
        if isinstance(c_class, str):
            print()
            print(f"the plain-C forms were not timed: {c_class}")
        elif in_c:
            print()
            print("| operation | compiled ns | plain C ns | compiled over plain C |")
            print("|---|---:|---:|---:|")
            for title, c, plain in in_c:
                print(f"| {title} | {c:,.0f} | {plain:,.0f} | {c / plain - 1:+.0%} |")
        print()
        print("| timing function | compiled ns | plain Python ns | ratio |")
        print("|---|---:|---:|---:|")
        timing = []
        plain_ns: list[float] = []
        for title, name, call_args in TIMING:
            if args.only and not any(text in title for text in args.only):
                continue
            compiled = timeit.Timer("f(*a)", globals={"f": getattr(service, name), "a": call_args})
            plain = timeit.Timer("f(*a)", globals={"f": getattr(reference, name), "a": call_args})
            c, p = side_by_side([compiled, plain], args.repeat, target_s)
            timing.append(p / c)
            plain_ns.append(p)
            print(f"| {title} | {c:,.0f} | {p:,.0f} | {p / c:.2f}x |", flush=True)
        if timing:
            print()
            print(f"timing functions: lowest {min(timing):.2f}x, highest {max(timing):.2f}x")
            if not isinstance(c_class, str):
                # What the call alone costs: the compiled form cannot be faster than this.
                floor = side_by_side(
                    [timeit.Timer("f(*a)", globals={"f": c_class.new_float, "a": (2,)})], args.repeat, target_s
                )[0]
                fastest = min(plain_ns)
                print(
                    f"the call alone (a C function that only returns a new float, called the same way): "
                    f"{floor:,.0f} ns; beside the fastest plain form ({fastest:,.0f} ns) that allows at most "
                    f"{fastest / floor:.1f}x"
                )
    finally:
        service.Recorder = saved_recorder
        live.end()
        built.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
