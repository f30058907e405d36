"""A file that cannot take more: the store keeps what waits (up to its cap, counting what it
drops), answers queries from what is stored, says so once a while, and stores everything that
waited once there is room again; a recording job rides it out without a flood of errors and
without losing a sample."""

from __future__ import annotations

import json
import logging
import os
import resource
import sqlite3

import pytest

from common import check_file_matches, summary_of, wait_for
from tamberlo import holds
from tamberlo import storage as storage_module
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage, StoreFull


def add(store, session_id, seqs):
    for seq in seqs:
        store.add(Message(topic=topic("SN1", "HeartBeat"), ts=float(seq), data={"seq": seq, "pad": "x" * 200}),
                  session_id)


def stored_seqs(path) -> list[int]:
    with sqlite3.connect(path) as conn:
        return [json.loads(d)["seq"] for (d,) in conn.execute("SELECT data FROM samples ORDER BY id")]


def test_a_full_file_keeps_samples_waiting_answers_from_what_is_stored_and_resumes(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(storage_module, "_FULL_RETRY_S", 0.01)
    monkeypatch.setattr(storage_module, "_TELL_FULL_EVERY_S", 0.3)
    caplog.set_level(logging.WARNING, logger="tamberlo.storage")
    path = tmp_path / "s.sqlite3"
    with Storage(path, commit_every_s=0.01, max_waiting=500, hold=True) as store:
        sid = store.begin_session("SN1", None, 1.0)
        add(store, sid, range(100))
        store.flush()
        # SQLite answers SQLITE_FULL, as on a full disk, once the file would need another page.
        store.query(f"PRAGMA max_page_count = {store.query('PRAGMA page_count')[0][0]}")
        add(store, sid, range(100, 2100))
        stored = store.query("SELECT count(*) FROM samples")[0][0]   # answered, not raised
        assert 100 <= stored < 2100
        with pytest.raises(StoreFull, match="^the disk is full: "):
            store.flush()
        store.stamp_wifi(sid, {"name": "home"})
        store.end_session(sid, 5.0)
        with sqlite3.connect(path) as other:
            assert other.execute("SELECT ended_at, wifi FROM sessions").fetchone() == (None, None)
        assert holds.recorded_now(path, [sid]) == {sid}     # until its end is stored
        waiting = 2100 - stored - store.dropped
        assert 0 < waiting <= 500 and store.dropped > 0
        assert store.trouble == (f"the disk is full: {waiting:,} samples wait to be stored, "
                                 f"{store.dropped:,} older ones were dropped")
        assert store.query("SELECT count(*) FROM samples")[0][0] == stored
        told = lambda: [r for r in caplog.records if r.getMessage().startswith("the disk is full")]
        assert wait_for(lambda: len(told()) >= 2), "not told again while the file stayed full"

        store.query("PRAGMA max_page_count = 1000000")
        assert wait_for(lambda: store.trouble is None), store.trouble
        assert holds.recorded_now(path, [sid]) == set()
        dropped = store.dropped
    assert stored_seqs(path) == list(range(stored)) + list(range(2100 - waiting, 2100))
    with sqlite3.connect(path) as other:
        assert other.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert other.execute("SELECT ended_at, wifi FROM sessions").fetchone() == (5.0, '{"name": "home"}')
    gaps = [b.created - a.created for a, b in zip(told(), told()[1:])]
    assert all(gap >= 0.3 - 0.01 for gap in gaps), gaps
    messages = [r.getMessage() for r in caplog.records if r not in told()]
    assert messages == [f"there is room again: the samples that waited are stored; {dropped:,} were "
                        "dropped while they could not be"]


# Runs the `tamberlo` command with SIGXFSZ ignored, so that writing past the file-size limit
# fails the write (an I/O error to SQLite) instead of ending the process.
KEEPS_GOING_PAST_THE_LIMIT = ("-c", "import signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                              "from tamberlo.cli import main; sys.exit(main(sys.argv[1:]))")


def test_a_recording_rides_out_the_file_size_limit_and_keeps_every_message(commands, tmp_path):
    db = tmp_path / "full.sqlite3"
    rec = commands("record", "--speed", "300", "--db", str(db), "--status-every", "0.2",
                   program=KEEPS_GOING_PAST_THE_LIMIT)
    rec.expect(r"^status .* messages=[1-9]")
    size = max(os.path.getsize(db), os.path.getsize(f"{db}-wal"))
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    rec.expect(r"the file has reached the size limit of the process: ", stderr=True)
    # Ten more views (two seconds, many passes of every loop) with the file unable to grow.
    full_from = len(rec.out)
    rec.expect(r"^status ", after=full_from + 10)
    resource.prlimit(rec.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    rec.expect(r"there is room again", stderr=True)
    rec.expect(r"^status ", after=len(rec.out) + 2)
    assert rec.end() == 0, rec.dump()
    assert len(rec.err) == 2, rec.dump()     # said once, and once that it is over
    check_file_matches(db, summary_of(rec.out))
