"""Two ways for the worker processes of a job to write one recording file, side by side at the
same load: each worker writing through SQLite's own locking (what the job does), or one writer
process that the workers hand their samples and their queries to.

Each of `--workers` processes stands for a worker's robots: it adds samples at its share of
each of the `--rates` (samples/s) and asks the store the service's job-flags query at its share
of `--queries-per-sample` times that, as the services of its robots do (a query commits what waits first, so
that it sees the newest samples). Measured over `--seconds`: the samples stored per second, the
CPU of every process together per thousand samples, and how long a query takes to answer.

    python bench/bench_writers.py [--workers 4 13] [--rates 5000 30000] [--queries-per-sample 0.2]
                                  [--seconds 10]
"""

from __future__ import annotations

import argparse
import multiprocessing
import multiprocessing.connection
import resource
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from tamberlo.facts import JOB_FLAGS_SQL, topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

TICK_S = 0.02
ROBOTS_PER_WORKER = 150


def _data(i: int) -> dict:
    return {"planning_status": i % 4, "planning_paused": 0, "working_state": 1, "recharging_status": 0, "battery": 80}


def _cpu_s() -> float:
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def _load(index: int, rate: float, queries: float, seconds: float, add, query) -> list[float]:
    """Add samples and ask queries at the given rates for `seconds`; the queries' times (s)."""
    serials = [f"W{index}R{r}" for r in range(ROBOTS_PER_WORKER)]
    took: list[float] = []
    added = asked = 0
    start = time.monotonic()
    while (now := time.monotonic()) - start < seconds:
        due = int((now - start) * rate)
        batch = [(serials[i % len(serials)], i) for i in range(added, due)]
        if batch:
            add(batch)
            added = due
        for i in range(asked, int((now - start) * queries)):
            t0 = time.perf_counter()
            query(serials[i % len(serials)])
            took.append(time.perf_counter() - t0)
            asked += 1
        time.sleep(max(0.0, TICK_S - (time.monotonic() - now)))
    return took


def locking_worker(path: str, index: int, rate: float, queries: float, seconds: float, out) -> None:
    """A worker writing the file itself, through SQLite's locking."""
    store = Storage(path)
    sessions: dict[str, int] = {}

    def add(batch: list[tuple[str, int]]) -> None:
        for serial, i in batch:
            if serial not in sessions:
                sessions[serial] = store.begin_session(serial, None, time.time())
            store.add(Message(topic(serial, "device_msg"), time.time(), _data(i)), sessions[serial])

    took = _load(index, rate, queries, seconds, add, lambda serial: store.query(JOB_FLAGS_SQL, (serial,)))
    store.close()
    out.send((took, _cpu_s()))


def handing_worker(conn, index: int, rate: float, queries: float, seconds: float, out) -> None:
    """A worker handing its samples and queries to the one writer."""

    def add(batch: list[tuple[str, int]]) -> None:
        conn.send(("add", [(serial, time.time(), _data(i)) for serial, i in batch]))

    def query(serial: str) -> None:
        conn.send(("query", serial))
        conn.recv()

    took = _load(index, rate, queries, seconds, add, query)
    conn.send(("done", None))
    out.send((took, _cpu_s()))


def one_writer(path: str, conns: list, out) -> None:
    """The one process that writes the file: the workers' samples and queries, as they come."""
    store = Storage(path)
    sessions: dict[str, int] = {}
    open_ = list(conns)
    while open_:
        for conn in multiprocessing.connection.wait(open_):
            what, body = conn.recv()
            if what == "add":
                for serial, ts, data in body:
                    if serial not in sessions:
                        sessions[serial] = store.begin_session(serial, None, time.time())
                    store.add(Message(topic(serial, "device_msg"), ts, data), sessions[serial])
            elif what == "query":
                store.query(JOB_FLAGS_SQL, (body,))
                conn.send(None)  # the answer's rows are not carried back: only its time counts
            else:
                open_.remove(conn)
    store.close()
    out.send(([], _cpu_s()))


def run(way: str, workers: int, total: float, args: argparse.Namespace, folder: Path) -> dict:
    ctx = multiprocessing.get_context("spawn")
    path = str(folder / f"{way}-{workers}-{total:.0f}.sqlite3")
    Storage(path).close()  # the file and its tables, before the writers start
    rate, queries = total / workers, total * args.queries_per_sample / workers
    results, procs = [], []
    if way == "each worker writes":
        for i in range(workers):
            mine, theirs = ctx.Pipe()
            procs.append(ctx.Process(target=locking_worker, args=(path, i, rate, queries, args.seconds, theirs)))
            results.append(mine)
    else:
        writer_ends, worker_ends = zip(*(ctx.Pipe() for _ in range(workers)))
        mine, theirs = ctx.Pipe()
        procs.append(ctx.Process(target=one_writer, args=(path, list(writer_ends), theirs)))
        results.append(mine)
        for i in range(workers):
            mine, theirs = ctx.Pipe()
            procs.append(
                ctx.Process(target=handing_worker, args=(worker_ends[i], i, rate, queries, args.seconds, theirs))
            )
            results.append(mine)
    for p in procs:
        p.start()
    reports = [r.recv() for r in results]
    for p in procs:
        p.join()
    with sqlite3.connect(path) as db:
        stored = db.execute("SELECT count(*) FROM samples").fetchone()[0]
    took = sorted(t for r in reports for t in r[0])
    return {
        "rate": stored / args.seconds,
        "cpu_per_k": sum(r[1] for r in reports) / max(stored, 1) * 1000,
        "q50": statistics.median(took) * 1000,
        "q99": took[int(len(took) * 0.99)] * 1000,
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workers", type=int, nargs="*", default=[4, 13])
    ap.add_argument("--rates", type=float, nargs="*", default=[5000.0, 30000.0], help="samples/s of all workers")
    ap.add_argument("--queries-per-sample", type=float, default=0.2, help="job-flags queries asked per sample")
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args(argv)
    print(
        f"{args.queries_per_sample:g} job-flags queries asked per sample added, over {args.seconds:g} s; "
        "a query commits what waits before it reads\n"
    )
    print(
        "| samples/s asked | workers | how the file is written | samples/s stored | CPU s per 1,000 samples "
        "| query median / p99 ms |"
    )
    print("|---:|---|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as d:
        for total in args.rates:
            for workers in args.workers:
                for way in ("each worker writes", "one writer"):
                    row = run(way, workers, total, args, Path(d))
                    print(
                        f"| {total:,.0f} | {workers} | {way} | {row['rate']:,.0f} | {row['cpu_per_k']:.3f} "
                        f"| {row['q50']:.2f} / {row['q99']:.2f} |",
                        flush=True,
                    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
