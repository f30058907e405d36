"""What the robot link lets through, over real loopback TCP: only a robot that holds the key, only
its frames as it sent them, in order and once, and nothing readable on the wire after the
sign-in; peers that would hijack, wedge or trick it end in a bounded time."""

from __future__ import annotations

import logging
import os
import socket
import threading
import time

import pytest

from support.common import wait_for
from support.peers import EndlessLines, Relay, ScriptedRobot, StandIn, Trickler
from tamberlo import wire
from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.throttle import Throttle
from tamberlo.transport import AuthenticationError, Cutoff, ProtocolMismatch, RobotNotProven, SignInFailed, Transport

# A robot that beats and streams its status several times a second.
pytestmark = pytest.mark.robot(speed=600.0)


def through(peer, robot, **kw) -> Transport:
    kw.setdefault("timeout_s", 2.0)
    return Transport(*peer.address, robot.serial, robot.key, **kw)


def until_down(t: Transport, deadline_s: float = 10.0) -> list:
    """The messages handed out until the link is down; fails if it stays up."""
    got, end = [], time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            m = t.recv(0.2)
        except ConnectionError:
            return got
        if m is not None:
            got.append(m)
    raise AssertionError("the link stayed up")


def warnings(caplog, text: str) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and text in r.getMessage()]


# -- who may sign in ------------------------------------------------------------------------


def test_a_stand_in_that_hands_the_sign_in_on_gets_no_request_answered(robot, caplog):
    caplog.set_level(logging.INFO)
    own = {"op": "get", "what": "device_msg", "serial": robot.serial, "id": 1}
    with StandIn(robot.address, then=own) as stand_in:
        with through(stand_in, robot):
            assert stand_in.robot_closed.wait(10.0)  # the robot ended the link at its request
        said = b"".join(stand_in.answers[1:])
    assert b"planning_status" not in said and b"DeviceMSG" not in said
    assert warnings(caplog, f"simulated robot {robot.serial} closed the link from")


@pytest.mark.parametrize("case", ["own nonce", "reflected proof"])
def test_a_proof_made_for_one_connection_or_role_does_not_sign_in_another(robot, case, caplog):
    caplog.set_level(logging.INFO, logger="tamberlo.sim")
    with StandIn(robot.address, own_nonce=case == "own nonce", reflect=case == "reflected proof") as stand_in:
        expected = (AuthenticationError, "refused") if case == "own nonce" else (RobotNotProven, "did not prove")
        with pytest.raises(expected[0], match=expected[1]):
            through(stand_in, robot)
    if case == "own nonce":  # handed on to the robot, which refused it
        assert [r for r in caplog.records if "refused a sign-in" in r.getMessage()]


def test_a_sign_in_line_sent_back_to_the_robot_is_refused(robot):
    """A peer that answers the robot's hello with the robot's own nonce learns no proof."""
    with socket.create_connection(robot.address, timeout=5.0) as sock:
        reader = wire.Wire(sock)
        hello = reader.read_line(time.monotonic() + 5.0, 5.0)
        sock.sendall(
            wire.encode_line(
                {
                    "op": "sign_in",
                    "protocol": wire.PROTOCOL,
                    "serial": robot.serial,
                    "nonce": hello["nonce"],
                    "stream": True,
                    "proof": "0" * 64,
                }
            )
        )
        answer = reader.read_line(time.monotonic() + 5.0, 5.0)
    assert answer == {"ok": False, "error": "sign-in refused"}


@pytest.mark.parametrize(
    "theirs, says",
    [
        ({"challenge": "abc"}, "speaks link protocol 1; this program speaks protocol 2"),
        ({"protocol": 3, "nonce": "n" * 32}, "speaks link protocol 3; this program speaks protocol 2"),
        ({"protocol": "two", "nonce": "n" * 32}, "an unknown version"),
    ],
)
def test_a_robot_of_another_protocol_version_is_told_in_one_line(theirs, says):
    class Other(Trickler):
        def serve(self, conn):
            conn.sendall(wire.encode_line(theirs))
            self._closing.wait(10.0)

    with Other() as other:
        with pytest.raises(ProtocolMismatch) as err:
            Transport(*other.address, "SN1", "k" * 16, timeout_s=2.0)
    assert says in str(err.value) and "\n" not in str(err.value)


def test_a_link_of_another_protocol_version_is_told_by_the_robot(robot):
    with socket.create_connection(robot.address, timeout=5.0) as sock:
        reader = wire.Wire(sock)
        reader.read_line(time.monotonic() + 5.0, 5.0)
        sock.sendall(wire.encode_line({"op": "sign_in", "serial": robot.serial, "nonce": "x" * 32, "proof": "0"}))
        answer = reader.read_line(time.monotonic() + 5.0, 5.0)
    assert answer["ok"] is False and answer["protocol"] == wire.PROTOCOL
    assert "protocol 2" in answer["error"]


# -- frames as the robot sent them, or the link ends ------------------------------------------


def _flip(unit: bytes) -> bytes:
    data = bytearray(unit)
    data[len(data) // 2] ^= 0x10
    return bytes(data)


def _made_up(unit: bytes) -> bytes:
    return unit[:4] + os.urandom(len(unit) - 4)


HELD: list[bytes] = []

# direction, what the relay does to the second frame after the sign-in
MEDDLING = {
    "a flipped bit": ("down", lambda unit: [_flip(unit)]),
    "a replayed frame": ("down", lambda unit: [unit, unit]),
    "a dropped frame": ("down", lambda unit: []),
    "a made-up frame": ("down", lambda unit: [unit, _made_up(unit)]),
    "a frame far too long": ("down", lambda unit: [(1 << 30).to_bytes(4, "big") + unit[4:]]),
    "a replayed request": ("up", lambda unit: [unit, unit]),
}


@pytest.mark.parametrize("case", list(MEDDLING))
def test_a_frame_altered_replayed_dropped_or_made_up_ends_the_link_and_is_told_once(robot, case, caplog):
    caplog.set_level(logging.WARNING)
    direction, meddle = MEDDLING[case]
    lines = Relay.SIGN_IN_LINES[direction]

    def meddler(way, n, unit, pair):
        return meddle(unit) if way == direction and n == lines + 1 else [unit]

    with Relay(robot.address, meddler) as relay:
        with through(relay, robot) as t:
            if direction == "up":
                t.fetch_wifi(robot.serial)
                try:
                    t.fetch_wifi(robot.serial)  # sent twice; the robot takes the copy for tampering
                except ConnectionError:
                    pass
            got = until_down(t)
    if direction == "down":
        assert len(got) <= 2  # only what came before the meddled frame
        told = warnings(caplog, f"link to {t.host} went down")
        assert len(told) == 1 and "tampered with" in told[0]
    else:
        assert len(warnings(caplog, f"simulated robot {robot.serial} closed the link")) == 1


def test_a_frame_of_another_connection_ends_the_link(robot, caplog):
    caplog.set_level(logging.WARNING)
    with Relay(robot.address) as relay:
        with through(relay, robot) as first:
            wait_for(lambda: len(relay.pairs[0].seen["down"]) >= 4)
        old = relay.pairs[0].seen["down"][3]
        with through(relay, robot) as second:
            wait_for(lambda: len(relay.pairs) > 1 and len(relay.pairs[1].seen["down"]) >= 4)
            relay.pairs[1].send("down", old)
            until_down(second)
    assert first is not second
    told = warnings(caplog, f"link to {second.host} went down")
    assert len(told) == 1 and "tampered with" in told[0]


def test_nothing_readable_crosses_the_wire_after_the_sign_in(robot):
    with Relay(robot.address) as relay:
        with through(relay, robot) as t:
            status = t.fetch_device_msg(robot.serial)
            t.keep_app_active(robot.serial)
            assert wait_for(lambda: len(relay.pairs[0].seen["down"]) >= 10)
        pair = relay.pairs[0]
    after = b"".join(pair.seen["down"][2:] + pair.seen["up"][1:])
    for readable in (
        robot.serial.encode(),
        b"planning_status",
        b"HeartBeat",
        b"keep_app_active",
        str(status["battery"]).encode() + b",",
        wire.key_bytes(robot.key),
    ):
        assert readable not in after
    assert wire.key_bytes(robot.key) not in b"".join(pair.seen["up"] + pair.seen["down"])


def test_a_relay_that_adds_made_up_status_messages_gets_none_of_them_stored(robot, store, caplog):
    caplog.set_level(logging.WARNING)
    made_up = [
        wire.Sealer(os.urandom(32)).seal(wire.push_frame("DeviceMSG", {"made_up": i, "planning_status": 9}))
        for i in range(5)
    ]

    def add_after_sign_in(way, n, unit, pair):
        return [unit, *made_up] if way == "down" and n == 2 else [unit]

    with Relay(robot.address, add_after_sign_in) as relay:
        rec = Recorder(
            transport=through(relay, robot), storage=store, serial=robot.serial, note=None, idle_interval_s=0.0
        )
        with pytest.raises(ConnectionError, match="tampered with"):
            rec.run()
    assert store.query("SELECT count(*) FROM samples WHERE data LIKE '%made_up%' OR planning_status = 9")[0][0] == 0
    assert "tampered with" in store.sessions()[-1]["error"]


# -- bounded waits -----------------------------------------------------------------------------


@pytest.mark.parametrize("peer", [Trickler, EndlessLines])
def test_a_peer_that_trickles_or_babbles_ends_the_sign_in_within_its_deadline(peer, monkeypatch):
    monkeypatch.setattr(wire, "SIGN_IN_TIMEOUT_S", 1.0)
    with peer(every_s=0.2) if peer is Trickler else peer() as p:
        began = time.monotonic()
        with pytest.raises((TimeoutError, SignInFailed)):
            Transport(*p.address, "SN1", "k" * 16, timeout_s=0.5)
        assert time.monotonic() - began < 0.5 + 1.0 + 1.0  # a wait, the deadline, and a margin


@pytest.mark.slow
def test_a_robot_that_takes_nothing_in_holds_no_request_past_its_deadline():
    took: list[float] = []

    def ask(t: Transport) -> None:
        while t.connected:
            began = time.monotonic()
            try:
                t.keep_app_active("x" * 60000)
            except (TimeoutError, ConnectionError):
                pass
            took.append(time.monotonic() - began)

    with ScriptedRobot(deaf=True) as robot:
        with Transport(*robot.address, robot.serial, robot.key, timeout_s=0.5) as t:
            t._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)  # full at once
            robot.link.conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            askers = [threading.Thread(target=ask, args=(t,)) for _ in range(3)]
            for asker in askers:
                asker.start()
            for asker in askers:
                asker.join(10.0)
            assert not any(asker.is_alive() for asker in askers)
    assert took and max(took) < 0.5 + 0.5


def test_a_cut_off_link_gives_up_its_sign_in_and_every_later_one(robot):
    with Trickler() as slow:
        cutoff = Cutoff()
        failure: list[BaseException] = []

        def sign_in():
            try:
                Transport(*slow.address, "SN1", "k" * 16, timeout_s=30.0, cutoff=cutoff)
            except BaseException as exc:  # noqa: BLE001 - the test inspects it
                failure.append(exc)

        thread = threading.Thread(target=sign_in)
        thread.start()
        assert wait_for(lambda: slow.connections == 1)
        assert wait_for(lambda: cutoff.sign_ins() == 1)
        thread.join(5.0)
        assert not thread.is_alive() and isinstance(failure[0], ConnectionError)
    with Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0, cutoff=cutoff) as live:
        assert cutoff.everything() == 1
        until_down(live)
    with pytest.raises(ConnectionError, match="given up"):
        Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0, cutoff=cutoff)


def test_a_short_key_is_weak_and_the_robot_s_own_is_not():
    assert wire.weak_key("k" * 15) and not wire.weak_key("k" * 16)
    assert not wire.weak_key(SimRobot().key)


def test_a_warning_a_peer_repeats_is_told_three_times_then_once_a_minute_with_a_count(caplog):
    caplog.set_level(logging.WARNING, logger="tamberlo.test")
    now = [0.0]
    told = Throttle(logging.getLogger("tamberlo.test"), clock=lambda: now[0])
    for second in range(0, 150):
        now[0] = float(second)
        for peer in ("a", "b"):
            told.warning(peer, "dropped a frame from %s", peer)
    texts = [r.getMessage() for r in caplog.records]
    assert texts.count("dropped a frame from a") == 3
    assert [t for t in texts if t.startswith("dropped a frame from a (")] == [
        "dropped a frame from a (59 more like it since the last told)",  # at 62 s
        "dropped a frame from a (59 more like it since the last told)",
    ]  # at 122 s
    assert len(texts) == 2 * 5
