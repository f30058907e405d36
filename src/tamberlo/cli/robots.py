"""One robot of a recording job: its service, its supervisor on a thread of its own, what it
handed the store, the time it was recorded, the samples it lost, and how its recording ended."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from tamberlo import transport
from tamberlo.budget import REASONS, Budget, Losses
from tamberlo.cli.config import RobotEntry
from tamberlo.service import RecorderService
from tamberlo.supervisor import Endpoint, Supervisor
from tamberlo.texts import clock, count
from tamberlo.threads import join_threads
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
        if self.failure is not None:
            return False, f"failed: {self.failure}"
        ok, text = self.outcome or (False, "not recorded")
        lost = self.losses().total
        if ok and lost:
            return False, f"recorded, but {count(lost, 'sample')} {'was' if lost == 1 else 'were'} lost"
        return ok, text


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
