"""Adds 50 samples to session 1 of a file store and exits without closing the store, while a
daemon thread still adds to session 2 and queries the store. Run by test_storage.py, which holds
it to a quiet exit that keeps the 50 samples.

    python store_left_at_exit.py FILE
"""

import sys
import threading

from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

s = Storage(sys.argv[1], commit_every_s=3600)
for i in range(50):
    s.add(Message(topic=topic("SN1", "HeartBeat"), ts=float(i), data={}), 1)


def busy():  # a daemon thread still using the store while the interpreter exits
    while True:
        s.add(Message(topic=topic("SN1", "HeartBeat"), ts=1.0, data={}), 2)
        s.query("SELECT count(*) FROM samples")


threading.Thread(target=busy, daemon=True).start()
