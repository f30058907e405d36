"""A recorder in a process of its own: it holds the file, adds samples to a session of its own
and commits them every hundredth of a second until a line comes on its standard input, noting
the longest commit. Run by test_retention.py beside a purge of the same file.

    python holding_writer.py FILE

It prints `session ID` once it records, and `wrote SAMPLES LONGEST_COMMIT_S` at the end.
"""

import sys
import threading
import time

from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

store = Storage(sys.argv[1], hold=True)
sid = store.begin_session("SN1", "live", time.time())
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
print("session", sid, flush=True)
n, longest = 0, 0.0
while not stop.is_set():
    for _ in range(5):
        store.add(Message(topic=topic("SN1", "HeartBeat"), ts=time.time(), data={"n": n}), sid)
        n += 1
    t0 = time.perf_counter()
    store.flush()
    store.query("SELECT count(*) FROM samples WHERE session_id = ?", (sid,))
    longest = max(longest, time.perf_counter() - t0)
    stop.wait(0.01)
store.end_session(sid, time.time())
store.close()
print("wrote", n, longest, flush=True)
