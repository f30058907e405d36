"""The recording process that test_sigkill.py kills: one session that it ends itself, then one
that runs until it is killed. It reports, as it goes, how many messages its recorder had handed
to the store by a given moment (monotonic clock, which both processes share). With `busy` its
loops read and write the store all the time (and every read commits what is queued); without,
only the store's own background commits put the samples into the file.

    python killed_recorder.py FILE HOST PORT SERIAL KEY FIRST_SESSION_S busy|quiet

It prints `ready`, then `started ID` for each session, `added ID MESSAGES MONOTONIC_TIME` every
fiftieth of a second and `ended ID` once the first session has ended.
"""

import sys
import time

from support.intervals import shrink_intervals
from tamberlo.service import RecorderService
from tamberlo.storage import Storage
from tamberlo.transport import Transport

path, host, port, serial, key, first_s, busy = sys.argv[1:]
if busy == "busy":
    shrink_intervals(0.1)

store = Storage(path, commit_every_s=0.1)
svc = RecorderService(store, lambda: Transport(host, int(port), serial, key, timeout_s=2.0), serial=serial)


def say(*words):
    print(*words, flush=True)


say("ready")
for ends in (True, False):
    assert svc.start("sigkill") is True
    sid = svc._recorder.session_id
    say("started", sid)
    until = time.monotonic() + (float(first_s) if ends else 1e9)
    while time.monotonic() < until:
        n = svc.status()["messages"]
        say("added", sid, n, time.monotonic())
        time.sleep(0.02)
    if ends:
        assert svc.stop() is True
        say("ended", sid)
