"""Tests of the SQLite sample store: filing, values, queries, threads, the budget of what waits,
durability and lifecycle."""

import gc
import json
import logging
import math
import os
import selectors
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pytest

from support.common import lost, program, wait_for, waiting_bytes
from tamberlo import reads
from tamberlo import storage as storage_module
from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

SRC = str(Path(__file__).resolve().parents[1] / "src")
JOIN_S = 10.0


def msg(name, data, ts=1000.0, serial="SN1", raw=None):
    return Message(topic=topic(serial, name), ts=ts, data=data, raw=raw)


def flush_threads(before):
    return [t for t in threading.enumerate() if t not in before and t.name == "storage-flush"]


@pytest.fixture(params=["memory", "file"])
def store(request, tmp_path):
    before = set(threading.enumerate())
    path = ":memory:" if request.param == "memory" else tmp_path / "samples.sqlite3"
    s = Storage(path)
    flusher = flush_threads(before)
    assert len(flusher) == 1 and flusher[0].daemon
    yield s
    s.close()
    flusher[0].join(JOIN_S)
    assert not flusher[0].is_alive()


def all_rows(s):
    return s.query("SELECT * FROM samples ORDER BY id")


# -- filing -------------------------------------------------------------------

DEVICE = {"planning_status": 1, "planning_paused": 0, "working_state": 5, "recharging_status": 2}


@pytest.mark.parametrize(
    "topic, data, serial, kind, columns",
    [
        (topic("SN1", "DeviceMSG"), DEVICE, "SN1", "device_msg", (1, 0, 5, 2, None)),
        (topic("SN1", "DeviceMSG"), {"planning_status": 3}, "SN1", "device_msg", (3, None, None, None, None)),
        (
            topic("SN1", "DeviceMSG"),
            {"planning_status": "2", "planning_paused": 1.5},
            "SN1",
            "device_msg",
            ("2", 1.5, None, None, None),
        ),
        (topic("SN1", "plan_feedback"), {"progress": 40, "planning_status": 1}, "SN1", "plan_feedback", (None,) * 5),
        (topic("SN1", "HeartBeat"), {"working_state": 1}, "SN1", "heart_beat", (None, None, None, None, 1)),
        (topic("SN1", "BatteryInfo"), {"working_state": 1}, "SN1", "battery_info", (None,) * 5),
        (topic("SN-2", "WIFIStatusReport"), {}, "SN-2", "wifi_status_report", (None,) * 5),
        (topic("a b", "x-y.z"), {}, "a b", "x_y_z", (None,) * 5),
        ("sensors/SN1/DeviceMSG", {"planning_status": 1}, None, "device_msg", (1, None, None, None, None)),
        (topic("", "HeartBeat"), {"working_state": 0}, None, "heart_beat", (None, None, None, None, 0)),
        (topic("SN1", ""), {}, None, "unknown", (None,) * 5),
        ("", {}, None, "unknown", (None,) * 5),
    ],
)
def test_message_is_filed_by_its_topic(topic, data, serial, kind, columns):
    with Storage() as s:
        s.add(Message(topic=topic, ts=12.5, data=data), 7)
        (row,) = all_rows(s)
        assert (row["session_id"], row["serial"], row["kind"], row["topic"], row["ts"]) == (
            7,
            serial,
            kind,
            topic,
            12.5,
        )
        assert (
            tuple(
                row[c]
                for c in (
                    "planning_status",
                    "planning_paused",
                    "working_state",
                    "recharging_status",
                    "hb_working_state",
                )
            )
            == columns
        )
        assert json.loads(row["data"]) == data
        # values are kept with their own type, not coerced by a column affinity
        types = s.query("SELECT typeof(planning_status) AS t, typeof(planning_paused) AS p FROM samples")[0]
        assert types["t"] == {int: "integer", str: "text", type(None): "null"}[type(columns[0])]
        assert types["p"] == {int: "integer", float: "real", type(None): "null"}[type(columns[1])]


def strict_json(text):
    def reject(token):
        raise AssertionError(f"not JSON: {token}")

    return json.loads(text, parse_constant=reject)


class Odd:
    def __str__(self):
        return "odd thing"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no")

    def __repr__(self):
        raise RuntimeError("no")


def cyclic():
    d = {"a": 1}
    d["self"] = d
    return d


@pytest.mark.parametrize(
    "data, stored",
    [
        ({"x": float("nan"), "y": [float("inf"), -float("inf")]}, {"x": "nan", "y": ["inf", "-inf"]}),
        ({1: "a", (2, 3): "b"}, {"1": "a", "(2, 3)": "b"}),
        ({"b": b"\x00\xff", "s": {5}, "o": Odd()}, {"b": "b'\\x00\\xff'", "s": "{5}", "o": "odd thing"}),
        ({"u": Unprintable()}, {"u": "<unprintable Unprintable>"}),
        ({"bad": "\ud800", "ok": "é"}, {"bad": "\ud800", "ok": "é"}),
        (cyclic(), {"a": 1, "self": "{'a': 1, 'self': {...}}"}),
        ([1, "two"], [1, "two"]),
        ("plain text", "plain text"),
        (None, None),
    ],
)
def test_data_json_keeps_what_json_cannot_express(data, stored):
    with Storage() as s:
        s.add(Message(topic=topic("SN1", "Thing"), ts=1.0, data=data), None)
        (row,) = all_rows(s)
        assert strict_json(row["data"]) == stored


@pytest.mark.parametrize(
    "value, stored, sql_type",
    [
        (2**70, str(2**70), "text"),
        (float("nan"), "nan", "text"),
        (float("inf"), math.inf, "real"),
        (True, 1, "integer"),
        ({"a": [1]}, '{"a": [1]}', "text"),
        (b"\x01", "b'\\x01'", "text"),
        ("x\ud800", "x\\ud800", "text"),
    ],
)
def test_column_values_sqlite_cannot_hold_are_kept_as_text(value, stored, sql_type):
    with Storage() as s:
        s.add(msg("DeviceMSG", {"planning_status": value}), 1)
        (row,) = s.query("SELECT planning_status AS v, typeof(planning_status) AS t FROM samples")
        assert (row["v"], row["t"]) == (stored, sql_type)


@pytest.mark.parametrize(
    "raw, stored",
    [(b"\x00\x01", b"\x00\x01"), (bytearray(b"ab"), b"ab"), ("text", "text"), (None, None)],
)
def test_raw_is_kept(raw, stored):
    with Storage() as s:
        s.add(msg("DeviceMSG", {}, raw=raw), 1)
        assert all_rows(s)[0]["raw"] == stored


@pytest.mark.parametrize("n", [1, 3, 4, 255, 256, 1023, 1024, 1400, 2500])
def test_every_row_of_a_commit_is_stored_in_order(store, n):
    for i in range(n):
        store.add(msg("HeartBeat", {"working_state": i % 2, "i": i}, ts=float(n - i), raw=bytes([i % 256])), i)
    rows = all_rows(store)
    assert [(r["session_id"], r["ts"], r["hb_working_state"], r["raw"], json.loads(r["data"])["i"]) for r in rows] == [
        (i, float(n - i), i % 2, bytes([i % 256]), i) for i in range(n)
    ]


def test_unstorable_time_is_refused_and_does_not_block_later_rows(store):
    for bad in (float("nan"), float("inf"), None, "soon"):
        with pytest.raises((ValueError, TypeError)):
            store.add(msg("DeviceMSG", {}, ts=bad), 1)
    store.add(Message(topic=topic("SN1", "\ud800"), ts="5", data={}), 1)
    store.flush()
    rows = all_rows(store)
    assert [(r["ts"], r["topic"], r["kind"]) for r in rows] == [(5.0, topic("SN1", "\\ud800"), "ud800")]


# -- the service's queries ----------------------------------------------------


@pytest.fixture
def history(store):
    """Samples of two robots and of unknown origin, added out of time order."""

    def dev(serial, ts, status, paused=0, working=0, recharging=0):
        data = {
            "planning_status": status,
            "planning_paused": paused,
            "working_state": working,
            "recharging_status": recharging,
        }
        return msg("DeviceMSG", data, ts=ts, serial=serial)

    for m in [
        dev("SN1", 110.0, 1, working=3),
        dev("SN1", 100.0, 0),
        msg("DeviceMSG", {"battery": 80}, ts=120.0),  # newest, but without a planning status
        msg("HeartBeat", {"working_state": 0}, ts=105.0),
        msg("HeartBeat", {"working_state": 1}, ts=115.0),
        msg("plan_feedback", {"p": 1}, ts=90.0),
        msg("plan_feedback", {"p": 2}, ts=100.0),
        msg("plan_feedback", {"p": 3}, ts=101.0),
        dev("SN2", 200.0, 2, paused=2),
        msg("HeartBeat", {"working_state": 1}, ts=300.0, serial="SN2"),
        msg("plan_feedback", {}, ts=500.0, serial="SN2"),
        Message(topic="elsewhere/DeviceMSG", ts=50.0, data={"planning_status": 4}),
        Message(topic="elsewhere/HeartBeat", ts=60.0, data={"working_state": 7}),
    ]:
        store.add(m, 1)
    return store


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        (JOB_FLAGS_SQL, ("SN1",), [(1, 0, 3, 0)]),
        (JOB_FLAGS_SQL, ("SN2",), [(2, 2, 0, 0)]),
        (JOB_FLAGS_SQL, (None,), [(4, None, None, None)]),
        (JOB_FLAGS_SQL, ("SN3",), []),
        (JOB_PHASE_SQL, ("SN1",), [(110.0, 1, 0)]),
        (JOB_PHASE_SQL, (None,), [(50.0, 4, None)]),
        (PROGRESS_FRESH_SQL, ("SN1", 95.0), [(2,)]),
        (PROGRESS_FRESH_SQL, ("SN1", 100.0), [(1,)]),  # a sample exactly at the threshold does not count
        (PROGRESS_FRESH_SQL, ("SN1", 101.0), [(0,)]),
        (PROGRESS_FRESH_SQL, ("SN2", 0.0), [(1,)]),
        (HEARTBEAT_SQL, ("SN1",), [(115.0, 1)]),
        (HEARTBEAT_SQL, ("SN2",), [(300.0, 1)]),
        (HEARTBEAT_SQL, (None,), [(60.0, 7)]),
        (HEARTBEAT_SQL, ("x' OR 1=1 --",), []),
    ],
)
def test_service_queries_find_the_right_rows(history, sql, params, expected):
    rows = history.query(sql, params)
    assert [tuple(r) for r in rows] == expected
    for row in rows:  # columns by name, as the service reads them
        assert tuple(row[k] for k in row.keys()) == tuple(row)


@pytest.mark.parametrize("sql", [JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, HEARTBEAT_SQL])
def test_service_queries_are_answered_from_an_index(history, sql):
    params = ("SN1",) * sql.count("?")
    plan = " | ".join(r["detail"] for r in history.query("EXPLAIN QUERY PLAN " + sql, params))
    assert "USING INDEX" in plan or "USING COVERING INDEX" in plan, plan
    assert "SCAN" not in plan and "TEMP B-TREE" not in plan, plan


def test_query_errors_reach_the_caller(store):
    with pytest.raises(sqlite3.OperationalError):
        store.query("SELECT nothing FROM nowhere")
    with pytest.raises(sqlite3.ProgrammingError):
        store.query(HEARTBEAT_SQL, ())


# -- what the command line asks -----------------------------------------------


def test_newest_samples_of_a_session_and_of_a_robot(history):
    progress = history.newest_sample(1, "plan_feedback")
    assert (progress["ts"], progress["serial"], progress["kind"], progress["data"]) == (
        500.0,
        "SN2",
        "plan_feedback",
        {},
    )
    assert history.newest_sample(1, "heart_beat")["ts"] == 300.0
    assert history.newest_sample(2, "plan_feedback") is None
    assert history.newest_sample(1, "x' OR 1=1 --") is None
    history.add(msg("plan_feedback", {"percent": 10}, ts=500.0), 1)  # same time: the later one
    assert history.newest_sample(1, "plan_feedback")["data"] == {"percent": 10}

    status = history.newest_device_status("SN1")  # not the newer one without a planning status
    assert (status["ts"], status["planning_status"], status["working_state"]) == (110.0, 1, 3)
    assert status["data"] == {"planning_status": 1, "planning_paused": 0, "working_state": 3, "recharging_status": 0}
    assert history.newest_device_status(None)["data"] == {"planning_status": 4}
    assert history.newest_device_status("SN3") is None
    history.add(msg("DeviceMSG", {"planning_status": 0, "phase": "parked"}, ts=130.0), 2)
    assert history.newest_device_status("SN1")["data"]["phase"] == "parked"  # in any session


def test_newest_sample_keeps_data_that_is_not_json(store):
    store.add(msg("plan_feedback", "plain"), 1)
    store.flush()
    store.query("UPDATE samples SET data = 'not json {'")
    assert store.newest_sample(1, "plan_feedback")["data"] == "not json {"


def test_newest_session_id(store):
    assert store.newest_session_id() is None
    store.begin_session("SN1", None, 1.0)
    second = store.begin_session("SN2", None, 2.0)
    assert store.newest_session_id() == second


def test_the_views_queries_are_answered_from_an_index(history, monkeypatch):
    asked = []
    query = history.query
    monkeypatch.setattr(history, "query", lambda sql, params=(): asked.append((sql, params)) or query(sql, params))
    history.newest_sample(1, "plan_feedback")
    history.newest_device_status("SN1")
    for sql, params in asked:
        plan = " | ".join(r["detail"] for r in query("EXPLAIN QUERY PLAN " + sql, params))
        assert "USING INDEX" in plan and "SCAN" not in plan and "TEMP B-TREE" not in plan, plan


def recording_file(path):
    with Storage(path) as s:
        s.begin_session("SN1", None, 1.0)


def other_database(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text)")


def junk(path):
    path.write_bytes(b"these are not the pages of a database " * 200)


@pytest.mark.parametrize(
    "make, holds",
    [
        (recording_file, True),
        (other_database, False),
        (lambda path: path.write_bytes(b""), False),  # an empty file is an empty database
        (junk, sqlite3.DatabaseError),
        (lambda path: None, sqlite3.OperationalError),  # no file at all
    ],
)
def test_holds_recordings_reads_a_file_without_changing_it(tmp_path, make, holds):
    path = tmp_path / "a file.sqlite3"
    make(path)

    def state():
        return (path.read_bytes(), path.stat().st_mtime_ns) if path.exists() else None

    before = state()
    if isinstance(holds, bool):
        assert Storage.holds_recordings(path) is holds
    else:
        with pytest.raises(holds):
            Storage.holds_recordings(path)
    assert state() == before


# -- visibility and threads ---------------------------------------------------


def test_added_messages_are_seen_by_queries_from_other_threads(tmp_path):
    # A long commit interval: what the queries see comes from flush() or their own commit.
    with Storage(tmp_path / "s.sqlite3", commit_every_s=3600) as s:
        added = threading.Event()
        flushed = threading.Event()
        seen = {}

        def reader():
            added.wait(JOIN_S)
            seen["after_add"] = s.query(PROGRESS_FRESH_SQL, ("SN1", 0.0))[0]["n"]
            flushed.wait(JOIN_S)
            seen["after_flush"] = s.query(PROGRESS_FRESH_SQL, ("SN1", 0.0))[0]["n"]

        t = threading.Thread(target=reader)
        t.start()
        s.add(msg("plan_feedback", {}), 1)
        added.set()
        s.add(msg("plan_feedback", {}), 1)
        s.flush()
        flushed.set()
        t.join(JOIN_S)
        assert not t.is_alive()
        assert seen["after_add"] >= 1 and seen["after_flush"] == 2
        # and flush() really committed: another connection to the file sees both
        with sqlite3.connect(tmp_path / "s.sqlite3") as other:
            assert other.execute("SELECT count(*) FROM samples").fetchone()[0] == 2


def test_seven_threads_adding_and_querying_lose_no_rows(store):
    per_thread = 300
    errors = []
    start = threading.Barrier(7)

    def work(n):
        serial = f"T{n}"
        try:
            start.wait(JOIN_S)
            for i in range(per_thread):
                store.add(msg("HeartBeat", {"working_state": i}, ts=float(i), serial=serial), n)
                if i % 10 == 0:
                    # every query sees what this thread added before it
                    row = store.query(HEARTBEAT_SQL, (serial,))[0]
                    assert (row["ts"], row["hb_working_state"]) == (float(i), i)
                    assert store.query(PROGRESS_FRESH_SQL, (serial, 0.0))[0]["n"] == 0
                if i % 97 == 0:
                    store.flush()
        except Exception as exc:  # reported below; a failed thread must fail the test
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_S * 3)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    counts = store.query(
        "SELECT session_id, count(*) AS n, count(DISTINCT ts) AS d FROM samples GROUP BY session_id ORDER BY session_id"
    )
    assert [tuple(r) for r in counts] == [(n, per_thread, per_thread) for n in range(7)]


def test_background_thread_commits_without_flush(tmp_path):
    path = tmp_path / "s.sqlite3"
    with Storage(path, commit_every_s=0.05) as s:
        s.add(msg("DeviceMSG", {"planning_status": 1}), 1)
        other = sqlite3.connect(path)
        committed = lambda: other.execute("SELECT count(*) FROM samples").fetchone()[0] == 1
        assert wait_for(committed, JOIN_S), "not committed by the background thread"
        other.close()


def test_failed_commit_keeps_rows_for_the_next_try(tmp_path, monkeypatch):
    monkeypatch.setattr(storage_module, "_BUSY_TIMEOUT_S", 0.05)
    path = tmp_path / "s.sqlite3"
    with Storage(path, commit_every_s=3600) as s:
        s.add(msg("DeviceMSG", {"planning_status": 1}, ts=1.0), 1)
        s.flush()
        blocker = sqlite3.connect(path, isolation_level=None)
        blocker.execute("BEGIN IMMEDIATE")  # holds the write lock
        s.add(msg("DeviceMSG", {"planning_status": 2}, ts=2.0), 1)
        with pytest.raises(sqlite3.OperationalError):
            s.flush()
        with pytest.raises(sqlite3.OperationalError):
            s.query(JOB_PHASE_SQL, ("SN1",))
        s.add(msg("DeviceMSG", {"planning_status": 3}, ts=3.0), 1)
        blocker.execute("ROLLBACK")
        blocker.close()
        assert [r["planning_status"] for r in all_rows(s)] == [1, 2, 3]


def test_background_thread_retries_a_failed_commit(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(storage_module, "_BUSY_TIMEOUT_S", 0.02)
    path = tmp_path / "s.sqlite3"
    caplog.set_level(logging.DEBUG, logger="tamberlo.storage")
    with Storage(path, commit_every_s=0.02) as s:
        blocker = sqlite3.connect(path, isolation_level=None)
        blocker.execute("BEGIN IMMEDIATE")
        s.add(msg("DeviceMSG", {"planning_status": 1}), 1)
        failures = lambda: [r for r in caplog.records if "could not store" in r.getMessage()]
        assert wait_for(lambda: len(failures()) >= 3, JOIN_S), "the background thread did not retry"
        blocker.execute("ROLLBACK")
        stored = lambda: blocker.execute("SELECT count(*) FROM samples").fetchone()[0] == 1
        assert wait_for(stored, JOIN_S), "the queued row was not stored after the failures"
        blocker.close()
        # one warning for the run of failures, not one per attempt
        assert [r.levelno for r in failures()][:3] == [logging.WARNING, logging.DEBUG, logging.DEBUG]
        recovered = lambda: any(r.getMessage() == "storing samples again" for r in caplog.records)
        assert wait_for(recovered, JOIN_S), "recovery not logged"


# -- the budget of what waits --------------------------------------------------


def test_nothing_is_dropped_while_the_file_takes_everything(tmp_path):
    # Two robots' threads each fill their robot's budget to the byte, together the store's, and
    # the background thread commits meanwhile: what is stored must be given back to the budgets.
    def batch(serial, r):
        return [
            msg("HeartBeat", {"round": r, "i": i, "pad": "x" * (i % 50)}, ts=float(i), serial=serial)
            for i in range(300)
        ]

    robot_bytes = waiting_bytes(batch("SN1", 0))
    assert robot_bytes == waiting_bytes(batch("SN2", 0))
    rounds = 5
    with Storage(
        tmp_path / "s.sqlite3", commit_every_s=0.01, max_waiting_bytes=2 * robot_bytes, robot_waiting_bytes=robot_bytes
    ) as s:
        added = threading.Barrier(2)
        errors = []

        def robot(serial):
            try:
                for r in range(rounds):
                    for m in batch(serial, r):
                        s.add(m, 1)
                    if added.wait(JOIN_S) == 0:
                        s.flush()
                    added.wait(JOIN_S)
            except Exception as exc:  # reported below; a failed thread must fail the test
                errors.append(exc)

        threads = [threading.Thread(target=robot, args=(serial,)) for serial in ("SN1", "SN2")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_S * 3)
        assert errors == [] and not any(t.is_alive() for t in threads)
        assert (s.dropped, lost(s, "SN1"), lost(s, "SN2")) == (0, {}, {})
        counts = s.query("SELECT serial, count(*) FROM samples GROUP BY serial ORDER BY serial")
        assert [tuple(r) for r in counts] == [("SN1", 300 * rounds), ("SN2", 300 * rounds)]


@pytest.mark.parametrize(
    "robot_bytes, store_bytes", [(10_000, 1_000_000), (1_000_000, 10_000)], ids=["robot's budget", "store's budget"]
)
def test_a_sample_larger_than_a_budget_is_dropped_by_itself(tmp_path, robot_bytes, store_bytes):
    with Storage(
        tmp_path / "s.sqlite3", commit_every_s=3600, max_waiting_bytes=store_bytes, robot_waiting_bytes=robot_bytes
    ) as s:
        for i in range(5):
            s.add(msg("HeartBeat", {"i": i}, ts=float(i)), 1)
        s.add(msg("HeartBeat", {"i": 5}, ts=5.0, raw=b"x" * 20_000), 1)
        s.add(msg("HeartBeat", {"i": 6}, ts=6.0), 1)
        assert (s.dropped, lost(s, "SN1")) == (1, {"store_backlog": 1})
        assert [json.loads(r["data"])["i"] for r in all_rows(s)] == [0, 1, 2, 3, 4, 6]


@pytest.mark.slow
def test_what_waits_holds_no_more_memory_than_its_budget(tmp_path):
    # Many small samples (whose memory is mostly the per-row overhead) and some big ones of three
    # robots, ten times the store's budget; only flush() commits, so nearly all of it is dropped.
    budget = 2 << 20

    def messages(n):
        for i in range(n):
            serial = f"SN{i % 3}"
            if i % 50 == 0:
                yield msg("Frame", {"i": i}, ts=float(i), serial=serial, raw=bytes([i % 256]) * 30_000)
            elif i % 2:
                yield msg("DeviceMSG", {**DEVICE, "i": i}, ts=float(i), serial=serial)
            else:
                yield msg("WIFIStatusReport", {"rssi": -i % 90}, ts=float(i), serial=serial, raw=f"rssi={i}")

    with Storage(tmp_path / "s.sqlite3", commit_every_s=3600, max_waiting_bytes=budget) as s:
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for m in messages(60_000):
                s.add(m, 1)
            held = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert s.dropped > 0 and budget - 40_000 < s._writer.budget.used <= budget
        assert 0.5 * budget < held <= 1.05 * budget + 64 * 1024, f"{held:,} bytes held, {budget:,} budgeted"


@pytest.mark.parametrize("keyword", ["max_waiting_bytes", "robot_waiting_bytes"])
@pytest.mark.parametrize("value", [0, -1, 1.5, True, None])
def test_budgets_are_positive_whole_numbers_of_bytes(keyword, value):
    with pytest.raises(ValueError, match=keyword):
        Storage(**{keyword: value})


# -- durability and lifecycle -------------------------------------------------


def test_file_store_reopens_with_its_rows(tmp_path):
    path = tmp_path / "s.sqlite3"
    with Storage(str(path)) as s:
        assert s.query("PRAGMA journal_mode")[0][0] == "wal"
        sid = s.begin_session("SN1", "first", 10.0)
        s.add(msg("DeviceMSG", {"planning_status": 1}, ts=11.0), sid)
    with Storage(path) as s:
        s.add(msg("DeviceMSG", {"planning_status": 2}, ts=12.0), sid)
        assert [(r["id"], r["planning_status"]) for r in all_rows(s)] == [(1, 1), (2, 2)]
        assert [x["note"] for x in s.sessions()] == ["first"]


def test_close_commits_and_then_refuses_use(tmp_path):
    path = tmp_path / "s.sqlite3"
    before = set(threading.enumerate())
    s = Storage(path, commit_every_s=3600)
    (flusher,) = flush_threads(before)
    s.add(msg("DeviceMSG", {}), 1)
    s.close()
    s.close()
    assert not flusher.is_alive()
    for call in (
        lambda: s.add(msg("DeviceMSG", {}), 1),
        s.flush,
        lambda: s.query("SELECT 1"),
        lambda: s.begin_session("SN1", None, 1.0),
        s.sessions,
    ):
        with pytest.raises(RuntimeError, match="storage is closed"):
            call()
    with sqlite3.connect(path) as other:
        assert other.execute("SELECT count(*) FROM samples").fetchone()[0] == 1


def test_a_stop_that_comes_while_a_pass_begins_ends_the_flush_thread(tmp_path):
    with Storage(tmp_path / "s.sqlite3", commit_every_s=0.01) as s:
        writer = s._writer
        first = writer.wake

        class StoppedAsItClears(threading.Event):
            def clear(self):
                writer.stop.set()  # the close comes just before the pass clears its wake-up
                self.set()
                super().clear()

        writer.wake = StoppedAsItClears()
        first.set()
        writer._thread.join(JOIN_S)
        assert not writer._thread.is_alive()


def test_dropped_store_stops_its_thread_and_keeps_its_rows(tmp_path):
    path = tmp_path / "s.sqlite3"
    before = set(threading.enumerate())
    s = Storage(path, commit_every_s=3600)
    (flusher,) = flush_threads(before)
    s.add(msg("DeviceMSG", {}), 1)
    del s
    gc.collect()
    flusher.join(JOIN_S)
    assert not flusher.is_alive()
    with sqlite3.connect(path) as other:
        assert other.execute("SELECT count(*) FROM samples").fetchone()[0] == 1


def run_child(name, *args):
    """The suite's program `name` started with `args`, its output read as text."""
    env = dict(os.environ, PYTHONPATH=SRC)
    return subprocess.Popen(
        [sys.executable, program(name), *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def read_line(proc, timeout_s=JOIN_S):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        assert sel.select(timeout_s), "child process said nothing"
    finally:
        sel.close()
    return proc.stdout.readline().strip()


def test_exit_without_close_keeps_rows_and_ends_quietly(tmp_path):
    path = tmp_path / "s.sqlite3"
    child = run_child("store_left_at_exit", str(path))
    out, err = child.communicate(timeout=JOIN_S * 3)
    assert (child.returncode, err) == (0, "")
    with sqlite3.connect(path) as other:
        assert other.execute("SELECT count(*) FROM samples WHERE session_id = 1").fetchone() == (50,)


@pytest.mark.slow
def test_killed_recording_leaves_an_interrupted_session_with_its_rows(tmp_path):
    path = tmp_path / "s.sqlite3"
    child = run_child("store_until_killed", str(path))
    try:
        word, sid = read_line(child).split()
        assert word == "flushed"
        assert read_line(child) == "added for 2 s"
        killed_at = time.time()
        os.kill(child.pid, signal.SIGKILL)
        child.wait(JOIN_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(JOIN_S)
    assert child.returncode == -signal.SIGKILL

    with Storage(path) as s:
        (session,) = s.sessions()
        assert (session["id"], session["note"], session["ended_at"]) == (int(sid), "killed", None)
        rows = s.samples(int(sid))
        seqs = [json.loads(r["data"])["seq"] for r in rows]
        assert seqs == list(range(len(seqs)))  # nothing missing in between, nothing twice
        kept_until = max(r["ts"] for r in rows)
        assert len(seqs) > 100 and kept_until >= killed_at - 1.0


# -- sessions -----------------------------------------------------------------


def test_sessions_and_their_samples(store):
    first = store.begin_session("SN1", "morning", 100.0)
    second = store.begin_session(None, None, 200.0)
    assert second > first
    store.add(msg("DeviceMSG", {"planning_status": 1}, ts=103.0), first)
    store.add(msg("HeartBeat", {"working_state": 1}, ts=101.0), first)
    store.add(msg("HeartBeat", {"working_state": 1}, ts=102.0), first)
    store.add(msg("BatteryInfo", {}, ts=201.0), second)
    store.stamp_wifi(first, {"name": "home", "rssi": -50})
    store.stamp_wifi(second, "plain text")
    store.end_session(first, 150.0, error=ValueError("link lost"))

    one, two = store.sessions()
    assert {k: one[k] for k in ("id", "serial", "note", "started_at", "ended_at", "error", "wifi", "counts")} == {
        "id": first,
        "serial": "SN1",
        "note": "morning",
        "started_at": 100.0,
        "ended_at": 150.0,
        "error": "link lost",
        "wifi": {"name": "home", "rssi": -50},
        "counts": {"device_msg": 1, "heart_beat": 2},
    }
    assert one["wifi_at"] is not None
    assert (two["ended_at"], two["wifi"], two["counts"]) == (None, "plain text", {"battery_info": 1})

    assert [r["ts"] for r in store.samples(first)] == [101.0, 102.0, 103.0]
    assert [r["ts"] for r in store.samples(first, kinds=["device_msg"])] == [103.0]
    assert [r["ts"] for r in store.samples(first, kinds="heart_beat")] == [101.0, 102.0]
    assert store.samples(first, kinds=[]) == []
    assert store.samples(first, kinds=["x') OR 1=1 --"]) == []
    assert store.samples(None) == []


def test_end_session_commits_the_sessions_samples(tmp_path):
    path = tmp_path / "s.sqlite3"
    with Storage(path, commit_every_s=3600) as s:
        sid = s.begin_session("SN1", None, 1.0)
        s.add(msg("DeviceMSG", {}), sid)
        s.end_session(sid, 2.0)
        with sqlite3.connect(path) as other:
            assert other.execute("SELECT count(*) FROM samples").fetchone()[0] == 1
            assert other.execute("SELECT ended_at FROM sessions").fetchone()[0] == 2.0


@pytest.mark.parametrize("chunk", [1, 2, 10_000])
def test_the_counts_by_session_and_kind_are_the_same_however_the_sessions_are_read(store, chunk):
    ids = [store.begin_session("SN1", None, 1_800_000_000.0 + i) for i in range(3)]
    for session_id, kinds in zip(ids, (["DeviceMsg", "HeartBeat", "HeartBeat"], [], ["HeartBeat"])):
        for n, name in enumerate(kinds):
            store.add(Message(topic("SN1", name), 1_800_000_000.5 + n, {"n": n}), session_id)
    store.flush()
    assert reads.kinds_by_session(store, ids, chunk=chunk) == {
        ids[0]: {"device_msg": 1, "heart_beat": 2},
        ids[2]: {"heart_beat": 1},
    }
