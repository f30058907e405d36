"""Samples out of a recording file into what other tools read: CSV, JSON Lines, Parquet (one file,
or a dataset partitioned by robot and day) and MCAP. Everything is read through a store opened
read-only; a file is written beside its name and put in its place only when it is whole."""

from __future__ import annotations

import base64
import contextlib
import json
import os
import queue
import re
import secrets
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from itertools import islice
from operator import itemgetter
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, NoReturn, Protocol, cast
from urllib.parse import quote

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as csv
import pyarrow.json as pajson
import pyarrow.parquet as pq

from tamberlo.facts import utc_text, version

if TYPE_CHECKING:
    from mcap.writer import Writer

    from tamberlo.storage import Storage

FORMATS = ("csv", "jsonl", "parquet", "mcap")
STREAMABLE = ("csv", "jsonl")  # the formats that can be written to a pipe

BATCH_ROWS = 32_768  # rows read from the store and converted at a time
ROW_GROUP_ROWS = 131_072  # rows of a Parquet row group, at least (the last may be shorter)
SCHEMA_SAMPLES = 1_000  # messages of a kind that its JSON Schema in an MCAP file is drawn from
COMPRESSION = "zstd"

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


# The columns whose values repeat from sample to sample (a robot's serial, a kind, a topic, the
# job flags) are read as one JSON array per sample and decoded once per distinct array: reading
# fewer values is most of what makes an export fast.
_REPEATED = ("serial", "kind", "topic", *_STATUS)
_PACKED = "json_array({})".format(
    ", ".join([f"CAST({c} AS TEXT)" for c in _REPEATED[:3]] + [_integer(c) for c in _STATUS])
)
# `data` as JSON text whatever the file holds: text that is not JSON becomes a JSON string, NULL null
# (for MCAP; the formats made from batches have it seen to by `json_data`, outside the interpreter).
_DATA = "CASE WHEN json_valid(data) THEN CAST(data AS TEXT) ELSE json_quote(CAST(data AS TEXT)) END"
_IN_SESSIONS = "session_id IN (SELECT value FROM json_each(?))"
_SELECT = (
    f"SELECT session_id, id, CASE WHEN typeof(ts) IN ('real', 'integer') THEN ts END, {_PACKED},"
    f" CAST(data AS TEXT), CAST(raw AS BLOB) FROM samples WHERE {_IN_SESSIONS}"
)
_FETCHED = pa.struct(
    [
        ("session_id", pa.int64()),
        ("id", pa.int64()),
        ("ts", pa.float64()),
        ("repeated", pa.string()),
        ("data", pa.string()),
        ("raw", pa.binary()),
    ]
)
# Tables are in session and time order; an MCAP file's messages in time order.
_BY_SESSION = " ORDER BY session_id, ts, id"
_BY_TIME = " ORDER BY ts, id"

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


def batches(
    store: Storage, session_ids: list[int], *, progress: Progress | None = None, window: Window | None = None
) -> Iterator[pa.RecordBatch]:
    """The samples of the sessions (of their time `window` only, when given) as Arrow batches of
    SCHEMA, in session and time order, from one snapshot of the file."""
    within, bounds = _within(window)
    sql = _SELECT + within + _BY_SESSION
    rows = store.rows(sql, (json.dumps(session_ids), *bounds), batch=BATCH_ROWS)
    try:
        while chunk := list(islice(rows, BATCH_ROWS)):
            yield _arrow(list(map(_WHOLE, chunk)))
            if progress is not None:
                progress(len(chunk))
    finally:
        rows.close()


_WHOLE = itemgetter(slice(None))  # a row's values as a tuple, the row's own: no copy


def _arrow(rows: list[tuple[Any, ...]]) -> pa.RecordBatch:
    """Rows of `_SELECT` as a batch of SCHEMA."""
    session_id, sample_id, ts, packed, data, raw = pa.array(rows, type=_FETCHED).flatten()
    codes = pc.dictionary_encode(packed)
    distinct = [json.loads(text) for text in codes.dictionary.to_pylist()]
    columns = {"session_id": session_id, "id": sample_id, "ts": ts, "time": times(ts), "data": data, "raw": raw}
    for i, name in enumerate(_REPEATED):
        values = pa.array([d[i] for d in distinct], type=SCHEMA.field(name).type)
        columns[name] = pc.take(values, codes.indices)
    return pa.record_batch([columns[name] for name in SCHEMA.names], schema=SCHEMA)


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


class _Sink(Protocol):
    """Where an export's batches go."""

    def write(self, batch: pa.RecordBatch) -> None: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...


class _CsvSink:
    def __init__(self, out: str | IO[bytes]) -> None:
        self._writer = csv.CSVWriter(out, _TEXT_SCHEMA)

    def write(self, batch: pa.RecordBatch) -> None:
        self._writer.write_batch(_as_text_columns(batch))

    def close(self) -> None:
        self._writer.close()

    def abort(self) -> None:
        _quietly(self._writer.close)


class _JsonlSink:
    def __init__(self, out: IO[bytes]) -> None:
        self._out = out

    def write(self, batch: pa.RecordBatch) -> None:
        self._out.write(_values(_json_lines(batch)))

    def close(self) -> None:
        self._out.flush()

    def abort(self) -> None:
        """What was written stays written: a stream cannot take it back."""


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
        self._writer = pq.ParquetWriter(out, schema, compression=COMPRESSION)
        self._pending: list[pa.RecordBatch] = []
        self._rows = 0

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


class _Pipe:
    """Hands batches to `sink` on a thread of its own, so that converting and writing (which give
    the interpreter up) overlap with reading the next rows. A failure of the sink is raised in
    the caller, by the next put() or by close()."""

    def __init__(self, sink: _Sink) -> None:
        self._sink = sink
        self._queue: queue.Queue[pa.RecordBatch | None] = queue.Queue(maxsize=2)
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="export-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while (batch := self._queue.get()) is not None:
            if self._error is None:
                try:
                    self._sink.write(json_data(batch))
                except BaseException as exc:  # raised in the caller; the queue is still drained
                    self._error = exc

    def put(self, batch: pa.RecordBatch) -> None:
        self._raise()
        self._queue.put(batch)

    def close(self) -> None:
        """Waits for every batch to be written; raises what the sink raised."""
        self._queue.put(None)
        self._thread.join()
        self._raise()
        self._sink.close()

    def abandon(self) -> None:
        """Waits for the thread to end and has the sink let go of what it holds, keeping nothing
        that is not whole: the caller is already raising."""
        self._queue.put(None)
        self._thread.join()
        self._sink.abort()

    def _raise(self) -> None:
        if self._error is not None:
            raise self._error


def _pump(
    store: Storage, sessions: list[dict[str, Any]], sink: _Sink, progress: Progress | None, window: Window | None = None
) -> int:
    pipe = _Pipe(sink)
    rows = 0
    try:
        for batch in batches(store, [s["id"] for s in sessions], progress=progress, window=window):
            pipe.put(batch)
            rows += batch.num_rows
        pipe.close()
    except BaseException:
        pipe.abandon()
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
        if fmt in ("csv", "parquet"):  # pyarrow opens and writes these itself
            sink: _Sink = _CsvSink(str(temp)) if fmt == "csv" else _ParquetSink(str(temp), sessions)
            outcome = Outcome(rows=_pump(store, sessions, sink, progress, window), sessions=ids)
        else:
            with open(temp, "wb") as out:
                outcome = (
                    _write_mcap(store, sessions, out, progress, window)
                    if fmt == "mcap"
                    else Outcome(rows=_pump(store, sessions, _JsonlSink(out), progress, window), sessions=ids)
                )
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


def _write_mcap(
    store: Storage,
    sessions: list[dict[str, Any]],
    out: IO[bytes],
    progress: Progress | None,
    window: Window | None = None,
) -> Outcome:
    """An MCAP file: one channel per topic with the messages' data as JSON, one JSON Schema per
    kind, log and publish times from the sample times, and each session's facts as metadata."""
    from mcap.writer import CompressionType, Writer

    ids = [s["id"] for s in sessions]
    writer = Writer(out, compression=CompressionType.ZSTD)
    writer.start(profile="", library=f"tamberlo {version()}")
    for s in sessions:
        writer.add_metadata("session", {k: "" if v is None else str(v) for k, v in session_facts(s).items()})
    schemas: dict[str, int] = {}
    channels: dict[str, int] = {}
    outcome = Outcome(sessions=ids)
    sql = (
        f"SELECT CASE WHEN typeof(ts) IN ('real', 'integer') THEN ts END, CAST(topic AS TEXT),"
        f" coalesce(CAST(kind AS TEXT), 'unknown'), CAST(serial AS TEXT), CAST({_DATA} AS BLOB)"
        f" FROM samples WHERE {_IN_SESSIONS}{_within(window)[0]}{_BY_TIME}"
    )
    rows = store.rows(sql, (json.dumps(ids), *_within(window)[1]), batch=BATCH_ROWS)
    try:
        while chunk := list(islice(rows, BATCH_ROWS)):
            for ts, topic, kind, serial, payload in chunk:
                try:
                    ns = round(ts * 1e6) * 1000
                except (TypeError, ValueError, OverflowError):
                    ns = -1
                if not 0 <= ns < _MCAP_END_NS:
                    outcome.left_out += 1
                    continue
                channel = channels.get(topic)
                if channel is None:
                    channel = channels[topic] = _channel(writer, store, ids, schemas, topic, kind, serial)
                writer.add_message(channel, log_time=ns, data=payload, publish_time=ns)
            outcome.rows += len(chunk)
            if progress is not None:
                progress(len(chunk))
    finally:
        rows.close()
    outcome.rows -= outcome.left_out
    writer.finish()
    return outcome


def _channel(
    writer: Writer,
    store: Storage,
    session_ids: list[int],
    schemas: dict[str, Any],
    topic: str,
    kind: str,
    serial: str | None,
) -> int:
    """A new channel for `topic`, with the schema of `kind` (registered with the first of its topics)."""
    if kind not in schemas:
        schemas[kind] = writer.register_schema(
            kind, "jsonschema", _schema_text(kind, _kind_schema(store, session_ids, kind))
        )
    channel: int = writer.register_channel(topic, "json", schemas[kind], {"serial": serial or "", "kind": kind})
    return channel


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
