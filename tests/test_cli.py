"""The `tamberlo` command end to end: the real command in subprocesses, a real SQLite file and
the simulated robot on loopback, with faults injected through `tamberlo simulate`."""

from __future__ import annotations

import re
import signal
import socket
from pathlib import Path

import pytest

from support.common import check_file_matches, command_env, kinds_of, run, status_fields, summary_of
from tamberlo.cli import main

SPEED = "300"  # an hour of robot time in twelve seconds; the service's intervals with it


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """One fast recording of the built-in robot: (file, completed process)."""
    db = tmp_path_factory.mktemp("record") / "rec.sqlite3"
    done = run("record", "--speed", "600", "--duration", "4", "--db", str(db), "--status-every", "0.5")
    return db, done


def test_a_fast_recording_of_the_built_in_robot_leaves_what_its_summary_says(recorded):
    db, done = recorded
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stdout.splitlines()
    summary = summary_of(lines)
    sessions = check_file_matches(db, summary)
    assert len(sessions) == 1 and sessions[0]["error"] is None
    assert {"device_msg", "plan_feedback", "heart_beat"} <= set(kinds_of(summary["messages"]))
    assert summary["restarts"].startswith("0 ")
    statuses = [status_fields(line) for line in lines if line.startswith("status ")]
    assert len(statuses) >= 3 and statuses[-1]["state"] == "recording"
    assert {
        "connected",
        "last_message",
        "robot",
        "session",
        "elapsed",
        "messages",
        "snapshots",
        "skipped_idle",
        "keep_active_signals",
        "job_phase",
        "last_progress",
        "data_saver",
        "supervisor",
    } <= set(statuses[-1])


def test_sessions_and_show_read_the_recording(recorded, tmp_path):
    db, _ = recorded
    listing = run("sessions", "--db", str(db))
    assert listing.returncode == 0, listing.stderr
    header, row = listing.stdout.splitlines()
    assert header.split()[:4] == ["id", "started", "duration", "samples"]
    assert row.split()[0] == "1" and "heart_beat" in row and "built-in simulated robot" in row
    shown = run("show", "--db", str(db), "1")
    assert shown.returncode == 0, shown.stderr
    text = shown.stdout
    assert text.startswith("session 1 of robot SIM")
    for kind in ("status: parked", "heartbeat: ", "progress: job "):
        assert kind in text
    every = run("show", "--db", str(db), "last", "--all")
    assert every.returncode == 0 and len(every.stdout.splitlines()) > len(text.splitlines())


@pytest.mark.slow
def test_show_plots_a_session_into_a_png(recorded, tmp_path):
    pytest.importorskip("matplotlib")
    db, _ = recorded
    out = tmp_path / "session.png"
    shown = run("show", "--db", str(db), "1", "--plot", str(out))
    assert shown.returncode == 0, shown.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_data_saver_toggles_with_sigusr1_and_the_view_shows_the_stream(commands, tmp_path):
    rec = commands(
        "record", "--speed", SPEED, "--data-saver", "--db", str(tmp_path / "s.sqlite3"), "--status-every", "0.2"
    )
    rec.expect(r'^status .*data_saver="on \(stream off\)')
    rec.proc.send_signal(signal.SIGUSR1)
    at, _ = rec.expect(r"^data saver off")
    rec.expect(r'^status .*data_saver="off \(stream on\)', after=at)
    assert rec.end() == 0, rec.dump()
    check_file_matches(tmp_path / "s.sqlite3", summary_of(rec.out))


def start_pair(commands, db: Path, *extra):
    """`tamberlo simulate` and `tamberlo record` of it, with the key passed in the environment."""
    sim = commands("simulate", "--speed", SPEED, stdin=True)
    info = {k: sim.expect(rf"^{k}: (\S+)")[1][1] for k in ("address", "serial", "key", "discovery")}
    host, port = info["address"].rsplit(":", 1)
    rec = commands(
        "record",
        "--host",
        host,
        "--port",
        port,
        "--serial",
        info["serial"],
        "--discovery-port",
        info["discovery"].rsplit(":", 1)[1],
        "--speed",
        SPEED,
        "--db",
        str(db),
        "--status-every",
        "0.2",
        "--link-timeout",
        "1",
        *extra,
        env=command_env(TAMBERLO_KEY=info["key"]),
    )
    rec.expect(r"^recording robot ")
    return sim, rec, info


@pytest.mark.slow
def test_the_supervisor_restarts_after_a_dropped_link_and_reconnects_a_silent_robot(commands, tmp_path):
    db = tmp_path / "faults.sqlite3"
    sim, rec, info = start_pair(commands, db)
    sim.send("drop")
    sim.expect(r"^ok drop")
    at, _ = rec.expect(r"^supervisor restart: .*: recording again")
    sim.send("silent")
    sim.expect(r"^ok silent")
    at, _ = rec.expect(r"^supervisor reconnect: nothing heard from the robot", after=at)
    sim.send("talk")
    sim.expect(r"^ok talk")
    at, _ = rec.expect(r"^supervisor (restart|reconnect): .*: recording again", after=at)
    rec.expect(r"^status state=recording", after=at)
    assert rec.end() == 0, rec.dump()
    summary = summary_of(rec.out)
    sessions = check_file_matches(db, summary)
    assert len(sessions) >= 3
    assert "ConnectionError" in sessions[0]["error"]
    assert sessions[-1]["error"] is None
    assert not summary["restarts"].startswith("0 ")
    assert info["key"] not in "\n".join(rec.out + rec.err)


@pytest.mark.slow
def test_the_supervisor_finds_a_moved_robot_and_holds_back_on_a_refused_sign_in(commands, tmp_path):
    db = tmp_path / "moved.sqlite3"
    sim, rec, info = start_pair(commands, db)
    sim.send("move")
    new = sim.expect(r"^ok move: listening on (\S+)")[1][1]
    at, _ = rec.expect(rf"^supervisor rediscover: found the robot at {re.escape(new)}: recording again")
    rec.expect(rf'^status state=recording .*robot="\S+ at {re.escape(new)}"', after=at)
    sim.send("refuse")
    sim.expect(r"^ok refuse")
    sim.send("drop")
    held, _ = rec.expect(r"^supervisor hold: the robot refused the sign-in", after=at)
    rec.expect(r"^attention: the robot refused the sign-in", after=at)
    sim.send("accept")
    sim.expect(r"^ok accept")
    # Ten more views, two seconds and about ten checks later, it still holds back.
    later, _ = rec.expect(r"^status ", after=held + 10)
    assert status_fields(rec.out[later])["supervisor"].startswith("hold: ")
    assert not [line for line in rec.out[held:] if line.startswith("supervisor restart")]
    # Two Ctrl-Cs in a row: the file is still whole and holds what the summary says. The robot
    # was held back when the job ended, so it was not recorded as asked: exit 1, saying why.
    assert rec.end(signal.SIGINT, signal.SIGINT) == 1, rec.dump()
    summary = summary_of(rec.out)
    check_file_matches(db, summary)
    assert summary["result"].startswith("not recorded at the end: held since the robot refused the sign-in")
    assert sim.end() == 0


def _listening_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    return sock


def user_error_cases(tmp_path, robot, recorded):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    free_port = closed.getsockname()[1]
    closed.close()
    host, port = robot.address
    db, _ = recorded
    junk = tmp_path / "junk.sqlite3"
    junk.write_bytes(b"these are not the pages of a database " * 200)
    return {
        "db in a missing folder": (["record", "--db", str(tmp_path / "no" / "x.sqlite3")], {}, "does not exist"),
        "db that is not one": (["record", "--db", str(junk)], {}, "recording file"),
        "wrong key": (
            [
                "record",
                "--host",
                host,
                "--port",
                str(port),
                "--serial",
                robot.serial,
                "--db",
                str(tmp_path / "k.sqlite3"),
            ],
            {"TAMBERLO_KEY": "not-the-key-7f3a"},
            "refused the sign-in",
        ),
        "robot not there": (
            [
                "record",
                "--host",
                "127.0.0.1",
                "--port",
                str(free_port),
                "--serial",
                "S",
                "--db",
                str(tmp_path / "n.sqlite3"),
            ],
            {"TAMBERLO_KEY": "k" * 16},
            "cannot reach",
        ),
        "sessions of a missing file": (["sessions", "--db", str(tmp_path / "missing.sqlite3")], {}, "does not exist"),
        "show of a missing session": (["show", "--db", str(db), "99"], {}, "no session 99"),
    }


@pytest.mark.robot(speed=60.0)
@pytest.mark.parametrize(
    "case",
    [
        "db in a missing folder",
        "db that is not one",
        "wrong key",
        "robot not there",
        "sessions of a missing file",
        "show of a missing session",
        "port in use",
    ],
)
def test_errors_the_user_can_fix_exit_1_with_one_sentence(case, tmp_path, robot, recorded):
    if case == "port in use":
        with _listening_port() as taken:
            done = run("record", "--port", str(taken.getsockname()[1]), "--db", str(tmp_path / "p.sqlite3"))
        expected = "in use"
    else:
        args, extra, expected = user_error_cases(tmp_path, robot, recorded)[case]
        done = (
            run(*args, "--duration", "1", env=command_env(**extra))
            if args[0] == "record"
            else run(*args, env=command_env(**extra))
        )
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tamberlo: ") and expected in lines[0], done.stderr
    assert "not-the-key-7f3a" not in done.stdout + done.stderr
    assert not (tmp_path / "missing.sqlite3").exists()


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["nonsense"],
        ["record", "--speed", "0"],
        ["record", "--speed", "5000"],
        ["record", "--duration", "soon"],
        ["record", "--port", "70000"],
        ["record", "--host", "127.0.0.1"],
        ["record", "--host", "127.0.0.1", "--port", "1", "--serial", "S"],
        ["record", "--discovery-port", "5"],
        ["show"],
        ["simulate", "--speed", "-1"],
    ],
)
def test_usage_errors_exit_2(argv, capsys, monkeypatch):
    monkeypatch.delenv("TAMBERLO_KEY", raising=False)
    monkeypatch.delenv("TAMBERLO_SERIAL", raising=False)
    assert main(argv) == 2
    assert "usage: tamberlo" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv, option",
    [
        ([], "record"),
        (["record"], "--speed"),
        (["simulate"], "--discovery-port"),
        (["sessions"], "--db"),
        (["show"], "--plot"),
    ],
)
def test_help_for_every_subcommand(argv, option, capsys):
    assert main([*argv, "--help"]) == 0
    assert option in capsys.readouterr().out


def test_the_version_is_the_installed_packages_on_standard_output():
    import importlib.metadata

    import tamberlo

    installed = importlib.metadata.version("tamberlo")
    done = run("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"tamberlo {installed}\n", "")
    assert tamberlo.__version__ == installed
    with pytest.raises(AttributeError):
        tamberlo.__no_such_name__  # noqa: B018
