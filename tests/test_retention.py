"""Retention: which ended sessions go for an age or a size, that they go whole with their samples
while sessions without an end never do, that the file shrinks, that a recorder writing the same
file meanwhile loses nothing and waits little, and the runner inside a recording job."""

from __future__ import annotations

import contextlib
import json
import logging
import sqlite3
import threading
import time

import pytest

from support.common import JOIN_S, program, run, wait_for
from tamberlo import retention
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

DAY = retention.DAY_S
NOW = time.time()

INSERT = "INSERT INTO samples (session_id, serial, kind, topic, ts, data) VALUES (?, 'SN1', 'heart_beat', ?, ?, ?)"


def make_file(path, sessions, *, samples=300) -> list[int]:
    """A recording file with one session for each (days since it ended, or None for one
    without an end, days since it started), oldest first, of `samples` samples each."""
    Storage(path).close()
    ids = []
    # closed here, not whenever the collector frees it: its close moves the write-ahead log into
    # the file, which a test comparing the file's bytes would take for a write of the command's
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        for ended_ago, started_ago in sessions:
            started = NOW - started_ago * DAY
            ended = None if ended_ago is None else NOW - ended_ago * DAY
            sid = conn.execute(
                "INSERT INTO sessions (serial, started_at, ended_at) VALUES ('SN1', ?, ?)", (started, ended)
            ).lastrowid
            conn.executemany(
                INSERT,
                [
                    (sid, topic("SN1", "HeartBeat"), started + i, json.dumps({"n": i, "pad": "x" * 200}))
                    for i in range(samples)
                ],
            )
            ids.append(sid)
    return ids


def file_state(path) -> dict:
    """{session id: (ended_at, samples)}, samples without a session, and the integrity check."""
    with sqlite3.connect(path) as conn:
        sessions = {
            sid: (ended, n)
            for sid, ended, n in conn.execute(
                "SELECT id, ended_at, (SELECT count(*) FROM samples WHERE session_id = sessions.id) FROM sessions"
            )
        }
        orphans = conn.execute(
            "SELECT count(*) FROM samples WHERE session_id NOT IN (SELECT id FROM sessions)"
        ).fetchone()[0]
        whole = conn.execute("PRAGMA integrity_check").fetchone()[0]
    return {"sessions": sessions, "orphans": orphans, "integrity": whole}


# Ended 90, 60, 10 and 1 days ago, and one without an end that started before all of them.
AGES = [(90, 91), (60, 61), (None, 120), (10, 11), (1, 2)]
OLDEST_TWO, ALL_ENDED = [0, 1], [0, 1, 3, 4]


@pytest.mark.parametrize(
    "limits, gone",
    [
        ({"keep_days": 30}, OLDEST_TWO),
        ({"keep_days": 0.5}, ALL_ENDED),
        ({"keep_days": 365}, []),
        ({"max_size_mb": "less by a session and a half"}, OLDEST_TWO),
        ({"max_size_mb": 0.001}, ALL_ENDED),
        ({"keep_days": 75, "max_size_mb": "less by a session and a half"}, OLDEST_TWO),
        ({"keep_days": 365, "max_size_mb": 1000}, []),
    ],
    ids=["age", "age, all ended", "age, none", "size", "size, all ended", "age and size", "both, none"],
)
def test_whole_ended_sessions_go_oldest_first_and_the_file_shrinks(tmp_path, limits, gone):
    limits = dict(limits)
    path = tmp_path / "r.sqlite3"
    ids = make_file(path, AGES)
    before = file_state(path)
    with Storage(path) as store:
        if limits.get("max_size_mb") == "less by a session and a half":
            _, in_use, _ = retention.sizes(store)
            limits["max_size_mb"] = (in_use - 1.5 * in_use / len(AGES)) / retention.MB
        planned = retention.plan(store, **limits)
        assert [s.id for s in planned.sessions] == [ids[i] for i in gone]
        assert file_state(path) == before  # planning changes nothing
        outcome = retention.purge(store, **limits)
        assert [s.id for s in outcome.removed] == [ids[i] for i in gone]
        assert outcome.samples == 300 * len(gone)
        size_after, in_use, mode = retention.sizes(store)
        assert mode == "incremental" and size_after == in_use == outcome.size_after
        if gone:
            assert outcome.shrunk_by == "incremental vacuum" and outcome.size_after < outcome.size_before
        if "max_size_mb" in limits and gone == ALL_ENDED:
            assert "sessions without an end" in outcome.note
    after = file_state(path)
    assert after == {
        "sessions": {sid: v for sid, v in before["sessions"].items() if sid not in [ids[i] for i in gone]},
        "orphans": 0,
        "integrity": "ok",
    }


def old_file_without_auto_vacuum(path) -> list[int]:
    ids = make_file(path, AGES)
    with sqlite3.connect(path, isolation_level=None) as conn:
        conn.execute("PRAGMA auto_vacuum = NONE")
        conn.execute("VACUUM")
        assert conn.execute("PRAGMA auto_vacuum").fetchone() == (0,)
    return ids


def test_a_file_without_auto_vacuum_is_vacuumed_only_while_no_recorder_holds_it(tmp_path):
    path = tmp_path / "old.sqlite3"
    old_file_without_auto_vacuum(path)
    with Storage(path, hold=True) as recorder, Storage(path) as store:
        held = retention.purge(store, keep_days=75)
        assert (len(held.removed), held.shrunk_by) == (1, None)
        assert "stays inside the file" in held.note and held.size_after == held.size_before
        assert recorder.query("PRAGMA freelist_count")[0][0] > 0
    with Storage(path) as store:
        alone = retention.purge(store, keep_days=30)
        assert (len(alone.removed), alone.shrunk_by, alone.note) == (1, "VACUUM", None)
        assert alone.size_after < alone.size_before
        assert retention.sizes(store)[1:] == (alone.size_after, "incremental")  # converted
    assert file_state(path)["integrity"] == "ok"


@pytest.mark.slow
def test_purge_in_another_process_keeps_a_recorder_writing(commands, tmp_path):
    path = tmp_path / "busy.sqlite3"
    ids = make_file(path, [(60, 61 + i) for i in range(10)], samples=10_000)
    writer = commands(str(path), program=(program("holding_writer"),), stdin=True)
    sid = int(writer.expect(r"^session (\d+)")[1][1])
    done = run("purge", "--db", str(path), "--keep-days", "30")
    writer.send("stop")
    _, match = writer.expect(r"^wrote (\d+) (\S+)")
    assert writer.wait() == 0, writer.dump()
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("removed 10 sessions (100,000 samples):\n"), done.stdout
    assert "(incremental vacuum)" in done.stdout
    written, longest = int(match[1]), float(match[2])
    state = file_state(path)
    assert state["sessions"].keys() == {sid} and state["sessions"][sid][1] == written > 0
    assert not set(ids) & state["sessions"].keys()
    assert longest < 1.0, f"the recorder waited {longest:.2f} s for the file"


@pytest.mark.slow
def test_purge_says_what_would_go_and_what_went(tmp_path):
    path = tmp_path / "cli.sqlite3"
    ids = make_file(path, AGES)
    before = path.read_bytes()
    dry = run("purge", "--db", str(path), "--keep-days", "30", "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert path.read_bytes() == before
    lines = dry.stdout.splitlines()
    assert lines[0] == "would remove 2 sessions (600 samples):"
    assert [line.split()[1] for line in lines[1:3]] == [str(ids[0]), str(ids[1])]
    assert lines[3].startswith("the file takes ")
    real = run("purge", "--db", str(path), "--keep-days", "30")
    assert real.returncode == 0, real.stderr
    assert real.stdout.splitlines()[:3] == ["removed 2 sessions (600 samples):", *lines[1:3]]
    again = run("purge", "--db", str(path), "--keep-days", "30")
    assert again.stdout.startswith("nothing to remove: no session ended more than 30 days ago"), again.stdout
    usage = run("purge", "--db", str(path))
    assert usage.returncode == 2 and "--keep-days, --max-size-mb or both" in usage.stderr


# -- the runner inside a recording job ----------------------------------------------------------


@pytest.mark.slow
def test_the_keeper_purges_at_start_and_every_period_while_the_job_records(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="tamberlo.retention")
    path = tmp_path / "job.sqlite3"
    make_file(path, [(60, 61), (50, 51)], samples=5000)
    with Storage(path, commit_every_s=0.05, hold=True) as store:
        ids = lambda: [r[0] for r in store.query("SELECT id FROM sessions ORDER BY id")]
        live = store.begin_session("SN1", "live", NOW)
        stop = threading.Event()
        added, failures = [], []

        def record():  # the job's own work on the same store: samples in, queries out
            try:
                while not stop.is_set():
                    add_one = Message(topic=topic("SN1", "HeartBeat"), ts=time.time(), data={"n": len(added)})
                    store.add(add_one, live)
                    added.append(add_one)
                    store.query("SELECT count(*) FROM samples WHERE session_id = ?", (live,))
                    stop.wait(0.002)
            except Exception as exc:
                failures.append(exc)

        worker = threading.Thread(target=record)
        worker.start()
        keeper = retention.Keeper(store, keep_days=30, every_s=0.2).start()
        try:
            assert keeper.wait(1, JOIN_S) and ids() == [live]
            late = store.begin_session("SN1", "old", NOW - 40 * DAY)  # ended long ago, after the first pass
            store.end_session(late, NOW - 40 * DAY)
            assert keeper.wait(keeper.passes + 2, JOIN_S) and ids() == [live]
        finally:
            keeper.stop(JOIN_S)
            stop.set()
            worker.join(JOIN_S)
        assert not keeper.running and not worker.is_alive()
        assert failures == []
        store.flush()
        assert store.query("SELECT count(*) FROM samples WHERE session_id = ?", (live,))[0][0] == len(added)
        assert [s["id"] for s in store.sessions()] == [live]
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0].startswith("retention: removed 2 sessions (10,000 samples); the file went from ")
    assert lines[1].startswith("retention: removed 1 session (0 samples)")
    assert len(lines) == 2  # a pass that removed nothing says nothing


def test_the_keeper_stops_in_the_middle_of_a_long_purge(tmp_path):
    path = tmp_path / "long.sqlite3"
    make_file(path, [(60, 61)], samples=50_000)
    with Storage(path) as store:
        keeper = retention.Keeper(store, max_size_mb=0.001).start()
        assert wait_for(lambda: store.query("SELECT count(*) FROM samples")[0][0] < 50_000, JOIN_S)
        t0 = time.monotonic()
        keeper.stop(JOIN_S)
        assert not keeper.running and time.monotonic() - t0 < 1.0
    with Storage(":memory:") as store:
        assert retention.Keeper(store).start().running is False  # no limits: nothing to run
