"""The recording job end to end: the real `tamberlo record` in subprocesses, with a config file
of several `tamberlo simulate` robots on loopback, its exit codes, its messages and its log."""

from __future__ import annotations

import re
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from support.common import (
    WAIT_S,
    command_env,
    free_port,
    robot_of,
    robot_summaries,
    run,
    session_ids,
    simulate,
    status_fields,
    wait_for,
    write_config,
)
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

SPEED = "300"  # the service's intervals 300 times shorter: a restart wait of 0.2 s
JOB = ("--speed", SPEED, "--status-every", "0.2", "--link-timeout", "1", "--plain")


def check_file(db: Path, summaries: dict[str, dict[str, str]]) -> None:
    """The file is whole, and each robot's sessions hold what its block of the summary says."""
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    with Storage(db) as store:
        for block in summaries.values():
            ids = session_ids(block["sessions"])
            rows = [s for s in store.sessions() if s["id"] in ids]
            assert len(rows) == len(ids) and all(s["ended_at"] is not None for s in rows)
            assert {s["serial"] for s in rows} <= {block["robot"].split()[0]}
            assert sum(sum(s["counts"].values()) for s in rows) == int(block["messages"].split()[0])


@pytest.mark.slow
@pytest.mark.parametrize("workers", [1, 3], ids=["in the job's process", "a worker process each"])
def test_three_robots_one_late_one_refusing_its_key_all_recorded_after_a_new_key(commands, tmp_path, workers):
    kitchen, kitchen_info = simulate(commands, SPEED)
    attic, attic_info = simulate(commands, SPEED)
    late = {"host": "127.0.0.1", "port": str(free_port()), "serial": "LATE0001", "key": "late-key-2b7c"}
    config = write_config(
        tmp_path,
        [
            robot_of("kitchen", kitchen_info),
            robot_of("hall", late),
            robot_of("attic", attic_info, key="not-the-key-9d1e"),
        ],
        workers=workers,
    )
    rec = commands("record", "--config", str(config), *JOB)
    rec.expect(r"^recording 3 robots into .*job\.sqlite3.*SIGHUP re-reads the config file")
    rec.expect(r"^status state=recording name=kitchen ")
    rec.expect(r"^attention: attic: the robot refused the sign-in .*until a new key is given")
    at, _ = rec.expect(r'^status state=held name=attic .*supervisor="hold: .*\(next try at \d\d:\d\d:\d\d\)')
    rec.expect(r"^hall: supervisor restart: tried to start again: cannot reach the robot")
    # The late robot is waited for on the restart schedule, and recorded once it is there.
    commands(
        "simulate",
        "--speed",
        SPEED,
        "--port",
        late["port"],
        "--serial",
        late["serial"],
        "--key",
        late["key"],
        stdin=True,
    ).expect(r"^address: ")
    rec.expect(r"^hall: supervisor restart: started again after the error .*: recording again")
    # A new key in the held robot's key file, and SIGHUP: the sign-in is tried at once.
    (tmp_path / "attic.key").write_text(attic_info["key"] + "\n")
    rec.proc.send_signal(signal.SIGHUP)
    at, _ = rec.expect(r"^re-read .*job\.toml; a new key for attic; trying the sign-in of attic now", after=at)
    at, _ = rec.expect(r"^attic: supervisor sign-in: tried the sign-in again: recording again", after=at)
    # One robot's dropped link is that robot's alone.
    kitchen.send("drop")
    at, _ = rec.expect(r"^kitchen: supervisor restart: started again after the error .*: recording again", after=at)
    at, _ = rec.expect(r"^status state=recording name=attic ", after=at)
    assert rec.end(signal.SIGTERM) == 0, rec.dump()
    summaries = robot_summaries(rec.out)
    assert {name: block["result"] for name, block in summaries.items()} == {
        "kitchen": "recorded",
        "hall": "recorded",
        "attic": "recorded",
    }
    assert len(session_ids(summaries["kitchen"]["sessions"])) >= 2
    assert summaries["hall"]["sessions"].startswith("1 (id ") and summaries["attic"]["sessions"].startswith("1 (id ")
    check_file(tmp_path / "job.sqlite3", summaries)
    text = "\n".join(rec.out + rec.err)
    assert "not-the-key-9d1e" not in text and attic_info["key"] not in text and late["key"] not in text
    assert "error: recording stopped on error" not in text and "transport" not in text
    assert "Traceback" not in text


@pytest.mark.slow
def test_a_robot_that_keeps_refusing_is_tried_at_its_interval_and_the_job_exits_1(commands, tmp_path):
    kitchen, kitchen_info = simulate(commands, SPEED)
    hall, hall_info = simulate(commands, SPEED)
    hall.send("refuse")
    hall.expect(r"^ok refuse")
    config = write_config(
        tmp_path, [robot_of("kitchen", kitchen_info), robot_of("hall", hall_info)], sign_in_retry="1s"
    )
    rec = commands("record", "--config", str(config), *JOB)
    at, _ = rec.expect(r"^hall: supervisor sign-in: tried the sign-in again: refused ")
    rec.expect(r"^hall: supervisor sign-in: tried the sign-in again: refused ", after=at + 1)
    rec.expect(r"^status state=held name=hall .*\(next try at ", after=at)
    assert rec.end() == 1, rec.dump()
    summaries = robot_summaries(rec.out)
    assert summaries["kitchen"]["result"] == "recorded"
    assert summaries["hall"]["result"].startswith("not recorded: the robot at ")
    assert "refused the sign-in" in summaries["hall"]["result"] and summaries["hall"]["sessions"] == "none"
    check_file(tmp_path / "job.sqlite3", summaries)


def _refusing_store(folder: Path) -> Path:
    """A recording file in which no session can be begun."""
    db = folder / "locked.sqlite3"
    Storage(db).close()
    with sqlite3.connect(db) as conn:
        conn.execute(
            "CREATE TRIGGER no_sessions BEFORE INSERT ON sessions "
            "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END"
        )
    return db


EXITS = {
    # case: (exit code, where the reason is, what it says)
    "every robot recorded": (0, "summary", "recorded"),
    "no session could be begun": (1, "stderr", "could not start recording: attempt to write a readonly database"),
    "a robot of the config never reachable": (1, "summary", "not recorded: cannot reach the robot"),
    "the store is a folder": (1, "stderr", "it is a folder"),
    "the web view's port is taken": (1, "stderr", "cannot serve the web view on 127.0.0.1:"),
    "the metrics' port is taken": (1, "stderr", "cannot serve the metrics on 127.0.0.1"),
    "a config error": (2, "stderr", '"port": must be a port number'),
    "a usage error": (2, "stderr", "usage: tamberlo record"),
    "an unknown argument": (2, "stderr", "usage: tamberlo record"),
}


@pytest.mark.slow
@pytest.mark.parametrize("case", EXITS)
def test_exit_codes_say_whether_every_robot_was_recorded(case, tmp_path, request):
    code, where, said = EXITS[case]
    args = ["record", "--speed", SPEED, "--duration", "2", "--plain", "--db", str(tmp_path / "r.sqlite3")]
    if case == "no session could be begun":
        args[-1] = str(_refusing_store(tmp_path))
    elif case == "a robot of the config never reachable":
        gone = {"host": "127.0.0.1", "port": str(free_port()), "serial": "GONE1", "key": "k"}
        args += ["--config", str(write_config(tmp_path, [robot_of("gone", gone)]))]
    elif case == "the store is a folder":
        args[-1] = str(tmp_path)
    elif case.endswith("port is taken"):
        taken = socket.create_server(("127.0.0.1", 0))
        request.addfinalizer(taken.close)
        args += ["--web-port" if "web" in case else "--metrics-port", str(taken.getsockname()[1])]
    elif case == "a config error":
        (tmp_path / "bad.toml").write_text('[[robot]]\nname = "x"\nport = 99999\n')
        args += ["--config", str(tmp_path / "bad.toml")]
    elif case == "a usage error":
        args += ["--speed", "fast"]
    elif case == "an unknown argument":
        args += ["--plot", "out.png"]
    done = run(*args)
    assert done.returncode == code, done.stdout + done.stderr
    if where == "summary":
        [block] = robot_summaries(done.stdout.splitlines()).values()
        assert block["result"].startswith(said), block
    else:
        assert said in done.stderr, done.stderr
        if code == 1:
            assert len(done.stderr.splitlines()) == 1, done.stderr
    if case.endswith("port is taken"):  # said before any session begins
        assert "recording" not in done.stdout, done.stdout
        with sqlite3.connect(tmp_path / "r.sqlite3") as db:
            assert db.execute("SELECT count(*) FROM sessions").fetchone() == (0,)
    assert "Traceback" not in done.stderr


@pytest.mark.slow
def test_the_view_and_the_summary_count_alike_and_elapsed_stops_while_nothing_is_recorded(commands, tmp_path):
    sim, info = simulate(commands, SPEED)
    rec = commands(
        "record",
        "--host",
        info["host"],
        "--port",
        info["port"],
        "--serial",
        info["serial"],
        "--db",
        str(tmp_path / "r.sqlite3"),
        *JOB,
        env=command_env(TAMBERLO_KEY=info["key"]),
    )
    rec.expect(r"^status state=recording .*progress_reads=[1-9]")
    sim.send("silent")
    sim.expect(r"^ok silent")
    at, _ = rec.expect(r"^supervisor reconnect: nothing heard")
    first, _ = rec.expect(r"^status state=waiting ", after=at)
    last, _ = rec.expect(r"^status state=waiting ", after=first + 5)
    seen = [status_fields(rec.out[i]) for i in range(first, last + 1) if rec.out[i].startswith("status ")]
    assert {(s["elapsed"], s["messages"]) for s in seen} == {(seen[0]["elapsed"], seen[0]["messages"])}
    assert rec.end() == 1, rec.dump()  # not recording when it ended
    [block] = robot_summaries(rec.out).values()
    assert block["messages"] == seen[-1]["messages"]
    assert block["result"].startswith("not recording when the job ended: ")


@pytest.mark.slow
def test_at_a_thousand_times_real_time_the_plain_output_does_not_flap(tmp_path):
    done = run("record", "--speed", "1000", "--duration", "5", "--plain", "--db", str(tmp_path / "f.sqlite3"))
    assert done.returncode == 0, done.stderr
    told = [line for line in done.stdout.splitlines() if line.startswith("supervisor ")]
    assert len(told) <= 2, told


@pytest.mark.slow
def test_the_built_in_robot_keeps_one_serial_per_file(tmp_path):
    def serial_of(db):
        done = run("record", "--speed", SPEED, "--duration", "1", "--plain", "--db", str(db))
        assert done.returncode == 0, done.stderr
        return re.search(r"^recording the built-in simulated robot (\S+) ", done.stdout, re.M).group(1)

    first = serial_of(tmp_path / "a.sqlite3")
    assert serial_of(tmp_path / "a.sqlite3") == first
    assert serial_of(tmp_path / "b.sqlite3") != first
    with Storage(tmp_path / "a.sqlite3") as store:
        assert [s["serial"] for s in store.sessions()] == [first, first]


@pytest.mark.slow
def test_the_log_file_is_rotated_and_never_holds_a_key(commands, tmp_path):
    sim, info = simulate(commands, SPEED)
    sim.send("refuse")
    sim.expect(r"^ok refuse")
    config = write_config(
        tmp_path,
        [robot_of("kitchen", info, key="wrong-key-51fa")],
        sign_in_retry="0.05s",
        log_file="logs/job.log",
        log_max_mb=0.002,
        log_backups=2,
    )
    (tmp_path / "logs").mkdir()
    rec = commands("record", "--config", str(config), *JOB, "--verbose")
    log = tmp_path / "logs" / "job.log"
    for _ in range(2):
        rec.expect(r"^kitchen: supervisor sign-in: tried the sign-in again: refused ", after=len(rec.out))
    rec.expect(r"^status ", after=len(rec.out) + 40)
    assert rec.end() == 1, rec.dump()
    logs = sorted(p.name for p in log.parent.iterdir())
    assert logs == ["job.log", "job.log.1", "job.log.2"]
    text = "".join(p.read_text() for p in log.parent.iterdir())
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"  # local time, its offset from UTC
    assert re.search(rf"^{stamp} info: kitchen: supervisor sign-in: ", text, re.M), text[:3000]
    assert "wrong-key-51fa" not in text and info["key"] not in text
    assert "wrong-key-51fa" not in "\n".join(rec.out + rec.err)
    assert log.stat().st_size <= 2 * 0.002 * 1024 * 1024


def readme_example() -> str:
    """The Python example of the README's section on installing into one's own environment."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme.split("## Installing into your own environment", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.mark.slow
def test_the_readme_example_runs_as_written(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", readme_example()],
        cwd=tmp_path,
        env=command_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    status = eval(done.stdout.strip().splitlines()[-1], {})  # the status dict, printed
    assert status["state"] == "recording" and status["messages"] > 0
    with Storage(tmp_path / "robot.sqlite3") as store:
        [session] = store.sessions()
        assert session["ended_at"] is not None and sum(session["counts"].values()) > 0


@pytest.mark.slow
def test_the_job_keeps_its_file_within_the_configs_retention(commands, tmp_path):
    db = tmp_path / "job.sqlite3"
    old = time.time() - 40 * 86400
    with Storage(db) as store:
        gone = store.begin_session("OLD1", "forty days ago", old)
        store.add(Message(topic("OLD1", "HeartBeat"), old + 1, {"working_state": 0}), gone)
        store.end_session(gone, old + 60)
    sim, info = simulate(commands, SPEED)
    config = write_config(tmp_path, [robot_of("kitchen", info)])
    config.write_text(
        config.read_text().replace('[store]\npath = "job.sqlite3"', '[store]\npath = "job.sqlite3"\nkeep_days = 30')
    )
    done = run("record", "--config", str(config), "--duration", "2", *JOB, "-v")
    assert done.returncode == 0, done.stdout + done.stderr
    with Storage(db, read_only=True) as store:
        sessions = store.sessions()
    assert gone not in [s["id"] for s in sessions] and sessions, sessions
    assert "retention: " in done.stderr, done.stderr


def _get(url: str, token: str | None = None) -> tuple[int, str]:
    request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"} if token else {})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode()


@pytest.mark.slow
def test_the_job_serves_its_robots_in_the_web_view(commands, tmp_path):
    sim, info = simulate(commands, SPEED)
    rec = commands(
        "record",
        "--host",
        info["host"],
        "--port",
        info["port"],
        "--serial",
        info["serial"],
        "--db",
        str(tmp_path / "w.sqlite3"),
        *JOB,
        "--web-port",
        "0",
        env=command_env(TAMBERLO_KEY=info["key"]),
    )
    url = rec.expect(r"^web view at (http://127\.0\.0\.1:\d+/)$")[1][1]
    rec.expect(r"^status state=recording ")
    assert _get(url + "healthz")[0] == 200
    status, page = _get(url)
    assert status == 200 and info["serial"] in page
    sim.send("refuse")  # the next sign-in is refused: the robot is held, not recorded
    sim.expect(r"^ok refuse")
    sim.send("drop")
    assert wait_for(lambda: _get(url + "healthz")[0] == 503, timeout=WAIT_S)
    status, page = _get(url)
    assert status == 200 and "held" in page, page
    rec.end()


@pytest.mark.parametrize("given", [True, False], ids=["token given", "token made"])
def test_the_jobs_web_view_beyond_this_machine_needs_its_token_which_no_line_shows(commands, tmp_path, given):
    sim, info = simulate(commands, SPEED)
    token = "web-token-5c2e91" if given else None
    log = tmp_path / "job.log"
    rec = commands(
        "record",
        "--host",
        info["host"],
        "--port",
        info["port"],
        "--serial",
        info["serial"],
        "--db",
        str(tmp_path / "t.sqlite3"),
        *JOB,
        "--web-port",
        "0",
        "--web-host",
        "127.0.0.2",
        "--log-file",
        str(log),
        "-v",
        env=command_env(TAMBERLO_KEY=info["key"], **({"TAMBERLO_WEB_TOKEN": token} if given else {})),
    )
    if given:
        url = rec.expect(r"^web view at (http://127\.0\.0\.2:\d+/)$")[1][1]
    else:  # shown once, on the terminal only
        _, match = rec.expect(r"^web view at (http://127\.0\.0\.2:\d+/)\?token=(\S+) \(the token is shown only now\)$")
        url, token = match[1], match[2]
    rec.expect(r"^status state=recording ")
    assert _get(url + "healthz")[0] == 401
    assert _get(url + "healthz", token)[0] == 200
    assert rec.end() == 0, rec.dump()
    assert token not in log.read_text()
    if given:
        assert token not in rec.dump()
