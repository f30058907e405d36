"""The sample store's writing side: the one connection that writes a recording file, the rows
queued for its next transaction within their byte budgets (each robot's and the store's), the
background thread that commits them, and what it does while the file cannot take more."""

from __future__ import annotations

import atexit
import logging
import os
import resource
import sqlite3
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable
from itertools import chain
from typing import Any, TypeVar, overload

from tamberlo import holds
from tamberlo.budget import Budget, Losses
from tamberlo.throttle import Throttle

log: logging.Logger = logging.getLogger("tamberlo.storage")  # the store's log, whichever of its modules speaks
_told = Throttle(log)

_INSERT = (
    "INSERT INTO samples (session_id, serial, kind, topic, ts, planning_status,"
    " planning_paused, working_state, recharging_status, hb_working_state, data, raw) VALUES "
)
_STORED_COLUMNS = _INSERT[_INSERT.index("(") + 1 : _INSERT.index(")")].split(", ")
_ROW_MARKS = "(" + ", ".join("?" * len(_STORED_COLUMNS)) + ")"
# Rows go in by statements of many rows: each statement releases the GIL once, where one
# statement per row would have to win the GIL back once per row from busy Python threads.
_BATCH_SIZES = (1024, 256, 64, 16, 4, 1)
_INSERTS = {n: _INSERT + ", ".join([_ROW_MARKS] * n) for n in _BATCH_SIZES}
# SQLite copies what a statement binds for as long as it runs: a statement binds rows of at most
# this many bytes together (one row whatever its size), so that big rows cost no second copy
# of the budget.
_STATEMENT_BYTES = 1 << 20

_JOIN_TIMEOUT_S = 5.0

# The memory a waiting row holds besides the lengths its budget counts (see `_size`): the row
# tuple, the headers of its str, bytes and float objects and its slot in the queue. Measured
# with tracemalloc over 100,000 queued rows of each kind of message, each message made and let
# go as the recorder does, less the counted lengths: 291 to 364 bytes a row on CPython 3.11 to
# 3.13, the most for a row that keeps its raw text, on 3.11.
_ROW_OVERHEAD = 368

# While the file cannot take more (the disk is full, or the file has reached the size limit of
# the process), samples wait in memory and the background thread tries again every
# _FULL_RETRY_S, storing them at most _DRAIN_CHUNK at a time so that what fits is stored: a
# chunk that does not fit is tried again smaller, down to one row, and the size that fit grows
# again as chunks are stored. A checkpoint that makes room waits at most _CHECKPOINT_WAIT_MS for
# readers. The log is told at most every _TELL_FULL_EVERY_S.
_FULL_RETRY_S = 1.0
_DRAIN_CHUNK = 1000
_CHECKPOINT_WAIT_MS = 100
_TELL_FULL_EVERY_S = 60.0

# What the file cannot take more for: the loss reason (see `budget.REASONS`) and the sentence.
_FULL_SAYS = {
    "disk_full": "the disk is full",
    "size_limit": "the file has reached the size limit of the process",
}

_T = TypeVar("_T")

_live_writers: weakref.WeakSet[_Writer] = weakref.WeakSet()


class StoreFull(sqlite3.OperationalError):
    """The file cannot take more (the disk is full, or the file has reached the size limit of
    the process); what was to be stored waits in memory."""


def _roll_back(conn: sqlite3.Connection) -> None:
    if conn.in_transaction:
        try:
            conn.execute("ROLLBACK")
        except sqlite3.Error:
            pass


def _cannot_grow(exc: BaseException, path: str | None) -> str | None:
    """Why the file cannot take more, when that is what `exc` says: "disk_full" or "size_limit"
    (keys of _FULL_SAYS); None for any other failure. An exceeded file-size limit shows as an
    I/O error on writing (the kernel refuses the write), told apart by the files' sizes against
    the limit; an I/O error with next to no space left on the disk counts as a full disk too."""
    if not isinstance(exc, sqlite3.Error):
        return None
    code = getattr(exc, "sqlite_errorcode", None)
    if code is None:
        return "disk_full" if "database or disk is full" in str(exc) else None
    if code & 0xFF == sqlite3.SQLITE_FULL:
        return "disk_full"
    if code & 0xFF != sqlite3.SQLITE_IOERR or path is None:
        return None
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit != resource.RLIM_INFINITY:
        sizes = []
        for name in (path, path + "-wal", path + "-journal"):
            try:
                sizes.append(os.stat(name).st_size)
            except OSError:
                pass
        if sizes and max(sizes) + 65536 >= limit:
            return "size_limit"
    try:
        disk = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return None
    return "disk_full" if disk.f_bavail * disk.f_frsize < 1 << 20 else None


class _Queue:
    """One robot's rows waiting to be stored, oldest first, the bytes they hold and its budget
    (which is charged for them until they are stored, also while a commit has them)."""

    __slots__ = ("serial", "rows", "bytes", "budget")

    def __init__(self, serial: object, budget: Budget):
        self.serial = serial
        self.rows: deque[tuple[Any, ...]] = deque()
        self.bytes = 0
        self.budget = budget


class _Writer:
    """The one writing connection, the rows queued for its next transaction, robot by robot
    within their budget, and, while the file cannot take more, the session updates waiting
    with them."""

    def __init__(
        self,
        conn: sqlite3.Connection,
        commit_every_s: float,
        path: str | None,
        hold: holds.Hold | None,
        budget: Budget,
        robot_bytes: int,
    ):
        self.lock = threading.Lock()  # guards the connection, the waiting updates and `_chunk`
        self._conn: sqlite3.Connection | None = conn
        self._rows_lock = threading.Lock()  # guards the queues, budgets, `closed`, `full` and the counts
        self._queues: dict[object, _Queue] = {}  # serial -> its waiting rows
        self._waiting = 0  # rows in the queues
        self._flying = 0  # rows taken from the queues by a commit under way
        self.budget = budget
        self._robot_bytes = robot_bytes
        self._losses: dict[object, Losses] = {}  # serial -> the samples it lost
        self.stored: dict[object, dict[str, int]] = {}  # serial -> kind -> samples stored
        self.closed = False
        self.every_s = commit_every_s
        self.path = path
        self.hold = hold
        self.full: str | None = None  # why the file cannot take more (a key of _FULL_SAYS)
        self.dropped = 0  # rows dropped since the store was opened
        self._dropped_now = 0  # ... since the file last became full
        self._chunk = _DRAIN_CHUNK  # the most rows to store at once while the file cannot grow
        self._updates: dict[tuple[str, object], tuple[Any, ...]] = {}  # (what, session) -> values
        self._told_at: float | None = None  # when the log was last told of a full file
        self._told = False  # whether it was told of the present spell
        most = conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER) // len(_STORED_COLUMNS)
        self._batch_sizes = tuple(n for n in _BATCH_SIZES if n <= most) or (1,)
        self.wake = threading.Event()  # rows are waiting
        self.stop = threading.Event()
        self._thread = threading.Thread(target=_flush_loop, args=(self,), name="storage-flush", daemon=True)
        self._thread.start()
        _live_writers.add(self)

    def connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("storage is closed")
        return self._conn

    def put(self, row: tuple[Any, ...]) -> None:
        size = _size(row)
        with self._rows_lock:
            if self.closed:
                raise RuntimeError("storage is closed")
            queue = self._queues.get(row[1])
            if queue is None:
                queue = self._queues[row[1]] = _Queue(row[1], self.budget.child(self._robot_bytes))
            if not queue.budget.take(size) and not self._make_way(queue, size):
                self._lose(queue.serial, 1)
                self._forget_if_idle(queue)
                return
            queue.rows.append(row)
            queue.bytes += size
            self._waiting += 1
            if self._waiting == 1:
                self.wake.set()

    def _make_way(self, queue: _Queue, size: int) -> bool:
        """Drop waiting rows, oldest first, until `size` more bytes fit the budgets of
        `queue`'s robot and of the store, and charge them; whether they now fit. Rows a commit
        has in hand are not dropped: a row larger than a budget, or one that only they leave no
        room for, does not fit. Holds `_rows_lock`."""
        robot = queue.budget
        assert robot.limit is not None and self.budget.limit is not None  # a store's budgets have limits
        if size > robot.limit or size > self.budget.limit:
            return False
        while True:
            if robot.used + size > robot.limit:
                victim = queue
            else:  # the store's budget is the limit: the robot holding the most gives way
                victim = max(self._queues.values(), key=lambda q: q.bytes)
            if not victim.rows:
                return False
            old = victim.rows.popleft()
            freed = _size(old)
            victim.bytes -= freed
            victim.budget.give(freed)
            self._waiting -= 1
            self._lose(victim.serial, 1)
            if robot.take(size):
                return True

    def _lose(self, serial: object, n: int, reason: str | None = None) -> None:
        """Count `n` rows of `serial` as lost: for `reason`, else dropped for what keeps them
        from being stored. Holds `_rows_lock`."""
        if reason is None:
            reason = self.full or "store_backlog"
            self.dropped += n
            if self.full is not None:
                self._dropped_now += n
        losses = self._losses.get(serial)
        if losses is None:
            losses = self._losses[serial] = Losses()
        losses.add(reason, n)
        if reason == "store_backlog":  # a full file is told of by itself (see `failed`)
            _told.warning(
                serial,
                "the store cannot keep up with robot %s: %s of its samples dropped so far, "
                "past its budget of what may wait",
                serial,
                f"{losses.total:,}",
            )

    def _forget_if_idle(self, queue: _Queue) -> None:
        """Let go of the queue of a robot that has nothing waiting and nothing being committed.
        Holds `_rows_lock`."""
        if not queue.rows and queue.budget.used == 0 and self._queues.get(queue.serial) is queue:
            del self._queues[queue.serial]

    def losses(self, serial: object) -> Losses:
        with self._rows_lock:
            losses = self._losses.get(serial)
        return Losses() if losses is None else losses.merged()

    def commit(self) -> None:
        with self.lock:
            self.commit_locked()

    def commit_locked(self, *, or_answer: bool = False) -> None:
        """Commit the queued rows in one transaction; on failure they stay queued. When the
        file cannot grow, what fits is stored in smaller transactions (see `_drain_locked`).
        With `or_answer` (a query's commit), a file that cannot take more is no failure: the
        query answers from what is stored. Holds `lock`."""
        conn = self.connection()
        if self.full is not None:
            if not or_answer:
                self._drain_locked(conn)
            return
        if not self._waiting:
            return
        taken = self._take()
        try:
            conn.execute("BEGIN")
            _insert(conn, _rows_of(taken), self._batch_sizes)
            conn.execute("COMMIT")
        except BaseException as exc:
            _roll_back(conn)
            self._give_back(taken)
            if _cannot_grow(exc, self.path) is None:
                raise
            try:
                self._drain_locked(conn)
            except StoreFull:
                if not or_answer:
                    raise
        else:
            self._stored(taken)

    def _drain_locked(self, conn: sqlite3.Connection) -> None:
        """Store the rows waiting now a chunk at a time, each robot's oldest first, then the
        waiting session updates. A chunk that does not fit is tried again once a checkpoint
        has made room (see `_make_room`; one try after each chunk stored), else with half as
        many rows; when not even one row fits, the file counts as full and StoreFull is
        raised. Holds `lock`."""
        left = self._waiting
        checkpointed = False
        while True:
            taken = self._take(min(self._chunk, left))
            n = sum(len(rows) for _, rows, _ in taken)
            left = min(left - n, self._waiting)  # what a budget dropped meanwhile is not waited for
            last = left <= 0
            try:
                conn.execute("BEGIN")
                _insert(conn, _rows_of(taken), self._batch_sizes)
                if last:
                    for (what, session_id), values in self._updates.items():
                        _update(conn, what, session_id, values)
                conn.execute("COMMIT")
            except BaseException as exc:
                _roll_back(conn)
                self._give_back(taken)
                left += n
                why = _cannot_grow(exc, self.path)
                if why is None:
                    raise
                if not checkpointed:
                    checkpointed = True
                    if _make_room(conn):
                        continue
                self._chunk = max(1, n // 2)  # while the file stays full, each try is of one row
                if n > 1:
                    continue
                raise self.failed(exc, why) from exc
            self._stored(taken)
            self._chunk = min(2 * self._chunk, _DRAIN_CHUNK)
            checkpointed = False
            if last:
                break
        ended = [session_id for what, session_id in self._updates if what == "end"]
        self._updates.clear()
        if self.hold is not None:
            for session_id in ended:
                self.hold.session_ended(session_id)
        self._room_again()
        if self._waiting:  # rows added while it stored those, for the next commit
            self.wake.set()

    def update_locked(self, key: tuple[str, object], values: tuple[Any, ...]) -> None:
        """Store a session update ("end", after the session's queued rows, or "wifi"); while
        the file cannot take more, it waits to be stored after the rows. Holds `lock`."""
        what, session_id = key
        if self.full is None:
            try:
                if what == "end":
                    self.commit_locked()
                self.write_locked(lambda conn: _update(conn, what, session_id, values))
            except StoreFull:
                pass
            else:
                if what == "end" and self.hold is not None:
                    self.hold.session_ended(session_id)
                return
        self._updates[key] = values
        self.wake.set()

    def write_locked(self, work: Callable[[sqlite3.Connection], _T]) -> _T:
        """What `work(conn)` returns, run in one transaction; when the file cannot grow it is
        run once more if a checkpoint made room, and StoreFull is raised if it still fails.
        Holds `lock`."""
        conn = self.connection()
        made_room = False
        while True:
            try:
                conn.execute("BEGIN IMMEDIATE")
                done = work(conn)
                conn.execute("COMMIT")
                return done
            except BaseException as exc:
                _roll_back(conn)
                why = _cannot_grow(exc, self.path)
                if why is None:
                    raise
                if not made_room and _make_room(conn):
                    made_room = True
                    continue
                raise self.failed(exc, why) from exc

    @overload
    def failed(self, exc: BaseException, why: str) -> StoreFull: ...
    @overload
    def failed(self, exc: BaseException, why: str | None = None) -> StoreFull | None: ...

    def failed(self, exc: BaseException, why: str | None = None) -> StoreFull | None:
        """What a failure to write means: when the file cannot take more (`why`, when the caller
        has found it out before making room changed the files), the store is set to wait for
        room (telling the log, at most every _TELL_FULL_EVERY_S) and the StoreFull to raise is
        returned; None for any other failure. Holds `lock`."""
        why = why or _cannot_grow(exc, self.path)
        if why is None:
            return None
        with self._rows_lock:
            if self.full is None:
                self._dropped_now = 0
                self._told = False
            self.full = why
            sentence = self._trouble_locked()
        self.wake.set()
        now = time.monotonic()
        if self._told_at is None or now - self._told_at >= _TELL_FULL_EVERY_S:
            self._told_at = now
            self._told = True
            assert self.budget.limit is not None  # a store's budget has a limit
            log.warning(
                "%s; kept in memory (at most %s) and stored once there is room again",
                sentence,
                _amount(self.budget.limit),
            )
        return StoreFull(sentence)

    def _room_again(self) -> None:
        with self._rows_lock:
            was, self.full = self.full, None
            dropped = self._dropped_now
        if was is not None and self._told:
            self._told = False
            log.warning(
                "there is room again: the samples that waited are stored%s",
                f"; {dropped:,} were dropped while they could not be" if dropped else "",
            )

    def trouble(self) -> str | None:
        with self._rows_lock:
            return None if self.full is None else self._trouble_locked()

    def _trouble_locked(self) -> str:
        waiting = self._waiting + self._flying
        assert self.full is not None  # only said while the file cannot take more
        text = (
            f"{_FULL_SAYS[self.full]}: {waiting:,} "
            + ("sample waits" if waiting == 1 else "samples wait")
            + " to be stored"
        )
        if self._dropped_now:
            text += f", {self._dropped_now:,} older ones were dropped"
        return text

    # the queues

    def _take(self, most: int | None = None) -> list[tuple[_Queue, list[tuple[Any, ...]], int]]:
        """The oldest `most` queued rows (all without it), taken from the queues: for each
        robot's queue, its rows taken and the bytes they hold."""
        taken = []
        with self._rows_lock:
            left = self._waiting if most is None else min(most, self._waiting)
            for queue in self._queues.values():
                if left <= 0:
                    break
                if not queue.rows:
                    continue
                if left >= len(queue.rows):
                    rows = list(queue.rows)
                    queue.rows.clear()
                    held, queue.bytes = queue.bytes, 0
                else:
                    rows = [queue.rows.popleft() for _ in range(left)]
                    held = sum(map(_size, rows))
                    queue.bytes -= held
                taken.append((queue, rows, held))
                left -= len(rows)
                self._waiting -= len(rows)
                self._flying += len(rows)
        return taken

    def _give_back(self, taken: list[tuple[_Queue, list[tuple[Any, ...]], int]]) -> None:
        """Put rows that could not be stored back in front of their robots' queues."""
        with self._rows_lock:
            for queue, rows, held in taken:
                queue.rows.extendleft(reversed(rows))
                queue.bytes += held
                self._waiting += len(rows)
                self._flying -= len(rows)
        self.wake.set()

    def _stored(self, taken: list[tuple[_Queue, list[tuple[Any, ...]], int]]) -> None:
        with self._rows_lock:
            for queue, rows, held in taken:
                queue.budget.give(held)
                self._flying -= len(rows)
                self._forget_if_idle(queue)
                by_kind = self.stored.setdefault(queue.serial, {})
                for row in rows:
                    by_kind[row[2]] = by_kind.get(row[2], 0) + 1

    def stored_by_kind(self, serial: object) -> dict[str, int]:
        """The samples of the robot `serial` this writer has stored, by kind."""
        with self._rows_lock:
            return dict(self.stored.get(serial, {}))

    def _unstored(self) -> None:
        """Count what still waits as lost and let go of it (at close). Holds `lock`."""
        with self._rows_lock:
            for queue in list(self._queues.values()):
                if queue.rows:
                    self._lose(queue.serial, len(queue.rows), "unstored")
                    self._waiting -= len(queue.rows)
                    queue.rows.clear()
                queue.budget.give(queue.bytes)
                queue.bytes = 0
                self._forget_if_idle(queue)

    # closing

    def stop_flushing(self) -> None:
        self.stop.set()
        self.wake.set()
        if self._thread is not threading.current_thread():
            self._thread.join(_JOIN_TIMEOUT_S)

    def shutdown(self) -> None:
        with self._rows_lock:
            self.closed = True
        self.stop_flushing()
        _live_writers.discard(self)
        with self.lock:
            if self._conn is None:
                return
            try:
                pending = self._waiting
                try:
                    self.commit_locked()
                except Exception as exc:
                    log.error("could not store %d samples at close: %s", pending, exc)
                    raise
            finally:
                self._unstored()
                self._conn.close()
                self._conn = None
                if self.hold is not None:
                    self.hold.release()


def _size(row: tuple[Any, ...]) -> int:
    """The bytes a queued row holds, as its budget counts them: its serial, topic, data JSON and
    raw bytes, and the fixed overhead of a row. The data JSON is ASCII, a byte a character."""
    serial, raw = row[1], row[-1]
    return (
        _ROW_OVERHEAD
        + len(row[3])
        + len(row[-2])
        + (0 if serial is None else len(serial))
        + (0 if raw is None else len(raw))
    )


def _rows_of(taken: list[tuple[_Queue, list[tuple[Any, ...]], int]]) -> list[tuple[Any, ...]]:
    return [row for _, rows, _ in taken for row in rows] if len(taken) != 1 else taken[0][1]


def _make_room(conn: sqlite3.Connection) -> bool:
    """Whether a checkpoint moved the whole write-ahead log into the file and emptied it: room
    when the log is what cannot grow. Readers that keep it from finishing are waited for at most
    _CHECKPOINT_WAIT_MS; then it moves what it can and makes no room. (A log emptied so reports
    no frames: it counts those of the log as it is left.)"""
    try:
        wait_ms = conn.execute("PRAGMA busy_timeout").fetchone()[0]
        conn.execute(f"PRAGMA busy_timeout = {_CHECKPOINT_WAIT_MS}")
        try:
            busy, frames, moved = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        finally:
            conn.execute(f"PRAGMA busy_timeout = {wait_ms}")
    except sqlite3.Error:  # the file cannot take the log's pages either
        return False
    return bool(busy == 0 and frames >= 0)


def _amount(n: int) -> str:
    """`n` bytes as the log says them: "128 MiB", "1.5 MiB", "40,000 bytes"."""
    if n < 1 << 20:
        return f"{n:,} bytes"
    return f"{n / (1 << 20):,.1f}".removesuffix(".0") + " MiB"


def _insert(conn: sqlite3.Connection, rows: list[tuple[Any, ...]], sizes: tuple[int, ...]) -> None:
    """Insert the rows, in statements of the batch `sizes` (largest first) that bind at most
    _STATEMENT_BYTES together."""
    start = 0
    while start < len(rows):
        end, held = start, 0
        while end < len(rows) and end - start < sizes[0]:
            held += _size(rows[end])
            if held > _STATEMENT_BYTES and end > start:
                break
            end += 1
        for size in sizes:
            while end - start >= size:
                conn.execute(_INSERTS[size], list(chain.from_iterable(rows[start : start + size])))
                start += size


_UPDATES = {
    "end": "UPDATE sessions SET ended_at = ?, error = ? WHERE id IS ?",
    "wifi": "UPDATE sessions SET wifi = ?, wifi_at = ? WHERE id IS ?",
}


def _update(conn: sqlite3.Connection, what: str, session_id: object, values: tuple[Any, ...]) -> None:
    conn.execute(_UPDATES[what], (*values, session_id))


def _flush_loop(writer: _Writer) -> None:
    """Body of the "storage-flush" thread: commit queued rows a little after they arrive."""
    failing = False
    # The stop is looked at after each pass too: a stop that comes while the pass clears `wake`
    # would otherwise leave the thread waiting for a wake-up that has already been spent.
    while not writer.stop.is_set():
        writer.wake.wait()
        wait = writer.every_s if writer.full is None else max(writer.every_s, _FULL_RETRY_S)
        if writer.stop.wait(wait):
            return
        writer.wake.clear()
        try:
            writer.commit()
        except StoreFull:
            pass  # the rows wait for room; the writer tells the log
        except Exception as exc:  # the rows stay queued; the next pass tries again
            (log.debug if failing else log.warning)("could not store samples, will retry: %s", exc)
            failing = True
        else:
            if failing:
                log.info("storing samples again")
            failing = False


@atexit.register
def _commit_at_exit() -> None:
    # Daemon threads may still use a store after this, so it is committed, not closed.
    for writer in list(_live_writers):
        writer.stop_flushing()
        try:
            writer.commit()
        except Exception as exc:
            log.error("could not store samples at exit: %s", exc)
