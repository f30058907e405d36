"""A recording job of many robots, spread over worker processes: each worker carries its share
of the robots with their services and supervisors and writes their samples into the one file
through SQLite's own locking; the job's own process keeps a stand-in for each robot, brought up
to date by its worker's reports, which the panel, the summary, the metrics and the web view
read as they read a robot recorded in the job's process. The job owns the file's hold, the
retention, the view and the exit code; a worker that dies is started again, its robots'
sessions closed at their last samples, as `tamberlo check --repair` closes them, and new ones
begun."""

from __future__ import annotations

import contextlib
import logging
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from multiprocessing.connection import Connection
from typing import TYPE_CHECKING, Any, cast

from tamberlo import holds, reads
from tamberlo import service as service_module
from tamberlo.budget import Budget, Losses
from tamberlo.cli.config import RobotEntry
from tamberlo.cli.console import ServiceWords, record_text
from tamberlo.cli.robots import LET_GO_S, RobotRun, begin_all, halt_all, result_of, scale_intervals
from tamberlo.facts import address_text
from tamberlo.files import open_store
from tamberlo.texts import UserError, count, describe
from tamberlo.threads import service_threads

if TYPE_CHECKING:
    from tamberlo.facts import StatusReport
    from tamberlo.storage import Storage
    from tamberlo.supervisor import Decision

log: logging.Logger = logging.getLogger(__name__)

# A worker carries about this many robots: the threads of a hundred or two services share one
# interpreter lock well; past that their wake-ups cost more than the work they wake up to (at 30
# times real time, 1,000 robots were recorded at 86% of their rate by 8 workers, at 65-80% by 4).
ROBOTS_PER_WORKER = 125
# At most this many workers for each core the job may run on: a worker's robots are taken down at
# a stop one after another under its interpreter lock, so that more workers than cores stop a large
# job sooner (5,000 robots at real speed: 5.9-8.1 s with two a core, 6.6-10.8 s with one), at a
# few tens of MiB each.
WORKERS_PER_CORE = 2
REPORT_EVERY_S = 1.0  # how often a worker tells the job how its robots stand
RESTART_AFTER_S = 1.0  # a worker that died is started again this long after
START_WITHIN_S = 60.0  # a worker that has not begun its robots by then is taken as broken
# What a worker closes a session with when the worker before it died in the middle of it.
LEFT_BY_WORKER = "the worker process recording it stopped without closing the session; closed by the recording job"


def workers_for(robots: int, cores: int | None = None) -> int:
    """How many worker processes a job of `robots` robots uses when its config does not say:
    one for every ROBOTS_PER_WORKER robots, at most WORKERS_PER_CORE for each core this process
    may run on; 1 means that the job records every robot in its own process."""
    if cores is None:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, min(WORKERS_PER_CORE * cores, math.ceil(robots / ROBOTS_PER_WORKER)))


def shares(entries: Sequence[RobotEntry], workers: int) -> list[list[RobotEntry]]:
    """The robots split into `workers` shares of sizes that differ by one at most, in order."""
    n = max(1, min(workers, len(entries)))
    size, extra = divmod(len(entries), n)
    out: list[list[RobotEntry]] = []
    at = 0
    for i in range(n):
        take = size + (1 if i < extra else 0)
        out.append(list(entries[at : at + take]))
        at += take
    return out


# -- what passes between the job and a worker -----------------------------------------------


@dataclass(frozen=True)
class WorkerTask:
    """What a worker needs to record its share of the robots: plain values only."""

    index: int
    db: str
    entries: list[RobotEntry]
    speed: float
    link_timeout: float
    note: str | None  # the job's note; else each robot's own, else `fallback_note`
    fallback_note: str | None
    sign_in_retry_s: float | None
    labelled: bool
    data_saver: bool
    backlog_bytes: int  # a robot's link backlog
    job_backlog_bytes: int  # this worker's share of the job's
    store_backlog_bytes: int
    job_store_backlog_bytes: int
    log_level: int
    verbose: bool


@dataclass(frozen=True)
class RobotReport:
    """How one robot of a worker stands at one moment, as the job's views read it."""

    status: dict[str, Any]
    sign_in_refused: bool
    progress_reads: int
    by_kind: dict[str, int]
    sessions: list[int]
    streaming: bool
    address: str
    last_decision: Decision | None
    totals: dict[str, int]
    recorded_s: float
    failure: str | None
    stopping: bool
    losses: dict[str, tuple[int, float, float]]
    outcome: tuple[bool, str] | None
    trouble: str | None  # the worker's store's


def report_of(robot: RobotRun, trouble: str | None) -> RobotReport:
    """The report of one robot of this worker now."""
    status = robot.service.status()
    link = robot.transport
    return RobotReport(
        status=dict(status),
        sign_in_refused=bool(robot.service.sign_in_refused()),
        progress_reads=int(getattr(robot.service, "_progress_reads", 0)),
        by_kind=dict(robot.store.by_kind),
        sessions=robot.store.sessions,
        streaming=link is not None and link.streaming,
        address=robot.endpoint.address,
        last_decision=robot.supervisor.last_decision,
        totals=dict(robot.supervisor.totals),
        recorded_s=robot.recorded_s(status),
        failure=robot.failure,
        stopping=robot.stopping,
        losses=robot.losses().by_reason(),
        outcome=robot.outcome,
        trouble=trouble,
    )


class _Channel:
    """One end of the link between the job and a worker: sends from any thread, one at a time."""

    def __init__(self, conn: Connection) -> None:
        self.conn: Connection = conn
        self._lock = threading.Lock()
        self.broken: bool = False

    def send(self, message: tuple[Any, ...]) -> bool:
        with self._lock:
            if self.broken:
                return False
            try:
                self.conn.send(message)
                return True
            except (OSError, ValueError):
                self.broken = True
                return False


# -- the worker's side ----------------------------------------------------------------------


class _Told:
    """A robot's supervisor's lines, sent to the job to be written there."""

    def __init__(self, channel: _Channel) -> None:
        self.channel = channel

    def attention(self, text: str) -> None:
        self.channel.send(("attention", text))

    def decision(self, decision: Decision, prefix: str = "") -> None:
        self.channel.send(("decision", decision, prefix))


class _Forward(logging.Handler):
    """The worker's log records, sent to the job, which writes them where its own go."""

    def __init__(self, channel: _Channel, verbose: bool) -> None:
        super().__init__()
        self.channel = channel
        self.verbose = verbose

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.channel.send(("log", record.name, record.levelno, record_text(record, self.verbose)))
        except Exception:
            self.handleError(record)


def worker_main(fd: int) -> None:
    """A worker process: reads its WorkerTask from the connection on `fd`, records its robots
    until the job says stop (or goes away), then sends their last reports."""
    # The terminal's Ctrl-C, a hang-up and the data saver's signal are the job's to answer; a
    # SIGTERM sent to every process of the job (as service managers do) ends this worker as a
    # stop from the job would.
    for name in ("SIGINT", "SIGHUP", "SIGUSR1"):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a full file is the store's to ride out
    conn = Connection(fd)
    channel = _Channel(conn)
    task = cast("WorkerTask", conn.recv())
    root = logging.getLogger()
    root.addHandler(_Forward(channel, task.verbose))
    root.setLevel(task.log_level)
    logging.getLogger("tamberlo.service").addFilter(ServiceWords())
    try:
        _Worker(task, channel, stop).run()
    except UserError as exc:
        channel.send(("failed", str(exc)))
    except Exception as exc:
        log.exception("worker %s stopped", task.index)
        channel.send(("failed", f"worker {task.index} stopped on {describe(exc)}"))


class _Worker:
    def __init__(self, task: WorkerTask, channel: _Channel, stop: threading.Event) -> None:
        self.task = task
        self.channel = channel
        self.stop = stop
        self.deadline: float | None = None  # when the job wants the robots down (monotonic)
        self.robots: list[RobotRun] = []
        self.storage: Storage | None = None

    def run(self) -> None:
        task = self.task
        scale_intervals(service_module, task.speed)
        self.storage = open_store(
            task.db,
            create=True,
            checked=True,
            max_waiting_bytes=task.job_store_backlog_bytes,
            robot_waiting_bytes=task.store_backlog_bytes,
        )
        try:
            self._record()
        finally:
            with contextlib.suppress(Exception):
                self.storage.close()
        self.channel.send(("done", self._reports()))

    def _record(self) -> None:
        task = self.task
        assert self.storage is not None
        backlog = Budget(task.job_backlog_bytes)
        told = _Told(self.channel)
        self.robots = [
            RobotRun(
                entry,
                self.storage,
                told,
                speed=task.speed,
                link_timeout=task.link_timeout,
                note=task.note or entry.note or task.fallback_note,
                labelled=task.labelled,
                sign_in_retry_s=task.sign_in_retry_s,
                backlog=backlog.child(task.backlog_bytes),
            )
            for entry in task.entries
        ]
        for robot in self.robots:
            if task.data_saver:
                robot.saver.set()
        old_hook, threading.excepthook = threading.excepthook, self._thread_died
        commands = threading.Thread(target=self._commands, name="job commands", daemon=True)
        commands.start()
        try:
            begin_all(self.robots, self.stop.is_set, self.stop.wait)
            self.channel.send(("begun", self._reports()))
            for robot in self.robots:
                if self.stop.is_set():
                    break
                robot.supervise()
            while not self.stop.wait(REPORT_EVERY_S):
                if not self.channel.send(("report", self._reports())):
                    break  # the job is gone
            # Done by the job's deadline: the robots let go, then what waits is committed.
            deadline = self.deadline if self.deadline is not None else time.monotonic() + 3.0
            halt_all(self.robots, deadline - 0.25)
            self.storage.flush()
        finally:
            threading.excepthook = old_hook

    def _reports(self) -> list[RobotReport]:
        trouble = self.storage.trouble if self.storage is not None else None
        return [report_of(robot, trouble) for robot in self.robots]

    def _commands(self) -> None:
        """What the job asks, until it says stop or goes away (which is a stop too)."""
        while True:
            try:
                message = self.channel.conn.recv()
            except (EOFError, OSError):
                self.stop.set()
                return
            what = message[0]
            if what == "stop":
                self.deadline = message[1]
                self.stop.set()
                return
            robot = self.robots[message[1]] if len(message) > 1 and message[1] < len(self.robots) else None
            if robot is None:
                continue
            if what == "saver":
                (robot.saver.set if message[2] else robot.saver.clear)()
            elif what == "key":
                robot.set_key(message[2])
            elif what == "retry":
                threading.Thread(
                    target=robot.supervisor.retry_sign_in, name=f"sign-in {robot.name}", daemon=True
                ).start()

    def _thread_died(self, died: threading.ExceptHookArgs) -> None:
        robot = next(
            (
                r
                for r in self.robots
                if died.thread is not None
                and (died.thread in service_threads(r.service) or died.thread is r.supervisor_thread)
            ),
            None,
        )
        if robot is None or self.stop.is_set() or not isinstance(died.exc_value, Exception):
            threading.__excepthook__(died)
            return
        assert died.thread is not None
        why = f"its {died.thread.name} thread stopped on {describe(died.exc_value)}"
        if robot.fail(why):
            self.channel.send(("attention", f"{robot.prefix}{why}; the robot counts as failed"))


# -- the job's side -------------------------------------------------------------------------


class _Address:
    def __init__(self, address: str) -> None:
        self.address: str = address


class _Stream:
    def __init__(self, streaming: bool) -> None:
        self.streaming: bool = streaming


class _RemoteService:
    """The reads of a robot's service that the views make, from its newest report."""

    def __init__(self, robot: RemoteRobot) -> None:
        self._robot = robot

    def status(self) -> StatusReport:
        return cast("StatusReport", dict(self._robot.report.status))

    def sign_in_refused(self) -> bool:
        return self._robot.report.sign_in_refused

    @property
    def _progress_reads(self) -> int:
        return self._robot.report.progress_reads + self._robot.banked_progress_reads


class _RemoteSupervisor:
    def __init__(self, robot: RemoteRobot) -> None:
        self._robot = robot

    @property
    def last_decision(self) -> Decision | None:
        return self._robot.report.last_decision

    @property
    def totals(self) -> dict[str, int]:
        totals = dict(self._robot.report.totals)
        totals["restarts"] = totals.get("restarts", 0) + self._robot.worker_restarts
        return totals

    def retry_sign_in(self) -> None:
        self._robot.tell(("retry", self._robot.index))


class _RemoteStore:
    """The robot's counts from its reports; its newest samples read from the file by the job's
    own store."""

    def __init__(self, robot: RemoteRobot, storage: Storage) -> None:
        self._robot = robot
        self._storage = storage

    @property
    def by_kind(self) -> dict[str, int]:
        totals = dict(self._robot.banked_by_kind)
        for kind, n in self._robot.report.by_kind.items():
            totals[kind] = totals.get(kind, 0) + n
        return totals

    @property
    def sessions(self) -> list[int]:
        return [*self._robot.banked_sessions, *self._robot.report.sessions]

    def newest_device_status(self, serial: str | None) -> dict[str, Any] | None:
        return self._storage.newest_device_status(serial)

    def newest_sample(self, session_id: int | None, kind: str) -> dict[str, Any] | None:
        return self._storage.newest_sample(session_id, kind)


class _RemoteSaver:
    def __init__(self, robot: RemoteRobot, on: bool) -> None:
        self._robot = robot
        self._on = on

    def is_set(self) -> bool:
        return self._on

    def set(self) -> None:
        self._on = True
        self._robot.tell(("saver", self._robot.index, True))

    def clear(self) -> None:
        self._on = False
        self._robot.tell(("saver", self._robot.index, False))


def _first_report(entry: RobotEntry) -> RobotReport:
    assert entry.host is not None and entry.port is not None
    return RobotReport(
        status={
            "state": "stopped",
            "running": False,
            "connected": False,
            "sessionId": None,
            "error": None,
            "secondsSinceMessage": None,
            "elapsed": 0.0,
            "snapshots": 0,
            "skippedIdle": 0,
            "activeSignals": 0,
            "host": None,
        },
        sign_in_refused=False,
        progress_reads=0,
        by_kind={},
        sessions=[],
        streaming=False,
        address=address_text(entry.host, entry.port),
        last_decision=None,
        totals={},
        recorded_s=0.0,
        failure=None,
        stopping=False,
        losses={},
        outcome=None,
        trouble=None,
    )


class RemoteRobot:
    """A robot recorded by a worker, as the job's process sees it: what the panel, the summary,
    the metrics and the web view read of a robot, from its worker's newest report."""

    def __init__(self, entry: RobotEntry, index: int, worker: Worker, storage: Storage, *, labelled: bool) -> None:
        self.name: str = entry.name
        self.serial: str | None = entry.serial
        self.key: str | None = entry.key
        self.index: int = index  # in its worker's share
        self.worker: Worker = worker
        self.prefix: str = f"{entry.name}: " if labelled else ""
        self.report: RobotReport = _first_report(entry)
        self.service: _RemoteService = _RemoteService(self)
        self.supervisor: _RemoteSupervisor = _RemoteSupervisor(self)
        self.store: _RemoteStore = _RemoteStore(self, storage)
        self.saver: _RemoteSaver = _RemoteSaver(self, entry.data_saver)
        self.supervisor_thread: threading.Thread | None = None  # its worker watches it
        self.lost_with_worker: str | None = None  # set when its worker could not be started again
        # What the robot's earlier workers recorded, before one of them died.
        self.banked_sessions: list[int] = []
        self.banked_by_kind: dict[str, int] = {}
        self.banked_recorded_s: float = 0.0
        self.banked_progress_reads: int = 0
        self.banked_losses: Losses = Losses()
        self.worker_restarts: int = 0

    def tell(self, message: tuple[Any, ...]) -> None:
        """Send `message` to the robot's worker."""
        self.worker.tell(message)

    @property
    def endpoint(self) -> _Address:
        """Where the robot is, as its worker last said."""
        return _Address(self.report.address)

    @property
    def transport(self) -> _Stream:
        """The stream state of the robot's newest link."""
        return _Stream(self.report.streaming)

    @property
    def failure(self) -> str | None:
        """Why the robot failed for good; None while it has not."""
        return self.report.failure or self.lost_with_worker

    @property
    def held(self) -> bool:
        """Whether the robot's recording is held back after a refused sign-in."""
        decision = self.report.last_decision
        return decision is not None and decision.held

    @property
    def stopping(self) -> bool:
        """Whether the robot has been told to stop."""
        return self.report.stopping or self.worker.stopping

    @property
    def outcome(self) -> tuple[bool, str] | None:
        """How the robot's recording ended, once its worker has settled it."""
        return self.report.outcome

    def recorded_s(self, status: StatusReport | None = None) -> float:
        """Seconds recorded in this job so far, by every worker that carried the robot."""
        return self.banked_recorded_s + self.report.recorded_s

    def losses(self) -> Losses:
        """The samples of the robot lost so far, as its workers counted them."""
        return self.banked_losses.merged(Losses.of(self.report.losses))

    def set_key(self, key: str | None) -> bool:
        """Have the robot signed in with `key` from its next link on; True when it differs."""
        changed, self.key = key != self.key, key
        if changed:
            self.tell(("key", self.index, key))
        return changed

    def result(self) -> tuple[bool, str]:
        """How the robot's recording went, all told: ended as asked, nothing lost, and its
        worker never lost."""
        ok, text = result_of(self.failure, self.outcome, self.losses().total)
        if ok and self.worker_restarts:
            # What the worker had not stored yet when it died is lost, and no one counted it.
            return False, (
                f"recorded, but its worker process stopped {count(self.worker_restarts, 'time')}: "
                "what it had not stored then was lost"
            )
        return ok, text

    def bank(self) -> None:
        """Keep what the robot's worker recorded: the worker has died, and a new one begins
        from nothing."""
        report = self.report
        self.banked_sessions += report.sessions
        for kind, n in report.by_kind.items():
            self.banked_by_kind[kind] = self.banked_by_kind.get(kind, 0) + n
        self.banked_recorded_s += report.recorded_s
        self.banked_progress_reads += report.progress_reads
        self.banked_losses = self.banked_losses.merged(Losses.of(report.losses))
        self.worker_restarts += 1
        self.report = _first_report_from(report)


def _first_report_from(report: RobotReport) -> RobotReport:
    status = dict(report.status)
    status.update(running=False, connected=False, sessionId=None, state="stopped", elapsed=0.0)
    return RobotReport(
        status=status,
        sign_in_refused=False,
        progress_reads=0,
        by_kind={},
        sessions=[],
        streaming=False,
        address=report.address,
        last_decision=report.last_decision,
        totals=dict(report.totals),
        recorded_s=0.0,
        failure=None,
        stopping=False,
        losses={},
        outcome=None,
        trouble=report.trouble,
    )


class Worker:
    """One worker process of the job, with the stand-ins of its robots: started, watched, told
    what the job asks, started again when it dies, and stopped."""

    def __init__(self, task: WorkerTask, storage: Storage, out: Any, pool: Pool) -> None:
        self.task: WorkerTask = task
        self.storage: Storage = storage
        self.out: Any = out
        self.pool: Pool = pool
        self.robots: list[RemoteRobot] = [
            RemoteRobot(entry, i, self, storage, labelled=task.labelled) for i, entry in enumerate(task.entries)
        ]
        self.stopping: bool = False
        self.begun: threading.Event = threading.Event()
        self.done: threading.Event = threading.Event()
        self.failed: str | None = None
        self.started_ok: list[bool] = []
        self.trouble: str | None = None
        self._channel: _Channel | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._watch: threading.Thread | None = None
        self._lock = threading.Lock()

    # the process

    def start(self) -> None:
        """Start the worker process and the thread that reads what it tells."""
        ours, theirs = socket.socketpair()
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        process = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import sys; from tamberlo.cli.fleet import worker_main; worker_main(int(sys.argv[1]))",
                str(theirs.fileno()),
            ],
            pass_fds=(theirs.fileno(),),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            env=env,
            start_new_session=False,
        )
        theirs.close()
        channel = _Channel(Connection(ours.detach()))
        self.begun.clear()
        self.done.clear()
        with self._lock:
            self._process, self._channel = process, channel
        channel.conn.send(self.task)  # first, before anything else
        self._watch = threading.Thread(
            target=self._read, args=(channel, process), name=f"worker {self.task.index}", daemon=True
        )
        self._watch.start()

    def tell(self, message: tuple[Any, ...]) -> None:
        """Send `message` to the worker process (nothing once it has gone)."""
        with self._lock:
            channel = self._channel
        if channel is not None:
            channel.send(message)

    def _read(self, channel: _Channel, process: subprocess.Popen[bytes]) -> None:
        while True:
            try:
                message = channel.conn.recv()
            except (EOFError, OSError):
                break
            except Exception:
                log.exception("worker %s sent what could not be read", self.task.index)
                break
            self._take(message)
        channel.broken = True
        with contextlib.suppress(OSError):
            channel.conn.close()
        process.wait()
        ended = not self.stopping and not self.done.is_set()
        self.done.set()
        self.begun.set()
        if ended:
            self.pool.died(self, process.returncode)

    def _take(self, message: tuple[Any, ...]) -> None:
        what = message[0]
        if what in ("report", "begun", "done"):
            for robot, report in zip(self.robots, message[1]):
                robot.report = report
            self.trouble = next((r.trouble for r in message[1] if r.trouble), None)
            if what == "begun":
                self.started_ok = [bool(r.status.get("running")) for r in message[1]]
                self.begun.set()
            elif what == "done":
                self.done.set()
        elif what == "attention":
            self.out.attention(message[1])
        elif what == "decision":
            self.out.decision(message[1], message[2])
        elif what == "log":
            logging.getLogger(message[1]).log(message[2], "%s", message[3])
        elif what == "failed":
            self.failed = message[1]
            self.begun.set()

    def stop(self, deadline: float) -> None:
        """Ask the worker to take its robots down by `deadline` (monotonic)."""
        self.stopping = True
        self.tell(("stop", deadline))

    def wait(self, deadline: float) -> bool:
        """Wait until the worker has ended or `deadline`; whether it ended."""
        with self._lock:
            process = self._process
        if process is None:
            return True
        try:
            process.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
        if self._watch is not None:
            self._watch.join(max(0.0, deadline - time.monotonic()))
        return True

    def kill(self) -> None:
        """End the worker process at once."""
        with self._lock:
            process = self._process
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()

    def close_left_open(self, since: float) -> list[int]:
        """Close the sessions of this worker's robots begun since `since` (epoch seconds) that
        no recorder records now; their ids."""
        return close_left_open(self.storage, self.task.db, self.robots, since)


class Pool:
    """The job's worker processes: started together, each watched and started again when it
    dies, and stopped together."""

    def __init__(self, tasks: Sequence[WorkerTask], storage: Storage, out: Any) -> None:
        self.out: Any = out
        self.storage: Storage = storage
        self.workers: list[Worker] = [Worker(task, storage, out, self) for task in tasks]
        self.stopping: bool = False
        self.started_wall: float = time.time()  # the sessions of the job's robots begin after it
        self._restarts: list[threading.Thread] = []

    @property
    def robots(self) -> list[RemoteRobot]:
        """Every robot of every worker, in the order of the config."""
        return [robot for worker in self.workers for robot in worker.robots]

    @property
    def trouble(self) -> str | None:
        """The first trouble a worker's store has; None while they have none."""
        return next((w.trouble for w in self.workers if w.trouble), None)

    def begin(self, stopping: Callable[[], bool], wait: Callable[[float], object]) -> list[bool]:
        """Start every worker, and wait until each has begun its robots' first sessions (or a
        stop is asked for); whether each robot is recording. UserError when a worker cannot
        record."""
        for worker in self.workers:
            worker.start()
        limit = time.monotonic() + START_WITHIN_S
        while not all(w.begun.is_set() for w in self.workers):
            if stopping():
                return [False] * len(self.robots)
            if time.monotonic() > limit:
                raise UserError(f"the job's workers did not begin within {START_WITHIN_S:g} s")
            wait(0.05)
        failed = next((w.failed for w in self.workers if w.failed), None)
        if failed:
            raise UserError(failed)
        return [ok for w in self.workers for ok in (w.started_ok or [False] * len(w.robots))]

    def died(self, worker: Worker, code: int | None) -> None:
        """A worker ended without being asked: close its robots' sessions, and start it again."""
        if self.stopping:
            return
        how = f"was killed by signal {-code}" if code is not None and code < 0 else f"ended with {code}"
        names = ", ".join(r.name for r in worker.robots[:3]) + (", ..." if len(worker.robots) > 3 else "")
        try:
            closed = worker.close_left_open(self.started_wall)
        except Exception as exc:
            closed = []
            self.out.attention(
                f"the sessions of worker {worker.task.index}'s robots could not be closed: {describe(exc)}"
            )
        for robot in worker.robots:
            robot.bank()
        self.out.attention(
            f"worker {worker.task.index} of the job ({count(len(worker.robots), 'robot')}: {names}) {how}; "
            f"{count(len(closed), 'session')} closed at the last sample; its robots are recorded again"
        )
        thread = threading.Thread(
            target=self._restart, args=(worker,), name=f"restart worker {worker.task.index}", daemon=True
        )
        self._restarts.append(thread)
        thread.start()

    def _restart(self, worker: Worker) -> None:
        deadline = time.monotonic() + RESTART_AFTER_S
        while time.monotonic() < deadline:
            if self.stopping:
                return
            time.sleep(0.05)
        if not self.stopping:
            worker.start()

    def stop(self, deadline: float) -> None:
        """Take every worker's robots down by `deadline` (monotonic): each worker is asked at
        once to be done LET_GO_S before it; one that has not ended LET_GO_S/2 before it is
        killed, and its robots' sessions are closed at their last samples (what it had not
        stored is lost, and its robots say so)."""
        self.stopping = True
        for worker in self.workers:
            worker.stop(deadline - LET_GO_S)
        late = [w for w in self.workers if not w.wait(deadline - LET_GO_S / 2)]
        for worker in late:
            # One that is done has stored everything and ends its process; one that is not
            # loses what it held.
            if not worker.done.is_set():
                log.info("worker %s did not end in time: killed", worker.task.index)
                for robot in worker.robots:
                    robot.lost_with_worker = (
                        "its worker process did not end in time and was stopped: what it had not stored was lost"
                    )
            worker.kill()
        # A session that a worker did not end in time (its robot had not let go) is closed at
        # its last sample, so that no session of the job is left without an end.
        try:
            closed = close_left_open(self.storage, self.workers[0].task.db, self.robots, self.started_wall)
        except Exception as exc:
            self.out.attention(f"the sessions left open by the workers could not be closed: {describe(exc)}")
            return
        if closed:
            log.info("closed %s that the workers did not end in time", count(len(closed), "session"))


def close_left_open(storage: Storage, db: str, robots: Sequence[RemoteRobot], since: float) -> list[int]:
    """Close the sessions of the robots begun since `since` (epoch seconds) that no recorder
    records now, each at its last sample (at its start without one), all in one transaction;
    their ids."""
    serials = {robot.serial for robot in robots}
    left = [s for s in reads.unfinished(storage) if s["serial"] in serials and s["started_at"] >= since]
    if not left:
        return []
    live = holds.recorded_now(db, [s["id"] for s in left])
    closed = [s for s in left if s["id"] not in live]
    with storage.transaction() as conn:
        conn.executemany(
            "UPDATE sessions SET ended_at = ?, error = ? WHERE id = ? AND ended_at IS NULL",
            [(s["last_ts"] if s["last_ts"] is not None else s["started_at"], LEFT_BY_WORKER, s["id"]) for s in closed],
        )
    return [s["id"] for s in closed]


class JobStore:
    """The job's own store, with the trouble of the workers' stores told as its own: what the
    views say of "the store"."""

    def __init__(self, storage: Storage, pool: Pool) -> None:
        self._storage = storage
        self._pool = pool

    @property
    def trouble(self) -> str | None:
        """The job's store's trouble, else the first worker's."""
        return self._storage.trouble or self._pool.trouble

    def __getattr__(self, name: str) -> Any:
        return getattr(self._storage, name)
