"""A fleet in one job: `tamberlo record` of N simulated robots at work the whole time, at 30x
real time by default, its robots spread over worker processes (as the job chooses, or
`--workers`). Measured over a window once every robot records: the samples stored per second
against the expected rate (N times the rate per robot of a small job of `--reference` robots,
recorded the same way), how long the metrics endpoint takes to answer, the job's CPU, memory and
threads per robot (its process and its workers together), then the time from SIGTERM to its end,
with every session of the file checked to have ended. The robots run in processes of their own
on loopback (`--per-process` to each), so that the job's side is what is measured.

    python bench/bench_fleet.py [--levels 500 1000 2000] [--speed 30] [--workers N] [--reference 50]
                                [--window-s 20] [--per-process 100]
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from bench_many import Robots

START_TIMEOUT_S = 900.0
SETTLE_S = 5.0  # after every robot records, before the window opens
SCRAPES = 10


def recording(url: str) -> tuple[int, float]:
    """How many robots the job's metrics show recording, and how long the answer took (s)."""
    t0 = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as answer:
        text = answer.read().decode()
    took = time.monotonic() - t0
    n = sum(
        1
        for line in text.splitlines()
        if line.startswith("tamberlo_robot_state{") and 'state="recording"' in line and line.endswith(" 1.0")
    )
    return n, took


def tree(pid: int) -> list[int]:
    """`pid` and its children (the job's workers)."""
    out = [pid]
    try:
        out += [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        pass
    return out


def usage(pids: list[int]) -> tuple[float, int, int]:
    """CPU seconds (user + system), resident bytes and threads of the processes together."""
    cpu, rss, threads = 0.0, 0, 0
    tick = os.sysconf("SC_CLK_TCK")
    page = os.sysconf("SC_PAGE_SIZE")
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
        except OSError:
            continue
        cpu += (int(fields[11]) + int(fields[12])) / tick
        threads += int(fields[17])
        rss += int(fields[21]) * page
    return cpu, rss, threads


def newest_id(db: Path) -> int:
    with sqlite3.connect(f"{db.as_uri()}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute("SELECT coalesce(max(id), 0) FROM samples").fetchone()[0]


def one_run(n: int, args: argparse.Namespace, folder: Path, workers: int | None) -> dict:
    robots = Robots(n, speed=args.speed, working=True, per_process=args.per_process)
    try:
        db = folder / f"fleet-{n}-{workers}.sqlite3"
        config = folder / f"fleet-{n}.toml"
        lines = ["status_every = 5", "plain = true", f"speed = {args.speed}", "[store]", f'path = "{db.name}"']
        for i, r in enumerate(robots.robots):
            lines += [
                "[[robot]]",
                f'name = "r{i}"',
                f'host = "{r["host"]}"',
                f"port = {r['port']}",
                f'serial = "{r["serial"]}"',
                f"key = {json.dumps(r['key'])}",
            ]
        config.write_text("\n".join(lines) + "\n")
        config.chmod(0o600)
        command = [sys.executable, "-m", "tamberlo", "record", "--config", str(config), "--metrics-port", "0"]
        if workers is not None:
            command += ["--workers", str(workers)]
        errors = open(folder / f"fleet-{n}.err", "w+")  # noqa: SIM115  (read back on failure)
        job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, text=True)
        url = None
        began = time.monotonic()
        for line in job.stdout:
            found = re.match(r"metrics at (\S+)", line)
            if found:
                url = found.group(1)
                break
        if url is None:
            job.wait()
            errors.seek(0)
            raise RuntimeError(f"the job printed no metrics address: {errors.read()[-2000:]}")
        # The job's lines are read on, so that its output never fills the pipe; the results of
        # its summary are kept, to say why when it does not exit 0.
        results: list[str] = []

        def read_on() -> None:
            for line in job.stdout:
                if line.startswith("    result:"):
                    results.append(line.split(":", 1)[1].strip())

        reader = threading.Thread(target=read_on, daemon=True)
        reader.start()
        while recording(url)[0] < n:
            if time.monotonic() - began > START_TIMEOUT_S:
                raise RuntimeError(f"only {recording(url)[0]} of {n} robots were recording")
            time.sleep(1.0)
        started_s = time.monotonic() - began
        time.sleep(SETTLE_S)
        pids = tree(job.pid)
        id0, cpu0, sim0, t0 = newest_id(db), usage(pids)[0], robots.cpu_s(), time.monotonic()
        scrapes, states = [], []
        for _ in range(SCRAPES):
            time.sleep(args.window_s / SCRAPES)
            rec, took = recording(url)
            scrapes.append(took)
            states.append(rec)
        id1, (cpu1, rss, threads), sim1, t1 = newest_id(db), usage(pids), robots.cpu_s(), time.monotonic()
        rate = (id1 - id0) / (t1 - t0)
        cpu = (cpu1 - cpu0) / (t1 - t0)
        sim_cpu = (sim1 - sim0) / (t1 - t0)
        t_stop = time.monotonic()
        job.send_signal(signal.SIGTERM)
        rc = job.wait()
        stop_s = time.monotonic() - t_stop
        reader.join(30)
        if rc != 0:
            told = collections.Counter(re.sub(r"\d[\d,]*", "N", r) for r in results if r != "recorded")
            print(f"{n} robots, exit {rc}: " + "; ".join(f"{k} ({v})" for k, v in told.most_common(5)), file=sys.stderr)
        with sqlite3.connect(db) as conn:
            sessions, open_ = conn.execute("SELECT count(*), sum(ended_at IS NULL) FROM sessions").fetchone()
        return {
            "n": n,
            "workers": len(pids) - 1,
            "start_s": started_s,
            "rate": rate,
            "cpu": cpu,
            "sim_cpu": sim_cpu,
            "rss": rss,
            "threads": threads,
            "scrape_median": statistics.median(scrapes),
            "scrape_max": max(scrapes),
            "recording_min": min(states),
            "stop_s": stop_s,
            "rc": rc,
            "sessions": sessions,
            "open": open_ or 0,
        }
    finally:
        robots.close()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--levels", type=int, nargs="*", default=[500, 1000, 2000])
    ap.add_argument("--speed", type=float, default=30.0)
    ap.add_argument("--workers", type=int, nargs="*", default=[0], help="0: as the job chooses")
    ap.add_argument("--reference", type=int, default=50)
    ap.add_argument("--window-s", type=float, default=20.0)
    ap.add_argument("--per-process", type=int, default=100)
    args = ap.parse_args(argv)
    print(
        f"Robots at work the whole time at {args.speed:g}x real time, {args.per_process} to a process of their "
        f"own; {len(os.sched_getaffinity(0))} of the machine's {os.cpu_count()} cores for the robots and the job. Rates over a {args.window_s:g} s window once every robot records.\n"
    )
    with tempfile.TemporaryDirectory() as d:
        ref = one_run(args.reference, args, Path(d), 1)
        per_robot = ref["rate"] / args.reference
        print(
            f"reference: {args.reference} robots in the job's own process, {ref['rate']:,.0f} samples/s "
            f"({per_robot:.2f} per robot)\n"
        )
        print(
            "| robots | workers | of expected rate | samples/s | metrics answer, median / slowest ms "
            "| CPU, % of a core per robot | cores, job / simulated robots | RSS per robot, KiB | threads per robot "
            "| stop, s | left open | exit status |"
        )
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        failed = False
        for n in args.levels:
            for w in args.workers:
                row = one_run(n, args, Path(d), w or None)
                share = row["rate"] / (per_robot * n)
                failed |= row["stop_s"] >= 5.0 or row["open"] > 0 or row["rc"] != 0
                print(
                    f"| {n:,} | {row['workers'] or 1} | {share:.0%} | {row['rate']:,.0f} "
                    f"| {row['scrape_median'] * 1000:.0f} / {row['scrape_max'] * 1000:.0f} "
                    f"| {row['cpu'] * 100 / n:.2f} | {row['cpu']:.1f} / {row['sim_cpu']:.1f} "
                    f"| {row['rss'] / 1024 / n:.0f} | {row['threads'] / n:.1f} "
                    f"| {row['stop_s']:.2f} | {row['open']} | {row['rc']} |",
                    flush=True,
                )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
