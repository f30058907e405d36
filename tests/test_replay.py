"""A recorded session replayed by the simulated robot: over real links to a robot in this process
(what it streams and when, what it answers, looping, the faults), and end to end, a recording of
the built-in robot replayed by `tamberlo simulate --replay` into a second `tamberlo record`."""

from __future__ import annotations

import contextlib
import re
import shlex
import threading
import time

import pytest

from support.common import command_env, run, sim_robot
from tamberlo import replay as replay_module
from tamberlo.cli import main
from tamberlo.cli.console import Signals
from tamberlo.cli.simulate import record_speed_for, run_command
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.replay import Replay
from tamberlo.storage import Storage
from tamberlo.transport import AuthenticationError, Transport

SERIAL = "REC1"
T0 = 1_800_000_000.0
WORKING = {"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0}

# Two seconds of a robot at work: (offset, message name, data).
SESSION = sorted(
    [
        *[(0.2 * i, "HeartBeat", {"working_state": 1, "n": i}) for i in range(10)],
        (0.25, "DeviceMSG", {**WORKING, "battery": 90, "phase": "working"}),
        (
            1.25,
            "DeviceMSG",
            {**WORKING, "battery": 80, "phase": "paused", "wifi_connection": {"name": "rec-net", "rssi": -70}},
        ),
        (0.3, "plan_feedback", {"job": 1, "percent": 10.0, "done": False}),
        (1.3, "plan_feedback", {"job": 1, "percent": 50.0, "done": False}),
        (1.8, "BatteryInfo", {"level": 42}),  # as the last heartbeat: the file's order holds
    ],
    key=lambda s: s[0],
)
LENGTH_S = 2.0
STAMPED_WIFI = {"name": "rec-net", "rssi": -61}
STREAMED = [(name, data) for _, name, data in SESSION if name != "plan_feedback"]
# Twenty seconds of heartbeats, one every twentieth of a second.
BEATS = [(0.05 * i, "HeartBeat", {"working_state": 1, "n": i}) for i in range(400)]


def record(store, serial, samples, length_s, wifi=None, note=None) -> int:
    """A session of `samples` in `store`, `length_s` long; its id."""
    start = T0 + 100 * (store.newest_session_id() or 0)
    sid = store.begin_session(serial, note, start)
    for offset, name, data in samples:
        store.add(Message(topic(serial, name), start + offset, data), sid)
    if wifi is not None:
        store.stamp_wifi(sid, wifi)
    store.end_session(sid, start + length_s)
    return sid


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A file of three sessions: SESSION, BEATS, and an empty one."""
    path = tmp_path_factory.mktemp("replay") / "recorded.sqlite3"
    with Storage(path) as store:
        record(store, SERIAL, SESSION, LENGTH_S, wifi=STAMPED_WIFI)
        record(store, SERIAL, BEATS, 20.0)
        record(store, "EMPTY1", [], 1.0)
    return path


@contextlib.contextmanager
def replaying(path, session=1, *, speed=1.0, loop=False, on_end=None):
    """A started robot replaying `session` of the file at `path`."""
    with Storage(path, read_only=True) as store:
        found = next(s for s in store.sessions() if s["id"] == session)
        with sim_robot(source=Replay(store, found, loop=loop, on_end=on_end), speed=speed) as robot:
            yield robot


def link(robot, **kw) -> Transport:
    return Transport(*robot.address, robot.serial, robot.key, timeout_s=kw.pop("timeout_s", 2.0), **kw)


def pushes(t, until, deadline_s=10.0):
    """(name, data, monotonic arrival) of the pushes up to the first for which `until(name, data)`."""
    got, end = [], time.monotonic() + deadline_s
    while time.monotonic() < end:
        m = t.recv(0.25)
        if m is not None:
            got.append((m.topic.rsplit("/", 1)[1], m.data, time.monotonic()))
            if until(got[-1][0], got[-1][1]):
                return got
    raise AssertionError(f"the push awaited did not come; came: {[(n, d) for n, d, _ in got]}")


def beat(n):
    return lambda name, data: name == "HeartBeat" and data.get("n") == n


@pytest.mark.slow
@pytest.mark.parametrize("page", [replay_module.PAGE_ROWS, 3])
def test_a_replay_streams_the_session_at_its_offsets_and_answers_with_the_newest_of_each_kind(
    recording, monkeypatch, page
):
    monkeypatch.setattr(replay_module, "PAGE_ROWS", page)  # the file read a few samples at a time
    ended = threading.Event()
    with replaying(recording, speed=2.0, on_end=lambda replay: ended.set()) as robot:
        assert robot.serial == SERIAL and robot.sim_time() == 0.0
        assert robot.describe() == "replay of session 1 (2 s) waiting for its first link"
        signing_in = time.monotonic()
        with link(robot) as t:
            # Before the first progress reading is due, the first recorded one answers.
            assert t.fetch_plan_feedback(SERIAL)["percent"] == 10.0
            got = pushes(t, beat(2))  # robot time 0.4
            assert t.fetch_plan_feedback(SERIAL)["percent"] == 10.0
            assert t.fetch_device_msg(SERIAL)["battery"] == 90
            assert t.fetch_wifi(SERIAL) == STAMPED_WIFI  # none in a status yet
            got += pushes(t, beat(7))  # robot time 1.4
            assert t.fetch_plan_feedback(SERIAL)["percent"] == 50.0
            assert t.fetch_device_msg(SERIAL)["phase"] == "paused"
            assert t.fetch_wifi(SERIAL)["rssi"] == -70
            got += pushes(t, lambda name, data: name == "BatteryInfo")
            assert [(name, data) for name, data, _ in got] == STREAMED
            offsets = [offset for offset, name, _ in SESSION if name != "plan_feedback"]
            late = [arrival - signing_in - offset / 2.0 for (_, _, arrival), offset in zip(got, offsets)]
            assert min(late) > 0 and max(late) < 0.3, late
            assert ended.wait(5.0)
            assert "ended" in robot.describe()
            assert t.recv(0.3) is None  # nothing more after the end
            assert t.fetch_plan_feedback(SERIAL)["percent"] == 50.0  # the last answers stay


@pytest.mark.slow
def test_a_looped_replay_starts_again_at_the_end(recording):
    with replaying(recording, speed=4.0, loop=True) as robot, link(robot) as t:
        last = lambda name, data: name == "BatteryInfo"  # noqa: E731
        got = pushes(t, last) + pushes(t, beat(2))
        # The second lap begins at its own first answer again.
        assert t.fetch_plan_feedback(SERIAL)["percent"] == 10.0
        got += pushes(t, last) + pushes(t, beat(0))
        assert [(name, data) for name, data, _ in got] == STREAMED * 2 + [STREAMED[0]]
        firsts = [arrival for name, data, arrival in got if name == "HeartBeat" and data["n"] == 0]
        laps = [b - a for a, b in zip(firsts, firsts[1:])]
        assert len(laps) == 2 and all(abs(lap - LENGTH_S / 4.0) < 0.1 for lap in laps), laps
        assert "lap 3" in robot.describe()


def test_a_replay_whose_file_cannot_be_read_any_more_ends_and_goes_on_answering(recording, monkeypatch):
    monkeypatch.setattr(replay_module, "PAGE_ROWS", 5)
    ended = threading.Event()
    store = Storage(recording, read_only=True)
    session = next(s for s in store.sessions() if s["id"] == 1)
    replay = Replay(store, session, on_end=lambda r: ended.set())
    with sim_robot(source=replay, speed=2.0) as robot, link(robot) as t:
        pushes(t, beat(0))
        store.close()
        assert ended.wait(5.0)
        assert "cannot be read any more" in replay.error and "ended" in robot.describe()
        assert t.fetch_plan_feedback(SERIAL)["job"] == 1 and t.connected


@pytest.fixture
def signals():
    s = Signals(stops=(), toggles=())
    yield s
    s.close()


def first_beat(t) -> int:
    return pushes(t, lambda name, data: name == "HeartBeat")[-1][1]["n"]


@pytest.mark.parametrize("fault", ["drop", "move"])
def test_a_cut_link_ends_and_a_new_one_hears_the_replay_where_it_stands(recording, signals, fault):
    with replaying(recording, 2) as robot:
        with link(robot) as old:
            seen = pushes(old, beat(4))[-1][1]["n"]
            assert run_command(robot, fault, signals).startswith(f"ok {fault}")
            with pytest.raises(ConnectionError):
                pushes(old, lambda name, data: False)
        with link(robot) as new:
            # At once the newest heartbeat, then the stream goes on from there, in order.
            got = [first_beat(new) for _ in range(4)]
            assert got[0] >= seen and got[1:] == [got[0] + 1, got[0] + 2, got[0] + 3]
        assert re.fullmatch(
            r"ok status: at 127\.0\.0\.1:\d+, replay of session 2 at \d+ s of 20 s, "
            r"keep-active signals 0",
            run_command(robot, "status", signals),
        )


def test_a_silent_replay_sends_nothing_and_loses_what_came_meanwhile(recording, signals):
    with replaying(recording, 2) as robot, link(robot, timeout_s=0.3) as t:
        before = pushes(t, beat(2))[-1][1]["n"]
        assert run_command(robot, "silent", signals) == "ok silent: the robot sends and answers nothing"
        went_silent = time.monotonic()
        with pytest.raises(TimeoutError):
            t.fetch_device_msg(SERIAL)
        while t.recv(0.1) is not None:  # what was on its way before
            pass
        assert t.recv(0.3) is None
        run_command(robot, "talk", signals)
        silent_for = time.monotonic() - went_silent
        after = first_beat(t)
        assert after >= before + int(silent_for / 0.05) - 2
        assert first_beat(t) == after + 1


def test_refused_sign_ins_during_a_replay(recording, signals):
    with replaying(recording, 2) as robot:
        run_command(robot, "refuse", signals)
        with pytest.raises(AuthenticationError):
            link(robot)
        run_command(robot, "accept", signals)
        with link(robot) as t:
            assert first_beat(t) >= 0


# -- end to end -----------------------------------------------------------------------------


def kinds_by_offset(path) -> tuple[dict[str, list[float]], float]:
    """{kind: offsets of its samples} of the file's only session, and the session's length."""
    with Storage(path, read_only=True) as store:
        [session] = store.sessions()
        offsets: dict[str, list[float]] = {}
        for row in store.samples(session["id"]):
            offsets.setdefault(row["kind"], []).append(row["ts"] - session["started_at"])
        return offsets, session["ended_at"] - session["started_at"]


@pytest.mark.slow
def test_recording_a_replay_yields_the_kinds_and_counts_of_the_original(commands, tmp_path):
    # Shorter than five seconds, so that neither recording takes a status snapshot of its own:
    # the file does not tell those from the stream, and a replay streams them too.
    original, again = tmp_path / "original.sqlite3", tmp_path / "again.sqlite3"
    done = run("record", "--speed", "600", "--duration", "3", "--db", str(original), "--status-every", "1")
    assert done.returncode == 0, done.stderr
    sim = commands("simulate", "--replay", str(original), stdin=True)
    key = sim.expect(r"^key: (\S+)")[1][1]
    hint = sim.expect(r"^record it with: tamberlo record (.*) \(with the key in \$TAMBERLO_KEY\)$")[1][1]
    assert "--speed 600" in hint  # the pace the original was recorded at
    rec = commands(
        "record",
        *shlex.split(hint),
        "--duration",
        "3",
        "--db",
        str(again),
        "--status-every",
        "1",
        env=command_env(TAMBERLO_KEY=key),
    )
    assert rec.wait(30) == 0, rec.dump()
    sim.expect(r"^replay ended: session 1 has played to its end")
    sim.send("quit")
    assert sim.wait() == 0, sim.dump()
    first, length = kinds_by_offset(original)
    second, _ = kinds_by_offset(again)
    assert set(second) == set(first) >= {"device_msg", "heart_beat", "plan_feedback"}
    for kind, offsets in first.items():
        edges = sum(1 for x in offsets if x < 1.0 or x > length - 1.0)
        assert abs(len(second[kind]) - len(offsets)) <= edges, (kind, len(offsets), len(second[kind]), edges)
        middle = [x for x in offsets if 1.0 <= x <= length - 1.0]
        assert abs(len([x for x in second[kind] if 1.0 <= x <= length - 1.0]) - len(middle)) <= 2, kind
    # What the second recording holds, the robot said in the first.
    with Storage(original, read_only=True) as a, Storage(again, read_only=True) as b:
        said = {(r["kind"], r["data"]) for r in a.samples(1)}
        assert {(r["kind"], r["data"]) for r in b.samples(1)} <= said


@pytest.mark.parametrize(
    "argv, code, said",
    [
        (["simulate", "--session", "1"], 2, "--session belongs with --replay"),
        (["simulate", "--loop"], 2, "--loop belongs with --replay"),
        (["simulate", "--replay", "{f}", "--serial", "X1"], 2, "signs in with the recorded serial"),
        (["simulate", "--replay", "{d}/missing.sqlite3"], 1, "does not exist"),
        (["simulate", "--replay", "{f}", "--session", "3"], 1, "session 3 holds no samples to replay"),
        (["simulate", "--replay", "{f}", "--session", "9"], 1, "there is no session 9"),
    ],
)
def test_what_cannot_be_replayed_is_refused_in_one_sentence(recording, tmp_path, capsys, argv, code, said):
    assert main([a.format(f=recording, d=tmp_path) for a in argv]) == code
    err = capsys.readouterr().err
    assert said in err and "Traceback" not in err
    if code == 1:
        assert err.count("\n") == 1 and err.startswith("tamberlo: ")


@pytest.mark.parametrize(
    "note, speed, suggested",
    [
        ("the built-in simulated robot, 30x real time", 1.0, 30.0),
        ("the built-in simulated robot, 600x real time", 0.5, 300.0),
        ("the built-in simulated robot, 600x real time", 2.0, 1000.0),  # as fast as a recording goes
        ("kitchen, evening", 3.0, 3.0),  # a note of the user's own
        (None, 1.0, 1.0),
    ],
)
def test_the_suggested_recording_keeps_the_original_s_schedule(note, speed, suggested):
    assert record_speed_for(note, speed) == suggested
