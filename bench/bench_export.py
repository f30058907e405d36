"""Measures `tamberlo export` as a user runs it, on a recording of a million samples: the speed of
each format beside SQLite's own command-line CSV dump of the same rows and beside DuckDB writing
the same Parquet columns from the recording, and the size of each output against the
recording's. Every command runs in a process of its own, the commands taking turns run after
run, and the fastest run of each is kept; the ratios are of that one run of the benchmark. The
`sqlite3` command (Debian's package) is installed when missing.

DuckDB reads the SQLite file with its own reader extension when that can be installed (it comes
from DuckDB's own repository); else it is handed the rows by SQLite's Arrow reader (ADBC), one
query in the export's order, and writes them.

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


def timed(command: list[str], *, stdout=None) -> float:
    t0 = time.perf_counter()
    done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, env=command_env())
    took = time.perf_counter() - t0
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command[:6])} ... failed: {done.stderr.decode(errors='replace')[-2000:]}")
    return took


def _integer(column: str) -> str:
    """SQL for a job flag as the export writes it: an integer, or a real that is a whole number."""
    return (
        f"CASE typeof({column}) WHEN 'integer' THEN {column} WHEN 'real' THEN CASE WHEN {column}"
        f" = CAST({column} AS INTEGER) THEN CAST({column} AS INTEGER) END END"
    )


STATUS = ("planning_status", "planning_paused", "working_state", "recharging_status", "hb_working_state")
# What SQLite's Arrow reader hands DuckDB: one type per column in every row (the reader types a
# column from its first rows), `missing` saying which text columns were null.
ADBC_SQL = (
    "SELECT session_id, id, CAST(ts AS REAL) AS ts, coalesce(serial, '') AS serial, kind, topic, "
    + ", ".join(f"{_integer(c)} AS {c}" for c in STATUS)
    + ", coalesce(CAST(data AS TEXT), '') AS data, coalesce(CAST(raw AS BLOB), x'') AS raw,"
    " (serial IS NULL) + 2 * (data IS NULL) + 4 * (raw IS NULL) AS missing"
    " FROM samples WHERE session_id IN (SELECT id FROM sessions) ORDER BY session_id, ts, id"
)
# The export's Parquet columns, with their types, made by DuckDB from those rows.
DUCKDB_COLUMNS = (
    "session_id, id, CASE WHEN missing & 1 = 0 THEN serial END AS serial, kind, topic,"
    " make_timestamptz(CAST(round(ts * 1e6) AS BIGINT)) AS time, ts, "
    + ", ".join(STATUS)
    + ", CAST(CASE WHEN missing & 2 = 0 THEN data END AS JSON) AS data,"
    " CASE WHEN missing & 4 = 0 THEN raw END AS raw"
)


def _whole(column: str) -> str:
    """DuckDB's SQL for a job flag read by its SQLite extension, as the export writes it."""
    number = f"TRY_CAST({column} AS DOUBLE)"
    return f"CASE WHEN {number} = round({number}) THEN CAST({number} AS BIGINT) END AS {column}"


# The same columns from DuckDB's own SQLite reader (its extension), in the export's order.
EXTENSION_SQL = (
    "SELECT session_id, id, serial, kind, topic, make_timestamptz(CAST(round(ts * 1e6) AS BIGINT)) AS time,"
    " ts, " + ", ".join(map(_whole, STATUS)) + ", CAST(data AS JSON) AS data, CAST(raw AS BLOB) AS raw"
    " FROM sqlite_scan('{db}', 'samples') WHERE session_id IN"
    " (SELECT id FROM sqlite_scan('{db}', 'sessions')) ORDER BY session_id, ts, id"
)
DUCKDB_SCRIPT = """
import sys
import duckdb
db, out, how, columns, query, extension_query = sys.argv[1:7]
con = duckdb.connect()
to = " TO '" + out + "' (FORMAT parquet, COMPRESSION zstd)"
if how == "extension":
    con.sql("LOAD sqlite")
    con.sql("COPY (" + extension_query.replace("{db}", db) + ")" + to)
else:
    import adbc_driver_sqlite.dbapi
    with adbc_driver_sqlite.dbapi.connect("file:" + db + "?mode=ro") as conn, conn.cursor() as cursor:
        cursor.execute(query)
        rows = cursor.fetch_record_batch()
        con.sql("COPY (SELECT " + columns + " FROM rows)" + to)
"""


def duckdb_reader() -> tuple[str, str]:
    """How DuckDB reads the recording here: ("extension", "") with its SQLite extension, else
    ("adbc", why not the extension)."""
    try:
        import duckdb
    except ImportError:
        return "", "no duckdb (the test group)"
    try:
        with duckdb.connect() as con:
            con.sql("INSTALL sqlite")
            con.sql("LOAD sqlite")
        return "extension", ""
    except duckdb.Error as exc:
        return "adbc", str(exc).splitlines()[0]


def read_back(path: Path) -> tuple[int, list[tuple[str, str]], int]:
    """The rows, the columns with their types (as pyarrow reads them) and the rows DuckDB reads
    (every column decoded)."""
    import duckdb
    import pyarrow.parquet as pq

    schema = pq.read_schema(path)
    with duckdb.connect() as con:
        columns = ", ".join(f'count("{f.name}")' for f in schema)
        counted = con.sql(f"SELECT count(*), {columns} FROM read_parquet('{path}')").fetchall()[0][0]
    return pq.read_metadata(path).num_rows, [(f.name, str(f.type)) for f in schema], counted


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
    how, why = duckdb_reader()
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
            f"{sys.version.split()[0]}, sqlite3 command {version}; fastest of {args.runs} runs of each command,"
            " the commands taking turns\n"
        )
        # (what, command, output, to standard output)
        commands = [
            (
                "`sqlite3 -csv` (SQLite's own dump)",
                [sqlite3_cli, "-csv", "-header", str(db), DUMP_SQL],
                folder / "dump.csv",
                True,
            )
        ]
        if how:
            reader = "its SQLite extension" if how == "extension" else "SQLite's Arrow reader (ADBC)"
            commands.append(
                (
                    f"DuckDB, the same Parquet columns, reading through {reader}",
                    [
                        sys.executable,
                        "-c",
                        DUCKDB_SCRIPT,
                        str(db),
                        str(folder / "duckdb.parquet"),
                        how,
                        DUCKDB_COLUMNS,
                        ADBC_SQL,
                        EXTENSION_SQL,
                    ],
                    folder / "duckdb.parquet",
                    False,
                )
            )
        for fmt, name in [
            ("csv", "all.csv"),
            ("jsonl", "all.jsonl"),
            ("parquet", "all.parquet"),
            ("mcap", "all.mcap"),
            ("parquet", "fleet/"),
        ]:
            out = folder / name
            commands.append(
                (
                    f"`tamberlo export --format {fmt}`" + (" into a folder" if name.endswith("/") else ""),
                    [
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
                    ],
                    out,
                    False,
                )
            )
        best = {what: float("inf") for what, *_ in commands}
        sizes = {}
        for _ in range(args.runs):
            for what, command, out, to_stdout in commands:
                if out.is_dir():
                    shutil.rmtree(out)
                else:
                    out.unlink(missing_ok=True)
                if to_stdout:
                    with open(out, "wb") as f:
                        took = timed(command, stdout=f)
                else:
                    took = timed(command, stdout=subprocess.DEVNULL)
                best[what] = min(best[what], took)
                sizes[what] = size_of(out)
        engine = duckdb_counts(folder / "fleet", args.runs) if how else None
        checks = [read_back(folder / "all.parquet")] + ([read_back(folder / "duckdb.parquet")] if how else [])
    reference = best[commands[0][0]]
    print("| command | seconds | samples/s | time vs `sqlite3 -csv` | output MB | size vs recording |")
    print("|---|---:|---:|---:|---:|---:|")
    for what, *_ in commands:
        took = best[what]
        print(
            f"| {what} | {took:.2f} | {rows / took:,.0f} | {took / reference:.2f}x | {sizes[what] / 1e6:.1f} |"
            f" {sizes[what] / recording:.2f}x |"
        )
    ours = {fmt: f"`tamberlo export --format {fmt}`" for fmt in ("csv", "jsonl", "parquet", "mcap")}
    print("\ngoals, as speed ratios of this run (above 1: the first is faster):")
    for fmt in ("csv", "jsonl"):
        print(f"- {fmt} against `sqlite3 -csv`: {reference / best[ours[fmt]]:.2f}x")
    if how:
        duck = commands[1][0]
        print(
            f"- parquet against DuckDB: {best[duck] / best[ours['parquet']]:.2f}x, its size"
            f" {sizes[ours['parquet']] / sizes[duck]:.2f}x DuckDB's"
        )
    print(f"- mcap against our parquet: {best[ours['parquet']] / best[ours['mcap']]:.2f}x (the goal: at least 0.50x)")
    if how == "adbc":
        print(f"\nDuckDB's SQLite extension could not be installed ({why}): DuckDB was handed the rows by ADBC")
    elif not how:
        print(f"\nno DuckDB row: {why}")
    for (n, columns, counted), who in zip(checks, ("ours", "DuckDB's")):
        print(
            f"{who} Parquet: {n:,} rows ({counted:,} counted by DuckDB), "
            + ", ".join(f"{name} {kind}" for name, kind in columns)
        )
    if engine is not None:
        took, groups = engine
        print(
            f"\nDuckDB {duckdb_version()} over the dataset, `read_parquet('DIR/**/*.parquet', hive_partitioning"
            f" = true)`: samples counted by serial, kind and day ({groups} groups) in {took * 1000:.0f} ms"
        )


if __name__ == "__main__":
    main()
