"""A recording process killed with SIGKILL at a random moment, twenty times in a row on one file:
the file reopens every time, every session that ended keeps its samples, the interrupted one
is recognisable by its missing end, and what was stored a second before the kill is there."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from support.common import program, program_env
from tamberlo.storage import Storage

ROUNDS = 20
KEY = "sigkill-test-key"


class Child:
    """The recording process (programs/killed_recorder.py), its report lines collected as they come."""

    def __init__(self, path, sim, first_s, busy, err_path):
        host, port = sim.address
        self._err = open(err_path, "w")
        self.proc = subprocess.Popen(
            [
                sys.executable,
                program("killed_recorder"),
                str(path),
                host,
                str(port),
                sim.serial,
                KEY,
                repr(first_s),
                "busy" if busy else "quiet",
            ],
            stdout=subprocess.PIPE,
            stderr=self._err,
            text=True,
            cwd=os.path.dirname(path),
            env=program_env(),
        )
        self.lines = []
        self.ready = threading.Event()
        self._reader = threading.Thread(target=self._read, name="sigkill-child-reader", daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.endswith("\n"):
                break  # cut short by the kill: unbuffered, print() writes a line in pieces
            words = line.split()
            self.lines.append(words)
            if words == ["ready"]:
                self.ready.set()
        self.ready.set()

    def kill(self):
        """SIGKILL; returns the monotonic time just before it was sent."""
        at = time.monotonic()
        self.proc.send_signal(signal.SIGKILL)
        self.close()
        return at

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._reader.join(10)
        assert not self._reader.is_alive()
        self.proc.stdout.close()
        self._err.close()

    def _with_session(self, word):
        # a session that got no id within start's wait reports None: nothing to hold it to
        return [w for w in self.lines if w[0] == word and w[1].isdigit()]

    def sessions(self, word):
        return {int(w[1]) for w in self._with_session(word)}

    def reports(self):
        """(session id, messages handed to the store, by when) for every report line."""
        return [(int(w[1]), int(w[2]), float(w[3])) for w in self._with_session("added")]


def read_file(path):
    """Reopens the file with the store and returns {session id: (samples, ended_at)}."""
    store = Storage(path)
    try:
        assert [tuple(r) for r in store.query("PRAGMA integrity_check")] == [("ok",)]
        return {s["id"]: (sum(s["counts"].values()), s["ended_at"]) for s in store.sessions()}
    finally:
        store.close()


# One job cycle of an hour's robot time in six seconds, shared by every round.
@pytest.mark.slow
@pytest.mark.robot(key=KEY, speed=600.0)
def test_sigkill_at_random_moments_costs_no_completed_session(tmp_path, robot):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    path = tmp_path / "rec.sqlite3"
    before: dict[int, tuple] = {}
    checked_reports = 0
    for n in range(ROUNDS):
        where = f"round {n}, seed {seed}"
        first_s = rng.uniform(0.05, 0.3)
        # Half the rounds, busy and quiet alike, last until the second session is about a second old.
        delay = rng.uniform(first_s + 1.2, first_s + 1.6) if n % 4 >= 2 else rng.uniform(0.0, first_s + 1.2)
        err_path = tmp_path / f"child-{n}.err"
        child = Child(path, robot, first_s, n % 2 == 0, err_path)
        try:
            assert child.ready.wait(30), where
            assert child.lines and child.lines[0] == ["ready"], f"{where}: {err_path.read_text()[-2000:]}"
            time.sleep(delay)  # the random moment of the kill
            killed_at = child.kill()
        finally:
            child.close()
        assert child.proc.returncode == -signal.SIGKILL, f"{where}: died by itself\n{err_path.read_text()[-2000:]}"

        after = read_file(path)

        # Sessions of earlier rounds, ended or interrupted, are exactly as they were.
        for sid, seen in before.items():
            assert after.get(sid) == seen, f"{where}: session {sid} was {seen}, now {after.get(sid)}"

        new = sorted(set(after) - set(before))
        assert all(sid > max(before, default=0) for sid in new), where
        assert child.sessions("started") <= set(new), where
        # A session the process saw end has its end stored; only the newest can lack one.
        for sid in child.sessions("ended"):
            assert after[sid][1] is not None, f"{where}: ended session {sid} has no end"
        interrupted = [sid for sid in new if after[sid][1] is None]
        assert interrupted in ([], new[-1:]), f"{where}: sessions without an end: {interrupted}"

        # What the recorder handed to the store a second before the kill is in the file; an
        # ended session holds at least all it was ever handed.
        for sid, handed, at in child.reports():
            if at <= killed_at - 1.0 or sid in child.sessions("ended"):
                assert after[sid][0] >= handed, f"{where}: session {sid} has {after[sid][0]} of {handed}"
                checked_reports += 1
        before = after

    assert checked_reports > 0
