"""What the recording job tells the service manager that started it: the real `tamberlo record` in
a subprocess, with NOTIFY_SOCKET naming a datagram socket the test binds (standing in for the
manager's) and a short watchdog: READY=1 once every robot has had its first try, WATCHDOG=1 while
the job works and not while its store cannot take samples, STOPPING=1 at SIGTERM, and a job that
never minds a manager that went away."""

from __future__ import annotations

import contextlib
import os
import re
import resource
import signal
import socket
import sqlite3
import time
import uuid

import pytest

from support.common import WAIT_S, command_env, robot_of, simulate, write_config
from tamberlo.notify import Notifier

JOB = ("--speed", "300", "--status-every", "0.2", "--plain")
WATCHDOG_USEC = "400000"  # a ping every fifth of a second


class Manager:
    """The service manager's end: a bound datagram socket, and the messages it was sent, each as
    {field: value}, in the order they came."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(b"\0" + name[1:].encode() if name.startswith("@") else name)
        self.seen: list[dict[str, str]] = []

    def env(self, **extra) -> dict:
        return command_env(NOTIFY_SOCKET=self.name, WATCHDOG_USEC=WATCHDOG_USEC, **extra)

    def _take(self, data: bytes) -> dict[str, str]:
        message = dict(line.split("=", 1) for line in data.decode().split("\n"))
        self.seen.append(message)
        return message

    def expect(self, field: str, pattern: str = "", timeout: float = WAIT_S) -> dict[str, str]:
        """The next message with `field` matching `pattern`, waiting for it; those before it are
        kept in `seen` too."""
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(0.0, deadline - time.monotonic()))
            try:
                message = self._take(self.sock.recv(4096))
            except (TimeoutError, BlockingIOError):
                pytest.fail(f"no {field}={pattern} came; the manager was sent {self.seen}")
            if field in message and re.search(pattern, message[field]):
                return message

    def drain(self) -> list[dict[str, str]]:
        """What was sent and not yet read."""
        self.sock.setblocking(False)
        taken = []
        with contextlib.suppress(BlockingIOError):
            while True:
                taken.append(self._take(self.sock.recv(4096)))
        return taken

    def count(self, field: str) -> int:
        return sum(field in message for message in self.seen)

    def close(self) -> None:
        self.sock.close()
        if not self.name.startswith("@"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.name)


@pytest.fixture
def manager(tmp_path):
    made = []

    def make(kind: str = "path") -> Manager:
        name = str(tmp_path / "notify") if kind == "path" else f"@tamberlo-test-{uuid.uuid4().hex}"
        made.append(Manager(name))
        return made[-1]

    yield make
    for m in made:
        m.close()


def sessions_in(db) -> int:
    with contextlib.closing(sqlite3.connect(db, timeout=30)) as conn:
        return conn.execute("SELECT count(*) FROM sessions").fetchone()[0]


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_the_built_in_robot_is_ready_once_recording_pings_while_it_records_and_says_it_stops(
    commands, manager, tmp_path, kind
):
    listener = manager(kind)
    db = tmp_path / "r.sqlite3"
    rec = commands("record", "--db", str(db), *JOB, env=listener.env())
    ready = listener.expect("READY", "^1$")
    # Ready once the first session is begun, which is committed at once.
    assert sessions_in(db) == 1
    assert ready["STATUS"] == "recording 1 of 1 robot"
    for _ in range(3):
        listener.expect("WATCHDOG", "^1$")
    rec.proc.send_signal(signal.SIGTERM)
    listener.expect("STOPPING", "^1$")
    assert rec.wait() == 0, rec.dump()
    listener.drain()
    assert listener.count("READY") == 1, listener.seen


@pytest.mark.slow
def test_ready_waits_for_every_robots_first_try_and_robots_held_or_waiting_do_not_stop_the_pings(
    commands, manager, tmp_path
):
    kitchen, info = simulate(commands, "300")
    kitchen.send("refuse")
    kitchen.expect(r"^ok refuse")
    # The hall "robot" takes the job's link and says nothing until the test lets it go.
    hall = socket.create_server(("127.0.0.1", 0))
    hall.settimeout(WAIT_S)
    late = {"host": "127.0.0.1", "port": hall.getsockname()[1], "serial": "HALL0001", "key": "hall-key-5e2a9c"}
    config = write_config(tmp_path, [robot_of("kitchen", info), {"name": "hall", **late}])
    listener = manager()
    rec = commands("record", "--config", str(config), *JOB, "--link-timeout", "30", env=listener.env())
    with hall:
        link, _ = hall.accept()
        with link:
            # The hall's first sign-in is under way: the job is not ready.
            assert listener.drain() == [], listener.seen
    ready = listener.expect("READY", "^1$")
    assert re.fullmatch(r"recording 0 of 2 robots; (held: kitchen; )?waiting: (kitchen, )?hall", ready["STATUS"]), ready
    held = "recording 0 of 2 robots; held: kitchen; waiting: hall"
    if ready["STATUS"] != held:
        listener.expect("STATUS", f"^{held}$")
    for _ in range(3):
        listener.expect("WATCHDOG", "^1$")
    rec.proc.send_signal(signal.SIGTERM)
    listener.expect("STOPPING", "^1$")
    assert rec.wait() == 1, rec.dump()
    listener.drain()
    assert listener.count("READY") == 1, listener.seen


@pytest.mark.slow
def test_the_pings_stop_while_the_store_cannot_take_samples_and_come_back_with_room(commands, manager, tmp_path):
    listener = manager()
    db = tmp_path / "full.sqlite3"
    rec = commands("record", "--db", str(db), *JOB, env=listener.env())
    listener.expect("READY", "^1$")
    rec.expect(r'^status .* messages="[1-9]')
    listener.expect("WATCHDOG", "^1$")
    # The log moved into the file, the file may not grow: the next commit fails.
    with contextlib.closing(sqlite3.connect(db, timeout=30)) as conn:
        assert conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (os.path.getsize(db), resource.RLIM_INFINITY))
    listener.expect("STATUS", "; the store: the file has reached the size limit of the process$")
    # Ten more views, many passes of the job's loop and many times the watchdog was due: no ping.
    full_from = len(rec.out)
    rec.expect(r"^status ", after=full_from + 10)
    wedged = listener.drain()
    assert not [m for m in wedged if "WATCHDOG" in m], wedged
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    rec.expect(r"there is room again", stderr=True)
    listener.expect("STATUS", "^(?!.*the store)")
    listener.expect("WATCHDOG", "^1$")
    rec.proc.send_signal(signal.SIGTERM)
    listener.expect("STOPPING", "^1$")
    assert rec.wait() == 0, rec.dump()


@pytest.mark.slow
def test_a_manager_that_goes_away_never_troubles_the_job(commands, manager, tmp_path):
    listener = manager()
    rec = commands("record", "--db", str(tmp_path / "r.sqlite3"), *JOB, env=listener.env())
    listener.expect("WATCHDOG", "^1$")
    listener.close()
    # Ten views later (the job has tried to ping the socket that is gone many times) it ends as asked.
    rec.expect(r"^status ", after=len(rec.out) + 10)
    assert rec.end(signal.SIGTERM) == 0, rec.dump()
    assert rec.err == [], rec.dump()


@pytest.mark.parametrize(
    "watchdog, pings",
    [
        ({"WATCHDOG_USEC": "400000"}, 0.2),
        ({"WATCHDOG_USEC": "400000", "WATCHDOG_PID": str(os.getpid())}, 0.2),
        ({"WATCHDOG_USEC": "400000", "WATCHDOG_PID": "1"}, None),  # the watchdog is another process's
        ({"WATCHDOG_USEC": "0"}, None),
        ({"WATCHDOG_USEC": "soon"}, None),
        ({}, None),
    ],
)
@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_what_the_environment_asks_for_is_what_the_manager_is_sent(manager, watchdog, pings, kind):
    listener = manager(kind)
    notifier = Notifier({"NOTIFY_SOCKET": listener.name, **watchdog})
    assert notifier.ping_every == pings
    assert notifier.ready("recording 1 of 1 robot")
    assert notifier.watchdog() == (pings is not None)
    assert notifier.status("recording 1 of 1 robot") is False  # unchanged: not sent again
    assert notifier.stopping("stopping:\nnow")
    notifier.close()
    assert listener.drain() == [
        {"READY": "1", "STATUS": "recording 1 of 1 robot"},
        *([{"WATCHDOG": "1"}] if pings is not None else []),
        {"STOPPING": "1", "STATUS": "stopping: now"},
    ]


@pytest.mark.parametrize("name", [None, "gone", "@tamberlo-test-nobody", "vsock:2:1234"])
def test_without_a_manager_or_with_one_gone_nothing_is_sent_and_nothing_raised(tmp_path, name):
    environ = {"WATCHDOG_USEC": "400000"}
    if name is not None:
        environ["NOTIFY_SOCKET"] = str(tmp_path / name) if name == "gone" else f"{name}-{uuid.uuid4().hex}"
    notifier = Notifier(environ)
    assert notifier.active == (name in ("gone", "@tamberlo-test-nobody"))
    assert notifier.ready("recording") is False
    assert notifier.watchdog() is False and notifier.status("waiting") is False and notifier.stopping() is False
    notifier.close()
