"""Measures retention on a file of a million samples: how long a purge of all of them takes, and
the longest a recorder writing the same file waited for it meanwhile, for `tamberlo purge` in
another process and for the runner (Keeper) inside the recording job; beside them, `tamberlo
purge` while nothing records and one `DELETE` of the same sessions in SQLite's command-line shell,
alone and beside the recorder; with a file made before incremental auto-vacuum, also VACUUM while
nothing records. The `sqlite3` command (Debian's package) is installed when missing.

    python bench/bench_retention.py [--samples 1000000] [--rate 500]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from bench_export import sqlite3_command
from support.common import command_env
from tamberlo.facts import topic
from tamberlo.storage import Storage

DAY = 86_400.0
SESSIONS = 20
KEEP_DAYS = 30
GOAL_S = 0.2  # the longest a recorder may wait for the file while a purge runs beside it
INSERT = (
    "INSERT INTO samples (session_id, serial, kind, topic, ts, planning_status, planning_paused,"
    " working_state, recharging_status, hb_working_state, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)

# The recorder: holds the file, adds samples at `rate` a second to a session of its own in groups
# every 20 ms, commits each group (flush) and runs one of the service's queries after it, the
# way a recording job's loops do, and times both. With `keeper`, it also runs the Keeper through
# its own store. It says "ready", then records until it reads a line (or, with `keeper`, until
# the keeper's first pass is over), and prints its figures as JSON.
RECORDER = r"""
import json, sys, threading, time
from tamberlo import retention
from tamberlo.facts import JOB_FLAGS_SQL, topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

path, rate, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
store = Storage(path, hold=True)
sid = store.begin_session("SN1", "live", time.time())
done = threading.Event()
print("ready", flush=True)
keeper = None
if mode == "keeper":
    keeper = retention.Keeper(store, keep_days=30).start()
    started = time.monotonic()
    threading.Thread(target=lambda: (keeper.wait(1), done.set()), daemon=True).start()
else:
    threading.Thread(target=lambda: (sys.stdin.readline(), done.set()), daemon=True).start()
commits, queries, adds, added = [], [], [], 0
group = max(1, round(rate / 50))
t_start = time.monotonic()
while not done.is_set():
    for _ in range(group):
        t = time.perf_counter()
        store.add(Message(topic=topic("SN1", "HeartBeat"), ts=time.time(), data={"n": added, "working_state": 1}), sid)
        adds.append(time.perf_counter() - t)
        added += 1
    t0 = time.perf_counter()
    store.flush()
    t1 = time.perf_counter()
    store.query(JOB_FLAGS_SQL, ("SN1",))
    t2 = time.perf_counter()
    commits.append(t1 - t0)
    queries.append(t2 - t1)
    done.wait(max(0.0, 0.02 - (t2 - t0)))
took = time.monotonic() - t_start
outcome = None
if keeper is not None:
    keeper.stop()
    outcome = {"took": time.monotonic() - started, "removed": keeper.last.samples,
               "before": keeper.last.size_before, "after": keeper.last.size_after}
store.end_session(sid, time.time())
stored = store.query("SELECT count(*) FROM samples WHERE session_id = ?", (sid,))[0][0]
store.close()
commits.sort()
print(json.dumps({"added": added, "stored": stored, "seconds": took, "commit_max": commits[-1],
                  "commit_p99": commits[int(len(commits) * 0.99)], "query_max": max(queries), "add_max": max(adds),
                  "keeper": outcome}), flush=True)
"""


def build(path: Path, n: int, rng: random.Random, auto_vacuum: bool) -> None:
    """`n` samples in SESSIONS sessions that ended 60 days ago and more, as a recorder files them."""
    Storage(path).close()
    now = time.time()
    per = n // SESSIONS
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        for k in range(SESSIONS):
            start = now - (80 - k) * DAY
            sid = conn.execute(
                "INSERT INTO sessions (serial, note, started_at, ended_at) VALUES (?, ?, ?, ?)",
                ("SN1", "old", start, start + 3600),
            ).lastrowid

            def rows():
                for i in range(per):
                    if i % 3 == 0:
                        status = [rng.choice([0, 1, 2]), 0, rng.randrange(8), rng.randrange(3)]
                        data = {
                            "planning_status": status[0],
                            "battery": rng.randrange(101),
                            "area_m2": round(rng.uniform(0, 90), 1),
                            "position": [rng.random(), rng.random()],
                        }
                        yield (
                            sid,
                            "SN1",
                            "device_msg",
                            topic("SN1", "DeviceMSG"),
                            start + i * 0.003,
                            *status,
                            None,
                            json.dumps(data),
                        )
                    else:
                        yield (
                            sid,
                            "SN1",
                            "heart_beat",
                            topic("SN1", "HeartBeat"),
                            start + i * 0.003,
                            None,
                            None,
                            None,
                            None,
                            1,
                            json.dumps({"working_state": 1, "seq": i}),
                        )

            conn.executemany(INSERT, rows())
    if not auto_vacuum:
        with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as conn:
            conn.execute("PRAGMA auto_vacuum = NONE")
            conn.execute("VACUUM")


def recorder(path: Path, rate: int, mode: str) -> subprocess.Popen:
    proc = subprocess.Popen(
        [sys.executable, "-c", RECORDER, str(path), str(rate), mode],
        env=command_env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the recorder did not start")
    return proc


def stop_recorder(proc: subprocess.Popen) -> dict:
    """Stops a recorder and returns its report."""
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    report = json.loads(proc.stdout.readline())
    proc.wait()
    return report


def purge_command(path: Path) -> tuple[float, str]:
    t0 = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-m", "tamberlo", "purge", "--db", str(path), "--keep-days", str(KEEP_DAYS)],
        env=command_env(),
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise RuntimeError(f"tamberlo purge failed: {done.stderr}")
    return time.monotonic() - t0, done.stdout.splitlines()[-1]


def delete_command(shell: str, path: Path) -> tuple[float, int]:
    """One `DELETE` of the samples of the sessions the purge removes (then of the sessions), in
    one transaction of SQLite's command-line shell, as one would by hand; its time and how many
    of those samples are left."""
    cutoff = time.time() - KEEP_DAYS * DAY
    sql = (
        f"BEGIN; DELETE FROM samples WHERE session_id IN (SELECT id FROM sessions WHERE ended_at < {cutoff});"
        f" DELETE FROM sessions WHERE ended_at < {cutoff}; COMMIT;"
    )
    t0 = time.monotonic()
    done = subprocess.run([shell, "-cmd", ".timeout 10000", str(path), sql], capture_output=True, text=True)
    took = time.monotonic() - t0
    if done.returncode != 0:
        raise RuntimeError(f"the sqlite3 shell failed: {done.stderr}")
    with contextlib.closing(sqlite3.connect(path)) as conn:
        left = conn.execute("SELECT count(*) FROM samples WHERE ts < ?", (cutoff,)).fetchone()[0]
    return took, left


def mb(size: float) -> str:
    return f"{size / 1e6:.1f}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--rate", type=int, default=500, help="samples a second the recorder adds")
    args = ap.parse_args()
    shell = sqlite3_command()
    shell_version = subprocess.run([shell, "--version"], capture_output=True, text=True).stdout.split()[0]
    rng = random.Random(7)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        made = Path(tmp) / "made.sqlite3"
        old = Path(tmp) / "old.sqlite3"
        t0 = time.perf_counter()
        build(made, args.samples, rng, auto_vacuum=True)
        built_s = time.perf_counter() - t0
        build(old, args.samples, random.Random(7), auto_vacuum=False)
        size, old_size = made.stat().st_size, old.stat().st_size
        print(
            f"{args.samples:,} samples in {SESSIONS} ended sessions, {size / 1e6:.0f} MB, built in {built_s:.0f} s;"
            f" Python {sys.version.split()[0]}, SQLite {sqlite3.sqlite_version}, sqlite3 command {shell_version};"
            " the recorder adds "
            f"{args.rate}/s in groups every 20 ms, commits each group and runs a query after it\n"
        )

        def fresh(source: Path) -> Path:
            path = Path(tmp) / "run.sqlite3"
            for suffix in ("", "-wal", "-shm", "-lock"):
                Path(f"{path}{suffix}").unlink(missing_ok=True)
            shutil.copyfile(source, path)
            return path

        waits = {}  # the recorder's longest wait for the file, beside each purge

        def figures(report: dict, label: str | None = None) -> list[str]:
            lost = report["added"] - report["stored"]
            if label:
                waits[label] = max(report["commit_max"], report["query_max"], report["add_max"])
            return [
                f"{report['commit_max'] * 1e3:.0f}",
                f"{report['commit_p99'] * 1e3:.1f}",
                f"{report['query_max'] * 1e3:.0f}",
                f"{report['add_max'] * 1e3:.1f}",
                str(lost),
            ]

        def file_mb(path: Path) -> str:
            return mb(
                sum(
                    Path(f"{path}{suffix}").stat().st_size
                    for suffix in ("", "-wal")
                    if Path(f"{path}{suffix}").exists()
                )
            )

        # the recorder alone, for comparison
        path = fresh(made)
        rec = recorder(path, args.rate, "alone")
        time.sleep(10.0)
        alone = stop_recorder(rec)
        rows.append(["recorder alone, 10 s", "-", "-", "-", *figures(alone)])

        # nothing recording: `tamberlo purge`, and one DELETE in the sqlite3 shell
        path = fresh(made)
        took, last = purge_command(path)
        rows.append(
            [
                "`tamberlo purge`, nothing recording",
                f"{args.samples:,}",
                f"{took:.1f}",
                f"{mb(size)} → {file_mb(path)}",
                "-",
                "-",
                "-",
                "-",
                "-",
            ]
        )
        path = fresh(made)
        took, left = delete_command(shell, path)
        rows.append(
            [
                "one `DELETE` in the sqlite3 shell, nothing recording",
                f"{args.samples - left:,}",
                f"{took:.1f}",
                f"{mb(size)} → {file_mb(path)} (space kept in the file)",
                "-",
                "-",
                "-",
                "-",
                "-",
            ]
        )

        # `tamberlo purge` in another process while the recorder writes
        path = fresh(made)
        rec = recorder(path, args.rate, "purge")
        took, last = purge_command(path)
        report = stop_recorder(rec)
        rows.append(
            [
                "`tamberlo purge` in another process",
                f"{args.samples:,}",
                f"{took:.1f}",
                f"{mb(size)} → {mb(Path(path).stat().st_size)}",
                *figures(report, "`tamberlo purge`"),
            ]
        )

        # one DELETE in the sqlite3 shell while the recorder writes
        path = fresh(made)
        rec = recorder(path, args.rate, "purge")
        took, left = delete_command(shell, path)
        report = stop_recorder(rec)
        rows.append(
            [
                "one `DELETE` in the sqlite3 shell, recorder running",
                f"{args.samples - left:,}",
                f"{took:.1f}",
                f"{mb(size)} → {file_mb(path)} (space kept in the file)",
                *figures(report, "one `DELETE`"),
            ]
        )

        # the Keeper inside the recording job, through the job's own store
        path = fresh(made)
        rec = recorder(path, args.rate, "keeper")
        report = json.loads(rec.stdout.readline())
        rec.wait()
        keeper = report["keeper"]
        rows.append(
            [
                "Keeper inside the job",
                f"{keeper['removed']:,}",
                f"{keeper['took']:.1f}",
                f"{mb(keeper['before'])} → {mb(keeper['after'])}",
                *figures(report, "the Keeper"),
            ]
        )

        # a file made without incremental auto-vacuum, purged while a recorder holds it: no shrinking
        path = fresh(old)
        rec = recorder(path, args.rate, "purge")
        took, last = purge_command(path)
        report = stop_recorder(rec)
        rows.append(
            [
                "`tamberlo purge`, file without auto-vacuum, recorder running",
                f"{args.samples:,}",
                f"{took:.1f}",
                f"{mb(old_size)} → {mb(Path(path).stat().st_size)} (space kept for reuse)",
                *figures(report, "`tamberlo purge`, file without auto-vacuum"),
            ]
        )

        # the same file purged while nothing records: VACUUM
        path = fresh(old)
        took, last = purge_command(path)
        rows.append(
            [
                "`tamberlo purge`, file without auto-vacuum, nothing recording (VACUUM)",
                f"{args.samples:,}",
                f"{took:.1f}",
                f"{mb(old_size)} → {mb(Path(path).stat().st_size)}",
                "-",
                "-",
                "-",
                "-",
                "-",
            ]
        )

    print(
        "| purge | samples removed | time, s | file, MB | recorder's longest commit, ms "
        "| its p99 commit, ms | its longest query, ms | its longest add, ms | samples lost |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print(
        "\nA commit waits while a purge's transaction holds the file; each of those is sized to about "
        "0.05 s and followed by a pause of 0.12 s. The recorder's longest wait for the file (its longest "
        f"commit, query or add) beside each, against the goal of {GOAL_S * 1e3:.0f} ms: "
        + "; ".join(
            f"{label} {wait * 1e3:.0f} ms ({'within' if wait < GOAL_S else 'OVER'})" for label, wait in waits.items()
        )
        + "."
    )


if __name__ == "__main__":
    main()
