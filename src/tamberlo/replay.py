"""A recorded session played back as the source of a simulated robot (`tamberlo.sim`): the robot
streams the session's messages at their recorded offsets and answers requests with the newest
recorded answer of their kind.

What is streamed: every sample of the session but the job progress readings, which the recorder
asked for and which are given only as answers. The file does not tell a status message the robot
streamed from a status snapshot the recorder asked for, so device messages are streamed (all of
them) and answer status requests too; a recording of a replay holds the original's device
messages and, on top of them, the snapshots it takes itself.

Robot time is seconds of the recording, starting at the first sign-in; the robot's speed scales
it as it scales the job cycle's. With `loop`, the session starts again at its end; without, the
robot streams nothing more after the end and answers with the session's last answers.
"""

from __future__ import annotations

import json
import logging
import sqlite3
import threading
from collections import deque
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

from tamberlo import facts
from tamberlo.wire import PUSH_NAME

if TYPE_CHECKING:
    from tamberlo.sim import Frames, _Client
    from tamberlo.storage import Storage

log: logging.Logger = logging.getLogger(__name__)

# Real seconds between two looks at what is due: a sample goes out up to this late, so that a
# heartbeat may come this much sooner after the one before than it did when it was recorded.
# A fast recording keeps a beat that comes up to 5 robot seconds early (a sixth of the 30 s
# between two beats); at 300x real time that is a sixtieth of a second.
TICK_S = 0.005
PAGE_ROWS = 2000  # samples read from the file at a time
MIN_LAP_S = 1.0  # the shortest lap of a looped replay, in seconds of the recording
ANSWER_KINDS = ("device_msg", "plan_feedback")  # requests answered with a sample of their kind
ANSWER_ONLY = frozenset({"plan_feedback"})  # kinds given only as answers, never streamed

_PAGE_SQL = (
    "SELECT id, kind, topic, ts, data FROM samples WHERE session_id = ?"
    " AND (ts > ? OR (ts = ? AND id > ?)) ORDER BY ts, id LIMIT ?"
)
_FIRST_SQL = "SELECT data FROM samples WHERE session_id = ? AND kind = ? ORDER BY ts, id LIMIT 1"
_LAST_TS_SQL = "SELECT max(ts) AS ts, count(*) AS n FROM samples WHERE session_id = ?"


class NothingToReplay(ValueError):
    """The session cannot be replayed (no serial, or no sample the robot link can carry)."""


def _object(text: object) -> dict[str, Any] | None:
    """A sample's data as the JSON object it was stored as; None for anything else."""
    try:
        value = json.loads(text) if isinstance(text, str) else None
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


class Replay:
    """The session `session` (a dict as `Storage.sessions()` gives it) of the store `store`, which
    the caller opened (read-only will do) and keeps open while the replay runs. `on_end(replay)`
    is called once, from the robot's clock, when a replay without `loop` has reached its end, or
    when the file can no longer be read (`error` then says why)."""

    clock_from_first_link = True
    tick_s = TICK_S

    def __init__(
        self,
        store: Storage,
        session: dict[str, Any],
        *,
        loop: bool = False,
        on_end: Callable[[Replay], object] | None = None,
    ) -> None:
        self._store = store
        self.session: dict[str, Any] = session
        self.session_id: int = session["id"]
        self.serial: str = session["serial"]
        if not isinstance(self.serial, str) or not self.serial:
            raise NothingToReplay(f"session {self.session_id} has no robot serial to sign in with")
        self.loop: bool = bool(loop)
        self._on_end = on_end
        row = store.query(_LAST_TS_SQL, (self.session_id,))[0]
        if not row["n"]:
            raise NothingToReplay(f"session {self.session_id} holds no samples to replay")
        started = float(session["started_at"])
        self._started_at = started
        recorded = [float(row["ts"]) - started]
        if session["ended_at"] is not None:
            recorded.append(float(session["ended_at"]) - started)
        self.length_s: float = max(0.0, *recorded)
        self.lap_s: float = max(self.length_s, MIN_LAP_S) if self.loop else self.length_s
        # The answers given before the first of their kind is due: the first recorded.
        self._first: dict[str, dict[str, Any]] = {}
        for kind in ANSWER_KINDS:
            rows = store.query(_FIRST_SQL, (self.session_id, kind))
            data = _object(rows[0]["data"]) if rows else None
            if data is not None:
                self._first[kind] = data
        wifi = session.get("wifi")
        self._stamped_wifi = wifi if isinstance(wifi, dict) and wifi else None
        self._lock = threading.Lock()
        # (offset, kind, push name, data), read ahead
        self._pending: deque[tuple[float, str, str, dict[str, Any]]] = deque()
        self._after = (float("-inf"), -1)  # (ts, id) of the last sample read from the file
        self._exhausted = False  # the file has no more samples of this lap
        self._lap = 0
        self._newest: dict[str, tuple[str, dict[str, Any]]] = {}  # kind: (push name, data) of the newest
        # sample of the kind so far in this lap
        self.ended: bool = False
        self.error: str | None = None  # why the replay ended before its end, if it did
        stream = store.rows("SELECT topic, data FROM samples WHERE session_id = ?", (self.session_id,), batch=PAGE_ROWS)
        try:
            readable = any(self._frame(row) is not None for row in stream)
        finally:
            stream.close()
        if not readable:
            raise NothingToReplay(f"session {self.session_id} holds nothing the robot link can carry")

    def __repr__(self) -> str:
        return (
            f"Replay(session={self.session_id}, serial={self.serial!r}, length_s={self.length_s:.1f}, loop={self.loop})"
        )

    @staticmethod
    def _frame(row: sqlite3.Row) -> tuple[str, dict[str, Any]] | None:
        """(push name, data) of a stored sample the link can carry, else None."""
        name = facts.split_topic(row["topic"])[1] if isinstance(row["topic"], str) else ""
        data = _object(row["data"]) if PUSH_NAME.fullmatch(name) else None
        return None if data is None else (name, data)

    # the file, a page at a time

    def _read_page(self) -> None:
        ts, rid = self._after
        try:
            rows = self._store.query(_PAGE_SQL, (self.session_id, ts, ts, rid, PAGE_ROWS))
        except (sqlite3.Error, OSError, RuntimeError) as exc:
            # The file went away or broke under the replay: it ends here, and says why.
            log.error("the recording of session %s cannot be read any more: %s", self.session_id, exc)
            self.error = f"the recording cannot be read any more: {exc}"
            self._pending.clear()
            self._exhausted = True
            self.loop = False
            return
        if len(rows) < PAGE_ROWS:
            self._exhausted = True
        for row in rows:
            self._after = (row["ts"], row["id"])
            frame = self._frame(row)
            if frame is not None:
                offset = max(0.0, float(row["ts"]) - self._started_at)
                self._pending.append((offset, row["kind"], *frame))

    def _next_lap(self, t: float) -> None:
        """Start the session again, at the lap that robot time `t` falls in."""
        self._lap = max(self._lap + 1, int(t // self.lap_s))
        self._after = (float("-inf"), -1)
        self._exhausted = False
        self._newest.clear()

    def _due(self, t: float) -> list[tuple[str, str, dict[str, Any]]]:
        """The samples due by robot time `t` since the last look, as (kind, push name, data);
        each becomes the newest of its kind. Holds the lock."""
        due: list[tuple[str, str, dict[str, Any]]] = []
        while not self.ended:
            if not self._pending and not self._exhausted:
                self._read_page()
            base = self._lap * self.lap_s
            if self._pending:
                offset, kind, name, data = self._pending[0]
                if base + offset > t:
                    break
                self._pending.popleft()
                self._newest[kind] = (name, data)
                due.append((kind, name, data))
                continue
            if t < base + self.lap_s and self.error is None:
                break
            if self.loop:
                self._next_lap(t)
            else:
                self.ended = True
                if self._on_end is not None:
                    try:
                        self._on_end(self)
                    except Exception:
                        log.exception("the end of the replay could not be told")
        return due

    # the source of a simulated robot

    def answer(self, what: str, t: float) -> dict[str, Any] | None:
        """The answer to the request `what` as the replay stands: the newest sample of its kind
        played (before any, the session's first), for "wifi" the Wi-Fi details of the newest
        device status (or those stamped on the session); None for another request."""
        # As of the clock's last look, at most a tick ago.
        with self._lock:
            if what == "wifi":
                status = self._newest.get("device_msg", (None, {}))[1]
                details = status.get("wifi_connection")
                details = details if isinstance(details, dict) and details else self._stamped_wifi
            elif what in ANSWER_KINDS:
                newest = self._newest.get(what)
                details = self._first.get(what) if newest is None else newest[1]
            else:
                details = None
        return None if details is None else dict(details)

    def pushes(self, t: float, now: float, links: Iterable[_Client]) -> list[tuple[_Client, Frames]]:
        """The frames due to each link: to a fresh link the newest heartbeat and (when
        streaming) device status first, then the samples played since, heartbeats to every link
        and the rest only to streaming ones; samples given only as answers are never pushed."""
        with self._lock:
            # What a fresh link hears first is the state as it stood; what is due follows it.
            fresh = [self._newest[k] for k in ("heart_beat", "device_msg") if k in self._newest]
            due = self._due(t)
            ended = self.ended
        result: list[tuple[_Client, Frames]] = []
        for c in links:
            frames: Frames = []
            if c.fresh and not ended:
                # A link that has just signed in or switched the stream on hears the robot's
                # state at once: its newest heartbeat, and its newest status when streaming.
                frames += [(name, data) for name, data in fresh if c.streaming or facts.kind(name) == "heart_beat"]
            c.fresh = False
            frames += [
                (name, data)
                for kind, name, data in due
                if kind not in ANSWER_ONLY and (c.streaming or kind == "heart_beat")
            ]
            if frames:
                result.append((c, frames))
        return result

    def describe(self, t: float | None) -> str:
        """A line for the user: which session is replayed, how far in (and which lap, with
        `loop`) and the robot's phase."""
        if t is None:
            return f"replay of session {self.session_id} ({self.length_s:.0f} s) waiting for its first link"
        with self._lock:
            status = self._newest.get("device_msg", (None, self._first.get("device_msg", {})))[1]
            phase = status.get("phase")
            lap, ended = self._lap, self.ended
        where = (
            f"replay of session {self.session_id} ended at {self.length_s:.0f} s"
            if ended
            else f"replay of session {self.session_id} at {t - lap * self.lap_s:.0f} s of "
            f"{self.length_s:.0f} s" + (f", lap {lap + 1}" if self.loop else "")
        )
        return where + (f", {phase}" if isinstance(phase, str) and phase else "")
