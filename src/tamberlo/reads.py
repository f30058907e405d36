"""Every read of the recording tables that the host layer makes, in one place: the sessions
listed (paged) with their counts of samples, one session, the session the user names, the
unfinished and the ended ones, totals, a session's samples and the newest samples of a robot.
Each takes a store (anything with `query`); none writes. The queries the recording service
decides by are its own (`tamberlo.facts`); an export's and a replay's streams of samples read
in the shapes of their formats, in their modules."""

from __future__ import annotations

import json
import sqlite3
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Protocol

from tamberlo.columns import column, sample_of
from tamberlo.texts import UserError

SESSION_COLUMNS = "id, serial, note, started_at, ended_at, error, wifi, wifi_at"
# The setting that names the sessions a purge has begun to remove (a JSON list of ids): until it
# has removed them whole, they are left out of the sessions listed, paged and looked up, so that
# no view shows a session with part of its samples.
PURGE_MARK = "purge.removing"
_SHOWN = "id NOT IN (SELECT value FROM json_each(?))"
# A chart draws these kinds; of a long session, about this many points of each.
CHART_KINDS = ("device_msg", "heart_beat", "plan_feedback")
CHART_POINTS = 2000


class Store(Protocol):
    """What the reads need of a store: its `query` (`Storage.query`)."""

    def query(self, sql: str, params: Sequence[object] = ...) -> list[sqlite3.Row]:
        """The rows of `sql` with `params` bound to its placeholders."""
        ...


Counter = Callable[[Store, list[dict[str, Any]]], dict[int, dict[str, int]]]
"""Counts the samples of sessions by kind: {session id: {kind: samples}}."""


def being_removed(store: Store) -> list[int]:
    """The sessions a purge has begun and not finished removing (a purge that was stopped)."""
    try:
        rows = store.query("SELECT value FROM settings WHERE name = ?", (PURGE_MARK,))
    except sqlite3.OperationalError:  # a file made before settings were kept
        return []
    try:
        ids = json.loads(rows[0]["value"]) if rows else []
    except ValueError:
        return []
    return [i for i in ids if isinstance(i, int)] if isinstance(ids, list) else []


def _hidden(store: Store) -> str:
    return json.dumps(being_removed(store))


# -- sessions -----------------------------------------------------------------------------------


def _session(row: sqlite3.Row) -> dict[str, Any]:
    session = dict(zip(row.keys(), row))
    if session.get("wifi") is not None:
        try:
            session["wifi"] = json.loads(session["wifi"])
        except ValueError:
            pass
    return session


def sessions(
    store: Store,
    *,
    counts: str = "kind",
    serials: Iterable[object] | None = None,
    since: float | None = None,
    until: float | None = None,
) -> list[dict[str, Any]]:
    """The sessions, oldest first (of the robots `serials` only, and only those that overlap the
    time from `since` to `until`, when given), each with its samples counted: by kind in "counts"
    (a dict), or with `counts="total"` as one number in "samples", counted on the session index
    without reading a row."""
    found = counts_by_kind(store) if counts == "kind" else sample_counts(store)
    where = f"WHERE {_SHOWN}"
    params: list[object] = [_hidden(store)]
    if serials is not None:
        where += " AND serial IN (SELECT value FROM json_each(?))"
        params.append(json.dumps([column(s) for s in serials]))
    if since is not None:
        where += " AND (ended_at IS NULL OR ended_at >= ?)"
        params.append(since)
    if until is not None:
        where += " AND started_at <= ?"
        params.append(until)
    result = []
    for row in store.query(f"SELECT {SESSION_COLUMNS} FROM sessions {where} ORDER BY id", tuple(params)):
        session = _session(row)
        if counts == "kind":
            session["counts"] = found.get(session["id"], {})
        else:
            session["samples"] = found.get(session["id"], 0)
        result.append(session)
    return result


def session_page(store: Store, number: int, size: int, counts: Counter | None = None) -> dict[str, Any]:
    """Page `number` (from 1; past the last, the last) of the sessions, newest first, `size` a
    page: {"sessions", "number", "pages", "total"}; each session with its "counts" by kind, as
    `counts(store, sessions)` gives them ({id: {kind: n}}; `counts_by_kind` without it)."""
    hidden = _hidden(store)
    total: int = store.query(f"SELECT count(*) AS n FROM sessions WHERE {_SHOWN}", (hidden,))[0]["n"]
    pages = max(1, -(-total // size))
    number = min(max(1, number), pages)
    rows = store.query(
        f"SELECT {SESSION_COLUMNS} FROM sessions WHERE {_SHOWN} ORDER BY id DESC LIMIT ? OFFSET ?",
        (hidden, size, (number - 1) * size),
    )
    page = [_session(r) for r in rows]
    found = counts(store, page) if counts is not None else counts_by_kind(store, [s["id"] for s in page])
    for s in page:
        s["counts"] = found.get(s["id"], {})
    return {"sessions": page, "number": number, "pages": pages, "total": total}


def session(store: Store, session_id: int, counts: Counter | None = None) -> dict[str, Any] | None:
    """The session `session_id` with its "counts" by kind (as `session_page` counts them); None
    when there is none."""
    rows = store.query(
        f"SELECT {SESSION_COLUMNS} FROM sessions WHERE id = ? AND {_SHOWN}", (session_id, _hidden(store))
    )
    if not rows:
        return None
    found = _session(rows[0])
    by_session = counts(store, [found]) if counts is not None else counts_by_kind(store, [session_id])
    found["counts"] = by_session.get(session_id, {})
    return found


def pick_session(sessions: list[dict[str, Any]], wanted: str, db: str) -> dict[str, Any]:
    """The session the user names among `sessions` (oldest first): its id, or "last"."""
    if not sessions:
        raise UserError(f"no sessions recorded in {db}")
    if wanted.lower() in ("last", "latest"):
        return sessions[-1]
    if not (wanted.isascii() and wanted.isdigit()):
        raise UserError(f"a session is given by its number or 'last', not {wanted!r}")
    for s in sessions:
        if s["id"] == int(wanted):
            return s
    raise UserError(f"there is no session {wanted} in {db}; 'tamberlo sessions --db {db}' lists them")


def count_sessions(store: Store) -> int:
    """The sessions of the file, those being removed among them."""
    n: int = store.query("SELECT count(*) AS n FROM sessions")[0]["n"]
    return n


def totals(store: Store) -> tuple[int, int]:
    """(sessions, samples) in the file."""
    stored: int = store.query("SELECT count(*) AS n FROM samples")[0]["n"]
    return count_sessions(store), stored


def newest_session_id(store: Store) -> int | None:
    """The id of the newest session, None when no session was ever recorded."""
    newest: int | None = store.query("SELECT max(id) AS id FROM sessions")[0]["id"]
    return newest


def newest_session_of_each_robot(store: Store) -> list[dict[str, Any]]:
    """Each robot's (serial's) newest session, the newest first."""
    return [
        _session(row)
        for row in store.query(
            "SELECT s.* FROM sessions AS s JOIN (SELECT serial, max(id) AS id FROM sessions"
            f" WHERE {_SHOWN} GROUP BY serial) AS n ON n.id = s.id ORDER BY s.id DESC",
            (_hidden(store),),
        )
    ]


def unfinished(store: Store) -> list[dict[str, Any]]:
    """The sessions without an end, oldest first, each with its newest sample's time ("last_ts",
    None without samples) and its number of samples."""
    return [
        dict(r)
        for r in store.query(
            "SELECT id, serial, started_at,"
            " (SELECT max(ts) FROM samples WHERE session_id = sessions.id) AS last_ts,"
            " (SELECT count(*) FROM samples WHERE session_id = sessions.id) AS samples"
            " FROM sessions WHERE ended_at IS NULL ORDER BY id"
        )
    ]


def ended(store: Store) -> list[dict[str, Any]]:
    """The sessions with an end, the earliest started first: id, serial, start and end (those
    being removed among them)."""
    return [
        dict(r)
        for r in store.query(
            "SELECT id, serial, started_at, ended_at FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at, id"
        )
    ]


# -- counts -------------------------------------------------------------------------------------


def counts_by_kind(store: Store, ids: list[int] | None = None) -> dict[int, dict[str, int]]:
    """{session id: {kind: samples}} of the sessions `ids` (of every session without them)."""
    if ids is not None and not ids:
        return {}
    where = "session_id IS NOT NULL" if ids is None else f"session_id IN ({', '.join('?' * len(ids))})"
    found: dict[int, dict[str, int]] = {}
    for row in store.query(
        f"SELECT session_id, kind, count(*) AS n FROM samples WHERE {where} GROUP BY session_id, kind ORDER BY kind",
        tuple(ids or ()),
    ):
        found.setdefault(row["session_id"], {})[row["kind"]] = row["n"]
    return found


def sample_counts(store: Store) -> dict[int, int]:
    """{session id: samples} of the sessions the file holds, counted on the session index."""
    return {
        row["session_id"]: row["n"]
        for row in store.query(
            "SELECT session_id, count(*) AS n FROM samples WHERE session_id IN (SELECT id FROM sessions)"
            " GROUP BY session_id"
        )
    }


def kinds_by_session(store: Store, ids: list[int], chunk: int = 10_000) -> dict[int, dict[str, int]]:
    """{session id: {kind: samples}} of the sessions `ids` (a session without samples is left
    out), read `chunk` sessions a query."""
    found: dict[int, dict[str, int]] = {}
    for at in range(0, len(ids), chunk):
        part = ids[at : at + chunk]
        for row in store.query(
            f"SELECT session_id, kind, count(*) AS n FROM samples WHERE session_id IN ({', '.join('?' * len(part))})"
            " GROUP BY session_id, kind",
            tuple(part),
        ):
            found.setdefault(row["session_id"], {})[row["kind"]] = row["n"]
    return found


def counts_since(store: Store, session_id: int, after_id: int) -> list[tuple[str, int, int]]:
    """(kind, samples, highest id) of the session's samples of id above `after_id`: the first
    count (`after_id` 0) goes through the session's index, each later one reads only the rows
    added since, found by their ids ("+" keeps SQLite from taking the session's index)."""
    where = "session_id = ? AND id > ?" if not after_id else "+session_id = ? AND id > ?"
    return [
        (row["kind"], row["n"], row["top"])
        for row in store.query(
            f"SELECT kind, count(*) AS n, max(id) AS top FROM samples WHERE {where} GROUP BY kind",
            (session_id, after_id),
        )
    ]


def session_extent(store: Store, session_id: int) -> tuple[int, int | None]:
    """(samples, highest sample id) of a session: what changes when it gains a sample."""
    row = store.query("SELECT count(*) AS n, max(id) AS top FROM samples WHERE session_id = ?", (session_id,))[0]
    return row["n"], row["top"]


# -- samples ------------------------------------------------------------------------------------


def samples(store: Store, session_id: int | None, kinds: str | Iterable[str] | None = None) -> list[sqlite3.Row]:
    """The samples of a session in time order, optionally only those of the given kinds."""
    sql = "SELECT * FROM samples WHERE session_id IS ?"
    params: list[object] = [column(session_id)]
    if kinds is not None:
        wanted = [kinds] if isinstance(kinds, str) else list(kinds)
        if not wanted:
            return []
        sql += " AND kind IN ({})".format(", ".join("?" * len(wanted)))
        params += wanted
    return store.query(sql + " ORDER BY ts, id", tuple(params))


def newest_sample(store: Store, session_id: int | None, kind: str) -> dict[str, Any] | None:
    """The newest sample of `kind` in a session as a dict of its columns, its data decoded
    from JSON; None when the session has no such sample."""
    rows = store.query(
        "SELECT * FROM samples WHERE session_id IS ? AND kind = ? ORDER BY ts DESC, id DESC LIMIT 1",
        (column(session_id), kind),
    )
    return sample_of(rows[0]) if rows else None


def newest_device_status(store: Store, serial: str | None) -> dict[str, Any] | None:
    """The robot's newest stored device status that tells how its job stands (a "device_msg"
    sample with a planning status), in any session, as `newest_sample` gives it; None when
    there is none."""
    rows = store.query(
        "SELECT * FROM samples WHERE serial IS ? AND kind = 'device_msg'"
        " AND planning_status IS NOT NULL ORDER BY ts DESC, id DESC LIMIT 1",
        (column(serial),),
    )
    return sample_of(rows[0]) if rows else None


def newest_ts(store: Store, serial: str | None, kind: str) -> float | None:
    """The time of the robot's newest sample of `kind`, in any session; one indexed look-up."""
    ts: float | None = store.query(
        "SELECT max(ts) AS ts FROM samples WHERE serial IS ? AND kind = ?", (column(serial), kind)
    )[0]["ts"]
    return ts


def chart_samples(store: Store, session: dict[str, Any], points: int = CHART_POINTS) -> list[sqlite3.Row]:
    """The samples a session's chart draws, in time order: every one of a session of up to
    about `points` of each kind; of a longer one, the first of each kind in each of `points`
    equal spans of its time (finer than a chart's pixels) and the last of each kind, found on
    the robot's kind index without reading the rows left out."""
    total = sum(session.get("counts", {}).values()) if "counts" in session else None
    if total is not None and total <= 3 * points:
        return samples(store, session["id"])
    start = session["started_at"]
    end = session["ended_at"]
    if end is None:
        end = store.query("SELECT max(ts) AS ts FROM samples WHERE session_id = ?", (session["id"],))[0]["ts"]
    if end is None or not end > start:
        return samples(store, session["id"])
    width = (end - start) / points
    ids: list[int] = []
    for kind in CHART_KINDS:
        ids += [
            row[0]
            for row in store.query(
                "SELECT min(rowid) FROM samples INDEXED BY samples_by_kind WHERE serial IS ? AND kind = ?"
                " AND ts >= ? AND ts <= ? GROUP BY CAST((ts - ?) / ? AS INTEGER)",
                (column(session["serial"]), kind, start, end, start, width),
            )
        ]
        # The last of the kind is no span's first: without it a chart would end on an older value.
        ids += [
            row[0]
            for row in store.query(
                "SELECT rowid FROM samples INDEXED BY samples_by_kind WHERE serial IS ? AND kind = ?"
                " AND ts >= ? AND ts <= ? ORDER BY ts DESC, rowid DESC LIMIT 1",
                (column(session["serial"]), kind, start, end),
            )
        ]
    return store.query(
        "SELECT * FROM samples WHERE id IN (SELECT value FROM json_each(?)) AND session_id = ? ORDER BY ts, id",
        (json.dumps(ids), session["id"]),
    )
