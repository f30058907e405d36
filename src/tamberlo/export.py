"""Samples out of a recording file into what other tools read: CSV, JSON Lines, Parquet (one file,
or a dataset partitioned by robot and day) and MCAP. Everything is read from a store opened
read-only, on read-only connections of SQLite's Arrow reader that all read one moment of the file;
a file is written beside its name and put in its place only when it is whole."""

from __future__ import annotations

import base64
import contextlib
import json
import os
import queue
import re
import secrets
import sqlite3
import struct
import threading
import zlib
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, NoReturn, Protocol, cast
from urllib.parse import quote

import adbc_driver_manager as adbc
import adbc_driver_sqlite
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as csv
import pyarrow.json as pajson
import pyarrow.parquet as pq
import zstandard
from mcap.data_stream import RecordBuilder
from mcap.records import (
    Channel,
    Chunk,
    ChunkIndex,
    DataEnd,
    Footer,
    Header,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
    SummaryOffset,
)

from tamberlo.facts import utc_text, version

if TYPE_CHECKING:
    from tamberlo.storage import Storage

FORMATS = ("csv", "jsonl", "parquet", "mcap")
STREAMABLE = ("csv", "jsonl")  # the formats that can be written to a pipe

BATCH_ROWS = 32_768  # rows read from the store and converted at a time
READERS = max(1, min(8, os.cpu_count() or 1))  # connections reading a file at once
PIECE_ROWS = 65_536  # samples of a session that one query reads, about
_AHEAD = 2  # batches of a piece read ahead of the one being written
_SNAPSHOT_TRIES = 5  # tries to take the readers' moment of the file before one reads alone
_BUSY_TIMEOUT_S = 10.0
ROW_GROUP_ROWS = 131_072  # rows of a Parquet row group, at least (the last may be shorter)
SCHEMA_SAMPLES = 1_000  # messages of a kind that its JSON Schema in an MCAP file is drawn from
# How Parquet files are written: the values that repeat (a robot's serial, a kind, a topic, the
# session, the job flags) as dictionaries; the ids and times, which grow, as differences; the
# epoch seconds with their bytes split into streams; the lengths of the data apart from its
# text; every column compressed. Fewer bytes, and less for the compressor to do.
PARQUET_OPTIONS: dict[str, Any] = {
    "compression": "zstd",
    "use_dictionary": [
        "serial",
        "kind",
        "topic",
        "session_id",
        "planning_status",
        "planning_paused",
        "working_state",
        "recharging_status",
        "hb_working_state",
    ],
    "column_encoding": {
        "id": "DELTA_BINARY_PACKED",
        "time": "DELTA_BINARY_PACKED",
        "ts": "BYTE_STREAM_SPLIT",
        "data": "DELTA_LENGTH_BYTE_ARRAY",
    },
}

_STATUS = ("planning_status", "planning_paused", "working_state", "recharging_status", "hb_working_state")
TIME = pa.timestamp("us", tz="UTC")
# The columns of every export. In CSV and JSON Lines `time` is ISO 8601 text and `raw` base64.
SCHEMA = pa.schema(
    [
        ("session_id", pa.int64()),
        ("id", pa.int64()),
        ("serial", pa.string()),
        ("kind", pa.string()),
        ("topic", pa.string()),
        ("time", TIME),
        ("ts", pa.float64()),
        *((name, pa.int64()) for name in _STATUS),
        ("data", pa.string()),
        ("raw", pa.binary()),
    ]
)
_TEXT_SCHEMA = SCHEMA.set(SCHEMA.get_field_index("time"), pa.field("time", pa.string())).set(
    SCHEMA.get_field_index("raw"), pa.field("raw", pa.string())
)
PARQUET_SCHEMA = SCHEMA.set(SCHEMA.get_field_index("data"), pa.field("data", pa.json_(pa.string())))


def _integer(column: str) -> str:
    """SQL for a column's value as an integer: an integer as it is, a real only when it is a whole
    number, anything else (text, a fraction) null; the sample's data keeps what the robot sent."""
    return (
        f"CASE typeof({column}) WHEN 'integer' THEN {column} WHEN 'real' THEN CASE WHEN {column}"
        f" = CAST({column} AS INTEGER) THEN CAST({column} AS INTEGER) END END"
    )


_NUMERIC_TS = "typeof(ts) IN ('real', 'integer')"
# The columns are read straight into Arrow batches, typed by the reader from the first rows of
# each query: every column is of one type in every row, whatever the file holds. A column that
# may be null and is not an integer is read with an empty value in its place, and the `missing`
# bits say which of them were null.
_NULLABLE = (("serial", 1), ("kind", 2), ("topic", 4), ("ts", 8), ("data", 16), ("raw", 32))
_COLUMNS = ", ".join(
    [
        "CAST(session_id AS INTEGER)",
        "id",
        f"CASE WHEN {_NUMERIC_TS} THEN CAST(ts AS REAL) ELSE 0.0 END",
        *(f"coalesce(CAST({c} AS TEXT), '')" for c in ("serial", "kind", "topic")),
        *map(_integer, _STATUS),
        "coalesce(CAST(data AS TEXT), '')",
        "coalesce(CAST(raw AS BLOB), x'')",
        "(serial IS NULL) + 2 * (kind IS NULL) + 4 * (topic IS NULL) + 8 * (NOT " + _NUMERIC_TS + ")"
        " + 16 * (data IS NULL) + 32 * (raw IS NULL)",
    ]
)
_READ = ("session_id", "id", "ts", "serial", "kind", "topic", *_STATUS, "data", "raw", "missing")
_IN_SESSIONS = "session_id IN (SELECT value FROM json_each(?))"

# The microseconds of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z: the times ISO 8601 writes.
_FIRST_US, _END_US = pa.scalar(-62_135_596_800e6), pa.scalar(253_402_300_800e6)
_MCAP_END_NS = 1 << 64


@dataclass
class Outcome:
    """What an export wrote."""

    rows: int = 0
    sessions: list[int] = field(default_factory=list)  # the sessions written
    files: list[str] = field(default_factory=list)
    kept: list[int] = field(default_factory=list)  # a dataset's sessions already there, left as they were
    left_out: int = 0  # samples whose time the format cannot hold


Progress = Callable[[int], None]  # told the number of rows of each batch read


# -- reading ------------------------------------------------------------------------------------


def total_rows(sessions: list[dict[str, Any]]) -> int:
    """The number of samples of `sessions` (as `reads.sessions(store, counts="total")` lists them)."""
    return sum(s["samples"] for s in sessions)


Window = tuple[float | None, float | None]  # (since, until): epoch seconds, None for no bound on that side


def _within(window: Window | None) -> tuple[str, tuple[float, ...]]:
    """The SQL that keeps the samples of `window` to itself, and its parameters."""
    since, until = window or (None, None)
    sql = (" AND ts >= ?" if since is not None else "") + (" AND ts <= ?" if until is not None else "")
    return sql, tuple(t for t in (since, until) if t is not None)


@dataclass(frozen=True)
class _Piece:
    """The samples of one session from time `start` (numbers only: the first piece of a session
    has None and takes what sorts before every number too) to before `end` (None: to the last,
    text that sorts after every number included), read by one query in time order."""

    session_id: int
    start: float | None = None
    end: float | None = None

    def query(self, window: Window | None) -> tuple[str, tuple[Any, ...]]:
        within, bounds = _within(window)
        sql = f"SELECT {_COLUMNS} FROM samples WHERE session_id = ?{within}"
        params = [self.session_id, *bounds]
        if self.start is not None:
            sql += " AND ts >= ?"
            params.append(self.start)
        if self.end is not None:
            sql += " AND ts < ?"
            params.append(self.end)
        return sql + " ORDER BY ts, id", tuple(params)


def _pieces(store: Storage, sessions: list[dict[str, Any]], readers: int) -> list[_Piece]:
    """The sessions in pieces of about PIECE_ROWS samples, split by time, so that `readers`
    connections have work at once even for one long session. Splitting takes two look-ups in
    the index of each long session; the pieces hold every sample whatever the split."""
    pieces = []
    for session in sessions:
        parts = min(session["samples"] // PIECE_ROWS, 4 * readers) if readers > 1 else 0
        first, last = _session_span(store, session["id"]) if parts > 1 else (None, None)
        if first is None or not first < last:
            pieces.append(_Piece(session["id"]))
            continue
        bounds = sorted({first + (last - first) * i / parts for i in range(1, parts)})
        for start, end in zip([None, *bounds], [*bounds, None]):
            pieces.append(_Piece(session["id"], start, end))
    return pieces


def _read_only_uri(path: str, immutable: bool) -> str:
    return Path(path).resolve().as_uri() + "?mode=ro" + ("&immutable=1" if immutable else "")


class _Connection:
    """A connection of the Arrow reader (SQLite's ADBC driver), read-only, in a read transaction
    whose moment of the file is taken by its first read (`pin`)."""

    def __init__(self, path: str, immutable: bool) -> None:
        self.key: tuple[Any, ...] = ()  # the file it reads, as _take names it
        self._database = adbc_driver_sqlite.connect(_read_only_uri(path, immutable))
        try:
            self._connection = adbc.AdbcConnection(self._database)
        except BaseException:
            self._database.close()
            raise
        try:
            with self.query(f"PRAGMA busy_timeout = {int(_BUSY_TIMEOUT_S * 1000)}") as rows:
                rows.read_all()
            self._connection.set_autocommit(False)
        except BaseException:
            self.close()
            raise

    def pin(self) -> None:
        with self.query("SELECT count(*) FROM sqlite_master") as rows:
            rows.read_all()

    @contextlib.contextmanager
    def query(self, sql: str, params: tuple[Any, ...] = ()) -> Iterator[pa.RecordBatchReader]:
        """The rows of `sql` with `params` bound to its placeholders, as a reader of batches of
        BATCH_ROWS rows."""
        statement = adbc.AdbcStatement(self._connection)
        try:
            statement.set_sql_query(sql)
            statement.set_options(**{"adbc.sqlite.query.batch_rows": str(BATCH_ROWS)})
            if params:
                statement.bind(
                    pa.record_batch([pa.array([v]) for v in params], names=[str(i) for i in range(len(params))])
                )
            stream, _ = statement.execute_query()
            reader = pa.RecordBatchReader._import_from_c(stream.address)
            try:
                yield reader
            finally:
                reader.close()
        finally:
            statement.close()

    def end(self) -> None:
        """Ends the read transaction: the next read takes a new moment of the file."""
        self._connection.rollback()

    def close(self) -> None:
        with contextlib.suppress(adbc.Error):
            self._connection.close()
        self._database.close()


# The Arrow reader carries a SQLite of its own. When a process closes a file, it drops the locks
# it holds on it, and those another copy of SQLite in the same process took too (the locks are
# the process's): a recorder writing the file, or the web view reading it, would go on without
# theirs. So the reader's connections stay open while the process lasts: an export gives its
# back here, its read transaction ended, and the next export of the file takes them again.
_IDLE: dict[tuple[Any, ...], list[_Connection]] = {}
_KEPT: list[_Connection] = []  # connections that failed to end their transaction: never used again
_IDLE_LOCK = threading.Lock()


def _take(path: str, immutable: bool) -> _Connection:
    """An idle connection to the file now at `path`, or a new one."""
    found = os.stat(path)
    key = (os.path.realpath(path), found.st_dev, found.st_ino, immutable)  # a file put in its place is another
    with _IDLE_LOCK:
        idle = _IDLE.get(key)
        if idle:
            return idle.pop()
    conn = _Connection(path, immutable)
    conn.key = key
    return conn


def _give_back(conn: _Connection) -> None:
    try:
        conn.end()
    except adbc.Error:
        with _IDLE_LOCK:
            _KEPT.append(conn)
        return
    with _IDLE_LOCK:
        _IDLE.setdefault(conn.key, []).append(conn)


def _snapshot(store: Storage, count: int) -> list[_Connection]:
    """`count` connections reading one moment of the file: each takes its moment between two
    looks at the file's change counter (on the store's own connection, whose recorder, if any,
    cannot commit meanwhile), and all are kept only when nothing was committed between the two.
    Else they are taken again; after a few tries a single connection reads it all."""
    path = store.path
    if path is None:
        raise ValueError("an export reads a recording file, not an in-memory store")
    immutable = False
    for attempt in range(_SNAPSHOT_TRIES + 1):
        if attempt == _SNAPSHOT_TRIES:
            count = 1
        conns: list[_Connection] = []
        try:
            with store._writer.lock:
                store._writer.commit_locked(or_answer=True)
                changes = store._writer.connection().execute("PRAGMA data_version").fetchone()[0]
                while len(conns) < count:
                    conn = _take(path, immutable)
                    try:
                        conn.pin()
                    except adbc.Error:
                        _give_back(conn)
                        if immutable or not _unwritable_folder(path) or conns:
                            raise
                        immutable = True
                        continue
                    conns.append(conn)
                same = store._writer.connection().execute("PRAGMA data_version").fetchone()[0] == changes
        except BaseException:
            for conn in conns:
                _give_back(conn)
            raise
        if same or count == 1:
            return conns
        for conn in conns:
            _give_back(conn)
    raise AssertionError("unreachable")


def _unwritable_folder(path: str) -> bool:
    """Whether the file is read as it stands, as the store opened it: in a folder this process
    cannot write into, with no write-ahead log beside it."""
    wal = Path(path + "-wal")
    return not (wal.exists() and wal.stat().st_size > 0) and not os.access(Path(path).parent, os.W_OK)


def _read_piece(conn: _Connection, piece: _Piece, window: Window | None) -> Iterator[pa.RecordBatch]:
    with conn.query(*piece.query(window)) as reader:
        while True:
            try:
                batch = reader.read_next_batch()
            except StopIteration:
                return
            if batch.num_rows:
                yield batch


class _Readers:
    """Reads the pieces on connections of one moment of the file, each on a thread of its own,
    and hands out what `encode` makes of each batch of SCHEMA in the pieces' order. What is
    read ahead is bounded: a piece is begun only within 2 * READERS pieces of the one being
    handed out, and each holds at most _AHEAD batches not yet handed out. Arrow and SQLite give
    the interpreter up while they work, so the threads read, convert and encode at once."""

    def __init__(
        self, store: Storage, pieces: list[_Piece], window: Window | None, encode: Callable[[pa.RecordBatch], Any]
    ) -> None:
        self._pieces = pieces
        self._window = window
        self._encode = encode
        self._queues: list[queue.Queue[Any]] = [queue.Queue(maxsize=_AHEAD) for _ in pieces]
        self._next = 0  # the next piece to begin
        self._current = 0  # the piece being handed out
        self._claim = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        count = max(1, min(READERS, len(pieces)))
        try:
            conns = _snapshot(store, count) if pieces else []
        except adbc.Error as exc:
            raise _sqlite_error(exc) from None
        for conn in conns:
            thread = threading.Thread(target=self._run, args=(conn,), name="export-reader", daemon=True)
            self._threads.append(thread)
            thread.start()

    def _run(self, conn: _Connection) -> None:
        try:
            while not self._stop.is_set():
                with self._claim:
                    while self._next >= self._current + 2 * READERS and not self._stop.is_set():
                        self._claim.wait()
                    index = self._next
                    self._next += 1
                if index >= len(self._pieces) or self._stop.is_set():
                    return
                out = self._queues[index]
                try:
                    for batch in _read_piece(conn, self._pieces[index], self._window):
                        if self._stop.is_set():
                            return
                        arrow = _arrow(batch)
                        out.put((self._encode(arrow), arrow.num_rows))
                    out.put(_DONE)
                except BaseException as exc:
                    out.put((_FAILED, exc))
                    return
        finally:
            _give_back(conn)

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        """(piece, encoded, rows) of each batch, in order: the index of its piece, what `encode`
        made of it and its number of rows; raises what reading or encoding raised."""
        for index, out in enumerate(self._queues):
            with self._claim:
                self._current = index
                self._claim.notify_all()
            while (item := out.get()) is not _DONE:
                if item[0] is _FAILED:
                    raise _sqlite_error(item[1])
                yield index, *item

    def close(self) -> None:
        """Stops the threads (when the writing ends early) and waits for them."""
        self._stop.set()
        with self._claim:
            self._claim.notify_all()
        while any(t.is_alive() for t in self._threads):
            for out in self._queues:
                with contextlib.suppress(queue.Empty):
                    while True:
                        out.get_nowait()
            for thread in self._threads:
                thread.join(0.05)


_DONE = object()
_FAILED = object()


def _sqlite_error(exc: BaseException) -> BaseException:
    """What the Arrow reader raised, as the error of SQLite's that it stands for."""
    if isinstance(exc, adbc.Error):
        return sqlite3.OperationalError(str(exc).splitlines()[0] if str(exc) else type(exc).__name__)
    return exc


def _arrow(read: pa.RecordBatch) -> pa.RecordBatch:
    """A batch as the reader gives it (`_READ`) as a batch of SCHEMA."""
    columns: dict[str, pa.Array] = dict(zip(_READ, read.columns))
    missing = columns.pop("missing")
    if pc.max(missing).as_py():
        for name, bit in _NULLABLE:
            columns[name] = _nulls_where(columns[name], pc.not_equal(pc.bit_wise_and(missing, bit), 0))
    columns["time"] = times(columns["ts"])
    return pa.record_batch([columns[name] for name in SCHEMA.names], schema=SCHEMA)


def _nulls_where(values: pa.Array, null: pa.Array) -> pa.Array:
    """`values` with null where `null` is true (its values stay in the buffers, unseen)."""
    nulls = pc.sum(null).as_py() or 0
    if nulls == 0:
        return values
    if nulls == len(values):
        return pa.nulls(len(values), values.type)
    if values.offset:
        return pc.if_else(null, pa.scalar(None, values.type), values)
    valid = pc.invert(null)
    return pa.Array.from_buffers(
        values.type, len(values), [valid.buffers()[1], *values.buffers()[1:]], null_count=nulls
    )


def times(ts: pa.Array) -> pa.Array:
    """The UTC times of epoch seconds, to the microsecond; null where they name no day of the
    years 1 to 9999."""
    us = pc.round(pc.multiply(ts, 1e6))
    held = pc.and_(pc.greater_equal(us, _FIRST_US), pc.less(us, _END_US))
    return pc.cast(pc.if_else(held, us, pa.scalar(None, pa.float64())), pa.int64()).cast(TIME)


_JSON_CHECK = pajson.ParseOptions(explicit_schema=pa.schema([]), unexpected_field_behavior="ignore")
# What Arrow's JSON reader lets through but one line of JSON cannot hold.
_PASSES_THE_READER = "NaN|Infinity|\n|\r"


def json_data(batch: pa.RecordBatch) -> pa.RecordBatch:
    """`batch` with every `data` that is not one line of JSON made so: null becomes null, other
    text a JSON string, JSON over several lines one line. Arrow's JSON reader checks a whole
    batch at once (outside the interpreter); only a batch it finds fault with is gone through
    text by text."""
    index = batch.schema.get_field_index("data")
    data = pc.fill_null(batch.column(index), "null")
    if not pc.any(pc.match_substring_regex(data, _PASSES_THE_READER)).as_py():
        lines = pc.binary_join_element_wise('{"d":', data, "}\n", "")
        try:
            checked = pajson.read_json(pa.BufferReader(_values(lines)), parse_options=_JSON_CHECK)
            if checked.num_rows == len(data):
                return batch.set_column(index, SCHEMA.field("data"), data)
        except pa.ArrowInvalid:
            pass
    return batch.set_column(
        index, SCHEMA.field("data"), pa.array([_one_json_line(t) for t in data.to_pylist()], pa.string())
    )


def _one_json_line(text: str) -> str:
    try:
        value = json.loads(text, parse_constant=_refuse)
    except (ValueError, RecursionError):
        return json.dumps(text)
    return json.dumps(value) if "\n" in text or "\r" in text else text


def _refuse(name: str) -> NoReturn:
    raise ValueError(f"{name} is not JSON")


def _values(strings: pa.Array) -> pa.Buffer:
    """The bytes of a string array's values, one after another."""
    _, offsets, values = strings.buffers()
    if values is None:
        return pa.py_buffer(b"")
    ends = memoryview(offsets).cast("i")
    return values[ends[strings.offset] : ends[strings.offset + len(strings)]]


# -- text formats -------------------------------------------------------------------------------


def _iso(time: pa.Array) -> pa.Array:
    """UTC times as ISO 8601 text to the microsecond: "2026-11-24T05:54:52.638214Z"."""
    text = pc.cast(time.cast(pa.timestamp("us")), pa.string())  # "2026-11-24 05:54:52.638214"
    return pc.binary_join_element_wise(pc.utf8_replace_slice(text, 10, 11, "T"), "Z", "")


def _days(time: pa.Array) -> pa.Array:
    """The UTC days of times as text: "2026-11-24"."""
    return pc.cast(pc.cast(time, pa.date32()), pa.string())


def _base64(raw: pa.Array) -> pa.Array:
    if raw.null_count == len(raw):
        return pa.nulls(len(raw), pa.string())
    return pa.array([None if b is None else base64.b64encode(b).decode("ascii") for b in raw.to_pylist()], pa.string())


def _as_text_columns(batch: pa.RecordBatch) -> pa.RecordBatch:
    columns = dict(zip(batch.schema.names, batch.columns))
    columns["time"] = _iso(columns["time"])
    columns["raw"] = _base64(columns["raw"])
    return pa.record_batch([columns[name] for name in _TEXT_SCHEMA.names], schema=_TEXT_SCHEMA)


def _json_values(column: pa.Array, name: str) -> pa.Array:
    """The values of a text batch's column as JSON texts, null as "null"."""
    kind = column.type
    if name == "data":  # JSON already
        texts = column
    elif pa.types.is_integer(kind):
        texts = pc.cast(column, pa.string())
    elif pa.types.is_floating(kind):
        texts = pc.if_else(pc.is_finite(column), pc.cast(column, pa.string()), pa.scalar(None, pa.string()))
    elif name in ("time", "raw"):  # ISO 8601 and base64: nothing in them to escape
        texts = pc.binary_join_element_wise('"', column, '"', "")
    else:
        # Robot texts repeat (a few serials, kinds and topics): each distinct one is quoted once.
        encoded = pc.dictionary_encode(column)
        quoted = pa.array([json.dumps(v) for v in encoded.dictionary.to_pylist()], pa.string())
        texts = pc.take(quoted, encoded.indices)
    return pc.fill_null(texts, "null")


def _json_lines(batch: pa.RecordBatch) -> pa.Array:
    """One JSON object per sample, each ending its line; `data` goes in as the JSON it is."""
    text = _as_text_columns(batch)
    parts: list[Any] = []
    for i, name in enumerate(_TEXT_SCHEMA.names):
        parts += [("{" if i == 0 else ",") + json.dumps(name) + ":", _json_values(text.column(i), name)]
    parts.append("}\n")
    return pc.binary_join_element_wise(*parts, "")


def _csv_rows(batch: pa.RecordBatch, header: bool = False) -> pa.Buffer:
    out = pa.BufferOutputStream()
    csv.write_csv(_as_text_columns(batch) if batch.num_rows else batch, out, csv.WriteOptions(include_header=header))
    return out.getvalue()


# Each sink turns a batch of SCHEMA into what it writes with `encode`, on the reading threads and
# for many batches at once, and writes that in order with `write`.


class _CsvSink:
    def __init__(self, out: IO[bytes]) -> None:
        self._out = out
        self._out.write(_csv_rows(pa.RecordBatch.from_pylist([], schema=_TEXT_SCHEMA), header=True))

    @staticmethod
    def encode(batch: pa.RecordBatch) -> pa.Buffer:
        return _csv_rows(json_data(batch))

    def write(self, rows: pa.Buffer) -> None:
        self._out.write(rows)

    def close(self) -> None:
        self._out.flush()

    def abort(self) -> None:
        """What was written stays written: a stream cannot take it back (a file is removed)."""


class _JsonlSink:
    def __init__(self, out: IO[bytes]) -> None:
        self._out = out

    @staticmethod
    def encode(batch: pa.RecordBatch) -> pa.Buffer:
        return _values(_json_lines(json_data(batch)))

    def write(self, lines: pa.Buffer) -> None:
        self._out.write(lines)

    def close(self) -> None:
        self._out.flush()

    def abort(self) -> None:
        """What was written stays written: a stream cannot take it back."""


class _Sink(Protocol):
    """Where an export's batches go: `encode` turns a batch of SCHEMA into what `write` takes
    (on the reading threads), `write` writes it in order, `close` finishes the output and
    `abort` gives it up."""

    def encode(self, batch: pa.RecordBatch, /) -> Any: ...

    def write(self, encoded: Any, /) -> None: ...

    def close(self) -> None: ...

    def abort(self) -> None: ...


# -- Parquet ------------------------------------------------------------------------------------


def _parquet_table(batches: list[pa.RecordBatch]) -> pa.Table:
    table = pa.Table.from_batches(batches, schema=SCHEMA)
    data = pa.chunked_array(
        [pa.ExtensionArray.from_storage(pa.json_(pa.string()), chunk) for chunk in table.column("data").chunks],
        type=pa.json_(pa.string()),
    )
    return table.set_column(table.schema.get_field_index("data"), PARQUET_SCHEMA.field("data"), data)


class _ParquetSink:
    """A Parquet file of `PARQUET_SCHEMA`, its metadata naming the sessions in it, written in row
    groups of at least ROW_GROUP_ROWS."""

    def __init__(self, out: str, sessions: list[dict[str, Any]]) -> None:
        schema = PARQUET_SCHEMA.with_metadata({"tamberlo.sessions": json.dumps([session_facts(s) for s in sessions])})
        self._writer = pq.ParquetWriter(out, schema, **PARQUET_OPTIONS)
        self._pending: list[pa.RecordBatch] = []
        self._rows = 0

    encode = staticmethod(json_data)

    def write(self, batch: pa.RecordBatch) -> None:
        self._pending.append(batch)
        self._rows += batch.num_rows
        if self._rows >= ROW_GROUP_ROWS:
            self._flush()

    def _flush(self) -> None:
        if self._pending:
            table = _parquet_table(self._pending)
            self._writer.write_table(table, row_group_size=table.num_rows)
        self._pending, self._rows = [], 0

    def note(self, key: str, value: str) -> None:
        """Keeps `value` under `key` in the file's metadata (written when it closes)."""
        self._writer.add_key_value_metadata({key: value})

    def close(self) -> None:
        self._flush()
        self._writer.close()

    def abort(self) -> None:
        self._pending = []
        _quietly(self._writer.close)


def _quietly(action: Callable[[], object]) -> None:
    """Runs `action`, which releases what an export that is failing holds, whatever it raises:
    the export's own error is the one to report."""
    try:
        action()
    except Exception:
        pass


def session_facts(session: dict[str, Any]) -> dict[str, Any]:
    """What an export keeps of a session: its id, robot, note, start, end and the error that ended it."""
    return {
        "id": session["id"],
        "serial": session["serial"],
        "note": session["note"],
        "start": utc_text(session["started_at"]),
        "end": utc_text(session["ended_at"]),
        "started_at": session["started_at"],
        "ended_at": session["ended_at"],
        "error": session["error"],
    }


# -- writing one output -------------------------------------------------------------------------


def _pump(
    store: Storage, sessions: list[dict[str, Any]], sink: _Sink, progress: Progress | None, window: Window | None = None
) -> int:
    """Writes the samples of `sessions` into `sink`; the number written."""
    readers = _Readers(store, _pieces(store, sessions, READERS), window, sink.encode)
    rows = 0
    try:
        for _, encoded, count in readers:
            sink.write(encoded)
            rows += count
            if progress is not None:
                progress(count)
        readers.close()
        sink.close()
    except BaseException:
        readers.close()
        sink.abort()
        raise
    return rows


def write_stream(
    store: Storage,
    sessions: list[dict[str, Any]],
    fmt: str,
    out: IO[bytes],
    *,
    progress: Progress | None = None,
    window: Window | None = None,
) -> Outcome:
    """Writes the samples of `sessions` (as `reads.sessions(store, counts="total")` lists them) in `fmt`, one of
    STREAMABLE, to the binary stream `out`."""
    if fmt not in STREAMABLE:
        raise ValueError(f"{fmt} cannot be written to a stream")
    sink: _Sink = _CsvSink(out) if fmt == "csv" else _JsonlSink(out)
    rows = _pump(store, sessions, sink, progress, window)
    out.flush()
    return Outcome(rows=rows, sessions=[s["id"] for s in sessions])


def write_file(
    store: Storage,
    sessions: list[dict[str, Any]],
    fmt: str,
    path: str | os.PathLike[str],
    *,
    replace: bool = False,
    progress: Progress | None = None,
    window: Window | None = None,
) -> Outcome:
    """Writes the samples of `sessions` in `fmt` into the file `path`. The file is made under a
    hidden name beside it and takes its name only when whole; an existing file of that name is
    replaced with `replace`, else FileExistsError is raised and it is left as it is."""
    if fmt not in FORMATS:
        raise ValueError(f"not an export format: {fmt!r}")
    path = Path(path)
    temp = _new_temp(path)
    ids = [s["id"] for s in sessions]
    try:
        if fmt == "parquet":  # pyarrow opens and writes it itself
            outcome = Outcome(
                rows=_pump(store, sessions, _ParquetSink(str(temp), sessions), progress, window), sessions=ids
            )
        else:
            with open(temp, "wb") as out:
                if fmt == "mcap":
                    outcome = _write_mcap(store, sessions, out, progress, window)
                else:
                    sink = _CsvSink(out) if fmt == "csv" else _JsonlSink(out)
                    outcome = Outcome(rows=_pump(store, sessions, sink, progress, window), sessions=ids)
        _put_in_place(temp, path, replace)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    outcome.files.append(str(path))
    return outcome


def _new_temp(path: Path) -> Path:
    """A new empty file beside `path` under a hidden name that no reader of `*.parquet` (or any
    other format's ending) takes for an output, with the permissions a new file gets. The name
    holds the process's id: what an export killed before its end left beside `path` is removed
    first, so that it never outlives the next export to that place."""
    _remove_left_over(path)
    while True:
        temp = path.with_name(f".{path.name}.{os.getpid()}-{secrets.token_hex(4)}.tmp")
        try:
            os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return temp
        except FileExistsError:
            continue


def _remove_left_over(path: Path) -> None:
    """Remove the hidden files of exports to `path` whose process has ended."""
    pattern = re.compile(re.escape(f".{path.name}.") + r"(\d+)-[0-9a-f]{8}\.tmp")
    try:
        names = os.listdir(path.parent)
    except OSError:
        return
    for name in names:
        found = pattern.fullmatch(name)
        if found and not _alive(int(found[1])):
            with contextlib.suppress(OSError):
                (path.parent / name).unlink()


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # alive, of another user
        return True
    return True


def _put_in_place(temp: Path, path: Path, replace: bool) -> None:
    if replace:
        os.replace(temp, path)
        return
    try:
        os.link(temp, path)  # fails, leaving it, when a file of that name has appeared
    except FileExistsError:
        raise
    except OSError:  # a file system without hard links
        if path.exists():
            raise FileExistsError(f"{path} exists") from None
        os.rename(temp, path)
        return
    temp.unlink()


# -- a Parquet dataset --------------------------------------------------------------------------

# The value a partition folder names when the sample has none (as Hive and its readers write it).
_NO_VALUE = "__HIVE_DEFAULT_PARTITION__"


def dataset_file_name(session: dict[str, Any]) -> str:
    """The name of a session's file in each of its partitions: its id and the moment it started,
    which tell it from a session of the same id in another recording file."""
    started = utc_text(session["started_at"])
    stamp = started.replace("-", "").replace(":", "") if started else "unknown"
    return f"session-{session['id']}-{stamp}.parquet"


def partition_folder(serial: str | None, date: str | None) -> str:
    """The partition of a robot's day: "serial=<serial>/date=<YYYY-MM-DD>", the serial written with
    its bytes other than letters, digits and "-._~" percent-encoded, so that it is one folder."""
    serial_part = quote(serial, safe="") if serial else _NO_VALUE
    return f"serial={serial_part}/date={date or _NO_VALUE}"


def _exported(folder: Path) -> dict[str, list[Path]]:
    """The session files of the dataset in `folder` by their name, with every partition holding one."""
    found: dict[str, list[Path]] = {}
    for robot in _subfolders(folder, "serial="):
        for day in _subfolders(robot, "date="):
            with os.scandir(day) as entries:
                for entry in entries:
                    if entry.name.startswith("session-") and entry.name.endswith(".parquet") and entry.is_file():
                        found.setdefault(entry.name, []).append(Path(entry.path))
    return found


def _subfolders(folder: Path, prefix: str) -> list[Path]:
    with os.scandir(folder) as entries:
        return [Path(e.path) for e in entries if e.name.startswith(prefix) and e.is_dir(follow_symlinks=False)]


def _exported_whole(folder: Path, name: str, paths: list[Path]) -> bool:
    """Whether the session files `paths` of the dataset in `folder` were written after their
    session had ended, and all of them are there (an export stopped while the files were taking
    their names may have left some)."""
    try:
        metadata = pq.read_metadata(paths[0]).metadata
        facts = json.loads(metadata[b"tamberlo.sessions"])
        partitions = json.loads(metadata[b"tamberlo.partitions"])
    except (OSError, KeyError, TypeError, ValueError, pa.ArrowException):
        return False
    ended = bool(facts) and all(s.get("ended_at") is not None for s in facts)
    return ended and all((folder / partition / name).is_file() for partition in partitions)


def write_dataset(
    store: Storage,
    sessions: list[dict[str, Any]],
    folder: str | os.PathLike[str],
    *,
    rewrite: bool = False,
    progress: Progress | None = None,
) -> Outcome:
    """Adds the samples of `sessions` to the Parquet dataset in `folder` (which must exist):
    each session's samples of one robot and one UTC day in a file of their own,
    `serial=<serial>/date=<YYYY-MM-DD>/session-<id>-<start>.parquet`.

    A session that is already in the dataset is left as it is when it had ended by the time it
    was written; one that was still being recorded then is written again, its new files
    replacing its old ones. With `rewrite`, every session is written again. A session without
    samples is passed over. Files take their names only when whole, so a reader never sees part
    of one nor a session twice.
    """
    folder = Path(folder)
    there = _exported(folder)
    outcome = Outcome()
    writing = []
    for session in sessions:
        if not session["samples"]:  # nothing to add; should samples come, a later export adds them
            continue
        name = dataset_file_name(session)
        old = there.get(name, [])
        if old and not rewrite and _exported_whole(folder, name, old):
            outcome.kept.append(session["id"])
            if progress is not None:
                progress(session["samples"])
        else:
            writing.append(session)
    if writing:
        outcome.rows = _pump(store, writing, _DatasetSink(folder, writing, there, outcome), progress)
    return outcome


class _DatasetSink:
    """The files of the sessions being written into a dataset, one Parquet file per session and
    partition, each under a hidden name in its partition's folder until the session's rows have
    all come (the rows come session by session); then they take their names together, and the
    session's files of an earlier export that they do not replace are removed."""

    def __init__(self, folder: Path, sessions: list[dict[str, Any]], there: dict[str, list[Path]], outcome: Outcome):
        self._folder = folder
        self._sessions = {s["id"]: s for s in sessions}
        self._there = there
        self._outcome = outcome
        self._open: dict[int, dict[tuple[str | None, str | None], tuple[Path, _ParquetSink]]] = {}

    encode = staticmethod(json_data)

    def write(self, batch: pa.RecordBatch) -> None:
        columns = {
            "session_id": batch.column("session_id"),
            "serial": batch.column("serial"),
            "date": _days(batch.column("time")),
        }
        if all(len(column.unique()) == 1 for column in columns.values()):
            self._sink(*(column[0].as_py() for column in columns.values())).write(batch)
        else:
            keys = pa.Table.from_pydict(columns).group_by(list(columns), use_threads=False).aggregate([])
            for key in keys.to_pylist():
                match = pc.and_kleene(*(_same(columns[name], key[name]) for name in ("serial", "date")))
                match = pc.and_kleene(match, _same(columns["session_id"], key["session_id"]))
                self._sink(key["session_id"], key["serial"], key["date"]).write(batch.filter(match))
        last = batch.column("session_id")[-1].as_py()
        for done in [sid for sid in self._open if sid != last]:
            self._finish(done)

    def _sink(self, session_id: int, serial: str | None, date: str | None) -> _ParquetSink:
        files = self._open.setdefault(session_id, {})
        if (serial, date) not in files:
            session = self._sessions[session_id]
            final = self._folder / partition_folder(serial, date) / dataset_file_name(session)
            final.parent.mkdir(parents=True, exist_ok=True)
            temp = _new_temp(final)
            files[serial, date] = (temp, _ParquetSink(str(temp), [session]))
        return files[serial, date][1]

    def _finish(self, session_id: int) -> None:
        files = self._open[session_id]  # kept there until whole, for abort() to remove
        partitions = sorted(temp.parent.relative_to(self._folder).as_posix() for temp, _ in files.values())
        for _, sink in files.values():
            sink.note("tamberlo.partitions", json.dumps(partitions))
            sink.close()
        del self._open[session_id]
        name = dataset_file_name(self._sessions[session_id])
        placed = []
        for temp, _ in files.values():
            os.replace(temp, temp.with_name(name))
            placed.append(temp.with_name(name))
        for path in self._there.get(name, []):
            if path not in placed:
                path.unlink(missing_ok=True)
        self._outcome.sessions.append(session_id)
        self._outcome.files += [str(p) for p in placed]

    def close(self) -> None:
        for session_id in list(self._open):
            self._finish(session_id)

    def abort(self) -> None:
        for files in self._open.values():
            for temp, sink in files.values():
                sink.abort()
                temp.unlink(missing_ok=True)
        self._open.clear()


def _same(column: pa.Array, value: object) -> pa.Array:
    return pc.is_null(column) if value is None else pc.fill_null(pc.equal(column, value), False)


# -- MCAP ---------------------------------------------------------------------------------------

MCAP_WINDOW_ROWS = 262_144  # samples, about, of the span of time whose messages are put in order at once
MCAP_CHUNK_BYTES = 2 << 20  # messages' bytes in a chunk, about, before compression
_MCAP_MAGIC = b"\x89MCAP0\r\n"
_MCAP_US_END = (1 << 64) / 1000  # microseconds past the epoch that an MCAP time (nanoseconds, u64) holds
# The head of a message record, before its data.
_MESSAGE_HEAD = np.dtype(
    [
        ("opcode", "<u1"),
        ("length", "<u8"),
        ("channel", "<u2"),
        ("sequence", "<u4"),
        ("log_time", "<u8"),
        ("publish_time", "<u8"),
    ]
)


def _write_mcap(
    store: Storage,
    sessions: list[dict[str, Any]],
    out: IO[bytes],
    progress: Progress | None,
    window: Window | None = None,
) -> Outcome:
    """An MCAP file: one channel per topic with the messages' data as JSON, one JSON Schema per
    kind, log and publish times from the sample times, and each session's facts as metadata.

    The messages go in time order. Their span of time is cut into windows of about
    MCAP_WINDOW_ROWS samples; each window's samples are read (session by session, on the readers
    of one moment of the file), put in order together on a thread of a pool while the next
    windows are read, and written in order as chunks of records made for all of them at once,
    the chunks compressed on the pool too."""
    ids = [s["id"] for s in sessions]
    mcap = _McapFile(out)
    for s in sessions:
        mcap.metadata("session", {k: "" if v is None else str(v) for k, v in session_facts(s).items()})
    outcome = Outcome(sessions=ids)
    pieces, windows = _time_windows(store, sessions)
    pool = ThreadPoolExecutor(READERS, thread_name_prefix="export-mcap")
    mcap.pool = pool
    readers = _Readers(store, pieces, window, json_data)
    channels: dict[str, int] = {}
    schemas: dict[str, int] = {}
    ordering: list[Any] = []

    def write_ready(most: int) -> None:
        while len(ordering) > most:
            kept, left_out = ordering.pop(0).result()
            outcome.left_out += left_out
            _mcap_window(mcap, store, ids, kept, channels, schemas)

    try:
        pending: list[pa.RecordBatch] = []
        ends = iter(windows)
        end = next(ends, None)
        for index, batch, count in readers:
            while end is not None and index >= end:
                if pending:
                    ordering.append(pool.submit(_in_time_order, pending))
                    write_ready(2)
                pending = []
                end = next(ends, None)
            pending.append(batch)
            outcome.rows += count
            if progress is not None:
                progress(count)
        if pending:
            ordering.append(pool.submit(_in_time_order, pending))
        write_ready(0)
        readers.close()
    except BaseException:
        readers.close()
        for future in ordering:
            future.cancel()
        raise
    finally:
        pool.shutdown()
    outcome.rows -= outcome.left_out
    mcap.finish()
    return outcome


def _time_windows(store: Storage, sessions: list[dict[str, Any]]) -> tuple[list[_Piece], list[int]]:
    """The pieces to read, window by window (each window a piece of every session), and the
    index of the first piece after each window."""
    total = total_rows(sessions)
    count = max(1, min(total // MCAP_WINDOW_ROWS, 256))
    first = last = None
    if count > 1:
        for session in sessions:
            low, high = _session_span(store, session["id"])
            if low is not None:
                first = low if first is None else min(first, low)
                last = high if last is None else max(last, high)
    bounds: list[float] = []
    if first is not None and last is not None and first < last and count > 1:
        bounds = sorted({first + (last - first) * i / count for i in range(1, count)})
    pieces, ends = [], []
    for start, end in zip([None, *bounds], [*bounds, None]):
        pieces += [_Piece(s["id"], start, end) for s in sessions]
        ends.append(len(pieces))
    return pieces, ends


def _session_span(store: Storage, session_id: int) -> tuple[Any, Any]:
    """The first and last time (numbers only) of a session's samples, from its index."""
    found = [
        store.query(
            f"SELECT ts FROM samples WHERE session_id = ? AND ts {op} ORDER BY ts {order} LIMIT 1", (session_id,)
        )
        for op, order in (("> -1e308", "ASC"), ("< 1e308", "DESC"))
    ]
    low, high = (rows[0][0] if rows else None for rows in found)
    if not isinstance(low, float | int) or not isinstance(high, float | int):
        return None, None
    return low, high


def _in_time_order(batches: list[pa.RecordBatch]) -> tuple[pa.Table, int]:
    """A window's samples whose time MCAP holds, in time order; the number of the others."""
    table = pa.Table.from_batches(batches, schema=SCHEMA)
    us = pc.round(pc.multiply(table.column("ts"), 1e6))
    kept = table.filter(pc.fill_null(pc.and_(pc.greater_equal(us, 0.0), pc.less(us, _MCAP_US_END)), False))
    kept = kept.take(pc.sort_indices(kept, sort_keys=[("ts", "ascending"), ("id", "ascending")]))
    return kept.combine_chunks(), table.num_rows - kept.num_rows


def _mcap_window(
    mcap: _McapFile, store: Storage, ids: list[int], kept: pa.Table, channels: dict[str, int], schemas: dict[str, int]
) -> None:
    """Writes the messages of one window's samples, in time order, registering the channels (and
    their kinds' schemas) of the topics seen first in it."""
    if not kept.num_rows:
        return
    topics = pc.dictionary_encode(pc.fill_null(kept.column("topic"), "")).chunk(0)
    numbers = []
    for name in topics.dictionary.to_pylist():
        if name not in channels:
            first = pc.index(topics.indices, pc.index(topics.dictionary, name)).as_py()
            kind = kept.column("kind")[first].as_py() or "unknown"
            serial = kept.column("serial")[first].as_py()
            if kind not in schemas:
                schemas[kind] = mcap.schema(kind, "jsonschema", _schema_text(kind, _kind_schema(store, ids, kind)))
            channels[name] = mcap.channel(name, "json", schemas[kind], {"serial": serial or "", "kind": kind})
        numbers.append(channels[name])
    channel = np.asarray(numbers, dtype="<u2")[topics.indices.to_numpy(zero_copy_only=False)]
    us = pc.round(pc.multiply(kept.column("ts"), 1e6)).chunk(0)
    ns = pc.cast(us, pa.uint64()).to_numpy() * np.uint64(1000)
    mcap.messages(channel, ns, pc.cast(kept.column("data"), pa.large_binary()).chunk(0))


class _McapFile:
    """The records of an MCAP file written to `out` as they come: its header and the session
    metadata, then schemas and channels as they are first used, chunks of messages with their
    message indexes, and at the end the summary (schemas, channels, statistics, chunk and
    metadata indexes, with their offsets) and the footer. The records other than messages are
    the `mcap` package's own."""

    def __init__(self, out: IO[bytes]) -> None:
        self._out = out
        self._at = 0
        self._schemas: list[Schema] = []
        self._channels: list[Channel] = []
        self._chunk_indexes: list[ChunkIndex] = []
        self._metadata_indexes: list[MetadataIndex] = []
        self._counts: dict[int, int] = {}
        self._messages = 0
        self._first_ns = self._last_ns = 0
        self.pool: ThreadPoolExecutor | None = None  # where chunks are compressed
        self._write(_MCAP_MAGIC)
        self._record(Header(profile="", library=f"tamberlo {version()}"))

    def _write(self, data: bytes | bytearray | memoryview | pa.Buffer) -> None:
        self._out.write(data)
        self._at += len(memoryview(data))

    def _record(self, record: Any) -> int:
        """Writes `record`; its length."""
        builder = RecordBuilder()
        record.write(builder)
        data = builder.end()
        self._write(data)
        return len(data)

    def metadata(self, name: str, values: dict[str, str]) -> None:
        offset = self._at
        length = self._record(Metadata(name=name, metadata=values))
        self._metadata_indexes.append(MetadataIndex(offset=offset, length=length, name=name))

    def schema(self, name: str, encoding: str, data: bytes) -> int:
        schema = Schema(id=len(self._schemas) + 1, data=data, encoding=encoding, name=name)
        self._schemas.append(schema)
        self._record(schema)
        return schema.id

    def channel(self, topic: str, encoding: str, schema_id: int, metadata: dict[str, str]) -> int:
        channel = Channel(
            id=len(self._channels) + 1, topic=topic, message_encoding=encoding, schema_id=schema_id, metadata=metadata
        )
        self._channels.append(channel)
        self._record(channel)
        return channel.id

    def messages(self, channel: np.ndarray[Any, Any], ns: np.ndarray[Any, Any], data: pa.Array) -> None:
        """Writes messages in chunks: the channel of each (a numpy array), its log and publish time
        in nanoseconds (another) and its data (a large binary array), in the order to keep."""
        n = len(ns)
        offsets = np.frombuffer(data.buffers()[1], dtype="<i8", count=n + 1, offset=data.offset * 8)
        head = np.zeros(n, dtype=_MESSAGE_HEAD)
        head["opcode"] = 0x05
        head["length"] = 2 + 4 + 8 + 8 + (offsets[1:] - offsets[:-1])
        head["channel"] = channel
        head["log_time"] = head["publish_time"] = ns
        heads = pa.FixedSizeBinaryArray.from_buffers(pa.binary(head.itemsize), n, [None, pa.py_buffer(head)])
        records = pc.binary_join_element_wise(
            pc.cast(heads, pa.large_binary()), data, pa.scalar(b"", pa.large_binary())
        )
        ends = np.frombuffer(records.buffers()[1], dtype="<i8", count=n + 1)
        values = records.buffers()[2]
        cuts = np.unique(np.searchsorted(ends, np.arange(MCAP_CHUNK_BYTES, int(ends[-1]), MCAP_CHUNK_BYTES)))
        bounds = [0, *(int(c) for c in cuts if 0 < c < n), n]
        spans = list(zip(bounds, bounds[1:]))
        assert self.pool is not None
        packed = self.pool.map(lambda span: _compressed(values[int(ends[span[0]]) : int(ends[span[1]])]), spans)
        for (i, j), (compressed, crc, size) in zip(spans, packed):
            self._chunk(channel[i:j], ns[i:j], ends[i:j] - ends[i], compressed, crc, size)
        counts = np.bincount(channel, minlength=len(self._channels) + 1)
        for number in np.nonzero(counts)[0]:
            self._counts[int(number)] = self._counts.get(int(number), 0) + int(counts[number])
        first, last = int(ns.min()), int(ns.max())
        self._first_ns = first if not self._messages else min(self._first_ns, first)
        self._last_ns = max(self._last_ns, last)
        self._messages += n

    def _chunk(
        self,
        channel: np.ndarray[Any, Any],
        ns: np.ndarray[Any, Any],
        offsets: np.ndarray[Any, Any],
        compressed: bytes,
        crc: int,
        size: int,
    ) -> None:
        start = self._at
        length = self._record(
            Chunk(
                compression="zstd",
                data=compressed,
                message_start_time=int(ns.min()),
                message_end_time=int(ns.max()),
                uncompressed_crc=crc,
                uncompressed_size=size,
            )
        )
        index = ChunkIndex(
            message_start_time=int(ns.min()),
            message_end_time=int(ns.max()),
            chunk_start_offset=start,
            chunk_length=length,
            message_index_offsets={},
            message_index_length=0,
            compression="zstd",
            compressed_size=len(compressed),
            uncompressed_size=size,
        )
        order = np.argsort(channel, kind="stable")
        sorted_channels = channel[order]
        numbers, firsts = np.unique(sorted_channels, return_index=True)
        indexes_start = self._at
        for k, number in enumerate(numbers):
            rows = order[firsts[k] : firsts[k + 1] if k + 1 < len(firsts) else len(order)]
            pairs = np.empty((len(rows), 2), dtype="<u8")
            pairs[:, 0] = ns[rows]
            pairs[:, 1] = offsets[rows]
            index.message_index_offsets[int(number)] = self._at
            self._write(struct.pack("<BQHI", 0x07, 2 + 4 + pairs.nbytes, int(number), pairs.nbytes))
            self._write(pairs.tobytes())
        index.message_index_length = self._at - indexes_start
        self._chunk_indexes.append(index)

    def finish(self) -> None:
        self._record(DataEnd(data_section_crc=0))
        summary_start = self._at
        summary = RecordBuilder()
        offsets = []
        statistics = Statistics(
            attachment_count=0,
            channel_count=len(self._channels),
            channel_message_counts=dict(sorted(self._counts.items())),
            chunk_count=len(self._chunk_indexes),
            message_count=self._messages,
            message_end_time=self._last_ns,
            message_start_time=self._first_ns,
            metadata_count=len(self._metadata_indexes),
            schema_count=len(self._schemas),
        )
        for opcode, records in (
            (0x03, self._schemas),
            (0x04, self._channels),
            (0x0B, [statistics]),
            (0x08, self._chunk_indexes),
            (0x0D, self._metadata_indexes),
        ):
            group_start = summary.count
            for record in records:
                record.write(summary)
            offsets.append(
                SummaryOffset(
                    group_opcode=opcode,
                    group_start=summary_start + group_start,
                    group_length=summary.count - group_start,
                )
            )
        offsets_start = summary_start + summary.count
        for offset in offsets:
            offset.write(summary)
        data = summary.end()
        crc = zlib.crc32(struct.pack("<BQQQ", 0x02, 8 + 8 + 4, summary_start, offsets_start), zlib.crc32(data))
        self._write(data)
        self._record(Footer(summary_start=summary_start, summary_offset_start=offsets_start, summary_crc=crc))
        self._write(_MCAP_MAGIC)


def _compressed(records: pa.Buffer) -> tuple[bytes, int, int]:
    """A chunk's records compressed, their CRC and their size."""
    return zstandard.ZstdCompressor().compress(records), zlib.crc32(records), records.size


def _kind_schema(store: Storage, session_ids: list[int], kind: str) -> dict[str, Any]:
    """A JSON Schema of the data of `kind`, drawn from its first SCHEMA_SAMPLES messages."""
    rows = store.query(
        f"SELECT data FROM samples WHERE {_IN_SESSIONS} AND kind = ? LIMIT ?",
        (json.dumps(session_ids), kind, SCHEMA_SAMPLES),
    )
    shape: dict[str, Any] = {}
    for row in rows:
        try:
            _merge(shape, json.loads(row["data"]), 0)
        except (TypeError, ValueError, RecursionError):
            continue
    return _render(shape)


_JSON_TYPES = (
    (bool, "boolean"),
    (int, "integer"),
    (float, "number"),
    (str, "string"),
    (list, "array"),
    (dict, "object"),
    (type(None), "null"),
)
_SCHEMA_DEPTH = 16


def _merge(shape: dict[str, Any], value: object, depth: int) -> None:
    """Adds what `value` shows of its JSON types (and those of its members) to `shape`."""
    name = next(n for t, n in _JSON_TYPES if isinstance(value, t))
    shape.setdefault("types", set()).add(name)
    if depth >= _SCHEMA_DEPTH:
        return
    if name == "object":
        members = shape.setdefault("properties", {})
        for key, member in cast("dict[str, object]", value).items():
            _merge(members.setdefault(key, {}), member, depth + 1)
    elif name == "array":
        items = shape.setdefault("items", {})
        for member in cast("list[object]", value):
            _merge(items, member, depth + 1)


def _render(shape: dict[str, Any]) -> dict[str, Any]:
    types = shape.get("types", set())
    if {"integer", "number"} <= types:
        types = types - {"integer"}
    schema: dict[str, Any] = {}
    if types:
        ordered = [n for _, n in _JSON_TYPES if n in types]
        schema["type"] = ordered[0] if len(ordered) == 1 else ordered
    if shape.get("properties"):
        schema["properties"] = {k: _render(v) for k, v in shape["properties"].items()}
    if shape.get("items"):
        schema["items"] = _render(shape["items"])
    return schema


def _schema_text(kind: str, schema: dict[str, Any]) -> bytes:
    whole = {"$schema": "https://json-schema.org/draft/2020-12/schema", "title": kind, **schema}
    return json.dumps(whole, sort_keys=False).encode()
