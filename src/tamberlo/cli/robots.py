"""One robot of a recording job: its service, its supervisor on a thread of its own, what it
handed the store, the time it was recorded, the samples it lost, and how its recording ended."""

from __future__ import annotations

import functools
import logging
import threading
import time
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, Protocol

from tamberlo import transport
from tamberlo.budget import REASONS, Budget, Losses
from tamberlo.cli.config import RobotEntry
from tamberlo.service import RecorderService
from tamberlo.supervisor import Endpoint, Supervisor
from tamberlo.texts import clock, count, span
from tamberlo.threads import join_threads, service_threads, side_by_side
from tamberlo.transport import Cutoff, Transport

if TYPE_CHECKING:
    import sqlite3

    from tamberlo.facts import StatusReport
    from tamberlo.messages import Message
    from tamberlo.storage import Storage
    from tamberlo.supervisor import Decision


class Told(Protocol):
    """Where a robot's supervisor tells what needs attention and what it decided (the job's
    output)."""

    def attention(self, text: str) -> None:
        """Tell `text`, which needs the user's attention."""
        ...

    def decision(self, decision: Decision, prefix: str = "") -> None:
        """Tell what the supervisor decided, its line starting with `prefix`."""
        ...


log: logging.Logger = logging.getLogger(__name__)

# While a robot is idle, a message that repeats the last one of its kind within this many robot
# seconds is not stored: less than the 30 s between a robot's heartbeats, so that each beat is
# kept though it come a little early (a replay's, say), and the repeats of a chattier robot are not.
IDLE_INTERVAL_S = 25.0
# However fast the job runs, a link counts as quiet only after this many real seconds: the
# simulated robot sends a kind of message at most every tenth of a second.
MIN_QUIET_S = 1.0
# Of the time a job gives its robots to stop, the last this many seconds are for the robots that
# did not let go, whose links are cut then.
LET_GO_S = 1.0


def scale_intervals(module: ModuleType, speed: float) -> dict[str, Any]:
    """Divide the module's interval constants (seconds) by `speed`; returns the old values."""
    saved: dict[str, Any] = {}
    if speed == 1.0:
        return saved
    for name in dir(module):
        if not name.isupper() or not (name.endswith("_S") or name == "QUIET_SECONDS"):
            continue
        value = getattr(module, name)
        scaled: float | tuple[float, ...]
        if isinstance(value, float):
            scaled = value / speed
            if name == "QUIET_SECONDS":
                scaled = max(scaled, min(value, MIN_QUIET_S))
        elif isinstance(value, tuple) and value and all(isinstance(v, float) for v in value):
            scaled = tuple(v / speed for v in value)
        else:
            continue
        saved[name] = value
        setattr(module, name, scaled)
    return saved


def restore_intervals(module: ModuleType, saved: dict[str, Any]) -> None:
    """Put back the module's interval constants that `scale_intervals` changed."""
    for name, value in saved.items():
        setattr(module, name, value)


class CountingStore:
    """The job's store as one robot's service sees it: everything passes through to the store,
    and the sessions begun in it are noted on the way. `by_kind` is what the file holds of the
    robot from this job: the samples the store has stored of its serial."""

    def __init__(self, storage: Storage, serial: str | None) -> None:
        self._storage = storage
        self._serial = serial
        self._lock = threading.Lock()
        self._sessions: list[int] = []

    def begin_session(self, *args: Any, **kwargs: Any) -> int:
        """Begin a session in the store and note its id; the id."""
        session_id = self._storage.begin_session(*args, **kwargs)
        with self._lock:
            self._sessions.append(session_id)
        return session_id

    @property
    def by_kind(self) -> dict[str, int]:
        """The samples the store has stored of the robot's serial, by kind."""
        return self._storage.stored(self._serial)

    @property
    def sessions(self) -> list[int]:
        """The ids of the sessions begun through this store, in order."""
        with self._lock:
            return list(self._sessions)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._storage, name)

    if TYPE_CHECKING:
        # What passes through to the store, as type checkers are to see it.
        def add(self, message: Message, session_id: int | None) -> None: ...
        def flush(self) -> None: ...
        def end_session(self, session_id: int | None, ended_at: float, error: object = None) -> None: ...
        def stamp_wifi(self, session_id: int | None, details: object) -> None: ...
        def query(self, sql: str, params: Sequence[object] = ...) -> list[sqlite3.Row]: ...
        def losses(self, serial: str | None) -> Losses: ...
        def newest_device_status(self, serial: str | None) -> dict[str, Any] | None: ...
        def newest_sample(self, session_id: int | None, kind: str) -> dict[str, Any] | None: ...


class JobRobot(Protocol):
    """A robot of a recording job as its views, its summary and its metrics read it: a
    `RobotRun` of the job's own process, or the stand-in of one that a worker process records."""

    @property
    def name(self) -> str:
        """How the job calls the robot."""
        ...

    @property
    def serial(self) -> str | None:
        """The robot's serial."""
        ...

    @property
    def prefix(self) -> str:
        """What the job's lines about the robot start with ("kitchen: ", or nothing)."""
        ...

    @property
    def endpoint(self) -> Place:
        """Where the robot is."""
        ...

    @property
    def service(self) -> Reports:
        """The robot's service, for its reports."""
        ...

    @property
    def store(self) -> RobotStore:
        """What the file holds of the robot."""
        ...

    @property
    def saver(self) -> Switch:
        """Whether the robot's data saver is on, and the switch for it."""
        ...

    @property
    def transport(self) -> Stream | None:
        """The newest link, for the view's stream state; None before the first."""
        ...

    @property
    def supervisor(self) -> Watch:
        """What the robot's supervisor decided."""
        ...

    @property
    def supervisor_thread(self) -> threading.Thread | None:
        """The thread of the robot's supervisor in this process, if any."""
        ...

    @property
    def failure(self) -> str | None:
        """Why the robot failed for good; None while it has not."""
        ...

    @property
    def held(self) -> bool:
        """Whether the robot's recording is held back after a refused sign-in."""
        ...

    @property
    def stopping(self) -> bool:
        """Whether the job has told the robot to stop."""
        ...

    def recorded_s(self, status: StatusReport | None = None) -> float:
        """Seconds recorded in this job so far."""
        ...

    def losses(self) -> Losses:
        """The samples of the robot lost so far."""
        ...

    def result(self) -> tuple[bool, str]:
        """How the robot's recording went, all told."""
        ...

    def set_key(self, key: str | None) -> bool:
        """Sign in with `key` from the next link on; True when it differs from the last."""
        ...


class Place(Protocol):
    """Where a robot is."""

    @property
    def address(self) -> str:
        """ "host:port"."""
        ...


class Reports(Protocol):
    """The reports of a robot's service that a job's views read."""

    def status(self) -> StatusReport:
        """The service's status report now."""
        ...

    def sign_in_refused(self) -> bool:
        """Whether the robot refused the last sign-in."""
        ...


class RobotStore(Protocol):
    """What a job's views read of a robot in the file."""

    @property
    def by_kind(self) -> dict[str, int]:
        """The robot's samples stored in this job, by kind."""
        ...

    @property
    def sessions(self) -> list[int]:
        """The ids of the robot's sessions begun in this job, in order."""
        ...

    def newest_device_status(self, serial: str | None) -> dict[str, Any] | None:
        """The robot's newest device status with a planning status; None when there is none."""
        ...

    def newest_sample(self, session_id: int | None, kind: str) -> dict[str, Any] | None:
        """The newest sample of `kind` in a session; None when there is none."""
        ...


class Switch(Protocol):
    """An on-off switch (a threading.Event's face)."""

    def is_set(self) -> bool:
        """Whether it is on."""
        ...

    def set(self) -> None:
        """Turn it on."""
        ...

    def clear(self) -> None:
        """Turn it off."""
        ...


class Stream(Protocol):
    """A link's stream state."""

    @property
    def streaming(self) -> bool:
        """Whether the robot's stream of device messages is on."""
        ...


class Watch(Protocol):
    """What a job reads of a robot's supervisor, and the one thing it asks of it."""

    @property
    def last_decision(self) -> Decision | None:
        """What the supervisor decided last; None before its first check."""
        ...

    @property
    def totals(self) -> dict[str, int]:
        """The supervisor's counts by action ("reconnects", "restarts", ...)."""
        ...

    def retry_sign_in(self) -> object:
        """Try the sign-in of a held robot now."""
        ...


class RobotRun:
    """One robot recorded by the job: `begin` starts its first session, `supervise` its
    supervisor, `halt` settles how the recording ended and closes its service; `abandon`
    cuts its links when it does not let go in time. Its links keep what they stream within
    `backlog` (its share of the job's)."""

    def __init__(
        self,
        entry: RobotEntry,
        storage: Storage,
        out: Told,
        *,
        speed: float,
        link_timeout: float,
        note: str | None,
        sign_in_retry_s: float | None,
        labelled: bool,
        backlog: Budget | None = None,
    ) -> None:
        self.name: str = entry.name
        self.serial: str | None = entry.serial
        self.key: str | None = entry.key
        self.link_timeout: float = link_timeout
        self.note: str | None = note
        assert entry.host is not None and entry.port is not None  # the built-in robot's are filled in
        self.endpoint: Endpoint = Endpoint(entry.host, entry.port)
        self.store: CountingStore = CountingStore(storage, entry.serial)
        self.saver: threading.Event = threading.Event()
        if entry.data_saver:
            self.saver.set()
        self.transport: Transport | None = None  # the newest link, for the view's stream state
        self.cutoff: Cutoff = Cutoff()
        self.backlog: Budget | None = backlog
        self.link_losses: Losses = Losses()  # what its links dropped; the store keeps what it dropped
        self.failure: str | None = None  # why it failed for good (a thread of its service died)
        self.halted: threading.Event = threading.Event()
        self.prefix: str = f"{entry.name}: " if labelled else ""
        discovery = (entry.host, entry.discovery_port) if entry.discovery_port is not None else None
        self.service: RecorderService = RecorderService(
            self.store,
            self._make_link,
            serial=entry.serial,
            robot_host=self.endpoint.address,
            idle_interval_s=IDLE_INTERVAL_S / speed,
            locate=_locator(discovery),
            data_saver=self.saver.is_set,
        )
        self.supervisor: Supervisor = Supervisor(
            self.service,
            self.endpoint,
            tell=lambda text: out.attention(self.prefix + text),
            on_decision=lambda decision: out.decision(decision, self.prefix),
            note=note,
            sign_in_retry_s=sign_in_retry_s,
            storage=storage,
        )
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()
        self._banked_s = 0.0  # recorded in the sessions before the current one
        self._session: int | None = None
        self._session_s = 0.0
        self.outcome: tuple[bool, str] | None = None

    def _make_link(self) -> Transport:
        host, port = self.endpoint.get()
        assert self.serial is not None and self.key is not None  # the built-in robot's are filled in
        link = Transport(
            host,
            port,
            self.serial,
            self.key,
            timeout_s=self.link_timeout,
            backlog=self.backlog,
            losses=self.link_losses,
            cutoff=self.cutoff,
        )
        self.transport = link
        return link

    # running

    def begin(self) -> bool:
        """Start the first session; True when one is recording."""
        started = self.service.start(note=self.note)
        status = self.service.status()
        return bool(started) and status["running"] and status["sessionId"] is not None

    def supervise(self) -> None:
        """Start the robot's supervisor on a thread of its own."""
        self._thread = threading.Thread(
            target=self.supervisor.run, args=(self._stop,), name=f"supervisor {self.name}", daemon=True
        )
        self._thread.start()

    def set_key(self, key: str | None) -> bool:
        """Sign in with `key` from the next link on; True when it differs from the last."""
        changed, self.key = key != self.key, key
        return changed

    @property
    def stopping(self) -> bool:
        """Whether the job has told the robot to stop."""
        return self._stop.is_set()

    @property
    def supervisor_thread(self) -> threading.Thread | None:
        """The thread of the robot's supervisor; None before `supervise`."""
        return self._thread

    @property
    def held(self) -> bool:
        """Whether the supervisor holds the robot's recording back after a refused sign-in."""
        decision = self.supervisor.last_decision
        return decision is not None and decision.held

    def recorded_s(self, status: StatusReport | None = None) -> float:
        """Seconds recorded in this job so far, as the view sees them: it stands still while
        nothing is recorded."""
        status = status if status is not None else self.service.status()
        session = status["sessionId"] if status["running"] else None
        with self._lock:
            if session is not None:
                if session != self._session:
                    self._banked_s += self._session_s
                    self._session, self._session_s = session, 0.0
                self._session_s = max(self._session_s, float(status["elapsed"]))
            return self._banked_s + self._session_s

    def fail(self, why: str) -> bool:
        """Mark the robot as failed for good; True the first time."""
        with self._lock:
            if self.failure is not None:
                return False
            self.failure = why
            return True

    def losses(self) -> Losses:
        """The samples of this robot lost so far, by its links and by the store."""
        return self.link_losses.merged(self.store.losses(self.serial))

    # taking down

    def stop_supervising(self) -> None:
        """Tell the supervisor to stop and act no more; returns at once."""
        self._stop.set()
        self.supervisor.hold()

    def settle(self) -> None:
        """Take how the recording stands now as how it ended (the job is ending)."""
        self.recorded_s()
        self.outcome = self._outcome()

    def wind_down(self) -> None:
        """Ask the running session to end, without waiting for it: its recorder stops taking
        messages and closes the session, so that the later `halt` finds it ended. Jobs of many
        robots end their sessions side by side this way."""
        stop = getattr(self.service, "_snapshot_stop", None)
        if stop is not None:
            stop.set()  # first, as the service's own stop does: no loop asks a closing link
        recorder = getattr(self.service, "_recorder", None)
        if recorder is not None:
            recorder.stop()

    def halt(self, deadline: float, give_up: Callable[[], bool] | None = None) -> None:
        """Wait for the supervisor's thread until `deadline` (monotonic), settle how the
        recording ended, then close the service (its session ends, its link closes)."""
        self.stop_supervising()
        try:
            if self._thread is not None:
                join_threads([self._thread], max(0.0, deadline - time.monotonic()), give_up=give_up)
            if self.outcome is None:
                self.settle()
            self.service.close()
        finally:
            self.halted.set()

    def abandon(self) -> None:
        """Cut every link of the robot, so that its service lets go now."""
        self.cutoff.everything()

    def _outcome(self) -> tuple[bool, str]:
        status = self.service.status()
        error = status["error"]
        if not self.store.sessions:
            return False, f"not recorded: {error or 'no session could be started'}"
        if status["running"]:
            return True, "recorded"
        if self.service.sign_in_refused():
            return False, f"not recorded at the end: held since the robot refused the sign-in ({error})"
        return False, f"not recording when the job ended: {error or 'the session had ended'}"

    def result(self) -> tuple[bool, str]:
        """How the robot's recording went, all told: ended as asked, and nothing lost."""
        return result_of(self.failure, self.outcome, self.losses().total)


def result_of(failure: str | None, outcome: tuple[bool, str] | None, lost: int) -> tuple[bool, str]:
    """How a robot's recording went, all told, from why it failed (None: it did not), how its
    recording ended (None: not settled) and the samples it lost."""
    if failure is not None:
        return False, f"failed: {failure}"
    ok, text = outcome or (False, "not recorded")
    if ok and lost:
        return False, f"recorded, but {count(lost, 'sample')} {'was' if lost == 1 else 'were'} lost"
    return ok, text


def begin_all(robots: Sequence[RobotRun], stopping: Callable[[], bool], wait: Callable[[float], object]) -> list[bool]:
    """Start every robot's first session side by side (a robot that is off may take the whole
    link timeout to say so); whether each is recording. A stop asked for meanwhile (`stopping()`
    turns true; `wait(s)` waits for it at most s seconds) gives up the sign-ins still under way.
    What a robot's begin raises is raised here, on the caller's thread."""
    started: list[Any] = [False] * len(robots)  # each a bool, or what its begin raised

    def begin(i: int) -> None:
        try:
            started[i] = robots[i].begin()
        except BaseException as exc:  # raised again below, on the caller's thread
            started[i] = exc

    threads = [
        threading.Thread(target=begin, args=(i,), name=f"begin {robot.name}", daemon=True)
        for i, robot in enumerate(robots)
    ]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        if stopping():
            for robot in robots:
                robot.cutoff.sign_ins()
            join_threads(threads, LET_GO_S)
            return [result is True for result in started]
        wait(0.05)
    for result in started:
        if isinstance(result, BaseException):
            raise result
    return started


def halt_all(
    robots: Sequence[RobotRun],
    deadline: float,
    *,
    also: Sequence[Callable[[], object]] = (),
    give_up: Callable[[], bool] | None = None,
    journal: logging.Logger = log,
) -> list[threading.Thread]:
    """Take the robots down side by side by `deadline` (monotonic), with the `also` calls
    beside them: every supervisor held and how each recording stands taken, then every
    supervisor stopped and every session asked to end at once, then each service closed; a
    robot that has not let go LET_GO_S before the deadline is abandoned (its links are cut, so
    that its session ends and the others close normally). The threads of the services still
    running at the deadline, if any."""
    # How each recording stands is taken before any thread is woken: every thread woken here
    # competes with this one for the interpreter, and a job of many robots has thousands.
    for robot in robots:
        robot.supervisor.hold()
        robot.cutoff.sign_ins()  # a sign-in under way has no session to close
    for robot in robots:
        robot.settle()
    for robot in robots:
        robot.stop_supervising()
        robot.wind_down()
    calls = [functools.partial(robot.halt, deadline - LET_GO_S, give_up) for robot in robots]
    threads = [t for robot in robots for t in service_threads(robot.service)]
    given = max(0.0, deadline - LET_GO_S - time.monotonic())
    side_by_side([*calls, *also], given, name="closing")
    late = [robot for robot in robots if not robot.halted.is_set()]
    if late:
        journal.info(
            "cutting the links of %s: not let go within %s", ", ".join(robot.name for robot in late), span(given)
        )
        for robot in late:
            robot.abandon()
        for robot in late:
            robot.halted.wait(max(0.0, deadline - time.monotonic()))
    return join_threads(threads, max(0.0, deadline - time.monotonic()), give_up=give_up)


def loss_lines(losses: Losses) -> list[str]:
    """What was lost, one line for each reason, with when: "412 samples could not be stored: the
    disk was full from 10:02:11 to 10:09:40"."""
    lines: list[str] = []
    for reason, (n, first, last) in losses.by_reason().items():
        what = "were dropped" if reason == "link_backlog" else "could not be stored"
        if n == 1:
            what = what.replace("were", "was")
        at, until = clock(first), clock(last)
        when = f"at {at}" if at == until else f"from {at} to {until}"
        lines.append(f"{count(n, 'sample')} {what}: {REASONS[reason]} ({when})")
    return lines


def _locator(discovery: tuple[str, int] | None) -> Callable[[str], str | None] | None:
    if discovery is None:
        return None
    host, port = discovery

    def locate(serial: str) -> str | None:
        try:
            return transport.locate(serial, port, host=host)
        except OSError as exc:
            log.debug("could not ask %s:%s where %s is: %s", host, port, serial, exc)
            return None

    return locate
