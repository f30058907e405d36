"""The robot link against the simulated robot and against a scripted one, over real loopback TCP."""

from __future__ import annotations

import json
import logging
import socket
import threading
import time

import pytest

from support.common import robot_threads
from support.peers import ScriptedRobot
from tamberlo.facts import topic
from tamberlo.sim import SimRobot, start_sim
from tamberlo.threads import join_threads
from tamberlo.transport import AuthenticationError, RobotNotProven, Transport, locate

# The robot of the `robot` fixture: a job cycle of 30 minutes' robot time in two seconds.
pytestmark = pytest.mark.robot(
    speed=900.0, parked_s=300.0, working_s=900.0, pause_s=180.0, recharging_s=600.0, awake_after_s=300.0
)


def link(robot: SimRobot, **kw) -> Transport:
    host, port = robot.address
    kw.setdefault("timeout_s", 2.0)
    return Transport(host, port, robot.serial, robot.key, **kw)


def next_push(t: Transport, name: str, deadline_s: float = 5.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        m = t.recv(0.25)
        if m is not None and m.topic.endswith("/" + name):
            return m
    raise AssertionError(f"no {name} arrived")


def drain_until_down(t: Transport, deadline_s: float = 5.0) -> None:
    """Hand out what is queued until recv raises; fail if the link stays up."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        t.recv(0.25)
    raise AssertionError("the link did not go down")


def test_requests_are_answered(robot):
    with link(robot) as t:
        assert t.connected and t.host == "{}:{}".format(*robot.address)
        status = t.fetch_device_msg(robot.serial)
        assert {
            "planning_status",
            "planning_paused",
            "working_state",
            "recharging_status",
            "battery",
            "phase",
        } <= status.keys()
        assert status["wifi_connection"]["name"] == "sim-net"
        assert t.fetch_plan_feedback(robot.serial) == {"job": 0, "done": False, "no_job_yet": True}
        assert t.fetch_wifi(robot.serial) == {"name": "sim-net", "rssi": -50, "ip": "127.0.0.1"}
        t.keep_app_active(robot.serial)
        t.keep_app_active(robot.serial)
        assert robot.keep_active_count == 2
        assert t.last_message_at is not None and t.seconds_since_message >= 0
        with pytest.raises(Exception, match="unknown serial"):
            t.fetch_device_msg("SOMEONE-ELSE")
    assert not t.connected


def test_concurrent_requests_get_their_own_replies(robot):
    errors: list[str] = []
    with link(robot) as t:

        def worker(i: int) -> None:
            for n in range(25):
                if (i + n) % 2:
                    if "planning_status" not in t.fetch_device_msg(robot.serial):
                        errors.append("device message without status")
                elif t.fetch_wifi(robot.serial).get("ip") != "127.0.0.1":
                    errors.append("wifi reply mixed up")

        workers = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=30.0)
        assert not any(w.is_alive() for w in workers)
    assert errors == []


@pytest.mark.parametrize("case", ["wrong key", "refused", "wrong serial"])
def test_refused_sign_in_raises_authentication_error(robot, case):
    host, port = robot.address
    serial, key = robot.serial, robot.key
    if case == "wrong key":
        key = robot.key + "x"
    elif case == "refused":
        robot.refuse_sign_in()
    else:
        serial = "SIM00000000"
    with pytest.raises(AuthenticationError) as err:
        Transport(host, port, serial, key, timeout_s=2.0)
    assert robot.key not in str(err.value)
    robot.refuse_sign_in(False)
    with link(robot) as t:
        assert t.connected


def test_robot_that_cannot_prove_the_key_is_refused():
    with ScriptedRobot(bad_proof=True) as robot:
        with pytest.raises(RobotNotProven, match="did not prove"):
            Transport("127.0.0.1", robot.port, robot.serial, robot.key, timeout_s=2.0)
        assert robot.key.encode() not in robot.received  # only a proof crosses the wire


def test_unreachable_robot_raises_connection_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, not listening
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
        Transport("127.0.0.1", port, "SIM1", "k", timeout_s=1.0)


def test_silent_robot_times_out_then_answers_again(robot):
    with link(robot, timeout_s=0.3) as t:
        robot.go_silent()
        with pytest.raises(TimeoutError):
            t.fetch_device_msg(robot.serial)
        with pytest.raises(TimeoutError):
            t.keep_app_active(robot.serial)
        assert t.connected and robot.keep_active_count == 0
        robot.go_silent(False)
        assert t.fetch_wifi(robot.serial)["name"] == "sim-net"
        host, port = robot.address
        robot.go_silent()
        with pytest.raises(TimeoutError):
            Transport(host, port, robot.serial, robot.key, timeout_s=0.3)


def test_dropped_link_fails_waiting_requests_and_ends_the_stream(robot):
    with link(robot, timeout_s=30.0) as t:
        next_push(t, "HeartBeat")
        robot.go_silent()
        failures: list[BaseException] = []

        def ask() -> None:
            try:
                t.fetch_device_msg(robot.serial)
            except BaseException as exc:  # noqa: BLE001 - the test inspects it
                failures.append(exc)

        waiter = threading.Thread(target=ask)
        waiter.start()
        robot.drop_links()
        waiter.join(timeout=10.0)  # far below the 30 s request timeout
        assert not waiter.is_alive()
        assert len(failures) == 1 and isinstance(failures[0], ConnectionError)
        assert not t.connected and not t.streaming
        with pytest.raises(ConnectionError):
            drain_until_down(t)  # hands out what came before the drop, then raises
        with pytest.raises(ConnectionError):
            t.recv(0)
        with pytest.raises(ConnectionError):
            t.fetch_wifi(robot.serial)
    t.close()  # idempotent


def test_frames_that_pass_their_check_but_make_no_sense_are_dropped_and_told_a_few_times(caplog):
    caplog.set_level(logging.WARNING, logger="tamberlo.transport")
    with ScriptedRobot() as robot:
        with Transport("127.0.0.1", robot.port, robot.serial, robot.key, timeout_s=2.0) as t:
            nonsense = [
                b"this is not json",
                b"[1, 2, 3]",
                b"{" + b"[" * 5000,
                b"PBad/Name\n{}",
                b"PHeartBeat\n[1]",
                b"PHeartBeat\nnot json",
            ]
            for content in nonsense:
                robot.send_sealed(content)
            robot.send_sealed(b'{"no": "id"}')
            robot.push("HeartBeat", {"working_state": 1})
            m = t.recv(5.0)
            assert m.topic == topic(robot.serial, "HeartBeat")
            assert m.data == {"working_state": 1} and m.raw is None
            assert t.connected and t.malformed == len(nonsense)
            assert t.fetch_wifi(robot.serial) == {"echo": "get"}
    texts = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert sum("malformed" in x for x in texts) == 3  # the rest held back
    assert sum("unrecognised" in x for x in texts) == 1


def pushed_names(t, seconds):
    """The names of the pushes that arrive within `seconds`."""
    names, deadline = [], time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        m = t.recv(left)
        if m is not None:
            names.append(m.topic.rsplit("/", 1)[1])
    return names


@pytest.mark.slow
def test_stream_switch_round_trip(robot):
    with link(robot, stream=False) as t:
        assert t.stream is False and t.streaming is False
        # With the stream off the robot still beats, but sends no device messages.
        off = pushed_names(t, 0.6)
        assert "HeartBeat" in off and "DeviceMSG" not in off
        assert t.set_stream(True) is True and t.streaming
        next_push(t, "DeviceMSG")
        assert t.set_stream(False) is False and not t.streaming
        pushed_names(t, 0.3)  # pushes sent before the switch
        assert "DeviceMSG" not in pushed_names(t, 0.6)
        t.stream = True  # assignment tells the robot too
        assert t.stream is True
        next_push(t, "DeviceMSG")
        assert t.streaming


@pytest.mark.slow
def test_job_cycle_and_heartbeats_follow_the_robot(robot):
    """parked -> working (planning 1, 2, 3, with a pause) -> recharging -> parked, awake while
    working and for a while after, asleep later."""
    seen: list[tuple[str, dict]] = []
    with link(robot) as t:
        end = time.monotonic() + 20.0
        while time.monotonic() < end:
            m = t.recv(0.25)
            if m is None:
                continue
            seen.append((m.topic.rsplit("/", 1)[1], m.data))
            phases = [d["phase"] for n, d in seen if n == "DeviceMSG"]
            if "recharging" in phases and phases[-1] == "parked":
                break
    status = [d for n, d in seen if n == "DeviceMSG"]
    phases = [d["phase"] for d in status]
    distinct = [p for i, p in enumerate(phases) if i == 0 or p != phases[i - 1]]
    assert distinct == ["parked", "working", "paused", "working", "recharging", "parked"]
    working = [d for d in status if d["phase"] in ("working", "paused")]
    stages = [d["planning_status"] for d in working]
    assert stages == sorted(stages) and {1, 2, 3} <= set(stages)
    assert all(d["working_state"] == 1 for d in working)
    assert all(d["planning_paused"] == (1 if d["phase"] == "paused" else 0) for d in working)
    assert all(d["recharging_status"] == 1 for d in status if d["phase"] == "recharging")
    assert all(d["planning_status"] == 0 and d["recharging_status"] == 0 for d in status if d["phase"] == "parked")

    def beats_between(first: str, second: str) -> list[int]:
        a = next(i for i, (n, d) in enumerate(seen) if n == "DeviceMSG" and d["phase"] == first)
        b = next(i for i, (n, d) in enumerate(seen) if i > a and n == "DeviceMSG" and d["phase"] == second)
        return [d["working_state"] for n, d in seen[a:b] if n == "HeartBeat"]

    assert set(beats_between("working", "recharging")) == {1}
    after_job = beats_between("recharging", "parked")
    assert after_job[0] == 1 and after_job[-1] == 0 and after_job == sorted(after_job, reverse=True)
    first_beat = next(d for n, d in seen if n == "HeartBeat")
    assert first_beat["working_state"] == 0  # asleep before the first job


def test_move_port_and_locate():
    with SimRobot(speed=100.0, discovery_port=0) as robot:
        dport = robot.discovery_address[1]
        assert locate(robot.serial, dport) == "{}:{}".format(*robot.address)
        with link(robot) as old:
            new_port = robot.move_port()
            with pytest.raises(ConnectionError):
                drain_until_down(old)
        assert robot.address[1] == new_port
        assert locate(robot.serial, dport) == f"127.0.0.1:{new_port}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"{broken", ("127.0.0.1", dport))
            u.sendto(json.dumps({"find": "OTHER"}).encode(), ("127.0.0.1", dport))
        assert locate("OTHER", dport, timeout_s=0.3) is None
        host, port = locate(robot.serial, dport).split(":")
        with Transport(host, int(port), robot.serial, robot.key, timeout_s=2.0) as t:
            assert t.fetch_wifi(robot.serial)["name"] == "sim-net"
    assert locate(robot.serial, dport, timeout_s=0.3) is None  # nobody answers any more
    assert not robot_threads()
    with pytest.raises(RuntimeError):
        robot.start()


def test_key_stays_secret(caplog):
    caplog.set_level(logging.DEBUG)
    with SimRobot(speed=100.0) as robot:
        with link(robot) as t:
            texts = [repr(t), repr(robot)]
            t.fetch_device_msg(robot.serial)
            robot.drop_links()
            with pytest.raises(ConnectionError):
                drain_until_down(t)
        with pytest.raises(AuthenticationError) as err:
            Transport(*robot.address, robot.serial, "not-" + robot.key, timeout_s=2.0)
        texts.append(str(err.value))
    texts += [r.getMessage() for r in caplog.records]
    assert texts and not [x for x in texts if robot.key in x]
    other = SimRobot()
    assert other.key != robot.key and len(other.key) >= 16


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.1.20", "::", "robot.example"])
def test_sim_serves_loopback_only(host):
    with pytest.raises(ValueError):
        SimRobot(host=host)


@pytest.mark.parametrize("speed", [0.25, 1.0, 30.0, 120.0, 1000.0])
def test_the_built_in_robot_starts_its_first_job_within_ten_seconds_whatever_its_speed(speed):
    """The robot `tamberlo record` and `tamberlo simulate` start: whoever watches sees a job
    soon; until then its progress says that no job has run, and later cycles keep their length."""
    before = set(robot_threads())
    robot = start_sim(serial=None, key=None, port=0, speed=speed)
    try:
        step = speed / 20  # a twentieth of a real second
        first = next(i * step for i in range(1, 100_000) if robot.device_msg(i * step)["phase"] == "working")
        assert first / speed <= 10.0
        for t in (0.0, first - step):
            assert robot.device_msg(t)["phase"] == "parked"
            assert robot.plan_feedback(t) == {"job": 0, "done": False, "no_job_yet": True}
        assert robot.plan_feedback(first)["job"] == 1 and robot.plan_feedback(first)["done"] is False
        cycle = 1200.0 + 1800.0 + 600.0
        assert robot.device_msg(first + cycle - step)["phase"] == "parked"
        assert robot.plan_feedback(first + cycle - step) == {
            "job": 1,
            "percent": 100.0,
            "area_m2": 84.0,
            "elapsed_s": 1800.0,
            "done": True,
        }
        assert robot.device_msg(first + cycle)["phase"] == "working"
        assert robot.plan_feedback(first + cycle)["job"] == 2
    finally:
        robot.stop()
    assert join_threads([t for t in robot_threads() if t not in before], 10.0) == []
