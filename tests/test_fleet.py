"""A job whose robots are spread over worker processes: the job's process shows, counts and
stops robots that its workers record, and a worker that dies is started again with its
robots' sessions closed, as the file's repair would close them."""

from __future__ import annotations

import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from support.common import (
    WAIT_S,
    command_env,
    robot_of,
    robot_summaries,
    session_ids,
    simulate,
    wait_for,
    write_config,
)
from tamberlo.cli import fleet
from tamberlo.cli.config import RobotEntry

SPEED = "300"
JOB = ("--speed", SPEED, "--status-every", "0.2", "--link-timeout", "1", "--plain")


def workers_of(pid: int) -> list[int]:
    path = Path(f"/proc/{pid}/task/{pid}/children")
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def two_robots(commands, tmp_path, **settings) -> Path:
    _, a = simulate(commands, SPEED)
    _, b = simulate(commands, SPEED)
    return write_config(tmp_path, [robot_of("a", a), robot_of("b", b)], workers=2, **settings)


@pytest.mark.parametrize(
    ("robots", "cores", "workers"),
    [
        (1, 8, 1),
        (fleet.ROBOTS_PER_WORKER, 8, 1),
        (fleet.ROBOTS_PER_WORKER + 1, 8, 2),
        (2000, 4, 4 * fleet.WORKERS_PER_CORE),
        (2000, 8, 16),
        (2000, 64, 16),
    ],
)
def test_the_job_takes_a_worker_for_every_few_hundred_robots_and_a_few_a_core_at_most(robots, cores, workers):
    assert fleet.workers_for(robots, cores) == workers


@pytest.mark.parametrize(("robots", "workers", "sizes"), [(7, 3, [3, 2, 2]), (2, 5, [1, 1]), (6, 2, [3, 3])])
def test_the_robots_are_shared_out_in_order_in_shares_that_differ_by_one_at_most(robots, workers, sizes):
    entries = [RobotEntry(name=f"r{i}") for i in range(robots)]
    split = fleet.shares(entries, workers)
    assert [len(s) for s in split] == sizes
    assert [e for s in split for e in s] == entries


@pytest.mark.slow
def test_a_worker_that_dies_is_started_again_its_session_closed_and_the_job_exits_1(commands, tmp_path):
    config = two_robots(commands, tmp_path)
    rec = commands("record", "--config", str(config), *JOB)
    rec.expect(r"^status state=recording name=a ")
    rec.expect(r"^status state=recording name=b ")
    assert wait_for(lambda: len(workers_of(rec.proc.pid)) == 2, WAIT_S)
    os.kill(workers_of(rec.proc.pid)[0], signal.SIGKILL)
    at, told = rec.expect(
        r"^attention: worker \d of the job \(1 robot: ([ab])\) was killed by signal 9; 1 session closed at the "
        r"last sample; its robots are recorded again"
    )
    lost, kept = told[1], "b" if told[1] == "a" else "a"
    first = [
        int(m[1])
        for line in rec.out[:at]
        if (m := re.match(rf"^status state=recording name={lost} .*session=(\d+)", line))
    ][-1]
    at, again = rec.expect(rf"^status state=recording name={lost} .*session=(\d+)", after=at)
    assert int(again[1]) != first
    assert rec.end(signal.SIGTERM) == 1, rec.dump()
    summaries = robot_summaries(rec.out)
    assert summaries[kept]["result"] == "recorded"
    assert summaries[lost]["result"].startswith("recorded, but its worker process stopped 1 time")
    assert session_ids(summaries[lost]["sessions"]) == [first, int(again[1])]
    with sqlite3.connect(tmp_path / "job.sqlite3") as conn:
        ended = dict(conn.execute("SELECT id, error FROM sessions WHERE ended_at IS NOT NULL").fetchall())
        assert conn.execute("SELECT count(*) FROM sessions WHERE ended_at IS NULL").fetchone()[0] == 0
    assert ended[first] == fleet.LEFT_BY_WORKER
    assert "Traceback" not in "\n".join(rec.out + rec.err)


@pytest.mark.slow
def test_a_sigterm_to_every_process_of_the_job_ends_it_in_time_with_every_robot_recorded(commands, tmp_path):
    # A service manager stops a job by signalling each of its processes, workers and all.
    config = two_robots(commands, tmp_path)
    job = subprocess.Popen(
        [sys.executable, "-m", "tamberlo", "record", "--config", str(config), *JOB, "--metrics-port", "0"],
        env=command_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        url = None
        for line in job.stdout:
            found = re.match(r"metrics at (\S+)", line)
            if found:
                url = found.group(1)
                break
        assert url is not None

        def both_recording() -> bool:
            with urllib.request.urlopen(url, timeout=WAIT_S) as answer:
                text = answer.read().decode()
            return all(f'tamberlo_robot_state{{robot="{n}",' in text for n in "ab") and (
                text.count('state="recording"} 1.0') == 2
            )

        assert wait_for(both_recording, WAIT_S, step=0.1)
        assert len(workers_of(job.pid)) == 2
        began = time.monotonic()
        os.killpg(job.pid, signal.SIGTERM)
        out, err = job.communicate(timeout=30)
        took = time.monotonic() - began
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
    assert job.returncode == 0, out + err
    assert took < 5.0
    summaries = robot_summaries(out.splitlines())
    assert {name: block["result"] for name, block in summaries.items()} == {"a": "recorded", "b": "recorded"}
    with sqlite3.connect(tmp_path / "job.sqlite3") as conn:
        assert conn.execute("SELECT count(*), sum(ended_at IS NULL) FROM sessions").fetchone() == (2, 0)
    assert "Traceback" not in err


@pytest.mark.slow
def test_a_worker_that_does_not_end_in_time_is_killed_its_session_closed_and_its_robot_told(commands, tmp_path):
    config = two_robots(commands, tmp_path)
    rec = commands("record", "--config", str(config), *JOB)
    rec.expect(r"^status state=recording name=a ")
    rec.expect(r"^status state=recording name=b ")
    assert wait_for(lambda: len(workers_of(rec.proc.pid)) == 2, WAIT_S)
    stuck = workers_of(rec.proc.pid)[0]
    os.kill(stuck, signal.SIGSTOP)  # it hears nothing, and ends nothing, from now on
    began = time.monotonic()
    assert rec.end(signal.SIGTERM) == 1, rec.dump()
    assert time.monotonic() - began < 5.0
    results = {name: block["result"] for name, block in robot_summaries(rec.out).items()}
    assert sorted(results.values()) == [
        "failed: its worker process did not end in time and was stopped: what it had not stored was lost",
        "recorded",
    ]
    with sqlite3.connect(tmp_path / "job.sqlite3") as conn:
        rows = conn.execute("SELECT ended_at IS NULL, error FROM sessions ORDER BY id").fetchall()
    assert sorted(rows, key=str) == sorted([(0, None), (0, fleet.LEFT_BY_WORKER)], key=str)
