"""The safety of a recording file: an export that would write over it, over one of its side files
or over any SQLite file is refused, however the name reaches it, while a recorder writes it; a
second recording job on it is refused naming the first; what a killed export leaves is removed by
the next one, never what a live export is writing; the file's stamp (application id, format
version); and a purge killed at any moment leaves each session whole, gone, or marked for the
next purge to finish."""

from __future__ import annotations

import contextlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from support.common import run, wait_for
from tamberlo import holds
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.reads import PURGE_MARK
from tamberlo.storage import APPLICATION_ID, FORMAT_VERSION, Storage

DAY = 86_400.0
WAIT_S = 30.0
INSERT = "INSERT INTO samples (session_id, serial, kind, topic, ts, data) VALUES (?, 'SN1', 'heart_beat', ?, ?, ?)"


def samples_in(db) -> int:
    with contextlib.closing(sqlite3.connect(f"{Path(db).as_uri()}?mode=ro", uri=True)) as conn:
        return conn.execute("SELECT count(*) FROM samples").fetchone()[0]


def stamp_of(db) -> tuple[int, int]:
    with contextlib.closing(sqlite3.connect(f"{Path(db).as_uri()}?mode=ro", uri=True)) as conn:
        return conn.execute("PRAGMA application_id").fetchone()[0], conn.execute("PRAGMA user_version").fetchone()[0]


def set_stamp(db, application_id: int, version: int) -> None:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        conn.execute(f"PRAGMA application_id = {application_id}")
        conn.execute(f"PRAGMA user_version = {version}")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def make_file(path, sessions: int, samples: int, *, ended_days_ago: float = 10.0) -> dict[int, int]:
    """A recording file of `sessions` sessions that ended `ended_days_ago`, oldest first, of
    `samples` samples each; {session id: samples}."""
    Storage(path).close()
    start = time.time() - (ended_days_ago + 1) * DAY
    made = {}
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        for k in range(sessions):
            begun = start + k * 600
            sid = conn.execute(
                "INSERT INTO sessions (serial, started_at, ended_at) VALUES ('SN1', ?, ?)", (begun, begun + 300)
            ).lastrowid
            conn.executemany(
                INSERT,
                (
                    (sid, topic("SN1", "HeartBeat"), begun + i * 0.001, json.dumps({"n": i, "pad": "x" * 100}))
                    for i in range(samples)
                ),
            )
            made[sid] = samples
    return made


def one_line_refusal(done, *, code: int = 1) -> str:
    """The one line a refused command says on standard error."""
    lines = done.stderr.splitlines()
    assert done.returncode == code and len(lines) == 1 and lines[0].startswith("tamberlo: "), (
        done.returncode,
        done.stdout,
        done.stderr,
    )
    return lines[0]


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@contextlib.contextmanager
def live_recording(commands, db: Path):
    """A `tamberlo record` of the built-in robot into `db` that has stored samples; ended with
    Ctrl-C at the end, which must end its session normally and leave the file whole."""
    rec = commands("record", "--speed", "300", "--db", str(db), "--plain", "--status-every", "0.2")
    session = int(rec.expect(r"^recording .* session (\d+)")[1][1])
    assert wait_for(lambda: samples_in(db) > 0, WAIT_S)
    yield rec
    growing = samples_in(db)
    assert wait_for(lambda: samples_in(db) > growing, WAIT_S), "the recorder stopped recording"
    assert rec.end() == 0, rec.dump()
    assert "recording ended" in rec.out, rec.dump()
    checked = run("check", "--db", str(db))
    assert checked.returncode == 0 and len(checked.stdout.splitlines()) == 1, checked.stdout + checked.stderr
    with contextlib.closing(sqlite3.connect(db)) as conn:
        ended, error = conn.execute("SELECT ended_at, error FROM sessions WHERE id = ?", (session,)).fetchone()
    assert ended is not None and error is None


# -- an export never writes over a recording -----------------------------------------------------


def _other_sqlite(tmp: Path, live: Path) -> Path:
    path = tmp / "notes.csv"  # named as an export, but a database of another program
    with contextlib.closing(sqlite3.connect(path)) as conn:
        conn.execute("CREATE TABLE notes (text)")
    return path


def _link(kind: str, name: str, to):
    def make(tmp: Path, live: Path) -> Path:
        path = tmp / name
        (os.symlink if kind == "symlink" else os.link)(to(live), path)
        return path

    return make


def _by_folder_alias(suffix: str):
    def make(tmp: Path, live: Path) -> Path:
        alias = tmp / "alias"
        alias.symlink_to(live.parent, target_is_directory=True)
        return alias / (live.name + suffix)

    return make


def _side(suffix: str):
    return lambda tmp, live: Path(f"{live}{suffix}")


# What -o names, made from the folder and the file being recorded; and whether the export reads
# the file being recorded ("live") or another, ended recording ("other").
TARGETS = {
    "the write-ahead log": ("live", _side("-wal")),
    "the shared-memory file": ("live", _side("-shm")),
    "the rollback journal's name": ("live", _side("-journal")),
    "the recorder's lock file": ("live", _side("-lock")),
    "the recording file itself": ("live", _side("")),
    "another SQLite file": ("live", _other_sqlite),
    "a symlink to the recording file": ("live", _link("symlink", "out.csv", lambda db: db)),
    "a hard link to the recording file": ("live", _link("hard", "out.csv", lambda db: db)),
    "a symlink to the write-ahead log": ("live", _link("symlink", "out.csv", lambda db: f"{db}-wal")),
    "a hard link to the lock file": ("live", _link("hard", "out.csv", lambda db: f"{db}-lock")),
    "the recording through another path to its folder": ("live", _by_folder_alias("")),
    "its write-ahead log through another path to its folder": ("live", _by_folder_alias("-wal")),
    "the file being recorded, exporting another": ("other", _side("")),
    "a symlink to the log of the file being recorded, exporting another": (
        "other",
        _link("symlink", "out.csv", lambda db: f"{db}-wal"),
    ),
    "a symlink to the shared memory of the file being recorded, exporting another": (
        "other",
        _link("symlink", "out.csv", lambda db: f"{db}-shm"),
    ),
    "a hard link to the lock of the file being recorded, exporting another": (
        "other",
        _link("hard", "out.csv", lambda db: f"{db}-lock"),
    ),
}


@pytest.mark.parametrize("target", TARGETS)
def test_export_force_refuses_to_write_over_a_recording_however_it_is_named(target, commands, tmp_path):
    folder = tmp_path / "rec"
    folder.mkdir()
    live = folder / "live.sqlite3"
    source, make = TARGETS[target]
    other = tmp_path / "ended.sqlite3"
    with Storage(other) as store:
        sid = store.begin_session("SN1", None, 1.0)
        store.add(Message(topic=topic("SN1", "HeartBeat"), ts=1.5, data={"n": 1}), sid)
        store.end_session(sid, 2.0)
    with live_recording(commands, live):
        out = make(tmp_path, live)
        before = os.lstat(out) if os.path.lexists(out) else None
        done = run(
            "export",
            "all",
            "--db",
            str(live if source == "live" else other),
            "--format",
            "csv",
            "-o",
            str(out),
            "--force",
        )
        line = one_line_refusal(done)
        assert str(out) in line and line.endswith("name another file to write"), line
        # not replaced (a new file, or the link itself, would be another inode), nor made
        after = os.lstat(out) if os.path.lexists(out) else None
        if before is None:
            assert after is None
        else:
            assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
        assert leftovers(folder) == leftovers(tmp_path) == []


def test_a_second_recording_job_on_a_file_is_refused_naming_the_first(commands, tmp_path):
    db = tmp_path / "rec.sqlite3"
    (tmp_path / "alias.sqlite3").symlink_to(db)
    (tmp_path / "folder").symlink_to(tmp_path, target_is_directory=True)
    with live_recording(commands, db) as first:
        for name in (db, tmp_path / "alias.sqlite3", tmp_path / "folder" / db.name):
            second = run("record", "--speed", "300", "--duration", "5", "--db", str(name))
            line = one_line_refusal(second)
            assert f"is being recorded by another tamberlo record (process {first.proc.pid})" in line, line
        assert first.proc.poll() is None
    with contextlib.closing(sqlite3.connect(db)) as conn:
        assert conn.execute("SELECT count(*) FROM sessions").fetchone()[0] == 1  # the second began none


# -- what a killed export leaves -----------------------------------------------------------------


def temps_of(folder: Path, name: str, pid: int) -> list[Path]:
    return [p for p in folder.iterdir() if re.fullmatch(rf"\.{re.escape(name)}\.{pid}-[0-9a-f]{{8}}\.tmp", p.name)]


def test_a_killed_exports_file_is_removed_by_the_next_export_and_a_live_ones_never(commands, tmp_path):
    big = tmp_path / "big.sqlite3"
    make_file(big, 2, 100_000)
    small = tmp_path / "small.sqlite3"
    make_file(small, 1, 10)
    out = tmp_path / "out" / "export.mcap"
    out.parent.mkdir()

    def started(export):
        """The export's hidden file, once it has one, while it is still running."""
        assert wait_for(
            lambda: temps_of(out.parent, out.name, export.proc.pid) or export.proc.poll() is not None,
            WAIT_S,
            step=0.001,
        )
        assert export.proc.poll() is None, "the export ended before its file was seen: make the file bigger"
        return temps_of(out.parent, out.name, export.proc.pid)

    killed = commands("export", "all", "--db", str(big), "-o", str(out))
    left = started(killed)
    killed.proc.send_signal(signal.SIGKILL)
    killed.wait()
    assert all(p.exists() for p in left) and not out.exists()  # SIGKILL leaves it behind

    paused = commands("export", "all", "--db", str(big), "-o", str(out), "--force")
    writing = started(paused)
    paused.proc.send_signal(signal.SIGSTOP)
    try:
        assert not any(p.exists() for p in left)  # the dead one's: removed
        done = run("export", "all", "--db", str(small), "-o", str(out), "--force")
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("wrote 10 samples"), done.stdout
        assert all(p.exists() for p in writing)  # the live one's: kept
    finally:
        paused.proc.send_signal(signal.SIGCONT)
    assert paused.wait() == 0, paused.dump()
    assert paused.out[-1].startswith("wrote 200,000 samples"), paused.dump()
    assert leftovers(out.parent) == [] and [p.name for p in out.parent.iterdir()] == [out.name]


# -- the file's stamp ----------------------------------------------------------------------------


def test_a_new_file_is_stamped_and_an_older_one_when_first_written(tmp_path):
    new = tmp_path / "new.sqlite3"
    with Storage(new):
        pass
    assert stamp_of(new) == (APPLICATION_ID, FORMAT_VERSION) and FORMAT_VERSION >= 1

    older = tmp_path / "older.sqlite3"
    make_file(older, 2, 10, ended_days_ago=100)
    set_stamp(older, 0, 0)
    for reading in (["sessions"], ["check"], ["export", "last", "-o", str(tmp_path / "o.csv")]):
        done = run(*reading, "--db", str(older))
        assert done.returncode == 0, done.stderr
    assert stamp_of(older) == (0, 0)  # reading never writes
    done = run("purge", "--keep-days", "30", "--db", str(older))
    assert done.returncode == 0, done.stderr
    assert stamp_of(older) == (APPLICATION_ID, FORMAT_VERSION)

    recorded = tmp_path / "recorded.sqlite3"
    make_file(recorded, 1, 10)
    set_stamp(recorded, 0, 0)
    done = run("record", "--speed", "300", "--duration", "1", "--db", str(recorded))
    assert done.returncode == 0, done.stderr
    assert stamp_of(recorded) == (APPLICATION_ID, FORMAT_VERSION)


COMMANDS = {
    "record": ["record", "--speed", "300", "--duration", "5"],
    "sessions": ["sessions"],
    "show": ["show", "last"],
    "export": ["export", "last", "-o", "OUT"],
    "check": ["check"],
    "check --repair": ["check", "--repair"],
    "purge": ["purge", "--keep-days", "1"],
    "serve": ["serve", "--port", "0"],
}
STAMPS = {
    "another program's": (0x12345678, 1, "is a file of another program (its application id is 0x12345678)"),
    "a newer format": (
        APPLICATION_ID,
        FORMAT_VERSION + 1,
        f"is a recording of format {FORMAT_VERSION + 1}, newer than this tamberlo knows",
    ),
}


@pytest.mark.parametrize("stamp", STAMPS)
@pytest.mark.parametrize("command", COMMANDS)
def test_a_file_of_another_program_or_a_newer_format_is_refused_and_left_as_it_is(command, stamp, tmp_path):
    db = tmp_path / "rec.sqlite3"
    make_file(db, 2, 10, ended_days_ago=100)
    with contextlib.closing(sqlite3.connect(db)) as conn:  # and one left open, for check --repair
        conn.execute("INSERT INTO sessions (serial, started_at) VALUES ('SN1', 1.0)")
        conn.commit()
    application_id, version, said = STAMPS[stamp]
    set_stamp(db, application_id, version)
    data = db.read_bytes()
    out = tmp_path / "out.csv"
    done = run(*[str(out) if a == "OUT" else a for a in COMMANDS[command]], "--db", str(db), timeout=30)
    line = one_line_refusal(done)
    assert line.startswith(f"tamberlo: {db} {said}"), line
    assert db.read_bytes() == data and not out.exists()


# -- a purge is whole or nothing -----------------------------------------------------------------

SESSIONS, PER_SESSION = 6, 20_000
rng = random.Random(20261225)
# When each purge is killed: while it has a session marked (frozen there, by taking the file's
# write lock, so that the session is caught half removed), or a seeded random delay after it
# marked its first session (in the middle of a session, between two, while the file shrinks, or
# once it is done).
MOMENTS = {"frozen at a mark": None} | {
    f"{d:.2f} s after the first mark": d for d in (rng.uniform(0.0, 0.3) for _ in range(4))
}


@pytest.fixture(scope="module")
def purgeable(tmp_path_factory) -> tuple[Path, dict[int, int]]:
    path = tmp_path_factory.mktemp("purge") / "made.sqlite3"
    return path, make_file(path, SESSIONS, PER_SESSION)


def marked(conn) -> list[int]:
    row = conn.execute("SELECT value FROM settings WHERE name = ?", (PURGE_MARK,)).fetchone()
    return json.loads(row[0]) if row else []


def kill_at_a_mark(purge, db: Path, after_s: float | None) -> None:
    """Kills the purge `after_s` seconds after it marked its first session; with None, while a
    session is marked, holding the file's write lock meanwhile so that the purge can go no
    further (at the next mark when it finished one first)."""
    with contextlib.closing(sqlite3.connect(db, isolation_level=None, timeout=WAIT_S)) as conn:
        deadline = time.monotonic() + WAIT_S
        while purge.proc.poll() is None and time.monotonic() < deadline:
            if not marked(conn):
                time.sleep(0.001)
                continue
            if after_s is not None:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    purge.proc.wait(after_s)
                purge.kill()
                return
            conn.execute("BEGIN IMMEDIATE")
            try:
                if marked(conn):
                    purge.kill()
                    return
            finally:
                conn.execute("ROLLBACK")
    pytest.fail("the purge ended before any session was seen marked: " + purge.dump())


@pytest.mark.parametrize("moment", MOMENTS)
def test_a_purge_killed_at_any_moment_leaves_each_session_whole_gone_or_marked(moment, purgeable, commands, tmp_path):
    made, samples = purgeable
    db = tmp_path / "rec.sqlite3"
    shutil.copyfile(made, db)
    # held as a recorder holds it, so that the purge works in short steps with pauses between
    # them and each session stays marked for a while, however busy the machine
    hold = holds.Hold(db)
    try:
        purge = commands("purge", "--keep-days", "1", "--db", str(db))
        kill_at_a_mark(purge, db, MOMENTS[moment])
    finally:
        hold.release()

    with contextlib.closing(sqlite3.connect(db)) as conn:
        going = marked(conn)
        rows = {
            sid: n
            for sid, n in conn.execute(
                "SELECT id, (SELECT count(*) FROM samples WHERE session_id = sessions.id) FROM sessions"
            )
        }
        assert (
            conn.execute("SELECT count(*) FROM samples WHERE session_id NOT IN (SELECT id FROM sessions)").fetchone()[0]
            == 0
        )
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert set(going) <= set(rows)
    whole = {sid for sid, n in rows.items() if sid not in going}
    assert all(rows[sid] == samples[sid] for sid in whole)  # whole, or gone
    assert all(rows[sid] <= samples[sid] for sid in going)
    if MOMENTS[moment] is None:
        assert going

    listed = json.loads(run("sessions", "--json", "--db", str(db)).stdout)["sessions"]
    assert {s["id"]: s["samples"] for s in listed} == {sid: samples[sid] for sid in whole}
    checked = run("check", "--db", str(db))
    assert checked.returncode == (1 if going else 0), checked.stdout + checked.stderr
    assert [
        int(n) for n in re.findall(r"^session (\d+) was being removed when a purge stopped", checked.stdout, re.M)
    ] == going

    # the next purge, with limits that would remove nothing, finishes what was begun
    done = run("purge", "--keep-days", "100000", "--db", str(db))
    assert done.returncode == 0, done.stderr
    with contextlib.closing(sqlite3.connect(db)) as conn:
        assert marked(conn) == []
        assert {sid: n for sid, n in conn.execute("SELECT session_id, count(*) FROM samples GROUP BY session_id")} == {
            sid: samples[sid] for sid in whole
        }
        assert {sid for (sid,) in conn.execute("SELECT id FROM sessions")} == whole
    assert run("check", "--db", str(db)).returncode == 0
