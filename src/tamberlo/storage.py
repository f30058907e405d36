"""The SQLite sample store: files robot messages as rows of `samples`, keeps the recording sessions and answers SQL queries over both."""

from __future__ import annotations

import atexit
import json
import logging
import math
import os
import sqlite3
import threading
import time
import weakref
from collections.abc import Mapping
from itertools import chain
from pathlib import Path

from tamberlo import facts

log = logging.getLogger(__name__)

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

_INSERT = (
    "INSERT INTO samples (session_id, serial, kind, topic, ts, planning_status,"
    " planning_paused, working_state, recharging_status, hb_working_state, data, raw) VALUES "
)
_STORED_COLUMNS = _INSERT[_INSERT.index("(") + 1:_INSERT.index(")")].split(", ")
_ROW_MARKS = "(" + ", ".join("?" * len(_STORED_COLUMNS)) + ")"
# Rows go in by statements of many rows: each statement releases the GIL once, where one
# statement per row would have to win the GIL back once per row from busy Python threads.
_BATCH_SIZES = (1024, 256, 64, 16, 4, 1)
_INSERTS = {n: _INSERT + ", ".join([_ROW_MARKS] * n) for n in _BATCH_SIZES}

_STATUS_KEYS = ("planning_status", "planning_paused", "working_state", "recharging_status")
_INT_MIN, _INT_MAX = -(1 << 63), (1 << 63) - 1
_JOIN_TIMEOUT_S = 5.0
_BUSY_TIMEOUT_S = 10.0

_live_writers: weakref.WeakSet = weakref.WeakSet()


class Storage:
    """Sample store over one SQLite database file, or over a private in-memory database.

    Added messages are queued and committed in one transaction by a background
    thread at least every `commit_every_s` seconds, by `flush()`, and before any
    query, so a query always sees every message added before it.

    Queries run on the one connection that also writes, under its lock: with
    the store being written all the time, separate read connections measured
    slower, as every commit made them read their pages again.
    """

    def __init__(self, path: str | os.PathLike = ":memory:", *, commit_every_s: float = 0.5,
                 read_only: bool = False):
        if not commit_every_s > 0:
            raise ValueError("commit_every_s must be a positive number of seconds")
        path = os.fspath(path)
        in_memory = path in (":memory:", "", b":memory:", b"")
        self.read_only = bool(read_only)
        if self.read_only:
            if in_memory:
                raise ValueError("an in-memory store cannot be opened read-only")
            self._writer = _Reader(_connect_read_only(path))
        else:
            conn = sqlite3.connect(
                path, timeout=_BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False
            )
            conn.row_factory = sqlite3.Row
            try:
                if not in_memory:
                    conn.execute("PRAGMA journal_mode=WAL")
                    conn.execute("PRAGMA synchronous=NORMAL")
                conn.executescript(_SCHEMA)
            except BaseException:
                conn.close()
                raise
            self._writer = _Writer(conn, commit_every_s)
        self._finalizer = weakref.finalize(self, self._writer.shutdown)
        self._finalizer.atexit = False  # at exit the store is committed, not closed
        self._close_lock = threading.Lock()
        self._closed = False

    # -- messages -------------------------------------------------------------

    def add(self, message, session_id) -> None:
        """Queue `message` for storing under `session_id`; it is committed within `commit_every_s`."""
        self._writer.put(_row(message, session_id))

    def flush(self) -> None:
        """Commit every message added before this call; raises when the commit fails."""
        self._check_open()
        self._writer.commit()

    def query(self, sql: str, params=()) -> list[sqlite3.Row]:
        """Run `sql` with `params` bound to its placeholders, after committing what is queued."""
        self._check_open()
        with self._writer.lock:
            self._writer.commit_locked()
            return self._writer.connection().execute(sql, params).fetchall()

    def rows(self, sql: str, params=(), *, batch: int = 10_000):
        """The rows of `sql`, read `batch` at a time, for results too large to hold at once
        (meant for a store opened read-only, such as an export's). Each batch is read under the
        store's lock, which is given back between batches; the rows are those of one snapshot
        of the file, taken when the query began."""
        self._check_open()
        with self._writer.lock:
            self._writer.commit_locked()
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

    # -- sessions -------------------------------------------------------------

    def begin_session(self, serial, note, started_at) -> int:
        """Record a new session and return its id; committed at once."""
        self._check_writable()
        with self._writer.lock:
            cur = self._writer.connection().execute(
                "INSERT INTO sessions (serial, note, started_at) VALUES (?, ?, ?)",
                (_column(serial), _column(note), float(started_at)),
            )
            return cur.lastrowid

    def end_session(self, session_id, ended_at, error=None) -> None:
        """Mark a session as ended, after committing its queued samples."""
        self._check_writable()
        error = None if error is None else _text(_safe_str(error))
        with self._writer.lock:
            self._writer.commit_locked()
            self._writer.connection().execute(
                "UPDATE sessions SET ended_at = ?, error = ? WHERE id IS ?",
                (float(ended_at), error, _column(session_id)),
            )

    def stamp_wifi(self, session_id, details) -> None:
        """Keep `details` (any value, stored as JSON) as the session's Wi-Fi details of now."""
        self._check_writable()
        with self._writer.lock:
            self._writer.connection().execute(
                "UPDATE sessions SET wifi = ?, wifi_at = ? WHERE id IS ?",
                (_to_json(details), time.time(), _column(session_id)),
            )

    def sessions(self) -> list[dict]:
        """All sessions, oldest first, each with its sample counts by kind."""
        counts: dict = {}
        for row in self.query(
            "SELECT session_id, kind, count(*) AS n FROM samples"
            " WHERE session_id IS NOT NULL GROUP BY session_id, kind"
        ):
            counts.setdefault(row["session_id"], {})[row["kind"]] = row["n"]
        result = []
        for row in self.query(
            "SELECT id, serial, note, started_at, ended_at, error, wifi, wifi_at"
            " FROM sessions ORDER BY id"
        ):
            entry = dict(zip(row.keys(), row))
            if entry["wifi"] is not None:
                try:
                    entry["wifi"] = json.loads(entry["wifi"])
                except ValueError:
                    pass
            entry["counts"] = counts.get(row["id"], {})
            result.append(entry)
        return result

    def samples(self, session_id, kinds=None) -> list[sqlite3.Row]:
        """The samples of a session in time order, optionally only those of the given kinds."""
        sql = "SELECT * FROM samples WHERE session_id IS ?"
        params: list = [_column(session_id)]
        if kinds is not None:
            kinds = [kinds] if isinstance(kinds, str) else list(kinds)
            if not kinds:
                return []
            sql += " AND kind IN (%s)" % ", ".join("?" * len(kinds))
            params += kinds
        return self.query(sql + " ORDER BY ts, id", tuple(params))

    def newest_session_id(self) -> int | None:
        """The id of the newest session, None when no session was ever recorded."""
        return self.query("SELECT max(id) AS id FROM sessions")[0]["id"]

    def newest_sample(self, session_id, kind: str) -> dict | None:
        """The newest sample of `kind` in a session as a dict of its columns, its data decoded
        from JSON; None when the session has no such sample."""
        rows = self.query(
            "SELECT * FROM samples WHERE session_id IS ? AND kind = ? ORDER BY ts DESC, id DESC LIMIT 1",
            (_column(session_id), kind),
        )
        return _sample(rows[0]) if rows else None

    def newest_device_status(self, serial) -> dict | None:
        """The robot's newest stored device status that tells how its job stands (a "device_msg"
        sample with a planning status), in any session, as `newest_sample` gives it; None
        when there is none."""
        rows = self.query(
            "SELECT * FROM samples WHERE serial IS ? AND kind = 'device_msg'"
            " AND planning_status IS NOT NULL ORDER BY ts DESC, id DESC LIMIT 1",
            (_column(serial),),
        )
        return _sample(rows[0]) if rows else None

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
                " ON CONFLICT (name) DO UPDATE SET value = excluded.value", (name, _text(value)))

    @staticmethod
    def holds_recordings(path: str | os.PathLike) -> bool:
        """Whether the database file at `path` has the tables of a sample store. The file is
        opened read-only: it is neither created nor changed. Raises sqlite3.Error when it
        cannot be read as a database (missing, unreadable, or not a database at all)."""
        conn = _connect_read_only(os.fspath(path))
        try:
            tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        finally:
            conn.close()
        return {"sessions", "samples"} <= tables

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

    def __exit__(self, *exc) -> None:
        self.close()

    # -- internals ------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("storage is closed")

    def _check_writable(self) -> None:
        self._check_open()
        if self.read_only:
            raise ReadOnlyStore("the store was opened read-only")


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
    conn = sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT_S, isolation_level=None,
                           check_same_thread=False)
    try:
        conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.OperationalError:
        conn.close()
        wal = Path(str(file) + "-wal")
        if (wal.exists() and wal.stat().st_size > 0) or os.access(file.parent, os.W_OK):
            raise
        conn = sqlite3.connect(uri + "&immutable=1", uri=True, timeout=_BUSY_TIMEOUT_S,
                               isolation_level=None, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    return conn


class _Reader:
    """The connection of a store opened read-only, with the face of `_Writer`."""

    def __init__(self, conn: sqlite3.Connection):
        self.lock = threading.Lock()
        self._conn: sqlite3.Connection | None = conn

    def connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("storage is closed")
        return self._conn

    def put(self, row: tuple) -> None:
        raise ReadOnlyStore("the store was opened read-only")

    def commit(self) -> None:
        """Nothing is ever queued."""

    def commit_locked(self) -> None:
        """Nothing is ever queued."""

    def shutdown(self) -> None:
        with self.lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None


class _Writer:
    """The one writing connection and the rows queued for its next transaction."""

    def __init__(self, conn: sqlite3.Connection, commit_every_s: float):
        self.lock = threading.Lock()  # guards the connection
        self._conn: sqlite3.Connection | None = conn
        self._rows_lock = threading.Lock()  # guards the queue and `closed`
        self._rows: list[tuple] = []
        self.closed = False
        self.every_s = commit_every_s
        most = conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER) // len(_STORED_COLUMNS)
        self._batch_sizes = tuple(n for n in _BATCH_SIZES if n <= most) or (1,)
        self.wake = threading.Event()  # rows are waiting
        self.stop = threading.Event()
        self._thread = threading.Thread(
            target=_flush_loop, args=(self,), name="storage-flush", daemon=True
        )
        self._thread.start()
        _live_writers.add(self)

    def connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("storage is closed")
        return self._conn

    def put(self, row: tuple) -> None:
        with self._rows_lock:
            if self.closed:
                raise RuntimeError("storage is closed")
            self._rows.append(row)
            if len(self._rows) == 1:
                self.wake.set()

    def commit(self) -> None:
        with self.lock:
            self.commit_locked()

    def commit_locked(self) -> None:
        """Commit the queued rows in one transaction; on failure they stay queued. Holds `lock`."""
        conn = self.connection()
        if not self._rows:
            return
        with self._rows_lock:
            rows, self._rows = self._rows, []
        try:
            conn.execute("BEGIN")
            _insert(conn, rows, self._batch_sizes)
            conn.execute("COMMIT")
        except BaseException:
            if conn.in_transaction:
                try:
                    conn.execute("ROLLBACK")
                except sqlite3.Error:
                    pass
            with self._rows_lock:
                self._rows[:0] = rows
            self.wake.set()
            raise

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
                pending = len(self._rows)
                try:
                    self.commit_locked()
                except Exception as exc:
                    log.error("could not store %d samples at close: %s", pending, exc)
                    raise
            finally:
                self._conn.close()
                self._conn = None


def _insert(conn: sqlite3.Connection, rows: list[tuple], sizes: tuple[int, ...]) -> None:
    start = 0
    for size in sizes:
        while len(rows) - start >= size:
            conn.execute(_INSERTS[size], list(chain.from_iterable(rows[start:start + size])))
            start += size


def _flush_loop(writer: _Writer) -> None:
    """Body of the "storage-flush" thread: commit queued rows a little after they arrive."""
    failing = False
    while True:
        writer.wake.wait()
        if writer.stop.wait(writer.every_s):
            return
        writer.wake.clear()
        try:
            writer.commit()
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


# -- filing a message ---------------------------------------------------------


def _row(message, session_id) -> tuple:
    """The `samples` row of a message, every value in a form SQLite binds."""
    topic = message.topic
    topic = _text(topic if isinstance(topic, str) else _safe_str(topic))
    ts = float(message.ts)
    if not math.isfinite(ts):
        raise ValueError(f"message time must be a finite number, not {ts!r}")
    serial, name = facts.split_topic(topic)
    kind = facts.kind(name)
    data = message.data
    if isinstance(data, Mapping) and not isinstance(data, dict):
        data = dict(data)
    status = [None] * 4
    heartbeat = None
    if isinstance(data, dict):
        if kind == "device_msg":
            status = [_column(data.get(key)) for key in _STATUS_KEYS]
        elif kind == "heart_beat":
            heartbeat = _column(data.get("working_state"))
    return (
        _column(session_id), serial, kind, topic, ts, *status, heartbeat,
        _to_json(data), _raw(getattr(message, "raw", None)),
    )


def _sample(row: sqlite3.Row) -> dict:
    """A `samples` row as a dict, its data decoded from JSON (kept as stored when it is not JSON)."""
    sample = dict(zip(row.keys(), row))
    if isinstance(sample["data"], str):
        try:
            sample["data"] = json.loads(sample["data"])
        except (ValueError, RecursionError):
            pass
    return sample


# -- values -------------------------------------------------------------------


def _column(value):
    """A column value: numbers, text and None as given (if SQLite can hold them), else text."""
    if value is None:
        return None
    if isinstance(value, int):
        return int(value) if _INT_MIN <= value <= _INT_MAX else _safe_str(value)
    if isinstance(value, float):
        return "nan" if math.isnan(value) else float(value)  # SQLite would store NaN as NULL
    if isinstance(value, str):
        return _text(value)
    if isinstance(value, (dict, list, tuple)):
        return _to_json(value)
    return _text(_safe_str(value))


def _raw(raw):
    if raw is None or isinstance(raw, bytes):
        return raw
    if isinstance(raw, (bytearray, memoryview)):
        return bytes(raw)
    return _text(raw if isinstance(raw, str) else _safe_str(raw))


def _text(text: str) -> str:
    """`text` as a plain str SQLite can encode (lone surrogates escaped)."""
    if type(text) is not str:
        text = str.__str__(text)
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _to_json(value) -> str:
    """JSON text of `value`; what JSON cannot express is kept as its str()."""
    try:
        return json.dumps(value, default=_safe_str, allow_nan=False)
    except (ValueError, TypeError, RecursionError):
        pass
    try:
        return json.dumps(_jsonable(value, set()), default=_safe_str, allow_nan=False)
    except (ValueError, TypeError, RecursionError):
        return json.dumps(_safe_str(value))


def _jsonable(value, open_ids: set):
    """`value` with non-finite floats, keys other than text and cycles turned into text."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if not isinstance(value, (dict, list, tuple)):
        return value
    if id(value) in open_ids:
        return _safe_str(value)
    open_ids.add(id(value))
    try:
        if isinstance(value, dict):
            return {
                (k if isinstance(k, str) else _safe_str(k)): _jsonable(v, open_ids)
                for k, v in value.items()
            }
        return [_jsonable(v, open_ids) for v in value]
    finally:
        open_ids.discard(id(value))


def _safe_str(value) -> str:
    for convert in (str, repr):
        try:
            text = convert(value)
            if isinstance(text, str):
                return text
        except Exception:
            pass
    return f"<unprintable {type(value).__name__}>"
