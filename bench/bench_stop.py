"""How long `tamberlo record` takes to stop: a job of N simulated robots (10, 200, 1,000 by
default), all recording, is sent SIGTERM, and the time until the process has ended is taken,
with every session of the file checked to have ended. The robots run in processes of their own
on loopback, 200 to a process (bench_many's), so that the job's side is what is timed.

    python bench/bench_stop.py [--levels 10 200 1000] [--runs 1]
"""

from __future__ import annotations

import argparse
import json
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from bench_many import Robots

START_TIMEOUT_S = 600.0


def recording(url: str) -> int:
    """How many robots the job's metrics show recording."""
    with urllib.request.urlopen(url, timeout=30) as answer:
        text = answer.read().decode()
    return sum(
        1
        for line in text.splitlines()
        if line.startswith("tamberlo_robot_state{") and 'state="recording"' in line and line.endswith(" 1.0")
    )


def one_run(n: int, folder: Path) -> dict:
    robots = Robots(n)
    try:
        config = folder / f"job-{n}.toml"
        lines = ["status_every = 5", "plain = true", "[store]", f'path = "job-{n}.sqlite3"']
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
        job = subprocess.Popen(
            [sys.executable, "-m", "tamberlo", "record", "--config", str(config), "--metrics-port", "0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        url = None
        began = time.monotonic()
        for line in job.stdout:
            found = re.match(r"metrics at (\S+)", line)
            if found:
                url = found.group(1)
                break
        if url is None:
            raise RuntimeError("the job printed no metrics address")
        while recording(url) < n:
            if time.monotonic() - began > START_TIMEOUT_S:
                raise RuntimeError(f"only {recording(url)} of {n} robots were recording")
            time.sleep(0.5)
        started_s = time.monotonic() - began
        t0 = time.monotonic()
        job.send_signal(signal.SIGTERM)
        job.stdout.read()
        rc = job.wait()
        stop_s = time.monotonic() - t0
        with sqlite3.connect(folder / f"job-{n}.sqlite3") as conn:
            sessions, open_ = conn.execute("SELECT count(*), sum(ended_at IS NULL) FROM sessions").fetchone()
        return {"n": n, "start_s": started_s, "stop_s": stop_s, "rc": rc, "sessions": sessions, "open": open_ or 0}
    finally:
        robots.close()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--levels", type=int, nargs="*", default=[10, 200, 1000])
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args(argv)
    print(
        "A recording job of N simulated robots, all recording, stopped with SIGTERM; the robots in "
        "processes of their own on loopback, 200 to a process.\n"
    )
    print("| robots | all recording after, s | stop, s | exit status | sessions | left without an end |")
    print("|---|---|---|---|---|---|")
    failed = False
    with tempfile.TemporaryDirectory() as d:
        for n in args.levels:
            for _ in range(args.runs):
                row = one_run(n, Path(d))
                failed |= row["stop_s"] >= 5.0 or row["open"] > 0 or row["rc"] != 0
                print(
                    f"| {n:,} | {row['start_s']:.1f} | {row['stop_s']:.2f} | {row['rc']} | {row['sessions']:,} "
                    f"| {row['open']} |",
                    flush=True,
                )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
