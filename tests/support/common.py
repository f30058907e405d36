"""What the test files and the benchmarks share, written once: waiting for a state, fakes of the
service's collaborators, a stand-in for a live recording thread, the simulated robot and the file
store that the fixtures hand out, the environment of a `tamberlo` subprocess or of one of the
suite's programs, running one and reading what it leaves, and the robots and config files of the
recording command."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import tamberlo
from tamberlo import columns
from tamberlo import writer as writer_module
from tamberlo.facts import THREAD_FIELDS
from tamberlo.service import RecorderService
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.threads import join_threads, service_threads
from tamberlo.transport import Transport

TESTS = Path(__file__).resolve().parents[1]  # the suite's folder, which holds this package
PROGRAMS = TESTS / "support" / "programs"  # what tests run in a process of its own, by path
STORE_FILE = "store.sqlite3"  # the name of the file store in a test's folder
JOIN_S = 10.0  # the longest a test waits for a thread it started to end
# The names of a session's loop threads: all its threads but the recording thread and the burst's.
LOOP_THREADS = tuple(name for name in THREAD_FIELDS.values() if name not in ("recorder", "follow-up"))


# -- waiting ----------------------------------------------------------------------------------


def wait_for(predicate, timeout: float = 10.0, step: float = 0.005) -> bool:
    """True as soon as `predicate()` holds; False if it still does not after `timeout` seconds.

    For a state that nothing announces (a row in the store, a counter of the service): where a
    thread or an event marks the moment, join or wait on that instead.
    """
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return bool(predicate())
        time.sleep(step)
    return True


def stop_and_join(svc, timeout: float = JOIN_S):
    """Stops `svc` and proves that every thread in its thread fields has ended; returns what
    stop() returned. The fields are read first, since a stop clears the recording thread's."""
    threads = service_threads(svc)
    stopped = svc.stop()
    left = join_threads(threads, timeout)
    assert left == [], f"still running after stop: {[t.name for t in left]}"
    return stopped


# -- fakes of the service's collaborators -------------------------------------------------------


def _failure(value, text: str) -> BaseException | None:
    """What to raise for `value`: an exception as it is, an exception class as a new one saying
    `text`; None for anything else. The caller raises it, so that its own frame is the last."""
    if isinstance(value, type) and issubclass(value, BaseException):
        return value(text)
    return value if isinstance(value, BaseException) else None


class FakeLink:
    """A robot link that answers every request at once and keeps nothing; its stream is silent.

    An answer that is an exception is raised; an exception class is raised anew at every call,
    so that no one exception object collects the tracebacks of many calls.
    """

    def __init__(self, **answers):
        given = {
            "device_msg": {"planning_status": 0},
            "plan_feedback": {"percent": 10},
            "wifi": {"name": "home", "rssi": -40},
            "keep_active": None,
            "connected": True,
            "seconds_since_message": 1.0,
            "last_message_at": 1.0,
            "host": "127.0.0.1:1",
            "streaming": True,
            "stream": None,
        }
        unknown = set(answers) - set(given)
        if unknown:
            raise TypeError(f"FakeLink has no answer {sorted(unknown)}")
        given.update(answers)
        for name, value in given.items():
            setattr(self, name, value)

    def _answer(self, name, value, serial):
        if isinstance(value, (BaseException, type)):  # the benchmarks time the plain answer
            failure = _failure(value, f"{name} failed: the link is down")
            if failure is not None:
                raise failure
        return value

    def fetch_device_msg(self, serial):
        return self._answer("fetch_device_msg", self.device_msg, serial)

    def fetch_plan_feedback(self, serial):
        return self._answer("fetch_plan_feedback", self.plan_feedback, serial)

    def fetch_wifi(self, serial):
        return self._answer("fetch_wifi", self.wifi, serial)

    def keep_app_active(self, serial):
        self._answer("keep_app_active", self.keep_active, serial)

    def set_stream(self, flag):
        self.streaming = flag

    def recv(self, timeout_s=None):
        time.sleep(timeout_s or 0.0)
        return None

    def close(self):
        pass


class FakeTransport(FakeLink):
    """A FakeLink that notes every request and stream switch in `calls`: (name, serial or flag)."""

    def __init__(self, **answers):
        super().__init__(**answers)
        self.calls = []

    def _answer(self, name, value, serial):
        self.calls.append((name, serial))
        return FakeLink._answer(self, name, value, serial)

    def set_stream(self, flag):
        self.calls.append(("set_stream", flag))
        super().set_stream(flag)


class FakeStore:
    """A sample store that answers each query text with the rows scripted for it (a callable is
    handed the parameters) and keeps nothing of what it is given.

    `fail_query` and `fail_add`, when set, are raised as FakeLink raises its answers, from the
    call itself.
    """

    def __init__(self, rows=None):
        self.rows = dict(rows or {})
        self.fail_query = None
        self.fail_add = None

    def query(self, sql, params=()):
        self._asked(sql, params)
        if self.fail_query is not None:
            raise _failure(self.fail_query, "database is locked")
        answer = self.rows.get(sql, [])
        return answer(params) if callable(answer) else answer

    def add(self, message, session_id):
        if self.fail_add is not None:
            raise _failure(self.fail_add, "disk is full")
        self._given(message, session_id)

    def flush(self):
        pass

    def _asked(self, sql, params):
        pass

    def _given(self, message, session_id):
        pass


class FakeStorage(FakeStore):
    """A FakeStore that notes every query, every message added and every flush."""

    def __init__(self, rows=None):
        super().__init__(rows)
        self.queries = []
        self.added = []
        self.flushes = 0
        self._lock = threading.Lock()

    def flush(self):
        with self._lock:
            self.flushes += 1

    def _asked(self, sql, params):
        with self._lock:
            self.queries.append((sql, params))

    def _given(self, message, session_id):
        with self._lock:
            self.added.append((message, session_id))


class SessionRecorder:
    """A recorder as the loops and the reports see it: its link, session id and counts; notes
    the Wi-Fi details stamped on it."""

    def __init__(self, transport=None, session_id=7, counts=(0, {}), skipped_idle=0):
        self.transport = transport
        self.session_id = session_id
        self.counts = counts
        self.skipped_idle = skipped_idle
        self.stamped = []

    def stamp_wifi(self, details):
        self.stamped.append(details)


class FakeRecorder:
    """What a service builds as its recorder: a session with the id `session` from the start,
    which runs until stop(). It keeps nothing; `run_error` and `stamp_error`, when set, are
    raised as FakeLink raises its answers."""

    session = 1
    counts = (0, {})
    run_error = None
    stamp_error = None

    def __init__(self, *, transport, storage, serial, note, idle_interval_s):
        self.transport = transport
        self.session_id = self.session
        self.skipped_idle = 0
        self._stop = threading.Event()

    def run(self):
        if self.run_error is not None:
            raise _failure(self.run_error, "the recorder failed")
        self._stop.wait()

    def stop(self):
        self._stop.set()

    def stamp_wifi(self, details):
        if self.stamp_error is not None:
            raise _failure(self.stamp_error, "the session is gone")


class ScriptedRecorder(FakeRecorder):
    """A FakeRecorder whose session the test scripts through class attributes, which the
    `fake_recorder` fixture resets: when the session id comes (after `session_after_s`, never
    for None), what run() raises, whether stop() is ignored. Notes its instances, what it was
    built with and the Wi-Fi details stamped on it."""

    session_after_s = 0.0
    ignore_stop = False
    instances: list = []
    next_id = 1

    def __init__(self, **built_with):
        super().__init__(**built_with)
        self.kwargs = built_with
        self.session_id = None
        self.stamped = []
        self._release = threading.Event()
        ScriptedRecorder.instances.append(self)

    def run(self):
        if self.run_error is not None:
            raise _failure(self.run_error, "the recorder failed")
        if self.session_after_s is not None:
            if self.session_after_s:
                time.sleep(self.session_after_s)
            self.session_id = ScriptedRecorder.next_id
            ScriptedRecorder.next_id += 1
        if self.ignore_stop:
            self._release.wait(JOIN_S)
        else:
            self._stop.wait()

    def stamp_wifi(self, details):
        self.stamped.append(details)

    def end(self):
        """Ends the session, whatever the script said."""
        self._stop.set()
        self._release.set()


class Poller:
    """A Wi-Fi poller that answers every snapshot with `details` and notes who asked."""

    def __init__(self, details=None):
        self.details = {} if details is None else details
        self.calls = []

    def snapshot(self, transport, serial):
        self.calls.append((transport, serial))
        return self.details


class Clock:
    """A stand-in for the module's `time`: the clock stands still at `now`, sleeping takes no time."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        pass


class LiveThread:
    """A live recording thread, so that a service's `running` is true: it waits until end()."""

    def __init__(self):
        self._done = threading.Event()
        self.thread = threading.Thread(target=self._done.wait, name="recorder", daemon=True)
        self.thread.start()

    def end(self):
        self._done.set()
        self.thread.join(JOIN_S)
        assert not self.thread.is_alive()


def make_service(storage=None, transport=None, **kwargs):
    """A service over fakes, its factory handing out `transport`; returns (service, storage,
    transport)."""
    storage = storage if storage is not None else FakeStorage()
    transport = transport if transport is not None else FakeTransport()
    kwargs.setdefault("serial", "S1")
    svc = RecorderService(storage, lambda: transport, **kwargs)
    return svc, storage, transport


def live_service(storage=None, transport=None, *, thread, session_id=7, **kwargs):
    """A service whose session looks live without starting anything: a SessionRecorder over its
    link, `thread` as its recording thread and a Poller; returns (service, storage, transport)."""
    svc, storage, transport = make_service(storage, transport, **kwargs)
    svc._recorder = SessionRecorder(transport, session_id)
    svc._thread = thread
    svc._wifi_poller = Poller()
    return svc, storage, transport


# -- the simulated robot and the file store ---------------------------------------------------


def robot_threads() -> list[threading.Thread]:
    """The threads of simulated robots and of robot links."""
    return [t for t in threading.enumerate() if t.name.startswith(("sim-", "transport-reader"))]


@contextlib.contextmanager
def sim_robot(**options):
    """A started SimRobot made with `options`; stopped at the end, which its threads and those
    of the links to it must have ended within JOIN_S."""
    before = set(robot_threads())
    robot = SimRobot(**options).start()
    try:
        yield robot
    finally:
        robot.stop()
        left = join_threads([t for t in robot_threads() if t not in before], JOIN_S)
        assert left == [], f"still running after the robot stopped: {[t.name for t in left]}"


def robot_service(robot, store, *, key=None, endpoint=None, timeout_s=2.0, **kwargs):
    """A service recording the simulated `robot` into `store` over real links, signed in with
    `key` (the robot's own by default), at `endpoint`'s address when one is given."""

    def factory():
        host, port = endpoint.get() if endpoint is not None else robot.address
        return Transport(host, port, robot.serial, robot.key if key is None else key, timeout_s=timeout_s)

    return RecorderService(store, factory, serial=robot.serial, **kwargs)


def file_store(folder) -> Storage:
    """A file store in `folder`, committing every twentieth of a second."""
    return Storage(Path(folder) / STORE_FILE, commit_every_s=0.05)


def waiting_bytes(messages, session_id=1) -> int:
    """The bytes `messages` take of a store's budget while they wait to be stored."""
    return sum(writer_module._size(columns.row_of(m, session_id)) for m in messages)


def lost(store, serial) -> dict[str, int]:
    """{reason: samples} the robot `serial` lost in `store`."""
    return {reason: n for reason, (n, _, _) in store.losses(serial).by_reason().items()}


def stored_kinds(store, session_id) -> dict[str, int]:
    """{kind: samples} of a session, as stored."""
    rows = store.query("SELECT kind, count(*) AS n FROM samples WHERE session_id = ? GROUP BY kind", (session_id,))
    return {r["kind"]: r["n"] for r in rows}


# -- subprocesses -----------------------------------------------------------------------------


def command_env(**extra) -> dict:
    """The environment for a subprocess that imports the same tamberlo as this process, without
    a robot's key, serial or config file of the caller's, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in ("TAMBERLO_KEY", "TAMBERLO_SERIAL", "TAMBERLO_CONFIG")}
    package_parent = Path(tamberlo.__file__).resolve().parent.parent
    if not {"site-packages", "dist-packages"} & set(package_parent.parts):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package_parent), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def program(name: str) -> str:
    """The path of the suite's program `name` (support/programs/<name>.py), to run with python."""
    path = PROGRAMS / f"{name}.py"
    if not path.is_file():
        raise FileNotFoundError(f"the suite has no program {name!r} in {PROGRAMS}")
    return str(path)


def program_env(**extra) -> dict:
    """command_env(**extra) with the suite's folder on PYTHONPATH, for a program that imports the
    support package."""
    env = command_env(**extra)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    return env


WAIT_S = 15.0  # the longest any one expected line of a subprocess may take


def run(*args, env=None, timeout=60.0) -> subprocess.CompletedProcess:
    """Runs `tamberlo *args` to its end, its output captured as text."""
    return subprocess.run(
        [sys.executable, "-m", "tamberlo", *args],
        capture_output=True,
        text=True,
        env=env or command_env(),
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


class Command:
    """A running `tamberlo` subprocess (or, with `program`, `python <program> *args`) whose
    output lines are collected as they come."""

    def __init__(self, *args, env=None, stdin=False, program=("-m", "tamberlo")) -> None:
        self.args = args
        self.proc = subprocess.Popen(
            [sys.executable, *program, *args],
            env=env or command_env(),
            text=True,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.out: list[str] = []
        self.err: list[str] = []
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(s, lines), daemon=True)
            for s, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines) -> None:
        for line in stream:
            with self._changed:
                lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def expect(
        self, pattern: str, after: int = 0, timeout: float = WAIT_S, *, stderr: bool = False
    ) -> tuple[int, re.Match]:
        """The first stdout (or stderr) line from index `after` on that matches, waiting for it."""
        lines = self.err if stderr else self.out
        found = None

        def seen():
            nonlocal found
            for i in range(after, len(lines)):
                match = re.search(pattern, lines[i])
                if match:
                    found = (i, match)
                    return True
            return self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)

        with self._changed:
            self._changed.wait_for(seen, timeout)
        assert found is not None, f"no line matching {pattern!r} from {self.args[0]}:\n" + self.dump()
        return found

    def send(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def end(self, *signals_to_send, timeout: float = 30.0) -> int:
        for number in signals_to_send or (signal.SIGINT,):
            self.proc.send_signal(number)
        return self.wait(timeout)

    def wait(self, timeout: float = 30.0) -> int:
        rc = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5.0)
            assert not reader.is_alive()
        return rc

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for reader in self._readers:
            reader.join(5.0)
            assert not reader.is_alive()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()

    def dump(self) -> str:
        return "\n".join(["-- stdout", *self.out, "-- stderr", *self.err])


# -- robots and config files for the recording command ----------------------------------------


def simulate(commands, speed: str, *extra):
    """A `tamberlo simulate` robot (`commands` is the fixture) and what it prints of itself:
    address, host, port, serial, key."""
    sim = commands("simulate", "--speed", speed, *extra, stdin=True)
    info = {k: sim.expect(rf"^{k}: (\S+)")[1][1] for k in ("address", "serial", "key")}
    info["host"], info["port"] = info["address"].rsplit(":", 1)
    return sim, info


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def write_config(folder: Path, robots: list[dict], **settings) -> Path:
    """A config file recording `robots` into folder/job.sqlite3; each robot's key in a key file."""
    lines = [f"{k} = {_toml(v)}" for k, v in settings.items()] + ["[store]", 'path = "job.sqlite3"']
    for robot in robots:
        key_file = folder / f"{robot['name']}.key"
        key_file.write_text(robot.pop("key") + "\n")
        key_file.chmod(0o600)
        lines += ["[[robot]]", *(f"{k} = {_toml(v)}" for k, v in robot.items()), f'key_file = "{key_file.name}"']
    path = folder / "job.toml"
    path.write_text("\n".join(lines) + "\n")
    path.chmod(0o600)
    return path


def _toml(value) -> str:
    return str(value).lower() if isinstance(value, bool) else (f'"{value}"' if isinstance(value, str) else str(value))


def robot_of(name: str, info: dict, **changes) -> dict:
    return {
        "name": name,
        "host": info["host"],
        "port": int(info["port"]),
        "serial": info["serial"],
        "key": info["key"],
        **changes,
    }


# -- what the recording command writes --------------------------------------------------------


def summary_of(lines: list[str]) -> dict[str, str]:
    """The fields of the summary a recording job prints at its end."""
    at = lines.index("recording ended")
    return dict(
        re.fullmatch(r"\s+([^:]+):\s+(.*)", line).groups()
        for line in lines[at + 1 :]
        if re.fullmatch(r"\s+([^:]+):\s+(.*)", line)
    )


def kinds_of(text: str) -> dict[str, int]:
    return {k: int(n) for k, n in re.findall(r"(\w+) (\d+)", text.partition("(")[2])}


def session_ids(text: str) -> list[int]:
    """The ids a summary's `sessions:` field names ("2 (ids 4, 5)", "none"), checked against
    the count it gives first."""
    if text == "none":
        return []
    found = re.fullmatch(r"(\d+) \(ids? ([\d, ]+)\)", text)
    assert found, text
    ids = [int(i) for i in found.group(2).split(", ")]
    assert len(ids) == int(found.group(1)), text
    return ids


def check_file_matches(db: Path, summary: dict[str, str]) -> list[dict]:
    """The file is whole, every session ended, and it holds what the summary says."""
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    with Storage(db) as store:
        ids = session_ids(summary["sessions"])
        sessions = [s for s in store.sessions() if s["id"] in ids]
        assert [s["id"] for s in sessions] == ids
        assert all(s["ended_at"] is not None for s in sessions)
        kinds: dict[str, int] = {}
        for s in sessions:
            for kind in s["counts"]:
                kinds[kind] = kinds.get(kind, 0) + len(store.samples(s["id"], kind))
    assert kinds == kinds_of(summary["messages"])
    assert sum(kinds.values()) == int(summary["messages"].split()[0])
    return sessions


def status_fields(line: str) -> dict[str, str]:
    """The fields of a plain status line, read as logfmt: a quoted value unquoted."""
    fields = {}
    for key, quoted, bare in re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|(\S*))', line.removeprefix("status ")):
        fields[key] = re.sub(r"\\(.)", r"\1", quoted) if quoted else bare
    return fields


def robot_summaries(lines: list[str]) -> dict[str, dict[str, str]]:
    """{robot name: its fields} of the summary's robot blocks."""
    at = lines.index("recording ended")
    blocks: dict[str, dict[str, str]] = {}
    current = None
    for line in lines[at + 1 :]:
        heading = re.fullmatch(r"  robot (\S.*)", line)
        field = re.fullmatch(r"    ([^:]+):\s+(.*)", line)
        if heading:
            current = blocks.setdefault(heading.group(1), {})
        elif field and current is not None:
            current[field.group(1)] = field.group(2)
    return blocks
