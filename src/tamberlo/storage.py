"""The SQLite sample store: files robot messages as rows of `samples`, keeps the recording
sessions and answers SQL queries over both; its writing side is `tamberlo.writer`."""

from __future__ import annotations

import contextlib
import logging
import os
import shlex
import sqlite3
import threading
import time
import weakref
from collections.abc import Generator, Iterable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from tamberlo import columns, holds, reads
from tamberlo.budget import Budget, Losses
from tamberlo.texts import UserError
from tamberlo.writer import StoreFull, _roll_back, _Writer

if TYPE_CHECKING:
    from tamberlo.messages import Message

__all__ = [
    "APPLICATION_ID",
    "FORMAT_VERSION",
    "DamagedFile",
    "ForeignFile",
    "NewerFile",
    "ReadOnlyStore",
    "Storage",
    "StoreFull",
    "UnusableFile",
    "is_damage",
    "MAX_WAITING_BYTES",
    "ROBOT_WAITING_BYTES",
]

log: logging.Logger = logging.getLogger(__name__)

_SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY,
    serial TEXT,
    note TEXT,
    started_at REAL NOT NULL,
    ended_at REAL,
    error TEXT,
    wifi TEXT,
    wifi_at REAL
);
CREATE TABLE IF NOT EXISTS samples (
    id INTEGER PRIMARY KEY,
    session_id INTEGER,
    serial TEXT,
    kind TEXT NOT NULL,
    topic TEXT NOT NULL,
    ts REAL NOT NULL,
    planning_status,
    planning_paused,
    working_state,
    recharging_status,
    hb_working_state,
    data TEXT,
    raw
);
CREATE INDEX IF NOT EXISTS samples_by_kind ON samples (serial, kind, ts);
CREATE INDEX IF NOT EXISTS samples_by_status ON samples (serial, ts)
    WHERE planning_status IS NOT NULL;
CREATE INDEX IF NOT EXISTS samples_by_session ON samples (session_id, ts);
CREATE TABLE IF NOT EXISTS settings (
    name TEXT PRIMARY KEY,
    value TEXT
);
"""

_BUSY_TIMEOUT_S = 10.0
# The mark of a recording file in SQLite's header (`application_id`, "TAMB"), and the format it
# is in (`user_version`): what this program writes, and the newest it reads.
APPLICATION_ID = 0x54414D42
FORMAT_VERSION = 1
# SQLite's primary result codes for a file whose pages are not what they must be.
_DAMAGE_CODES = {sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB}

# What waits to be stored is held in memory within a byte budget, always: MAX_WAITING_BYTES
# for the store and ROBOT_WAITING_BYTES for each robot (the rows of one serial), sized for a
# small home server. A new row that does not fit drops the oldest waiting rows of its robot, or,
# when the store's budget is the limit, those of the robot holding the most waiting bytes.
MAX_WAITING_BYTES = 128 << 20
ROBOT_WAITING_BYTES = 32 << 20


class Storage:
    """Sample store over one SQLite database file, or over a private in-memory database.

    Added messages are queued and committed in one transaction by a background
    thread at least every `commit_every_s` seconds, by `flush()`, and before any
    query, so a query always sees every message added before it.

    Queries run on the one connection that also writes, under its lock: with
    the store being written all the time, separate read connections measured
    slower, as every commit made them read their pages again.

    What waits to be stored is held within a budget of bytes, `max_waiting_bytes`
    for the store and `robot_waiting_bytes` for each robot: a sample that does not
    fit drops the oldest waiting samples of its robot, or, when the store's budget
    is the limit, those of the robot holding the most, and `losses` counts them
    for the robot with the reason.

    When the file cannot take more (the disk is full, or the file has reached the
    size limit of the process), the store first makes room by moving the
    write-ahead log into the file and stores what fits, a few rows at a time;
    then it rides it out: added samples wait in memory within the budget, queries
    answer from what is stored, `trouble` says what is wrong, and the waiting
    samples are stored by themselves once there is room again.

    With `hold`, a store writing a file holds it for as long as it is open, so
    that maintenance run by other processes knows a recorder is at work and which
    sessions it is recording (see `tamberlo.holds`). New files are made with
    incremental auto-vacuum, so that they can shrink while they are recorded.
    """

    def __init__(
        self,
        path: str | os.PathLike[str] = ":memory:",
        *,
        commit_every_s: float = 0.5,
        read_only: bool = False,
        hold: bool = False,
        max_waiting_bytes: int = MAX_WAITING_BYTES,
        robot_waiting_bytes: int = ROBOT_WAITING_BYTES,
    ):
        if not commit_every_s > 0:
            raise ValueError("commit_every_s must be a positive number of seconds")
        for name, value in (("max_waiting_bytes", max_waiting_bytes), ("robot_waiting_bytes", robot_waiting_bytes)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive whole number of bytes")
        path = os.fspath(path)
        in_memory = path in (":memory:", "", b":memory:", b"")
        self.path: str | None = None if in_memory else path
        self.read_only: bool = bool(read_only)
        if hold and (self.read_only or in_memory):
            raise ValueError("only a store writing a file can hold it")
        if self.read_only:
            if in_memory:
                raise ValueError("an in-memory store cannot be opened read-only")
            try:
                reader = _Reader(_connect_read_only(path))
            except sqlite3.DatabaseError as exc:
                if is_damage(exc):
                    raise DamagedFile(path, exc) from None
                raise
            try:
                _check_stamp(reader.connection(), path)
            except BaseException:
                reader.shutdown()
                raise
            self._writer: _Writer | _Reader = reader
        else:
            file_hold = holds.Hold(path) if hold else None
            try:
                conn = sqlite3.connect(path, timeout=_BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False)
            except BaseException:
                if file_hold is not None:
                    file_hold.release()
                raise
            conn.row_factory = sqlite3.Row
            try:
                _check_stamp(conn, path)
                if conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
                    # Only a database without tables takes it; before WAL, which writes the header.
                    conn.execute("PRAGMA auto_vacuum=INCREMENTAL")
                if not in_memory:
                    conn.execute("PRAGMA journal_mode=WAL")
                    conn.execute("PRAGMA synchronous=NORMAL")
                conn.executescript(_SCHEMA)
                # Stamped as a recording file when first written (an older file when next written);
                # a file stamped already is not written here, so that a store opened beside busy
                # writers (a job's workers) need not wait for them.
                stamped = (
                    conn.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID
                    and conn.execute("PRAGMA user_version").fetchone()[0] == FORMAT_VERSION
                )
                if not stamped:
                    conn.execute(f"PRAGMA application_id = {APPLICATION_ID}")
                    conn.execute(f"PRAGMA user_version = {FORMAT_VERSION}")
            except BaseException as exc:
                conn.close()
                if file_hold is not None:
                    file_hold.release()
                if is_damage(exc):
                    raise DamagedFile(path, exc) from None
                raise
            budget = Budget(max_waiting_bytes)
            self._writer = _Writer(conn, commit_every_s, self.path, file_hold, budget, robot_waiting_bytes)
        self._finalizer = weakref.finalize(self, self._writer.shutdown)
        self._finalizer.atexit = False  # at exit the store is committed, not closed
        self._close_lock = threading.Lock()
        self._closed = False

    # -- messages -------------------------------------------------------------

    def add(self, message: Message, session_id: int | None) -> None:
        """Queue `message` for storing under `session_id`; it is committed within `commit_every_s`."""
        self._writer.put(columns.row_of(message, session_id))

    def flush(self) -> None:
        """Commit every message added before this call; raises when the commit fails
        (StoreFull while the file cannot take more)."""
        self._check_open()
        self._writer.commit()

    def query(self, sql: str, params: Sequence[object] = ()) -> list[sqlite3.Row]:
        """Run `sql` with `params` bound to its placeholders, after committing what is queued
        (while the file cannot take more, over what is stored)."""
        self._check_open()
        with self._writer.lock:
            self._writer.commit_locked(or_answer=True)
            try:
                return self._writer.connection().execute(sql, params).fetchall()
            except sqlite3.DatabaseError as exc:
                if is_damage(exc):
                    raise self._damaged(exc) from None
                raise

    def rows(
        self, sql: str, params: Sequence[object] = (), *, batch: int = 10_000
    ) -> Generator[sqlite3.Row, None, None]:
        """The rows of `sql`, read `batch` at a time, for results too large to hold at once
        (meant for a store opened read-only, such as an export's). Each batch is read under the
        store's lock, which is given back between batches; the rows are those of one snapshot
        of the file, taken when the query began."""
        self._check_open()
        try:
            with self._writer.lock:
                self._writer.commit_locked(or_answer=True)
                cursor = self._writer.connection().cursor()
                cursor.execute(sql, params)
            try:
                while True:
                    with self._writer.lock:
                        chunk = cursor.fetchmany(batch)
                    if not chunk:
                        return
                    yield from chunk
            finally:
                with self._writer.lock:
                    cursor.close()
        except sqlite3.DatabaseError as exc:
            if is_damage(exc):
                raise self._damaged(exc) from None
            raise

    def _damaged(self, exc: sqlite3.DatabaseError) -> DamagedFile:
        return DamagedFile(self.path or ":memory:", exc, untouched=self.read_only)

    # -- sessions -------------------------------------------------------------

    def begin_session(self, serial: str | None, note: str | None, started_at: float) -> int:
        """Record a new session and return its id; committed at once (and, in a store that
        holds its file, marked as being recorded before that)."""
        self._check_writable()
        writer = self._writer
        assert isinstance(writer, _Writer)  # the store is writable

        def begin(conn: sqlite3.Connection) -> int:
            session_id = conn.execute(
                "INSERT INTO sessions (serial, note, started_at) VALUES (?, ?, ?)",
                (columns.column(serial), columns.column(note), float(started_at)),
            ).lastrowid
            assert session_id is not None  # an INSERT's row
            if writer.hold is not None:
                writer.hold.session_began(session_id)
            return session_id

        with writer.lock:
            return writer.write_locked(begin)

    def end_session(self, session_id: int | None, ended_at: float, error: object = None) -> None:
        """Mark a session as ended, after committing its queued samples. While the file cannot
        take more, the end waits with the samples and is stored after them."""
        self._check_writable()
        error = None if error is None else columns.sqlite_text(columns.safe_str(error))
        writer = self._writer
        assert isinstance(writer, _Writer)  # the store is writable
        with writer.lock:
            writer.update_locked(("end", columns.column(session_id)), (float(ended_at), error))

    def stamp_wifi(self, session_id: int | None, details: object) -> None:
        """Keep `details` (any value, stored as JSON) as the session's Wi-Fi details of now.
        While the file cannot take more, the newest details wait to be stored."""
        self._check_writable()
        writer = self._writer
        assert isinstance(writer, _Writer)  # the store is writable
        with writer.lock:
            writer.update_locked(("wifi", columns.column(session_id)), (columns.to_json(details), time.time()))

    @property
    def trouble(self) -> str | None:
        """None while the store works; else one sentence saying what keeps it from storing,
        such as "the disk is full: 1,234 samples wait to be stored"."""
        return self._writer.trouble()

    def stored(self, serial: str | None) -> dict[str, int]:
        """The samples of the robot `serial` stored through this store since it was opened, by
        kind: what the file holds of it from this store (none for a read-only one)."""
        writer = self._writer
        return writer.stored_by_kind(serial) if isinstance(writer, _Writer) else {}

    @property
    def dropped(self) -> int:
        """Samples dropped, since the store was opened, because more waited than the budget holds."""
        return self._writer.dropped

    def losses(self, serial: str | None) -> Losses:
        """The samples of the robot `serial` lost since the store was opened, by reason: those
        dropped from the budget and those still waiting when the store was closed (a record of
        now, empty for a robot that lost none)."""
        return self._writer.losses(serial)

    # The reads of the recording tables are `tamberlo.reads`'; these are the store's face of them.

    def sessions(self) -> list[dict[str, Any]]:
        """All sessions, oldest first, each with its sample counts by kind (`reads.sessions`)."""
        return reads.sessions(self)

    def samples(self, session_id: int | None, kinds: Iterable[str] | None = None) -> list[sqlite3.Row]:
        """The samples of a session in time order, optionally only those of the given kinds."""
        return reads.samples(self, session_id, kinds)

    def newest_session_id(self) -> int | None:
        """The id of the newest session, None when no session was ever recorded."""
        return reads.newest_session_id(self)

    def newest_sample(self, session_id: int | None, kind: str) -> dict[str, Any] | None:
        """The newest sample of `kind` in a session, its data decoded (`reads.newest_sample`)."""
        return reads.newest_sample(self, session_id, kind)

    def newest_device_status(self, serial: str | None) -> dict[str, Any] | None:
        """The robot's newest device status with a planning status (`reads.newest_device_status`)."""
        return reads.newest_device_status(self, serial)

    # -- settings ---------------------------------------------------------------

    def recall(self, name: str, default: str | None = None) -> str | None:
        """The setting `name` kept in the file (see `remember`), or `default`."""
        try:
            rows = self.query("SELECT value FROM settings WHERE name = ?", (name,))
        except sqlite3.OperationalError:  # a file made before settings were kept
            return default
        return rows[0]["value"] if rows else default

    def remember(self, name: str, value: str) -> None:
        """Keep the text `value` under `name` in the file, for the next run to `recall`."""
        self._check_writable()
        with self._writer.lock:
            self._writer.connection().execute(
                "INSERT INTO settings (name, value) VALUES (?, ?)"
                " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                (name, columns.sqlite_text(value)),
            )

    # -- maintenance ------------------------------------------------------------

    @contextlib.contextmanager
    def transaction(self) -> Iterator[sqlite3.Connection]:
        """A write transaction of its own on the store's connection, under its lock: yields
        the connection; committed when the block ends, rolled back when it raises. Meant for
        short work (a batch of deletes): the store's other users wait while it runs."""
        self._check_writable()
        with self._writer.lock:
            conn = self._writer.connection()
            conn.execute("BEGIN IMMEDIATE")
            try:
                yield conn
            except BaseException:
                _roll_back(conn)
                raise
            conn.execute("COMMIT")

    def vacuum(self) -> None:
        """Rewrite the file without its free pages (VACUUM), turning incremental auto-vacuum
        on for it. It takes the file for as long as it runs: only for a file no recorder holds."""
        self._check_writable()
        with self._writer.lock:
            conn = self._writer.connection()
            conn.execute("PRAGMA auto_vacuum=INCREMENTAL")
            conn.execute("VACUUM")

    @staticmethod
    def held_by_recorder(path: str | os.PathLike[str]) -> bool:
        """Whether a live store that holds the file at `path` (a recorder's) has it open."""
        return holds.held_by_recorder(path)

    @staticmethod
    def holds_recordings(path: str | os.PathLike[str]) -> bool:
        """Whether the database file at `path` has the tables of a sample store. The file is
        opened read-only: it is neither created nor changed. Raises DamagedFile for a damaged
        one, and sqlite3.Error when it cannot be read as a database (missing, unreadable, or
        not a database at all)."""
        return {"sessions", "samples"} <= Storage.tables(path)

    @staticmethod
    def tables(path: str | os.PathLike[str]) -> set[str]:
        """The tables of the database file at `path`, read without changing it; raises as
        `holds_recordings` does, and ForeignFile or NewerFile for a file stamped by another
        program or in a newer format."""
        path = os.fspath(path)
        try:
            conn = _connect_read_only(path)
            try:
                _check_stamp(conn, path)
                return {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            finally:
                conn.close()
        except sqlite3.DatabaseError as exc:
            if getattr(exc, "sqlite_errorcode", 0) & 0xFF == sqlite3.SQLITE_CORRUPT:
                raise DamagedFile(path, exc) from None
            raise

    # -- lifecycle ------------------------------------------------------------

    def close(self) -> None:
        """Stop the background commits, commit what is queued and close the database."""
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
        self._finalizer()

    def __enter__(self) -> Storage:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- internals ------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("storage is closed")

    def _check_writable(self) -> None:
        self._check_open()
        if self.read_only:
            raise ReadOnlyStore("the store was opened read-only")


class UnusableFile(UserError):
    """A file the store will not use: its pages are damaged, or it is a database of another
    program. Its text is one sentence for the user."""


class DamagedFile(UnusableFile):
    """The file's pages are damaged (SQLite finds it malformed); nothing is written to it."""

    def __init__(self, path: str, what: object = "database disk image is malformed", *, untouched: bool = True) -> None:
        self.path: str
        self.what: str
        self.untouched: bool
        self.path, self.what, self.untouched = str(path), str(what), untouched
        left = "nothing was written to it" if untouched else "nothing more is written to it"
        super().__init__(
            f"{path} is damaged ({what}); {left}. See what is wrong with: tamberlo check --db {shlex.quote(str(path))}"
        )


class ForeignFile(UnusableFile):
    """The file is no recording file: not a database, or one with tables of another program's."""


class NewerFile(UnusableFile):
    """The file is a recording of a newer format than this program knows."""


def _check_stamp(conn: sqlite3.Connection, path: str) -> None:
    """Refuse a file stamped by another program, or of a newer recording format."""
    stamp = conn.execute("PRAGMA application_id").fetchone()[0]
    if stamp not in (0, APPLICATION_ID):
        raise ForeignFile(
            f"{path} is a file of another program (its application id is {stamp:#010x}); "
            "tamberlo reads and records only files of its own: choose another --db"
        )
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    if stamp == APPLICATION_ID and version > FORMAT_VERSION:
        raise NewerFile(
            f"{path} is a recording of format {version}, newer than this tamberlo knows "
            f"(format {FORMAT_VERSION}): read it with a newer tamberlo"
        )


def is_damage(exc: BaseException) -> bool:
    """Whether `exc`, an error of SQLite's, says that the database's pages are damaged."""
    code = getattr(exc, "sqlite_errorcode", None)
    return isinstance(exc, sqlite3.DatabaseError) and code is not None and code & 0xFF in _DAMAGE_CODES


class ReadOnlyStore(PermissionError):
    """A store opened read-only was asked to write."""


def _connect_read_only(path: str) -> sqlite3.Connection:
    """A connection that can only read the database at `path`, which must exist. A file in a
    folder the caller may not write into is read as it stands (SQLite cannot make its
    shared-memory file there); that takes a file no recorder is writing, one without a
    write-ahead log beside it."""
    file = Path(path)
    if not file.is_file():
        raise sqlite3.OperationalError(f"unable to open database file: {path} does not exist")
    uri = file.resolve().as_uri() + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False)
    try:
        conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.OperationalError:
        conn.close()
        wal = Path(str(file) + "-wal")
        if (wal.exists() and wal.stat().st_size > 0) or os.access(file.parent, os.W_OK):
            raise
        conn = sqlite3.connect(
            uri + "&immutable=1", uri=True, timeout=_BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False
        )
    conn.row_factory = sqlite3.Row
    return conn


class _Reader:
    """The connection of a store opened read-only, with the face of `_Writer`."""

    hold = None
    dropped = 0

    def __init__(self, conn: sqlite3.Connection):
        self.lock = threading.Lock()
        self._conn: sqlite3.Connection | None = conn

    def connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("storage is closed")
        return self._conn

    def put(self, row: tuple[Any, ...]) -> None:
        raise ReadOnlyStore("the store was opened read-only")

    def commit(self) -> None:
        """Nothing is ever queued."""

    def commit_locked(self, *, or_answer: bool = False) -> None:
        """Nothing is ever queued."""

    def trouble(self) -> str | None:
        return None

    def losses(self, serial: object) -> Losses:
        return Losses()

    def shutdown(self) -> None:
        with self.lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None
