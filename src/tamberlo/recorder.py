"""The session recorder: stores the robot link's message stream in the sample store as one
recording session, from `run()` until `stop()` or until the link fails.

Idle rule: while the robot is known to be idle (the last heartbeat received said its
working_state is not 1), a message whose topic and data equal those of the last message
stored under that topic, stored less than `idle_interval_s` earlier (by message time), is
not stored and is counted in `skipped_idle`. Before the first heartbeat everything is stored.
The recorder closes the link when its session ends, before it stores the end.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Protocol

from tamberlo.facts import message_kind

if TYPE_CHECKING:
    import sqlite3

    from tamberlo.messages import Message
    from tamberlo.transport import Transport

log: logging.Logger = logging.getLogger(__name__)

RECV_WAIT_S = 0.25


class SampleStore(Protocol):
    """What a recording needs of its store: `tamberlo.storage.Storage`'s operations of these
    names (the recorder's, and the service's queries)."""

    def begin_session(self, serial: str | None, note: str | None, started_at: float) -> int:
        """Record a new session; its id."""
        ...

    def add(self, message: Message, session_id: int | None) -> None:
        """Queue `message` for storing under `session_id`."""
        ...

    def flush(self) -> None:
        """Commit every message added before; raises when the commit fails."""
        ...

    def end_session(self, session_id: int | None, ended_at: float, error: object = None) -> None:
        """Mark a session as ended, after its queued samples."""
        ...

    def stamp_wifi(self, session_id: int | None, details: object) -> None:
        """Keep `details` as the session's Wi-Fi details of now."""
        ...

    def query(self, sql: str, params: Sequence[object] = ...) -> list[sqlite3.Row]:
        """The rows of `sql` with `params` bound to its placeholders, after what is queued."""
        ...


def _describe(exc: BaseException | None) -> str | None:
    if exc is None:
        return None
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


class Recorder:
    """Records one session from `transport` into `storage`; `run()` on a thread of its own."""

    def __init__(
        self,
        *,
        transport: Transport,
        storage: SampleStore,
        serial: str | None,
        note: str | None,
        idle_interval_s: float | None,
    ) -> None:
        self.transport: Transport = transport
        self._storage = storage
        self._serial = serial
        self._note = note
        self._idle_interval_s = float(idle_interval_s or 0.0)
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._total = 0
        self._by_kind: dict[str, int] = {}
        self.skipped_idle: int = 0
        self.session_id: int | None = None
        self._ran = False
        self._ended = False
        self._wifi_pending: dict[str, Any] | None = None
        self._idle = False
        self._last: dict[str, tuple[dict[str, Any], float]] = {}

    @property
    def counts(self) -> tuple[int, dict[str, int]]:
        """(samples recorded, those by kind) in this session so far."""
        with self._lock:
            return self._total, dict(self._by_kind)

    def stop(self) -> None:
        """Ask the session to end; a wait for the robot's next message ends at once."""
        self._stop.set()
        wake = getattr(self.transport, "wake", None)
        if wake is not None:
            wake()  # a wait for the next message ends now, not at its timeout

    def stamp_wifi(self, details: dict[str, Any]) -> None:
        """Keep Wi-Fi details for the session; held until the session has an id."""
        with self._lock:
            if self._ended:
                log.debug("wifi details after the session ended were not kept")
                return
            session_id = self.session_id
            if session_id is None:
                self._wifi_pending = details
                return
        self._storage.stamp_wifi(session_id, details)

    def run(self) -> None:
        """Record the session until `stop()`: begin it, store each message, then close the link,
        commit what is queued and end the session, with the error that ended it if one did
        (raised again). Raises RuntimeError when run a second time."""
        with self._lock:
            if self._ran:
                raise RuntimeError("a recorder runs one session only")
            self._ran = True
        try:
            if self._stop.is_set():
                return
            session_id = self._storage.begin_session(self._serial, self._note, time.time())
            with self._lock:
                self.session_id = session_id
                wifi, self._wifi_pending = self._wifi_pending, None
            log.info("recording session %s of robot %s started", session_id, self._serial)
            failure: BaseException | None = None
            try:
                if wifi is not None:
                    self._storage.stamp_wifi(session_id, wifi)
                while not self._stop.is_set():
                    message = self.transport.recv(RECV_WAIT_S)
                    if message is not None:
                        self._record(message, session_id)
            except BaseException as exc:
                failure = exc
                raise
            finally:
                # The link first: what the robot sends from now on is after the session.
                self._close_link()
                self._finish(session_id, failure)
        finally:
            with self._lock:
                self._ended = True
            self._close_link()

    def _close_link(self) -> None:
        close = getattr(self.transport, "close", None)
        if close is not None:
            close()

    def _record(self, message: Message, session_id: int) -> None:
        kind = message_kind(message.topic)
        data = message.data
        if kind == "heart_beat" and isinstance(data, dict):
            self._idle = data.get("working_state") != 1
        last = self._last.get(message.topic)
        if self._idle and last is not None and last[0] == data and message.ts - last[1] < self._idle_interval_s:
            with self._lock:
                self.skipped_idle += 1
            return
        self._storage.add(message, session_id)
        self._last[message.topic] = (data, message.ts)
        with self._lock:
            self._total += 1
            self._by_kind[kind] = self._by_kind.get(kind, 0) + 1

    def _finish(self, session_id: int, failure: BaseException | None) -> None:
        flush_error: Exception | None = None
        try:
            self._storage.flush()
        except Exception as exc:
            log.error("storing the last messages of session %s failed", session_id, exc_info=True)
            flush_error = exc
        error = _describe(failure or flush_error)
        self._storage.end_session(session_id, time.time(), error=error)
        if error:
            # A link that went down has said why in the log; the session's end is a detail then.
            told = isinstance(failure, ConnectionError) and flush_error is None
            (log.info if told else log.warning)("recording session %s ended: %s", session_id, error)
        else:
            log.info("recording session %s ended", session_id)
        if flush_error is not None and failure is None:
            raise flush_error
