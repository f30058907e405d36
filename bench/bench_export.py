"""Measures `tamberlo export` as a user runs it, on a recording of a million samples: the speed of
each format beside SQLite's own command-line CSV dump of the same rows, and the size of each output
against the recording's. The `sqlite3` command (Debian's package) is installed when missing.

    python bench/bench_export.py [--samples 1000000] [--runs 3]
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
from support.common import command_env
from tamberlo.facts import kind, topic
from tamberlo.storage import Storage

ROBOTS = ["SN0001", "SN0002", "SN0003", "SN0004"]
SESSIONS_PER_ROBOT = 5
STEP_S = 0.5  # between two samples of a robot
COLUMNS = (
    "session_id, id, serial, kind, topic, ts, planning_status, planning_paused, working_state,"
    " recharging_status, hb_working_state, data, raw"
)
# The rows every export writes, as SQLite's own dump reads them.
DUMP_SQL = f"SELECT {COLUMNS} FROM samples WHERE session_id IN (SELECT id FROM sessions) ORDER BY session_id, ts, id"
INSERT = f"INSERT INTO samples ({COLUMNS}) VALUES ({', '.join('?' * 13)})"


def sqlite3_command() -> str:
    """The `sqlite3` command line, installed from Debian's packages when it is not there."""
    found = shutil.which("sqlite3")
    if found is None:
        print("installing Debian's sqlite3 package for the command line ...", file=sys.stderr)
        install = ["apt-get", "install", "-y", "-q", "sqlite3"]
        if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL, check=True)
            subprocess.run(install, stdout=subprocess.DEVNULL, check=True)
        found = shutil.which("sqlite3")
    if found is None:
        raise SystemExit("the sqlite3 command could not be installed")
    return found


def build(path: Path, n: int, rng: random.Random) -> None:
    """A recording of `n` samples: sessions of four robots one after another, each sample a device
    status, heartbeat, progress reading or battery reading, as the store files them."""
    Storage(path).close()  # the schema as the store makes it
    per_session = n // (len(ROBOTS) * SESSIONS_PER_ROBOT)
    conn = sqlite3.connect(path)
    sessions, samples = [], []
    start = time.time() - n * STEP_S / len(ROBOTS)
    sid = 0
    for robot in ROBOTS:
        ts = start
        for _ in range(SESSIONS_PER_ROBOT):
            sid += 1
            began = ts
            for i in range(per_session):
                samples.append(sample(sid, robot, ts, i, rng))
                ts += STEP_S
            sessions.append((sid, robot, "benchmark", began, ts))
    with conn:
        conn.executemany(
            "INSERT INTO sessions (id, serial, note, started_at, ended_at) VALUES (?, ?, ?, ?, ?)", sessions
        )
        conn.executemany(INSERT, samples)
    conn.close()


def sample(sid: int, robot: str, ts: float, i: int, rng: random.Random) -> tuple:
    pick = i % 10
    status, heartbeat = [None] * 4, None
    if pick < 3:
        name = "DeviceMSG"
        data = {
            "planning_status": rng.choice([0, 1, 2, 3]),
            "planning_paused": rng.choice([0, 2]),
            "working_state": rng.randrange(2),
            "recharging_status": rng.randrange(2),
            "battery": rng.randrange(101),
            "phase": rng.choice(["parked", "working", "recharging"]),
            "wifi_connection": {"name": "home", "rssi": -rng.randrange(30, 80), "ip": "192.0.2.7"},
        }
        status = [data["planning_status"], data["planning_paused"], data["working_state"], data["recharging_status"]]
    elif pick < 6:
        name, heartbeat = "HeartBeat", rng.randrange(2)
        data = {"working_state": heartbeat, "battery": rng.randrange(101)}
    elif pick < 8:
        name = "plan_feedback"
        data = {
            "job": sid,
            "percent": round(rng.uniform(0, 100), 1),
            "area_m2": round(rng.uniform(0, 84), 1),
            "elapsed_s": round(rng.uniform(0, 1800), 1),
            "done": False,
        }
    else:
        name = "BatteryInfo"
        data = {"level": rng.randrange(101), "voltage": round(rng.uniform(14, 17), 3), "charging": False}
    return (sid, None, robot, kind(name), topic(robot, name), ts, *status, heartbeat, json.dumps(data), None)


def best_time(command: list[str], runs: int, *, stdout=None, before=None) -> float:
    best = float("inf")
    for _ in range(runs):
        if before is not None:
            before()
        t0 = time.perf_counter()
        subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, check=True, env=command_env())
        best = min(best, time.perf_counter() - t0)
    return best


def duckdb_counts(folder: Path, runs: int) -> tuple[float, int] | None:
    """How long DuckDB takes to count the dataset's samples by serial, kind and day (fastest of
    `runs`), and into how many groups; None without DuckDB (the test extra)."""
    try:
        import duckdb
    except ImportError:
        return None
    query = (
        f"SELECT serial, kind, date, count(*) FROM read_parquet('{folder}/**/*.parquet',"
        " hive_partitioning = true) GROUP BY ALL"
    )
    best, groups = float("inf"), 0
    for _ in range(runs):
        with duckdb.connect() as con:
            t0 = time.perf_counter()
            groups = len(con.sql(query).fetchall())
            best = min(best, time.perf_counter() - t0)
    return best, groups


def duckdb_version() -> str:
    import duckdb

    return duckdb.__version__


def size_of(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file()) if path.is_dir() else path.stat().st_size


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3, help="runs of each command; the fastest is shown")
    args = ap.parse_args()
    sqlite3_cli = sqlite3_command()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        db = folder / "recording.sqlite3"
        t0 = time.perf_counter()
        build(db, args.samples, random.Random(7))
        with contextlib.closing(sqlite3.connect(db)) as conn:
            rows = conn.execute(f"SELECT count(*) FROM ({DUMP_SQL})").fetchone()[0]
        recording = size_of(db)
        version = subprocess.run([sqlite3_cli, "--version"], capture_output=True, text=True).stdout.split()[0]
        print(
            f"{rows:,} samples in {SESSIONS_PER_ROBOT * len(ROBOTS)} sessions of {len(ROBOTS)} robots, built in "
            f"{time.perf_counter() - t0:.1f} s; recording {recording / 1e6:.0f} MB; Python "
            f"{sys.version.split()[0]}, sqlite3 command {version}; fastest of {args.runs} runs of each command\n"
        )
        dump = folder / "dump.csv"
        with open(dump, "wb") as out:
            reference = best_time(
                [sqlite3_cli, "-csv", "-header", str(db), DUMP_SQL],
                args.runs,
                stdout=out,
                before=lambda: (out.seek(0), out.truncate()),
            )
        results = [("`sqlite3 -csv` (SQLite's own dump)", reference, size_of(dump))]
        engine = None
        dump.unlink()
        for fmt, name in [
            ("csv", "all.csv"),
            ("jsonl", "all.jsonl"),
            ("parquet", "all.parquet"),
            ("mcap", "all.mcap"),
            ("parquet", "fleet/"),
        ]:
            out = folder / name
            command = [
                sys.executable,
                "-m",
                "tamberlo",
                "export",
                "all",
                "--db",
                str(db),
                "--format",
                fmt,
                "-o",
                str(out) + ("/" if name.endswith("/") else ""),
                "--force",
            ]
            took = best_time(
                command,
                args.runs,
                stdout=subprocess.DEVNULL,
                before=lambda: shutil.rmtree(out) if out.is_dir() else out.unlink(missing_ok=True),
            )
            results.append(
                (
                    f"`tamberlo export --format {fmt}`" + (" into a folder" if name.endswith("/") else ""),
                    took,
                    size_of(out),
                )
            )
            if out.is_dir():
                engine = duckdb_counts(out, args.runs)
                shutil.rmtree(out)
            else:
                out.unlink()
    print("| command | seconds | samples/s | time vs `sqlite3 -csv` | output MB | size vs recording |")
    print("|---|---:|---:|---:|---:|---:|")
    for what, took, size in results:
        print(
            f"| {what} | {took:.2f} | {rows / took:,.0f} | {took / reference:.2f}x | {size / 1e6:.0f} |"
            f" {size / recording:.2f}x |"
        )
    if engine is not None:
        took, groups = engine
        print(
            f"\nDuckDB {duckdb_version()} over the dataset, `read_parquet('DIR/**/*.parquet', hive_partitioning"
            f" = true)`: samples counted by serial, kind and day ({groups} groups) in {took * 1000:.0f} ms"
        )


if __name__ == "__main__":
    main()
