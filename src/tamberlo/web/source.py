"""Where the web view takes its robots from: the plain record of one robot's state, the face of
a source of them, the source that reads a recording file (for `tamberlo serve`) and the record
a recording job makes of one of its running services."""

from __future__ import annotations

import math
import os
import sqlite3
import threading
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

from tamberlo import reads
from tamberlo.storage import DamagedFile, Storage
from tamberlo.texts import count, phase_text

if TYPE_CHECKING:
    from tamberlo.facts import StatusReport

RECORDING = "recording"  # the service's state while it records a robot
NOT_LIVE = "not recorded live"  # the state of a robot read from a file


@dataclass(frozen=True)
class RobotView:
    """What the view shows of one robot at one moment. Every field is a plain value: text,
    numbers, a flag, None where it is not known."""

    name: str  # how the job calls the robot (its serial in a file)
    serial: str | None
    state: str  # "recording", "waiting", "searching", "stopped", "held",
    # "failed" or NOT_LIVE
    job_phase: str | None  # "working", "paused", "recharging", "parked", ...
    battery: float | None  # percent
    progress: float | None  # percent of the current job
    data_saver: bool | None  # None: not known (a file does not keep it)
    seconds_since_message: float | None
    session_id: int | None
    messages: dict[str, int] = field(default_factory=dict)  # of the current session, by kind
    problem: str | None = None  # one sentence for the user, None when all is well

    def as_dict(self) -> dict[str, Any]:
        """The fields as a dict."""
        return asdict(self)


@runtime_checkable
class RobotSource(Protocol):
    """A source of live robot state. Both calls come from the server's worker threads, at most
    about once a second however many browsers watch, and must not block for long."""

    def robots(self) -> list[RobotView]:
        """One record per robot, in the order they are to be shown."""
        ...

    def health(self) -> tuple[bool, str]:
        """(True, a sentence) while every robot is recorded; (False, why not) otherwise."""
        ...


class StatusReader(Protocol):
    """A service's status report (`RecorderService.status`)."""

    def status(self) -> StatusReport:
        """The status report now."""
        ...


class SampleReader(Protocol):
    """The newest samples of a store (`Storage`'s reads of these names)."""

    def newest_device_status(self, serial: str | None) -> dict[str, Any] | None:
        """The robot's newest device status with a planning status; None when there is none."""
        ...

    def newest_sample(self, session_id: int | None, kind: str) -> dict[str, Any] | None:
        """The newest sample of `kind` in a session, its data decoded; None when there is
        none."""
        ...


def recorded_health(views: list[RobotView]) -> tuple[bool, str]:
    """The health of a recording job by the records of its robots: good while every one of them
    is being recorded, else the sentence of each robot that is not."""
    if not views:
        return False, "no robot is being recorded"
    troubled = [v for v in views if v.state != RECORDING]
    if not troubled:
        return True, f"recording {count(len(views), 'robot')}"
    return False, "; ".join(f"{_who(v)} is {v.state}" + (f": {v.problem}" if v.problem else "") for v in troubled)


def live_view(
    name: str,
    serial: str | None,
    service: StatusReader,
    store: SampleReader,
    *,
    data_saver: bool | None,
    problem: str | None = None,
    status: StatusReport | None = None,
    state: str | None = None,
    messages: dict[str, int] | None = None,
) -> RobotView:
    """The record of the robot `serial` that a `RecorderService` records into `store`, as of now:
    its state and session from the service's status report (`status`, when the caller has
    read it), its job phase and battery from its newest stored device status, its progress from
    the session's newest progress reading, its messages the session's by kind. A host that
    knows better gives the robot's `state`, its `messages` and the `problem`, its own sentence
    about the robot (a supervisor's word, say); without one, a robot that is not being recorded
    is explained from the report."""
    st = status if status is not None else service.status()
    session_id = st.get("sessionId")
    device = store.newest_device_status(serial) if serial is not None else None
    reading = store.newest_sample(session_id, "plan_feedback") if session_id is not None else None
    silence = st.get("secondsSinceMessage")
    if problem is None and st["state"] != RECORDING:
        if st.get("error"):
            problem = f"the session ended: {st['error']}" if session_id is not None else f"not recording: {st['error']}"
        elif not st.get("connected"):
            problem = "not connected to the robot"
        elif silence is not None:
            problem = f"nothing heard from the robot for {silence:.0f} s"
    return RobotView(
        name=name,
        serial=serial,
        state=state or st["state"],
        job_phase=phase_text(device, None),
        battery=_number((device or {}).get("data"), "battery"),
        progress=_number((reading or {}).get("data"), "percent"),
        data_saver=data_saver,
        seconds_since_message=silence,
        session_id=session_id,
        messages=dict(sorted((messages if messages is not None else st.get("byKind") or {}).items())),
        problem=problem,
    )


class FileSource:
    """The robots of a recording file, each by its newest samples: one per serial, in the order
    of their newest sessions, newest first. The file is opened read-only (a recorder may be
    writing it meanwhile) and never written to."""

    def __init__(self, path: str | os.PathLike[str], *, clock: Callable[[], float] = time.time) -> None:
        self.path: str = str(path)
        self._clock = clock
        self._lock = threading.Lock()
        self._store: Storage | None = None
        # Counts of samples by kind, by session, with the highest sample id counted: a
        # session's counts are brought up to date from the samples added since.
        self._counted: dict[int, tuple[int, dict[str, int]]] = {}

    def _open(self) -> Storage:
        if self._store is None:
            self._store = Storage(self.path, read_only=True)
        return self._store

    def robots(self) -> list[RobotView]:
        """The view of each robot in the file, by its newest session."""
        with self._lock:
            store = self._open()
            return [self._view(store, session) for session in reads.newest_session_of_each_robot(store)]

    def health(self) -> tuple[bool, str]:
        """(True, how many robots the file holds) while the file can be read; (False, why not)
        otherwise."""
        try:
            views = self.robots()
        except (sqlite3.Error, OSError) as exc:
            return False, f"cannot read {self.path}: {exc}"
        except DamagedFile as exc:
            return False, f"cannot read {self.path}: {exc.what}"
        return True, f"{self.path} can be read: {count(len(views), 'robot')}"

    def close(self) -> None:
        """Close the file, when it was opened."""
        with self._lock:
            if self._store is not None:
                self._store.close()
                self._store = None

    def _view(self, store: Storage, session: dict[str, Any]) -> RobotView:
        serial = session["serial"]
        counts = self._counts(store, session["id"])
        status = store.newest_device_status(serial)
        reading = store.newest_sample(session["id"], "plan_feedback")
        newest: float | None = None
        for kind in counts:  # one indexed look-up per kind, not a scan of all the robot's rows
            ts = reads.newest_ts(store, serial, kind)
            if ts is not None and (newest is None or ts > newest):
                newest = ts
        error = session["error"]
        return RobotView(
            name=serial if serial is not None else "(no serial)",
            serial=serial,
            state=NOT_LIVE,
            job_phase=phase_text(status, None),
            battery=_number((status or {}).get("data"), "battery"),
            progress=_number((reading or {}).get("data"), "percent"),
            data_saver=None,
            seconds_since_message=None if newest is None else max(0.0, self._clock() - newest),
            session_id=session["id"],
            messages=counts,
            problem=f"its newest session ended by: {error}" if error else None,
        )

    def _counts(self, store: Storage, session_id: int) -> dict[str, int]:
        top, counts = self._counted.get(session_id, (0, {}))
        counts = dict(counts)
        for kind, n, highest in reads.counts_since(store, session_id, top):
            counts[kind] = counts.get(kind, 0) + n
            top = max(top, highest)
        self._counted[session_id] = (top, counts)
        return dict(sorted(counts.items()))


def _number(data: object, key: str) -> float | None:
    value = data.get(key) if isinstance(data, dict) else None
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _who(view: RobotView) -> str:
    if view.serial is None or view.serial == view.name:
        return f"robot {view.name}"
    return f"robot {view.name} ({view.serial})"
