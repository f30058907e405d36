"""What a message becomes in the sample store: its `samples` row, each value in a form SQLite
binds, and a stored row read back as a dict with its data decoded."""

from __future__ import annotations

import json
import math
import sqlite3
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from tamberlo import facts

if TYPE_CHECKING:
    from tamberlo.messages import Message

STATUS_KEYS = ("planning_status", "planning_paused", "working_state", "recharging_status")
_INT_MIN, _INT_MAX = -(1 << 63), (1 << 63) - 1

Column = int | float | str | None
"""A value of a `samples` column as SQLite binds it (the raw column may hold bytes too)."""


def row_of(message: Message, session_id: object) -> tuple[Column | bytes, ...]:
    """The `samples` row of a message, every value in a form SQLite binds."""
    topic = message.topic
    topic = sqlite_text(topic if isinstance(topic, str) else safe_str(topic))
    ts = float(message.ts)
    if not math.isfinite(ts):
        raise ValueError(f"message time must be a finite number, not {ts!r}")
    serial, name = facts.split_topic(topic)
    kind = facts.kind(name)
    data = message.data
    if isinstance(data, Mapping) and not isinstance(data, dict):
        data = dict(data)
    status: list[Column] = [None] * 4
    heartbeat: Column = None
    if isinstance(data, dict):
        if kind == "device_msg":
            status = [column(data.get(key)) for key in STATUS_KEYS]
        elif kind == "heart_beat":
            heartbeat = column(data.get("working_state"))
    return (
        column(session_id),
        serial,
        kind,
        topic,
        ts,
        *status,
        heartbeat,
        to_json(data),
        _raw(getattr(message, "raw", None)),
    )


def sample_of(row: sqlite3.Row) -> dict[str, Any]:
    """A `samples` row as a dict, its data decoded from JSON (kept as stored when it is not JSON)."""
    sample = dict(zip(row.keys(), row))
    if isinstance(sample["data"], str):
        try:
            sample["data"] = json.loads(sample["data"])
        except (ValueError, RecursionError):
            pass
    return sample


def column(value: object) -> Column:
    """A column value: numbers, text and None as given (if SQLite can hold them), else text."""
    if value is None:
        return None
    if isinstance(value, int):
        return int(value) if _INT_MIN <= value <= _INT_MAX else safe_str(value)
    if isinstance(value, float):
        return "nan" if math.isnan(value) else float(value)  # SQLite would store NaN as NULL
    if isinstance(value, str):
        return sqlite_text(value)
    if isinstance(value, (dict, list, tuple)):
        return to_json(value)
    return sqlite_text(safe_str(value))


def _raw(raw: object) -> bytes | str | None:
    if raw is None or isinstance(raw, bytes):
        return raw
    if isinstance(raw, (bytearray, memoryview)):
        return bytes(raw)
    return sqlite_text(raw if isinstance(raw, str) else safe_str(raw))


def sqlite_text(text: str) -> str:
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


def to_json(value: object) -> str:
    """JSON text of `value`; what JSON cannot express is kept as its str()."""
    try:
        return json.dumps(value, default=safe_str, allow_nan=False)
    except (ValueError, TypeError, RecursionError):
        pass
    try:
        return json.dumps(_jsonable(value, set()), default=safe_str, allow_nan=False)
    except (ValueError, TypeError, RecursionError):
        return json.dumps(safe_str(value))


def _jsonable(value: object, open_ids: set[int]) -> object:
    """`value` with non-finite floats, keys other than text and cycles turned into text."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if not isinstance(value, (dict, list, tuple)):
        return value
    if id(value) in open_ids:
        return safe_str(value)
    open_ids.add(id(value))
    try:
        if isinstance(value, dict):
            return {(k if isinstance(k, str) else safe_str(k)): _jsonable(v, open_ids) for k, v in value.items()}
        return [_jsonable(v, open_ids) for v in value]
    finally:
        open_ids.discard(id(value))


def safe_str(value: object) -> str:
    """`value` as text, by `str` or else `repr`; a placeholder naming its type when neither
    works."""
    for convert in (str, repr):
        try:
            text = convert(value)
            if isinstance(text, str):
                return text
        except Exception:
            pass
    return f"<unprintable {type(value).__name__}>"
