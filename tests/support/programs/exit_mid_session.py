"""Records the simulated robot and lets the interpreter exit while the session runs, without a
stop: its daemon threads are mid-wait (`waiting`) or, with `busy`, wake all the time, so that some
wake during finalization. Run by test_exit.py, which holds it to a clean exit.

    python exit_mid_session.py waiting|busy FILE
"""

import sys
import threading
import time

from support.intervals import LOOP_PERIODS
from tamberlo import service
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport

busy = sys.argv[1] == "busy"
if busy:  # loops that wake all the time, so that some wake during finalization
    for name in LOOP_PERIODS:
        setattr(service, name, 0.001)
    service.FOLLOW_UP_AT_S = (0.001, 0.002, 0.003, 0.004, 60.0)
sim = SimRobot(speed=600.0).start()
store = Storage(sys.argv[2])
host, port = sim.address
svc = service.RecorderService(
    store,
    lambda: Transport(host, port, sim.serial, sim.key),
    serial=sim.serial,
    data_saver=(lambda: int(time.time() * 100) % 2) if busy else None,
)
assert svc.start()
deadline = time.monotonic() + 5
while svc.status()["messages"] < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
svc.follow_up()
time.sleep(0.2)
print("exiting with", threading.active_count(), "threads", flush=True)
