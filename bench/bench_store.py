"""Measures the sample store on a file of a million samples: latency of the service's four queries, and add() throughput under query load."""

from __future__ import annotations

import argparse
import json
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

SERIALS = ["SN0001", "SN0002", "SN0003", "SN0004"]
QUERIES = {
    "job flags": JOB_FLAGS_SQL,
    "job phase": JOB_PHASE_SQL,
    "progress fresh": PROGRESS_FRESH_SQL,
    "heartbeat": HEARTBEAT_SQL,
}
# kind, share of samples, whether a device message carries a planning status
MIX = [
    ("heart_beat", 0.30),
    ("device_msg", 0.20),
    ("device_msg_partial", 0.05),
    ("plan_feedback", 0.10),
    ("battery_info", 0.20),
    ("wifi_status", 0.15),
]
INSERT = (
    "INSERT INTO samples (session_id, serial, kind, topic, ts, planning_status,"
    " planning_paused, working_state, recharging_status, hb_working_state, data, raw)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
NAMES = {
    "heart_beat": "HeartBeat",
    "device_msg": "DeviceMSG",
    "plan_feedback": "plan_feedback",
    "battery_info": "BatteryInfo",
    "wifi_status": "WifiStatus",
}


def device_data(rng):
    return {
        "planning_status": rng.choice([0, 0, 1, 2, 3, 4]),
        "planning_paused": rng.choice([0, 2]),
        "working_state": rng.randrange(8),
        "recharging_status": rng.randrange(3),
        "battery": rng.randrange(101),
        "error_code": 0,
        "fan": 2,
        "mop": 1,
        "area_m2": round(rng.uniform(0, 90), 1),
        "position": [rng.random(), rng.random()],
    }


def build(path: Path, n: int, rng: random.Random) -> float:
    """Write `n` samples ending now, in time order, in one transaction; returns the last ts."""
    Storage(path).close()  # the schema as the store makes it
    kinds = [k for k, _ in MIX]
    weights = [w for _, w in MIX]
    now = time.time()
    start = now - 30 * 86400.0
    step = (now - start) / n
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode=WAL")

    def rows():
        picks = rng.choices(kinds, weights, k=n)
        for i, kind in enumerate(picks):
            serial = SERIALS[i % len(SERIALS)]
            ts = start + i * step
            status = [None] * 4
            hb = None
            if kind == "device_msg":
                data = device_data(rng)
                status = [
                    data["planning_status"],
                    data["planning_paused"],
                    data["working_state"],
                    data["recharging_status"],
                ]
            elif kind == "device_msg_partial":
                kind, data = "device_msg", {"battery": rng.randrange(101)}
            elif kind == "heart_beat":
                hb = rng.choice([0, 1])
                data = {"working_state": hb}
            else:
                data = {"value": rng.random(), "seq": i}
            yield (1 + i // 50_000, serial, kind, topic(serial, NAMES[kind]), ts, *status, hb, json.dumps(data), None)

    with conn:
        conn.executemany(INSERT, rows())
    conn.close()
    return start + (n - 1) * step


def params_for(name, serial, last_ts):
    return (serial, last_ts - 300.0) if name == "progress fresh" else (serial,)


def latencies(store: Storage, last_ts: float, runs: int) -> dict:
    result = {}
    for name, sql in QUERIES.items():
        for serial in SERIALS:  # warm the statement cache and the pages
            store.query(sql, params_for(name, serial, last_ts))
        times = []
        for i in range(runs):
            params = params_for(name, SERIALS[i % len(SERIALS)], last_ts)
            t0 = time.perf_counter_ns()
            store.query(sql, params)
            times.append(time.perf_counter_ns() - t0)
        times.sort()
        result[name] = (statistics.median(times) / 1000, times[int(len(times) * 0.99)] / 1000)
    return result


def throughput(store: Storage, last_ts: float, n: int, rng: random.Random, rate=None) -> tuple:
    """add() rate of one thread while six threads run the four queries in a loop.

    With `rate`, messages are added at about that many per second instead of flat out.
    Returns messages/s, queries/s, and the queries' median and p99 latency in microseconds.
    """
    messages = []
    for i in range(n):
        kind = rng.choice(["heart_beat", "device_msg", "plan_feedback", "battery_info"])
        serial = SERIALS[i % len(SERIALS)]
        data = device_data(rng) if kind == "device_msg" else {"working_state": 1, "seq": i}
        messages.append(Message(topic=topic(serial, NAMES[kind]), ts=last_ts + 1 + i * 0.001, data=data))
    stop = threading.Event()
    took = [[] for _ in range(6)]
    errors = []

    def querier(k):
        try:
            names = list(QUERIES)
            i = 0
            while not stop.is_set():
                name = names[i % 4]
                params = params_for(name, SERIALS[(i // 4) % 4], last_ts)
                t0 = time.perf_counter_ns()
                store.query(QUERIES[name], params)
                took[k].append(time.perf_counter_ns() - t0)
                i += 1
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=querier, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    t0 = time.perf_counter()
    if rate is None:
        for m in messages:
            store.add(m, 99)
    else:
        group = max(1, rate // 100)  # a group every 10 ms
        for i in range(0, n, group):
            for m in messages[i : i + group]:
                store.add(m, 99)
            pause = t0 + (i + group) / rate - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
    store.flush()
    elapsed = time.perf_counter() - t0
    stop.set()
    for t in threads:
        t.join(30)
    if errors or any(t.is_alive() for t in threads):
        raise RuntimeError(f"query threads failed: {errors}")
    stored = store.query("SELECT count(*) AS n FROM samples WHERE session_id = 99")[0]["n"]
    if stored != n:
        raise RuntimeError(f"{n - stored} of {n} added samples are missing")
    store.query("DELETE FROM samples WHERE session_id = 99")
    times = sorted(t for ts in took for t in ts)
    return (n / elapsed, len(times) / elapsed, statistics.median(times) / 1000, times[int(len(times) * 0.99)] / 1000)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5000, help="runs of each query")
    ap.add_argument("--adds", type=int, default=100_000, help="messages added under load")
    ap.add_argument("--rate", type=int, default=2000, help="messages/s of the paced run")
    args = ap.parse_args()
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench.sqlite3"
        t0 = time.perf_counter()
        last_ts = build(path, args.samples, rng)
        print(
            f"built {args.samples:,} samples in {time.perf_counter() - t0:.1f} s"
            f" ({path.stat().st_size / 1e6:.0f} MB), Python {sys.version.split()[0]},"
            f" SQLite {sqlite3.sqlite_version}"
        )
        with Storage(path) as store:
            lat = latencies(store, last_ts, args.runs)
            loads = [
                throughput(store, last_ts, args.adds, rng),
                throughput(store, last_ts, args.rate * 5, rng, rate=args.rate),
            ]
        print(f"\n{'query, idle store':<24}{'median us':>11}{'p99 us':>9}   ({args.runs:,} runs)")
        for name, (median, p99) in lat.items():
            print(f"{name:<24}{median:>11.1f}{p99:>9.1f}")
        print(
            f"\n{'add() by one thread':<24}{'msgs/s':>11}   and meanwhile six query threads:"
            f"{'queries/s':>10}{'median us':>11}{'p99 us':>11}"
        )
        for what, (adds, queries, q_median, q_p99) in zip(["flat out", f"paced at {args.rate:,}/s"], loads):
            print(f"{what:<24}{adds:>11,.0f}   {'':<31}{queries:>10,.0f}{q_median:>11,.0f}{q_p99:>11,.0f}")


if __name__ == "__main__":
    main()
