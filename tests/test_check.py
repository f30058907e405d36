"""A file's health: who holds it, `tamberlo check` telling sessions a killed recording left open
from those being recorded and closing only the former, damaged and foreign files refused by
every command without a byte changed, and reading by a user who may not write."""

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
import sys

import pytest

from support.common import command_env, run, wait_for
from tamberlo import holds
from tamberlo.cli.maintenance import LEFT_OPEN
from tamberlo.facts import topic
from tamberlo.storage import Storage
from tamberlo.texts import when


def test_a_recorder_holds_its_file_and_sessions_until_they_end_or_it_closes(tmp_path):
    path = tmp_path / "h.sqlite3"
    assert not Storage.held_by_recorder(path)  # no side file yet
    with Storage(path) as plain:
        assert not Storage.held_by_recorder(path)
        plain_session = plain.begin_session("SN1", None, 1.0)
    recorder = Storage(path, hold=True)
    first = recorder.begin_session("SN1", None, 2.0)
    second = recorder.begin_session("SN1", None, 3.0)
    assert Storage.held_by_recorder(path)
    assert holds.recorded_now(path, [plain_session, first, second, 99]) == {first, second}
    with pytest.raises(holds.FileInUse):
        with holds.alone(path):
            pass
    recorder.end_session(first, 4.0)
    assert holds.recorded_now(path, [first, second]) == {second}
    recorder.close()
    assert not Storage.held_by_recorder(path) and holds.recorded_now(path, [second]) == set()
    with holds.alone(path):  # maintenance has the file to itself: no recorder may start
        with pytest.raises(holds.FileInUse, match="being compacted"):
            Storage(path, hold=True)


def add_samples(path, session_id, stamps):
    with sqlite3.connect(path) as conn:
        conn.executemany(
            "INSERT INTO samples (session_id, kind, topic, ts, data) VALUES (?, 'heart_beat', ?, ?, '{}')",
            [(session_id, topic("SN1", "HeartBeat"), ts) for ts in stamps],
        )


def stored_samples(path) -> int:
    with contextlib.closing(sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True)) as conn:
        return conn.execute("SELECT count(*) FROM samples").fetchone()[0]


def session_rows(path) -> dict:
    with contextlib.closing(sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True)) as conn:
        return {sid: (ended, error) for sid, ended, error in conn.execute("SELECT id, ended_at, error FROM sessions")}


@pytest.mark.slow
def test_check_closes_the_sessions_a_killed_recording_left_open_and_never_a_live_one(commands, tmp_path):
    db = tmp_path / "rec.sqlite3"
    killed = commands("record", "--speed", "300", "--db", str(db), "--status-every", "0.2")
    killed.expect(r'^status .* messages="[1-9]')
    assert wait_for(lambda: stored_samples(db) > 0)
    killed.proc.send_signal(signal.SIGKILL)
    killed.wait()
    with sqlite3.connect(db) as conn:  # and one left open before it had a sample
        empty = conn.execute("INSERT INTO sessions (serial, started_at) VALUES ('SN9', 1700000000.5)").lastrowid
    live = commands("record", "--speed", "300", "--db", str(db), "--status-every", "0.2")
    live_id = int(live.expect(r"^recording .* session (\d+)")[1][1])
    live.expect(r'^status .* messages="[1-9]')
    with sqlite3.connect(db) as conn:
        last_sample = conn.execute("SELECT max(ts) FROM samples WHERE session_id = 1").fetchone()[0]

    told = run("check", "--db", str(db))
    assert told.returncode == 1, told.stdout + told.stderr
    lines = told.stdout.splitlines()
    assert lines[0].startswith(f"{db}: whole (SQLite's integrity check found nothing wrong); 3 sessions, ")
    assert re.fullmatch(rf"session {live_id} of robot SIM\w+ is being recorded now", lines[1]), lines[1]
    assert lines[2].startswith("unfinished: session 1 of robot SIM") and "samples, the last at" in lines[2]
    assert lines[3].startswith(f"unfinished: session {empty} of robot SN9, started ") and "no samples" in lines[3]
    assert lines[4] == f"to close them at the last sample: tamberlo check --repair --db {db}"
    assert all(ended is None for ended, _ in session_rows(db).values())  # only read

    repaired = run("check", "--repair", "--db", str(db))
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    assert repaired.stdout.splitlines()[-2:] == [
        f"closed session 1 at {when(last_sample)} (its last sample)",
        f"closed session {empty} at {when(1700000000.5)} (its start: it has no samples)",
    ]
    rows = session_rows(db)
    assert rows[1] == (last_sample, LEFT_OPEN) and rows[empty] == (1700000000.5, LEFT_OPEN)
    assert rows[live_id] == (None, None)
    assert (
        "ended by: the recording process stopped without closing the session" in run("sessions", "--db", str(db)).stdout
    )

    assert live.end() == 0, live.dump()
    healthy = run("check", "--db", str(db))
    assert healthy.returncode == 0 and len(healthy.stdout.splitlines()) == 1, healthy.stdout


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """A recording file with 30 KB of random bytes written over its middle."""
    path = tmp_path_factory.mktemp("damaged") / "damaged.sqlite3"
    with Storage(path) as store:
        sid = store.begin_session("SN1", None, 1.0)
        store.end_session(sid, 2.0)
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        conn.executemany(
            "INSERT INTO samples (session_id, serial, kind, topic, ts, data) VALUES (1, 'SN1', ?, ?, ?, ?)",
            [
                (kind, topic("SN1", name), float(i), json.dumps({"i": i, "pad": "x" * 150}))
                for i, (kind, name) in enumerate([("heart_beat", "HeartBeat"), ("device_msg", "DeviceMSG")] * 1000)
            ],
        )
    assert not os.path.exists(f"{path}-wal")  # everything is in the file itself
    data = bytearray(path.read_bytes())
    middle = len(data) // 2
    data[middle - 15_000 : middle + 15_000] = random.Random(7).randbytes(30_000)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "argv",
    [
        ["sessions"],
        ["show", "last"],
        ["show", "1", "--all"],
        ["record", "--duration", "5"],
        ["purge", "--keep-days", "1"],
        ["purge", "--max-size-mb", "0.01", "--dry-run"],
    ],
)
def test_a_damaged_file_is_refused_in_one_line_and_left_as_it_was(damaged, tmp_path, argv):
    path = tmp_path / "copy.sqlite3"
    shutil.copyfile(damaged, path)
    before = path.read_bytes()
    done = run(*argv, "--db", str(path))
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines() == [
        f"tamberlo: {path} is damaged (database disk image is malformed); nothing was "
        f"written to it. See what is wrong with: tamberlo check --db {path}"
    ]
    assert path.read_bytes() == before


@pytest.mark.parametrize("repair", [False, True])
def test_check_tells_what_is_damaged_and_repairs_nothing(damaged, tmp_path, repair):
    path = tmp_path / "copy.sqlite3"
    shutil.copyfile(damaged, path)
    before = path.read_bytes()
    done = run("check", "--db", str(path), *(["--repair"] if repair else []))
    assert done.returncode == 1 and done.stderr == "", done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"{path} is damaged: ") and len(lines) >= 3
    assert lines[-1] == (
        ("nothing was repaired: " if repair else "")
        + "tamberlo does not write into a damaged file; record into a new one (--db)"
    )
    assert path.read_bytes() == before


def test_a_sqlite_file_of_another_program_is_not_recorded_into(tmp_path):
    path = tmp_path / "notes.sqlite3"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE notes (text)")
        conn.execute("INSERT INTO notes VALUES ('keep me')")
    before = path.read_bytes()
    done = run("record", "--duration", "5", "--db", str(path))
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"tamberlo: {path} is a SQLite file with tables of its own (notes) and no "
        "recordings; tamberlo records only into a file of its own: choose another --db"
    ]
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["notes.sqlite3"]


# -- reading without the right to write ---------------------------------------------------------

# Capabilities that let root write, read or change modes whatever the permission bits say.
_OVERRIDES = "-dac_override,-dac_read_search,-fowner"


def without_write_rights(folder) -> list[str]:
    """The command prefix that runs a program as a user who may write only where the permission
    bits let it, which `folder` does not; skips the test when none can be had here."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("the tests run as root and setpriv (util-linux) is not installed to drop root's rights")
    prefix = [setpriv, f"--bounding-set={_OVERRIDES}", f"--inh-caps={_OVERRIDES}", "--"]
    probe = subprocess.run(
        [*prefix, sys.executable, "-c", "import os, sys; sys.exit(os.access(sys.argv[1], os.W_OK))", str(folder)],
        capture_output=True,
    )
    if probe.returncode != 0:
        pytest.skip(
            "setpriv could not drop root's rights to write here: "
            + (probe.stderr.decode(errors="replace").strip() or "the folder stays writable")
        )
    return prefix


@pytest.fixture
def read_only_recording(tmp_path):
    """A recording (two sessions, one of them left open) in a folder no one may write into,
    itself read-only; made writable again at the end so that it can be removed."""
    folder = tmp_path / "shelf"
    folder.mkdir()
    path = folder / "rec.sqlite3"
    with Storage(path) as store:
        first = store.begin_session("SN1", "ended", 1_700_000_000.0)
        add_samples(path, first, [1_700_000_001.0, 1_700_000_002.0])
        store.end_session(first, 1_700_000_003.0)
        store.begin_session("SN1", "left open", 1_700_000_010.0)
    path.chmod(0o444)
    folder.chmod(0o555)
    yield path
    folder.chmod(0o755)
    path.chmod(0o644)


@pytest.mark.parametrize(
    "argv, exit_code, expected",
    [
        (["sessions"], 0, "left open"),
        (["show", "1"], 0, "session 1 of robot SN1"),
        (["check"], 1, "unfinished: session 2 of robot SN1"),
        (["purge", "--keep-days", "1", "--dry-run"], 0, "would remove 1 session (2 samples):"),
    ],
)
def test_a_recording_is_read_by_a_user_who_may_not_write(read_only_recording, argv, exit_code, expected):
    path = read_only_recording
    prefix = without_write_rights(path.parent)
    before = (path.read_bytes(), sorted(os.listdir(path.parent)))
    done = subprocess.run(
        [*prefix, sys.executable, "-m", "tamberlo", *argv, "--db", str(path)],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (exit_code, ""), done.stdout + done.stderr
    assert expected in done.stdout
    assert (path.read_bytes(), sorted(os.listdir(path.parent))) == before
