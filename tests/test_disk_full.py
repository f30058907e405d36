"""A file that cannot take more: the store makes room where it can and stores what fits, keeps
what waits within its byte budgets (counting what it drops for each robot, and why), answers
queries from what is stored, says so once a while, and stores everything that waited once there
is room again; a recording job rides it out without a flood of errors and without losing a sample,
and one that loses samples says how many and when."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import resource
import sqlite3
import subprocess
import sys
import urllib.request

import pytest

from support.common import check_file_matches, command_env, lost, program, summary_of, wait_for, waiting_bytes
from tamberlo import holds
from tamberlo import writer as writer_module
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage, StoreFull


def beat(seq, serial="SN1", pad=200):
    return Message(topic=topic(serial, "HeartBeat"), ts=float(seq), data={"seq": seq, "pad": "x" * pad})


def add(store, session_id, seqs, serial="SN1", pad=200):
    for seq in seqs:
        store.add(beat(seq, serial, pad), session_id)


def stored_seqs(path, serial="SN1") -> list[int]:
    with sqlite3.connect(path) as conn:
        return [
            json.loads(d)["seq"]
            for (d,) in conn.execute("SELECT data FROM samples WHERE serial = ? ORDER BY id", (serial,))
        ]


def fill_up(store):
    """Lets the file take no new page (SQLite then answers SQLITE_FULL, as on a full disk)."""
    store.query(f"PRAGMA max_page_count = {store.query('PRAGMA page_count')[0][0]}")


def test_a_full_file_keeps_samples_waiting_answers_from_what_is_stored_and_resumes(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(writer_module, "_FULL_RETRY_S", 0.01)
    monkeypatch.setattr(writer_module, "_TELL_FULL_EVERY_S", 0.3)
    caplog.set_level(logging.WARNING, logger="tamberlo.storage")
    path = tmp_path / "s.sqlite3"
    # Room for 500 of the samples below while they wait: each weighs at least what beat(100) does.
    budget = 500 * waiting_bytes([beat(100)])
    with Storage(path, commit_every_s=0.01, max_waiting_bytes=budget, hold=True) as store:
        sid = store.begin_session("SN1", None, 1.0)
        add(store, sid, range(100))
        store.flush()
        fill_up(store)
        seq = 100
        while store.trouble is None and seq < 2100:  # what the file's last pages still take is stored
            add(store, sid, [seq])
            seq += 1
            with contextlib.suppress(StoreFull):
                store.flush()
        add(store, sid, range(seq, 2100))
        stored = store.query("SELECT count(*) FROM samples")[0][0]  # answered, not raised
        assert 100 <= stored < 2100
        with pytest.raises(StoreFull, match="^the disk is full: "):
            store.flush()
        store.stamp_wifi(sid, {"name": "home"})
        store.end_session(sid, 5.0)
        with sqlite3.connect(path) as other:
            assert other.execute("SELECT ended_at, wifi FROM sessions").fetchone() == (None, None)
        assert holds.recorded_now(path, [sid]) == {sid}  # until its end is stored
        waiting = 2100 - stored - store.dropped
        assert 0 < waiting <= 500 and store.dropped > 0
        assert store.trouble == (
            f"the disk is full: {waiting:,} samples wait to be stored, {store.dropped:,} older ones were dropped"
        )
        assert lost(store, "SN1") == {"disk_full": store.dropped}
        assert store.query("SELECT count(*) FROM samples")[0][0] == stored
        told = lambda: [r for r in caplog.records if r.getMessage().startswith("the disk is full")]
        assert wait_for(lambda: len(told()) >= 2), "not told again while the file stayed full"

        store.query("PRAGMA max_page_count = 1000000")
        assert wait_for(lambda: store.trouble is None), store.trouble
        assert holds.recorded_now(path, [sid]) == set()
        dropped = store.dropped
    # Dropped were the oldest that waited, but for the one a retry may have had in hand (a row
    # being written is not dropped): the newest of them came after the last one dropped.
    seqs = stored_seqs(path)
    waited = seqs[stored:]
    assert seqs[:stored] == list(range(stored)) and len(waited) == waiting
    assert waited[1:] == list(range(2100 - waiting + 1, 2100)) and stored <= waited[0] <= 2100 - waiting
    with sqlite3.connect(path) as other:
        assert other.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert other.execute("SELECT ended_at, wifi FROM sessions").fetchone() == (5.0, '{"name": "home"}')
    gaps = [b.created - a.created for a, b in zip(told(), told()[1:])]
    assert all(gap >= 0.3 - 0.01 for gap in gaps), gaps
    messages = [r.getMessage() for r in caplog.records if r not in told()]
    assert messages == [
        f"there is room again: the samples that waited are stored; {dropped:,} were dropped while they could not be"
    ]


def test_deleting_samples_makes_room_and_storing_resumes(tmp_path, monkeypatch):
    monkeypatch.setattr(writer_module, "_FULL_RETRY_S", 0.01)
    path = tmp_path / "s.sqlite3"
    with Storage(path, commit_every_s=0.01) as store:
        add(store, 1, range(300))
        store.flush()
        fill_up(store)
        add(store, 1, range(300, 600))
        with pytest.raises(StoreFull):
            store.flush()
        with store.transaction() as conn:  # what a purge does
            conn.execute("DELETE FROM samples WHERE ts < 300")
        assert wait_for(lambda: store.trouble is None), store.trouble
        assert store.dropped == 0
    assert stored_seqs(path) == list(range(300, 600))


BIG = 4000  # a sample this big needs a page of its own: none of them fits a full file's last pages


@pytest.mark.parametrize("robot_bytes", [300_000, 1_000_000], ids=["its own budget", "the store's budget"])
@pytest.mark.parametrize("why, reason", [("full", "disk_full"), ("slow", "store_backlog")])
def test_a_flood_of_one_robots_samples_drops_only_its_own_oldest(tmp_path, why, reason, robot_bytes):
    store_bytes = 400_000
    path = tmp_path / "s.sqlite3"
    # Only flush() commits: while the file takes everything, samples wait as long as the store is slow.
    with Storage(path, commit_every_s=3600, max_waiting_bytes=store_bytes, robot_waiting_bytes=robot_bytes) as store:
        writer = store._writer
        flood = range(500)
        if why == "full":
            add(store, 1, [0], "SN2")
            store.flush()
            fill_up(store)
            add(store, 1, [flood[0]], pad=BIG)
            with pytest.raises(StoreFull):
                store.flush()
            flood = flood[1:]
        others = []
        for seq in flood:
            add(store, 1, [seq], pad=BIG)
            if seq % 10 == 0:  # another robot's samples, before, amid and after the flood's drops
                others.append(len(others))
                add(store, 1, [others[-1]], "SN2")
            robots = {serial: queue.budget.used for serial, queue in writer._queues.items()}
            assert writer.budget.used <= store_bytes and max(robots.values()) <= robot_bytes, robots
        assert (lost(store, "SN1"), lost(store, "SN2")) == ({reason: store.dropped}, {})
        assert store.dropped > 0
        if why == "full":
            assert store.trouble.startswith("the disk is full: ") and store.trouble.endswith(
                f", {store.dropped:,} older ones were dropped"
            ), store.trouble
        else:
            assert store.trouble is None
        others_bytes = waiting_bytes([beat(seq, "SN2") for seq in others])
        kept = 500 - store.dropped
        kept_bytes = waiting_bytes([beat(seq, pad=BIG) for seq in range(500 - kept, 500)])
        assert writer.budget.used == kept_bytes + others_bytes
        store.query("PRAGMA max_page_count = 1000000")
        store.flush()
        assert (writer.budget.used, store.trouble) == (0, None)
    assert stored_seqs(path, "SN2")[-len(others) :] == others
    assert stored_seqs(path) == list(range(500 - kept, 500))  # the newest, in order
    # Only as many were dropped as it took to make room.
    limit = min(robot_bytes, store_bytes - others_bytes)
    assert limit - 2 * waiting_bytes([beat(499, pad=BIG)]) < kept_bytes <= limit


def test_samples_that_cannot_be_stored_at_close_count_as_unstored(tmp_path):
    path = tmp_path / "s.sqlite3"
    store = Storage(path, commit_every_s=3600)
    add(store, 1, range(50))
    store.flush()
    fill_up(store)
    add(store, 1, range(50, 80), pad=BIG)
    add(store, 1, range(20), "SN2", pad=BIG)
    with pytest.raises(StoreFull):
        store.close()
    assert [lost(store, serial) for serial in ("SN1", "SN2", "SN3")] == [{"unstored": 30}, {"unstored": 20}, {}]
    assert store.dropped == 0
    assert (stored_seqs(path), stored_seqs(path, "SN2")) == (list(range(50)), [])


SIZE_LIMIT = "the file has reached the size limit of the process: "


def test_storing_goes_on_under_a_file_size_limit_until_not_one_more_sample_fits_and_resumes(tmp_path):
    path, limit = tmp_path / "s.sqlite3", 512 * 1024
    child = subprocess.run(
        [sys.executable, program("under_a_size_limit"), str(path), str(limit), str(60_000)],
        env=command_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout)
    # 600 samples take about 40% of the limit: the log is moved into the file whenever it cannot grow.
    assert seen["within"] == {"full": 0, "stored": 600}
    at = seen["blocked"]  # the store waits for the reader, and makes room once it is done
    assert at["added"] < 5000 and at["trouble"].startswith(SIZE_LIMIT), at
    assert (at["stored"], at["trouble_after"]) == (at["added"], None), at
    at = seen["full"]
    assert at["trouble"].startswith(SIZE_LIMIT), at
    assert at["added"] < 20_000 and at["sizes"][0] > limit - 16 * 1024, at  # the file itself is filled
    assert (at["again"], at["stored_again"]) == ("full", at["stored"]), at
    assert at["losses"] == {"size_limit": at["dropped"]} and at["dropped"] > 0, at
    raised = seen["raised"]
    added, waited = raised["added"], raised["added"] - at["stored"] - at["dropped"]
    assert raised["trouble"] is None
    assert raised["seqs"] == list(range(at["stored"])) + list(range(added - waited, added))


# The `tamberlo` command with SIGXFSZ ignored, so that writing past the file-size limit fails the
# write (an I/O error to SQLite) instead of ending the process.
KEEPS_GOING_PAST_THE_LIMIT = (program("past_the_size_limit"),)


@pytest.mark.slow
def test_a_recording_rides_out_the_file_size_limit_and_keeps_every_message(commands, tmp_path):
    db = tmp_path / "full.sqlite3"
    rec = commands(
        "record", "--speed", "300", "--db", str(db), "--status-every", "0.2", program=KEEPS_GOING_PAST_THE_LIMIT
    )
    rec.expect(r'^status .* messages="[1-9]')
    # The log moved into the file, the file may not grow: the log can take a few pages, no more.
    with contextlib.closing(sqlite3.connect(db, timeout=30)) as conn:
        assert conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (os.path.getsize(db), resource.RLIM_INFINITY))
    rec.expect(r"the file has reached the size limit of the process: ", stderr=True)
    # Ten more views (two seconds, many passes of every loop) with the file unable to grow.
    full_from = len(rec.out)
    rec.expect(r"^status ", after=full_from + 10)
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    rec.expect(r"there is room again", stderr=True)
    rec.expect(r"^status ", after=len(rec.out) + 2)
    assert rec.end() == 0, rec.dump()
    assert len(rec.err) == 2, rec.dump()  # said once, and once that it is over
    check_file_matches(db, summary_of(rec.out))


@pytest.mark.slow
def test_a_recording_that_loses_samples_to_a_full_file_tells_how_many_and_when_and_exits_1(commands, tmp_path):
    db = tmp_path / "lossy.sqlite3"
    rec = commands(
        "record",
        "--speed",
        "300",
        "--db",
        str(db),
        "--status-every",
        "0.2",
        "--plain",
        "--store-backlog-mb",
        "0.01",
        "--metrics-port",
        "0",
        program=KEEPS_GOING_PAST_THE_LIMIT,
    )
    url = rec.expect(r"^metrics at (\S+)")[1][1]
    rec.expect(r'^status .* messages="[1-9]')
    with contextlib.closing(sqlite3.connect(db, timeout=30)) as conn:
        assert conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (os.path.getsize(db), resource.RLIM_INFINITY))
    at, _ = rec.expect(r'^status .* lost="\d+ samples could not be stored: the file had reached the size limit')
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # Once a view shows the store out of trouble, the file takes everything: no sample is lost
    # after it (the robot sends a few a second, far below what the store takes).
    for _ in range(300):
        at, line = rec.expect(r'^status state=.* lost="(\d+) ', after=at + 1)
        if not rec.out[at - 1].startswith("status store="):
            break
    with urllib.request.urlopen(url, timeout=5) as answer:
        metrics = answer.read().decode()
    assert rec.end() == 1, rec.dump()
    summary = summary_of(rec.out)
    told = re.fullmatch(
        r"(\d+) samples could not be stored: the file had reached the size limit of the process "
        r"\((from \d\d:\d\d:\d\d to|at) \d\d:\d\d:\d\d\)",
        summary["lost"],
    )
    assert told, rec.dump()
    # Storing resumed: nothing was lost after, and every view says the same number.
    assert told.group(1) == line.group(1)
    assert re.search(rf'tamberlo_robot_samples_dropped_total{{.*reason="size_limit".*}} {told.group(1)}\.0', metrics)
    assert summary["result"] == f"recorded, but {told.group(1)} samples were lost"
