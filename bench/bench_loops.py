"""Cost of the service's loop steps and reports, and the idle cost of a running session.

Prints two tables: microseconds per call of each loop step and report, over in-process
collaborators (an in-memory store, a link that answers at once), and the CPU share of a
session with the default intervals while the robot is parked and idle.

    python bench/bench_loops.py [--idle-seconds 60]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import timeit

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support.common import FakeLink, FakeRecorder
from tamberlo import service
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport


def instant_link():
    """A link that answers every request at once, as a robot at work would."""
    return FakeLink(
        device_msg={"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0},
        plan_feedback={"percent": 42},
        seconds_since_message=1.5,
    )


def per_call_us(fn, number):
    best = min(timeit.repeat(fn, number=number, repeat=5))
    return best / number * 1e6


def step_table(number):
    service.Recorder = FakeRecorder
    store = Storage(":memory:", commit_every_s=3600.0)
    serial = "BENCH1"
    now = time.time()
    store.add(
        Message(
            topic=topic(serial, "DeviceMSG"),
            ts=now,
            data={"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0},
            raw=None,
        ),
        1,
    )
    store.add(Message(topic=topic(serial, "HeartBeat"), ts=now, data={"working_state": 1}, raw=None), 1)
    store.flush()
    link = instant_link()
    svc = service.RecorderService(store, lambda: link, serial=serial, data_saver=lambda: False)
    svc.start()
    svc._wifi_seen_at = time.time()
    saver_svc = service.RecorderService(store, lambda: link, serial=serial, data_saver=lambda: True)
    saver_svc._recorder = svc._recorder

    # Steps that store something would grow the store without bound; count them on a
    # store that keeps nothing between runs.
    class Sink:
        def add(self, message, session_id):
            pass

        def flush(self):
            pass

        query = store.query

    sink_svc = service.RecorderService(Sink(), lambda: link, serial=serial)
    sink_svc._recorder = svc._recorder
    rows = [
        ("_snapshot_once() (stores nothing)", lambda: sink_svc._snapshot_once()),
        ("_snapshot_once(wifi=False)", lambda: sink_svc._snapshot_once(wifi=False)),
        ("_job_flags()", svc._job_flags),
        ("_job_flags_moved(before)", lambda: svc._job_flags_moved((2, 0, 1, 0))),
        ("_job_phase()", svc._job_phase),
        ("_progress_is_fresh()", svc._progress_is_fresh),
        ("progress_once() (a read)", sink_svc.progress_once),
        ("_store_progress(session, link)", lambda: sink_svc._store_progress(1, link)),
        ("keep_active_once()", sink_svc.keep_active_once),
        ("wifi_once()", svc.wifi_once),
        ("_robot_awake()", svc._robot_awake),
        ("_saver_tick() (saver off)", svc._saver_tick),
        ("_saver_tick(now) (saver on, nothing due)", lambda: saver_svc._saver_tick(now=saver_svc._saver_last_reading)),
        ("_saver_on()", svc._saver_on),
        ("_transport()", svc._transport),
        ("running", lambda: svc.running),
        ("health()", svc.health),
        ("status()", svc.status),
        ("uptime()", svc.uptime),
    ]
    saver_svc._saver_last_reading = saver_svc._saver_last_progress = time.time()
    out = [(name, per_call_us(fn, number)) for name, fn in rows]
    svc.stop()
    store.close()
    return out


def idle_share(seconds, full_stack):
    """CPU seconds per wall second of this process while a session idles."""
    service.Recorder = Recorder if full_stack else FakeRecorder
    store = Storage(":memory:")
    sim = None
    if full_stack:
        # A parked robot that stays parked and asleep for the whole measurement.
        sim = SimRobot(speed=1.0, parked_s=10_000.0, awake_after_s=0.0).start()
        host, port = sim.address
        factory = lambda: Transport(host, port, sim.serial, sim.key)  # noqa: E731
        serial = sim.serial
    else:
        factory = instant_link
        serial = "IDLE1"
    svc = service.RecorderService(store, factory, serial=serial)
    svc.start()
    time.sleep(6.0)  # past the first snapshot
    c0, t0 = time.process_time(), time.monotonic()
    time.sleep(seconds)
    share = (time.process_time() - c0) / (time.monotonic() - t0)
    svc.stop()
    store.close()
    if sim:
        sim.stop()
    return share


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--number", type=int, default=2000, help="calls per timing run")
    ap.add_argument("--idle-seconds", type=float, default=60.0)
    args = ap.parse_args(argv)
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    print("\n| loop step or report | µs per call |\n|---|---|")
    for name, us in step_table(args.number):
        print(f"| {name} | {us:.2f} |")
    print("\n| idle session, default intervals | CPU, % of one core |\n|---|---|")
    for label, full in (
        ("service over in-process collaborators", False),
        ("whole stack: simulated robot, link, recorder, store", True),
    ):
        print(f"| {label} | {idle_share(args.idle_seconds, full) * 100:.3f} |")


if __name__ == "__main__":
    main()
