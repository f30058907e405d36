"""Retention of a recording file: which ended sessions go when the file keeps `keep_days` of
them or takes `max_size_mb` at most, removing them with their samples in small transactions,
and giving the freed space back; `Keeper` does it from inside a recording job.

A session without an end is never removed: it is being recorded, or a killed process left it
(`tamberlo check --repair` closes those). A session is removed whole or not at all: it is marked
as going (`reads.PURGE_MARK`) before its first sample goes, and what a stopped or killed purge
has begun is left out of every listing and finished by the next purge. While a recorder holds
the file, deletes and vacuum steps go in transactions of about a twentieth of a second with a
pause after each, so that the recorder waits no longer than one of them; while none does, in
transactions of about half a second, with no pause.
"""

from __future__ import annotations

import json
import logging
import sqlite3
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from tamberlo import holds, reads
from tamberlo.storage import Storage
from tamberlo.texts import MB, count, size_text

log: logging.Logger = logging.getLogger(__name__)

DAY_S = 86_400.0

# One transaction's work: aimed at _STEP_S while a recorder holds the file (_ALONE_STEP_S while
# none does), from _FIRST_ROWS rows (or pages) on, between _FEWEST and _MOST. After each, while a
# recorder holds the file, _PAUSE_S without one: long enough that a writer of another process,
# whose busy handler looks again at least every tenth of a second, gets its turn.
_STEP_S = 0.05
_ALONE_STEP_S = 0.5
_FIRST_ROWS = 2000
_FEWEST = 100
_MOST = 1_000_000
_PAUSE_S = 0.12


@dataclass(frozen=True)
class Session:
    """An ended session as retention sees it."""

    id: int
    serial: str | None
    started_at: float
    ended_at: float
    samples: int


@dataclass
class Plan:
    """What would go: the sessions, oldest first, and the file's sizes in bytes (`in_use` is
    what the file would take once its free pages were given back)."""

    sessions: list[Session]
    file_size: int
    in_use: int
    in_use_after: int  # estimated: each sample is taken to weigh the same

    @property
    def samples(self) -> int:
        """The samples of the sessions that would go."""
        return sum(s.samples for s in self.sessions)


@dataclass
class Outcome:
    """What a purge did: the sessions it removed, the file's size before and after (bytes),
    how the file shrank ("incremental vacuum", "VACUUM" or None), and, when it could not
    shrink or reach the size asked for, why, in a sentence."""

    removed: list[Session] = field(default_factory=list)
    size_before: int = 0
    size_after: int = 0
    shrunk_by: str | None = None
    note: str | None = None
    stopped: bool = False  # stopped before it was done

    @property
    def samples(self) -> int:
        """The samples of the sessions removed."""
        return sum(s.samples for s in self.removed)


def sizes(storage: Storage) -> tuple[int, int, str]:
    """(file size, bytes in use, auto-vacuum mode: "none", "full" or "incremental")."""
    page = storage.query("PRAGMA page_size")[0][0]
    pages = storage.query("PRAGMA page_count")[0][0]
    free = storage.query("PRAGMA freelist_count")[0][0]
    mode = {0: "none", 1: "full", 2: "incremental"}.get(storage.query("PRAGMA auto_vacuum")[0][0], "none")
    return pages * page, (pages - free) * page, mode


def plan(
    storage: Storage, *, keep_days: float | None = None, max_size_mb: float | None = None, now: float | None = None
) -> Plan:
    """The ended sessions that go, oldest first: those that ended more than `keep_days` ago,
    then, while the file would still take more than `max_size_mb` in use, the oldest of the
    others."""
    now = time.time() if now is None else now
    counts = reads.sample_counts(storage)
    ended = [
        Session(r["id"], r["serial"], r["started_at"], r["ended_at"], counts.get(r["id"], 0))
        for r in reads.ended(storage)
    ]
    begun = set(reads.being_removed(storage))  # a stopped purge's sessions go first, whatever the limits
    file_size, in_use, _ = sizes(storage)
    per_sample = in_use / max(1, sum(counts.values()))
    going = [s for s in ended if s.id in begun]
    if keep_days is not None:
        cutoff = now - keep_days * DAY_S
        going += [s for s in ended if s.ended_at < cutoff and s.id not in begun]
    after = in_use - per_sample * sum(s.samples for s in going)
    if max_size_mb is not None:
        for s in ended:
            if after <= max_size_mb * MB:
                break
            if s not in going:
                going.append(s)
                after -= per_sample * s.samples
    going.sort(key=lambda s: (s.started_at, s.id))
    return Plan(going, file_size, in_use, max(0, round(after)))


class _Steps:
    """Runs work in transactions of about _STEP_S, sizing each by the one before, with a pause
    after each, while a recorder holds the file (else of about _ALONE_STEP_S, without); `stop`,
    once set, ends the work between two transactions."""

    def __init__(self, storage: Storage, stop: threading.Event | None):
        self.storage = storage
        self.stop = stop or threading.Event()
        self.size = _FIRST_ROWS

    def run(self, work: Callable[[sqlite3.Connection, int], int]) -> bool:
        """Runs `work(connection, n)`, which does at most `n` (the size of the step) and returns
        how much it did, once in a transaction of its own; whether it did all it was asked
        (so that there may be more to do)."""
        held = self.storage.path is not None and holds.held_by_recorder(self.storage.path)
        aim = _STEP_S if held else _ALONE_STEP_S
        t0 = time.monotonic()
        size = self.size
        with self.storage.transaction() as conn:
            done = work(conn, size)
        took = time.monotonic() - t0
        if took < aim / 2:
            self.size = min(_MOST, self.size * 2)
        elif took > aim:
            self.size = max(_FEWEST, int(self.size * aim / took))
        if held:
            self.stop.wait(_PAUSE_S)
        return done >= size


def purge(
    storage: Storage,
    *,
    keep_days: float | None = None,
    max_size_mb: float | None = None,
    now: float | None = None,
    vacuum: bool = True,
    stop: threading.Event | None = None,
) -> Outcome:
    """Removes what `plan` names through `storage` (writable), then gives the free pages back:
    by incremental vacuum when the file has it, else by VACUUM when `vacuum` is true and no
    recorder holds the file (which converts it to incremental auto-vacuum). Stops between two
    transactions once `stop` is set."""
    steps = _Steps(storage, stop)
    size_before, _, _ = sizes(storage)
    outcome = Outcome(size_before=size_before)
    wanted = plan(storage, keep_days=keep_days, max_size_mb=max_size_mb, now=now)
    while wanted.sessions:
        for session in wanted.sessions:
            if not _remove(steps, session):
                outcome.stopped = True
                break
            outcome.removed.append(session)
        if outcome.stopped or max_size_mb is None:
            break
        # The estimate may have fallen short: measure again, and go on if the file is still over.
        wanted = plan(storage, max_size_mb=max_size_mb, now=now)
    if not outcome.stopped:
        _shrink(storage, steps, outcome, vacuum)
    outcome.size_after, in_use, _ = sizes(storage)
    if max_size_mb is not None and not outcome.stopped and in_use > max_size_mb * MB and outcome.note is None:
        outcome.note = (
            f"{size_text(in_use)} are still in use: the rest belongs to sessions without "
            "an end, which are never removed"
            if reads.unfinished(storage)
            else f"{size_text(in_use)} are still in use, with no ended session left to remove"
        )
    return outcome


def _remove(steps: _Steps, session: Session) -> bool:
    """Marks a session as going, deletes its samples, a step at a time, and then the session
    and its mark; False when stopped before the end (the session stays marked, out of every
    listing, and the next purge finishes it)."""
    with steps.storage.transaction() as conn:
        _set_mark(conn, set(_marked(conn)) | {session.id})
    more = True
    while more:
        if steps.stop.is_set():
            return False
        more = steps.run(
            lambda conn, n: (
                conn.execute(
                    "DELETE FROM samples WHERE rowid IN (SELECT rowid FROM samples WHERE session_id = ? LIMIT ?)",
                    (session.id, n),
                ).rowcount
            )
        )
    with steps.storage.transaction() as conn:
        conn.execute("DELETE FROM sessions WHERE id = ? AND ended_at IS NOT NULL", (session.id,))
        _set_mark(conn, set(_marked(conn)) - {session.id})
    return True


def _marked(conn: sqlite3.Connection) -> list[int]:
    row = conn.execute("SELECT value FROM settings WHERE name = ?", (reads.PURGE_MARK,)).fetchone()
    try:
        ids = json.loads(row[0]) if row else []
    except ValueError:
        return []
    return [i for i in ids if isinstance(i, int)] if isinstance(ids, list) else []


def _set_mark(conn: sqlite3.Connection, ids: set[int]) -> None:
    if ids:
        conn.execute(
            "INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
            (reads.PURGE_MARK, json.dumps(sorted(ids))),
        )
    else:
        conn.execute("DELETE FROM settings WHERE name = ?", (reads.PURGE_MARK,))


def _shrink(storage: Storage, steps: _Steps, outcome: Outcome, vacuum: bool) -> None:
    """Gives the free pages back (see `purge`), then moves the write-ahead log into the file so
    that the file on disk shrinks too."""
    _, _, mode = sizes(storage)
    if storage.query("PRAGMA freelist_count")[0][0] == 0:
        return
    if mode == "incremental":
        more = True
        steps.size = _FIRST_ROWS  # pages cost other than rows: start small again
        while more and not steps.stop.is_set():
            more = steps.run(_give_back_pages)
        outcome.shrunk_by = "incremental vacuum"
    elif mode == "none":
        if vacuum and _alone(storage, storage.vacuum):
            outcome.shrunk_by = "VACUUM"
        else:
            outcome.note = (
                "the freed space stays inside the file for new samples: the file was made "
                "without incremental vacuum, and shrinks when purged while nothing records into it"
            )
    # (with full auto-vacuum SQLite gives the pages back at every commit)
    if not (vacuum and _alone(storage, lambda: storage.query("PRAGMA wal_checkpoint(TRUNCATE)"))):
        storage.query("PRAGMA wal_checkpoint(PASSIVE)")  # never waits for a recorder


def _give_back_pages(conn: sqlite3.Connection, n: int) -> int:
    """Gives back up to `n` free pages; how many it gave back. A page a statement: the pragma
    frees as many pages as it is stepped, and Python 3.11 steps a statement without columns
    only once."""
    free: int = conn.execute("PRAGMA freelist_count").fetchone()[0]
    for _ in range(min(n, free)):
        conn.execute("PRAGMA incremental_vacuum(1)").fetchall()
    left: int = conn.execute("PRAGMA freelist_count").fetchone()[0]
    return free - left


def _alone(storage: Storage, work: Callable[[], object]) -> bool:
    """Runs `work` while no recorder holds the file, and none can start to; False, without
    running it, when one holds it (or the hold cannot be taken)."""
    if storage.path is None:
        return False
    try:
        with holds.alone(storage.path):
            work()
    except OSError:
        return False
    return True


def describe(outcome: Outcome) -> str:
    """One line saying what a purge removed and what became of the file's size."""
    text = (
        f"removed {count(len(outcome.removed), 'session')} ({count(outcome.samples, 'sample')})"
        f"; the file went from {size_text(outcome.size_before)} to {size_text(outcome.size_after)}"
    )
    if outcome.shrunk_by:
        text += f" ({outcome.shrunk_by})"
    if outcome.note:
        text += f"; {outcome.note}"
    return text


class Keeper:
    """Keeps a recording job's file within its retention while the job records.

        keeper = Keeper(storage, keep_days=30, max_size_mb=500, every_s=3600).start()
        ...
        keeper.stop()

    `storage` is the job's own writable Storage: the purges run through it, so that its own
    queries and commits wait for at most one small transaction at a time, and the samples it
    queues are never held up. `start()` starts the "retention" thread, which purges at once
    and then every `every_s` seconds (`keep_days` and `max_size_mb` as for `purge`; with
    neither, start() starts nothing); `stop()` ends it between two transactions and waits for
    it. The file shrinks by incremental vacuum when it has it; VACUUM is never run, as it
    would block the recording. Each pass that removed something logs one line (info); a pass
    that failed logs a warning and the next one tries again. `passes` counts finished
    passes, `wait(n)` waits until n have finished, `last` is the Outcome of the newest.
    """

    def __init__(
        self,
        storage: Storage,
        keep_days: float | None = None,
        max_size_mb: float | None = None,
        every_s: float = 3600.0,
    ):
        if not every_s > 0:
            raise ValueError("every_s must be a positive number of seconds")
        for name, value in (("keep_days", keep_days), ("max_size_mb", max_size_mb)):
            if value is not None and not value > 0:
                raise ValueError(f"{name} must be more than 0")
        self.storage = storage
        self.keep_days = keep_days
        self.max_size_mb = max_size_mb
        self.every_s: float = float(every_s)
        self.passes: int = 0
        self.last: Outcome | None = None
        self._passed = threading.Condition()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> Keeper:
        """Start the passes on a thread of their own, when there is a limit to keep (`keep_days`
        or `max_size_mb`); itself."""
        if self._thread is None and (self.keep_days is not None or self.max_size_mb is not None):
            self._thread = threading.Thread(target=self._run, name="retention", daemon=True)
            self._thread.start()
        return self

    def stop(self, timeout: float = 10.0) -> None:
        """Ends the thread between two transactions; waits up to `timeout` seconds for it."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)

    def wait(self, passes: int = 1, timeout: float | None = None) -> bool:
        """Whether `passes` passes have finished, waiting up to `timeout` seconds for them."""
        with self._passed:
            return self._passed.wait_for(lambda: self.passes >= passes, timeout)

    @property
    def running(self) -> bool:
        """Whether the thread of the passes is running."""
        return self._thread is not None and self._thread.is_alive()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                outcome = purge(
                    self.storage, keep_days=self.keep_days, max_size_mb=self.max_size_mb, vacuum=False, stop=self._stop
                )
            except Exception as exc:
                log.warning(
                    "retention: the purge failed, the next one is due in %.0f s (%s: %s)",
                    self.every_s,
                    type(exc).__name__,
                    exc,
                )
            else:
                self.last = outcome
                if outcome.removed:
                    log.info("retention: %s", describe(outcome))
            with self._passed:
                self.passes += 1
                self._passed.notify_all()
            self._stop.wait(self.every_s)
