"""Fills a file under a file-size limit of the process (SIGXFSZ ignored, so that a write past it
fails instead of ending the process), flushing every 20 samples: first well within the limit;
then while a reader keeps the log from being moved into the file, until that reader is done;
then until the file cannot take one more sample, and with the robot's budget overflowing;
then it raises the limit again. Prints what it saw at each step as JSON. Run by
test_disk_full.py.

    python under_a_size_limit.py FILE LIMIT_BYTES ROBOT_WAITING_BYTES
"""

import json
import os
import resource
import signal
import sqlite3
import sys

from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage, StoreFull

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, limit, robot_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
store = Storage(path, commit_every_s=3600, robot_waiting_bytes=robot_bytes)
added = 0


def add(n, every=20):
    global added
    full = 0
    for _ in range(n):
        store.add(Message(topic("SN1", "HeartBeat"), float(added), {"seq": added, "pad": "x" * 150}), 1)
        added += 1
        if added % every == 0:
            try:
                store.flush()
            except StoreFull:
                full += 1
    return full


def seqs():
    with sqlite3.connect(path) as conn:
        return [json.loads(d)["seq"] for (d,) in conn.execute("SELECT data FROM samples ORDER BY id")]


def sizes():
    return [os.path.getsize(path + end) for end in ("", "-wal")]


seen = {"within": {"full": add(600), "stored": len(seqs())}}
reader = sqlite3.connect(path, isolation_level=None)
reader.execute("BEGIN")
reader.execute("SELECT count(*) FROM samples").fetchone()  # a snapshot the log must keep
full = 0
while not full and added < 5000:
    full = add(20)
at = seen["blocked"] = {"added": added, "trouble": store.trouble}
reader.execute("COMMIT")
store.flush()
at.update(stored=len(seqs()), trouble_after=store.trouble)
full = 0
while not full and added < 20_000:
    full = add(20)
at = seen["full"] = {"added": added, "stored": len(seqs()), "sizes": sizes(), "trouble": store.trouble}
try:
    store.flush()
except StoreFull:
    at["again"] = "full"
at["stored_again"] = len(seqs())
add(400, every=10**9)
at["losses"] = {reason: n for reason, (n, _, _) in store.losses("SN1").by_reason().items()}
at["dropped"] = store.dropped
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
store.flush()
seen["raised"] = {"added": added, "trouble": store.trouble, "seqs": seqs()}
store.close()
print(json.dumps(seen))
