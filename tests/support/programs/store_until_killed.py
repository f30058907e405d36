"""Records into a session of a file store until it is killed: 100 samples, flushed, then one
sample a millisecond or so, numbered in `seq`. It prints `flushed SESSION_ID` after the first
100 and `added for 2 s` once it has added for two seconds more. Run by test_storage.py, which
kills it with SIGKILL.

    python store_until_killed.py FILE
"""

import sys
import time

from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

s = Storage(sys.argv[1])
sid = s.begin_session("SN1", "killed", time.time())
heartbeat = topic("SN1", "HeartBeat")
for i in range(100):
    s.add(Message(topic=heartbeat, ts=time.time(), data={"seq": i}), sid)
s.flush()
print("flushed", sid, flush=True)
i, started = 100, time.monotonic()
told = False
while True:
    s.add(Message(topic=heartbeat, ts=time.time(), data={"seq": i}), sid)
    i += 1
    if not told and time.monotonic() - started > 2.0:
        print("added for 2 s", flush=True)
        told = True
    time.sleep(0.001)
