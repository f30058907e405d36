"""`tamberlo record` in a subprocess against peers written to hijack, wedge or bloat it: a relay
that adds messages of its own, a stand-in that asks the robot for itself, a peer that trickles
and one that sends lines without end, a robot flooding big frames, a service thread that dies.
Nothing of theirs is stored, every stop ends the job in a bounded time with each session
closed, and every loss is counted and told, with exit status 1."""

from __future__ import annotations

import os
import re
import signal
import sqlite3
import time

import pytest

from support.common import command_env, program, robot_of, robot_summaries, simulate, wait_for, write_config
from support.peers import EndlessLines, Relay, ScriptedRobot, StandIn, Trickler
from tamberlo import wire

JOB = ("--speed", "300", "--status-every", "0.2", "--link-timeout", "1", "--plain")
KEY = "a-key-of-the-household-7c1e90"
STOPPED_WITHIN_S = 6.0  # the job's own bound is four seconds; the rest is a busy machine's


def record(commands, port: int, serial: str, key: str, db, *extra, **env):
    return commands(
        "record",
        "--host",
        "127.0.0.1",
        "--port",
        str(port),
        "--serial",
        serial,
        "--db",
        str(db),
        *JOB,
        *extra,
        env=command_env(TAMBERLO_KEY=key, **env),
    )


def rows(db, sql: str, params=()) -> list[tuple]:
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        return conn.execute(sql, params).fetchall()


def samples_in(db) -> int:
    """The samples the file holds so far (0 before the recorder has made it)."""
    try:
        return rows(db, "SELECT count(*) FROM samples")[0][0]
    except sqlite3.OperationalError:
        return 0


@pytest.mark.slow
def test_a_relay_that_adds_status_messages_of_its_own_gets_none_stored(commands, tmp_path):
    sim, info = simulate(commands, "300")
    made_up = [
        wire.Sealer(os.urandom(32)).seal(wire.push_frame("DeviceMSG", {"made_up": i, "planning_status": 9}))
        for i in range(5)
    ]

    added = []

    def add_to_the_first_link(way, n, unit, pair):
        # once, on the first link, after its session has begun (samples in the file): a frame
        # that fails its check during the start would end a job of one robot before it records
        if pair is relay.pairs[0] and way == "down" and not added and samples_in(db) > 0:
            added.append(n)
            return [unit, *made_up]
        return [unit]

    db = tmp_path / "r.sqlite3"
    with Relay((info["host"], int(info["port"])), add_to_the_first_link) as relay:
        rec = record(commands, relay.port, info["serial"], info["key"], db, "--duration", "4")
        assert rec.wait(30) == 0, rec.dump()  # recorded on through the relay, which reads nothing
    assert added, "the relay added nothing"
    assert rows(db, "SELECT count(*) FROM samples WHERE data LIKE '%made_up%' OR planning_status = 9") == [(0,)]
    errors = [e for (e,) in rows(db, "SELECT error FROM sessions ORDER BY id")]
    assert "tampered with" in errors[0] and errors[-1] is None
    # told once, as the link goes down (a loop that was asking then may name the cause in its own error)
    assert sum("went down" in line and "tampered with" in line for line in rec.err) == 1, rec.dump()
    assert robot_summaries(rec.out)[info["serial"]]["result"] == "recorded"


def test_a_stand_in_that_asks_the_robot_for_itself_gets_nothing_and_stores_nothing(commands, tmp_path):
    sim, info = simulate(commands, "300")
    own = {"op": "get", "what": "device_msg", "serial": info["serial"], "id": 1}
    db = tmp_path / "s.sqlite3"
    with StandIn((info["host"], int(info["port"])), then=own) as stand_in:
        rec = record(commands, stand_in.port, info["serial"], info["key"], db, "--duration", "2")
        assert rec.wait(30) == 1, rec.dump()  # never recorded: no one spoke on the link
        said = b"".join(stand_in.answers[1:])
    assert stand_in.connections >= 1 and b"planning_status" not in said
    assert rows(db, "SELECT count(*) FROM samples") == [(0,)]


@pytest.mark.slow
@pytest.mark.parametrize("peer, stop", [(Trickler, "SIGTERM"), (Trickler, "SIGINT"), (Trickler, "--duration")])
def test_a_peer_that_trickles_never_holds_the_job_past_a_stop(commands, tmp_path, peer, stop):
    with peer() as p:
        extra = ("--duration", "1") if stop == "--duration" else ()
        rec = record(commands, p.port, "SN1", KEY, tmp_path / "t.sqlite3", *extra)
        assert wait_for(lambda: p.connections >= 1, 15.0)
        asked = time.monotonic()
        if stop == "--duration":
            rc = rec.wait(30)
        else:
            rec.proc.send_signal(getattr(signal, stop))
            rc = rec.wait(30)
        took = time.monotonic() - asked
    assert rc == 1, rec.dump()
    assert took < STOPPED_WITHIN_S + (1.0 if stop == "--duration" else 0.0), rec.dump()


def test_a_peer_that_sends_lines_without_end_is_refused_in_one_line(commands, tmp_path):
    with EndlessLines() as p:
        rec = record(commands, p.port, "SN1", KEY, tmp_path / "e.sqlite3", "--duration", "5")
        rc = rec.wait(30)
    assert rc == 1
    assert rec.err == [
        f"tamberlo: could not start recording: the robot at 127.0.0.1:{p.port} sent a sign-in "
        "line that is not a JSON object"
    ], rec.dump()


def test_a_job_of_two_robots_ends_the_good_one_s_session_normally_while_the_other_trickles(commands, tmp_path):
    sim, info = simulate(commands, "300")
    with Trickler() as bad:
        config = write_config(
            tmp_path,
            [
                robot_of("good", info),
                {"name": "bad", "host": "127.0.0.1", "port": bad.port, "serial": "BAD1", "key": KEY},
            ],
        )
        db = tmp_path / "job.sqlite3"
        rec = commands("record", "--config", str(config), *JOB)
        # Stopped while the bad robot's first sign-in still trickles: the good one is recording.
        assert wait_for(lambda: samples_in(db) > 0, 15.0)
        assert bad.connections == 1
        asked = time.monotonic()
        rc = rec.end(signal.SIGTERM)
        took = time.monotonic() - asked
    assert rc == 1 and took < STOPPED_WITHIN_S, rec.dump()
    sessions = rows(db, "SELECT serial, ended_at, error FROM sessions")
    assert [(serial, error) for serial, _, error in sessions] == [(info["serial"], None)]
    assert all(ended is not None for _, ended, _ in sessions)
    summaries = robot_summaries(rec.out)
    assert summaries["good"]["result"] == "recorded"
    assert summaries["bad"]["result"].startswith("not recorded")


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


@pytest.mark.slow
def test_a_robot_flooding_big_frames_stays_within_the_budget_and_its_losses_are_told(commands, tmp_path):
    db = tmp_path / "f.sqlite3"
    with ScriptedRobot(key=KEY, flood=60_000) as robot:
        # Under the address sanitizer, freed memory waits in its quarantine: a small one here.
        sanitized = (
            {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=4"}
            if "ASAN_OPTIONS" in os.environ
            else {}
        )
        rec = record(
            commands,
            robot.port,
            robot.serial,
            KEY,
            db,
            "--duration",
            "4",
            "--backlog-mb",
            "2",
            "--store-backlog-mb",
            "4",
            "--metrics-port",
            "0",
            **sanitized,
        )
        peak = 0.0
        while rec.proc.poll() is None:
            try:
                peak = max(peak, rss_mib(rec.proc.pid))
            except (OSError, StopIteration):
                break
            time.sleep(0.05)  # sampling the process's memory, not waiting for a state
        rc = rec.wait(30)
    assert rc == 1, rec.dump()
    block = robot_summaries(rec.out)[robot.serial]
    assert block["result"].startswith("recorded, but ") and block["result"].endswith(" were lost")
    lost = [line for line in rec.out if line.strip().startswith("lost:")]
    assert lost and all(re.search(r"(was|were) dropped: they came faster|could not be stored", line) for line in lost)
    assert robot.flooded > 1000
    assert peak < 150, f"the job grew to {peak:.0f} MiB"  # unbounded, it passes a GiB in seconds


@pytest.mark.slow
def test_a_service_thread_that_dies_fails_its_robot_and_the_job(commands, tmp_path):
    rec = commands(
        "record", "--db", str(tmp_path / "d.sqlite3"), *JOB, "--duration", "2", program=(program("progress_dies"),)
    )
    rec.expect(r"^status state=failed ")
    assert rec.wait(30) == 1, rec.dump()
    block = next(iter(robot_summaries(rec.out).values()))
    assert block["result"].startswith("failed: its progress thread stopped on TypeError")
    assert sum("the robot counts as failed" in line for line in rec.out) == 1
