"""The recorder over a real link and a real file store."""

from __future__ import annotations

import queue
import threading

import pytest

from support.common import stored_kinds, wait_for
from support.peers import ScriptedRobot
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.recorder import Recorder
from tamberlo.storage import Storage
from tamberlo.transport import Transport

# One job cycle of an hour's robot time in twelve seconds.
pytestmark = pytest.mark.robot(speed=300.0)


class Running:
    """A recorder's run() on its own thread, with what it raised."""

    def __init__(self, recorder: Recorder) -> None:
        self.recorder = recorder
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, name="recorder")
        self.thread.start()

    def _run(self) -> None:
        try:
            self.recorder.run()
        except BaseException as exc:  # noqa: BLE001 - the test inspects it
            self.error = exc

    def join(self) -> None:
        self.thread.join(timeout=10.0)
        assert not self.thread.is_alive()


def recorder_for(transport, store, serial, idle_interval_s=300.0, note="test") -> Recorder:
    return Recorder(transport=transport, storage=store, serial=serial, note=note, idle_interval_s=idle_interval_s)


def session(store: Storage, session_id: int) -> dict:
    return next(s for s in store.sessions() if s["id"] == session_id)


def test_records_the_stream_into_a_session(robot, store):
    ids = []
    for note in ("first", "second"):
        link = Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0)
        rec = recorder_for(link, store, robot.serial, idle_interval_s=0.0, note=note)
        assert rec.session_id is None and rec.transport is link
        running = Running(rec)
        assert wait_for(lambda: rec.counts[1].get("heart_beat", 0) >= 3 and rec.counts[1].get("device_msg", 0) >= 2)
        rec.stop()
        running.join()
        assert running.error is None
        total, by_kind = rec.counts
        assert stored_kinds(store, rec.session_id) == by_kind
        assert total == sum(by_kind.values())
        rec.counts[1]["heart_beat"] = -1  # a copy, not the recorder's own
        assert rec.counts == (total, by_kind)
        row = session(store, rec.session_id)
        assert row["note"] == note and row["serial"] == robot.serial
        assert row["ended_at"] >= row["started_at"] and row["error"] is None
        assert not link.connected  # the session's link is closed with it
        hb = store.query(
            "SELECT hb_working_state FROM samples WHERE session_id = ? AND kind = 'heart_beat'", (rec.session_id,)
        )
        assert {r["hb_working_state"] for r in hb} <= {0, 1}
        ids.append(rec.session_id)
    assert ids[1] != ids[0]


def test_link_drop_ends_the_session_with_the_error(robot, store):
    link = Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0)
    rec = recorder_for(link, store, robot.serial)
    running = Running(rec)
    assert wait_for(lambda: rec.counts[0] >= 2)
    robot.drop_links()
    running.join()
    assert isinstance(running.error, ConnectionError)
    row = session(store, rec.session_id)
    assert row["ended_at"] is not None and row["error"].startswith("ConnectionError")
    total, by_kind = rec.counts
    assert total >= 2 and stored_kinds(store, rec.session_id) == by_kind


def test_stop_before_run_records_nothing(robot, store):
    link = Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0)
    rec = recorder_for(link, store, robot.serial)
    rec.stop()
    rec.run()
    assert rec.session_id is None and store.sessions() == []
    assert not link.connected


def test_wifi_details_wait_for_the_session(robot, store):
    link = Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0)
    rec = recorder_for(link, store, robot.serial)
    rec.stamp_wifi({"name": "early-net", "rssi": -61})
    running = Running(rec)
    assert wait_for(lambda: rec.session_id is not None)
    assert wait_for(lambda: (session(store, rec.session_id)["wifi"] or {}).get("name") == "early-net")
    rec.stamp_wifi(link.fetch_wifi(robot.serial))
    assert session(store, rec.session_id)["wifi"]["name"] == "sim-net"
    rec.stop()
    running.join()
    rec.stamp_wifi({"name": "too-late"})
    assert session(store, rec.session_id)["wifi"]["name"] == "sim-net"


A, B = {"planning_status": 0, "phase": "parked"}, {"planning_status": 1, "phase": "working"}
SCRIPT = [  # (name, data, stored when the idle interval covers it)
    ("DeviceMSG", A, True),  # no heartbeat yet: the robot is not known to be idle
    ("DeviceMSG", A, True),
    ("HeartBeat", {"working_state": 0}, True),
    ("HeartBeat", {"working_state": 0}, False),
    ("DeviceMSG", A, False),
    ("DeviceMSG", B, True),
    ("DeviceMSG", A, True),  # differs from the last one stored under its topic
    ("HeartBeat", {"working_state": 1}, True),
    ("DeviceMSG", A, True),  # awake: everything is stored
    ("HeartBeat", {"working_state": 1}, True),
]


@pytest.mark.parametrize("idle_interval_s", [3600.0, 0.0])
def test_idle_rule(store, idle_interval_s):
    with ScriptedRobot() as robot:
        link = Transport("127.0.0.1", robot.port, robot.serial, robot.key, timeout_s=2.0)
        rec = recorder_for(link, store, robot.serial, idle_interval_s=idle_interval_s)
        running = Running(rec)
        for name, data, _ in SCRIPT:
            robot.push(name, data)
        assert wait_for(lambda: rec.counts[0] + rec.skipped_idle == len(SCRIPT))
        rec.stop()
        running.join()
    assert running.error is None
    assert not [t for t in threading.enumerate() if t.name == "transport-reader" and t.is_alive()]
    kept = [(n, d) for n, d, stored in SCRIPT if stored or idle_interval_s == 0.0]
    assert rec.skipped_idle == len(SCRIPT) - len(kept)
    rows = store.query(
        "SELECT kind, planning_status, hb_working_state FROM samples WHERE session_id = ? ORDER BY id",
        (rec.session_id,),
    )
    expected = [
        ("device_msg", d["planning_status"], None) if n == "DeviceMSG" else ("heart_beat", None, d["working_state"])
        for n, d in kept
    ]
    assert [tuple(r) for r in rows] == expected


class QueuedLink:
    """A link whose stream is what the test puts on its queue."""

    def __init__(self) -> None:
        self.stream: queue.Queue = queue.Queue()

    def recv(self, timeout_s):
        try:
            return self.stream.get(timeout=timeout_s)
        except queue.Empty:
            return None


def test_counts_by_kind_are_the_kinds_the_store_files_under(store):
    link = QueuedLink()
    rec = recorder_for(link, store, "SN1", idle_interval_s=0.0)
    running = Running(rec)
    topics = [
        topic("SN1", "BatteryInfo"),
        topic("SN1", "dock/HeartBeat"),
        topic("SN1", "a/device/DeviceMSG"),
        topic("", "HeartBeat"),
        "elsewhere/plan_feedback",
        topic("SN1", ""),
    ]
    for i, name in enumerate(topics):
        link.stream.put(Message(topic=name, ts=1000.0 + i, data={"working_state": 1}))
    assert wait_for(lambda: rec.counts[0] == len(topics))
    rec.stop()
    running.join()
    assert running.error is None
    assert rec.counts[1] == stored_kinds(store, rec.session_id)
