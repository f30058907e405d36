"""Measures the recording job as a user runs it: the time from starting `tamberlo record` to
the first sample in its file, the job's CPU use while it records idle robots at real speed (one,
and three of a config file), and the time from `./run record` to the robot's first job on screen.

    python bench/bench_job.py [--runs 5] [--idle-seconds 45] [--first-job-limit 1500] [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pty
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from _paths import ROOT  # first: where the checkout's code is found
from support.common import command_env


def tamberlo(*args, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-m", "tamberlo", *args],
        env=env or command_env(),
        text=True,
        stdin=stdin,
        stdout=stdout,
        stderr=subprocess.DEVNULL,
    )


def first_sample_at(db: Path, proc: subprocess.Popen, limit_s: float = 30.0) -> float:
    """Monotonic time at which a sample is first seen in the file (polled every 2 ms)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"tamberlo record ended early with {proc.returncode}")
        if db.exists():
            try:
                with sqlite3.connect(f"{db.as_uri()}?mode=ro", uri=True, timeout=0.1) as conn:
                    if conn.execute("SELECT 1 FROM samples LIMIT 1").fetchone():
                        return time.monotonic()
            except sqlite3.Error:
                pass  # not made yet
        time.sleep(0.002)
    raise RuntimeError("no sample was stored in time")


def stop(proc: subprocess.Popen) -> None:
    proc.send_signal(signal.SIGINT)
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise RuntimeError("tamberlo record did not stop within 30 s") from None
    if proc.returncode != 0:
        raise RuntimeError(f"tamberlo record exited with {proc.returncode}")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def idle_usage(db: Path, proc: subprocess.Popen, seconds: float) -> tuple[float, int]:
    """The recording process's CPU seconds per wall second over `seconds`, from past its first
    snapshot (5 s after the start), and the samples stored meanwhile."""
    first_sample_at(db, proc)
    time.sleep(6.0)
    with sqlite3.connect(db) as conn:
        before = conn.execute("SELECT count(*) FROM samples").fetchone()[0]
    cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
    with sqlite3.connect(db) as conn:
        after = conn.execute("SELECT count(*) FROM samples").fetchone()[0]
    return (cpu1 - cpu0) / (t1 - t0), after - before


def time_to_first_sample(runs: int, folder: Path) -> tuple[list[float], list[float]]:
    """Seconds from the start of `tamberlo record` to its first stored sample, and to its
    first line (printed once the session has started), for each run."""
    firsts, started = [], []
    for i in range(runs):
        db = folder / f"first-{i}.sqlite3"
        t0 = time.monotonic()
        proc = tamberlo("record", "--db", str(db))
        line_at = []
        reader = threading.Thread(target=lambda: (proc.stdout.readline(), line_at.append(time.monotonic())))
        reader.start()
        try:
            firsts.append(first_sample_at(db, proc) - t0)
            reader.join(30.0)
            started.append(line_at[0] - t0)
        finally:
            stop(proc)
            reader.join(30.0)
    return firsts, started


def idle_cpu(seconds: float, folder: Path, separate_robot: bool, terminal: bool = False) -> tuple[float, int]:
    """CPU seconds per wall second of the record process over `seconds`, after a warm-up, and
    the samples stored meanwhile. The robot is parked and asleep for its first 20 minutes.
    With `terminal`, the job writes to a pseudo-terminal and so draws its live panel."""
    db = folder / f"idle-{int(separate_robot)}-{int(terminal)}.sqlite3"
    sim = None
    out, drain = subprocess.DEVNULL, None
    if terminal:
        master, out = pty.openpty()
        drain = threading.Thread(target=_drain, args=(master,), daemon=True)
        drain.start()
    if separate_robot:
        sim = tamberlo("simulate", stdin=subprocess.PIPE)
        info = {}
        while len(info) < 4:
            key, _, value = sim.stdout.readline().partition(": ")
            if key in ("address", "serial", "key", "discovery"):
                info[key] = value.strip()
        host, port = info["address"].rsplit(":", 1)
        proc = tamberlo(
            "record",
            "--db",
            str(db),
            "--host",
            host,
            "--port",
            port,
            "--serial",
            info["serial"],
            env={**command_env(), "TAMBERLO_KEY": info["key"]},
            stdout=out,
        )
    else:
        proc = tamberlo("record", "--db", str(db), stdout=out)
    try:
        usage = idle_usage(db, proc, seconds)
    finally:
        stop(proc)
        if sim is not None:
            sim.send_signal(signal.SIGINT)
            sim.communicate(timeout=30)
        if terminal:
            os.close(out)
            drain.join(10.0)
    return usage


def three_robot_idle_cpu(seconds: float, folder: Path) -> tuple[float, int]:
    """CPU seconds per wall second of a job recording three idle robots of a config file (each
    in its own `tamberlo simulate` process), plain lines, and the samples stored meanwhile."""
    sims, robots = [], []
    for i in range(3):
        sim = tamberlo("simulate", stdin=subprocess.PIPE)
        sims.append(sim)
        info = {}
        while len(info) < 3:
            key, _, value = sim.stdout.readline().partition(": ")
            if key in ("address", "serial", "key"):
                info[key] = value.strip()
        host, port = info["address"].rsplit(":", 1)
        (folder / f"r{i}.key").write_text(info["key"])
        robots.append(
            f'[[robot]]\nname = "r{i}"\nhost = "{host}"\nport = {port}\nserial = "{info["serial"]}"\n'
            f'key_file = "r{i}.key"\n'
        )
    db = folder / "three.sqlite3"
    config = folder / "three.toml"
    config.write_text(f'[store]\npath = "{db.name}"\n' + "".join(robots))
    proc = tamberlo("record", "--config", str(config), "--plain", stdout=subprocess.DEVNULL)
    try:
        usage = idle_usage(db, proc, seconds)
    finally:
        stop(proc)
        for sim in sims:
            sim.send_signal(signal.SIGINT)
            sim.communicate(timeout=30)
    return usage


FIRST_JOB = re.compile(r"^status .*(job_phase=working|last_progress=job [1-9])")


def first_job_on_screen(limit_s: float, folder: Path) -> tuple[float, float | None]:
    """Seconds from `./run record` (its environment already built) to its first line, and to
    the first status line that shows the robot's first job (None when none came in `limit_s`)."""
    db = folder / "first-job.sqlite3"
    t0 = time.monotonic()
    proc = subprocess.Popen(
        [str(ROOT / "run"), "record", "--plain", "--db", str(db)],
        text=True,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        env=command_env(),
    )
    first_line = job = None
    seen = threading.Event()

    def read():
        nonlocal first_line, job
        for line in proc.stdout:
            if first_line is None:
                first_line = time.monotonic() - t0
            if FIRST_JOB.search(line):
                job = time.monotonic() - t0
                seen.set()
                break
        seen.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        seen.wait(limit_s)
    finally:
        stop(proc)
        reader.join(10.0)
    return first_line, job


def _drain(fd: int) -> None:
    with contextlib.suppress(OSError):
        while os.read(fd, 65536):
            pass
    os.close(fd)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5, help="starts to time (default 5)")
    ap.add_argument("--idle-seconds", type=float, default=45.0, help="length of each CPU window (default 45)")
    ap.add_argument(
        "--first-job-limit",
        type=float,
        default=1500.0,
        help="the longest to wait for the first job on screen (default 1500 s; 0 skips it)",
    )
    ap.add_argument("--quick", action="store_true", help="3 starts, 20-second windows, 120 s for the first job")
    args = ap.parse_args(argv)
    if args.quick:
        args.runs, args.idle_seconds, args.first_job_limit = 3, 20.0, 120.0
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        firsts, started = time_to_first_sample(args.runs, folder)
        print(
            f"\n| from starting `tamberlo record` (built-in robot), {args.runs} starts"
            " | median s | fastest s | slowest s |\n|---|---|---|---|"
        )
        for label, times in (
            ("to the session started (its first line)", started),
            ("to the first sample stored in the file", firsts),
        ):
            print(f"| {label} | {statistics.median(times):.3f} | {min(times):.3f} | {max(times):.3f} |")
        print(
            f"\n| recording an idle robot at real speed, {args.idle_seconds:g} s window"
            " | CPU, % of one core | samples stored in the window |\n|---|---|---|"
        )
        for label, separate, terminal in (
            ("job alone (robot in its own `tamberlo simulate` process), plain lines", True, False),
            ("job with the built-in robot in the same process, plain lines", False, False),
            ("job with the built-in robot, live panel on a terminal", False, True),
        ):
            share, stored = idle_cpu(args.idle_seconds, folder, separate, terminal)
            print(f"| {label} | {share * 100:.2f} | {stored} |")
        share, stored = three_robot_idle_cpu(args.idle_seconds, folder)
        print(
            f"| job of a config file with three robots (each in its own `tamberlo simulate`), plain lines "
            f"| {share * 100:.2f} | {stored} |"
        )
        if args.first_job_limit > 0:
            line, job = first_job_on_screen(args.first_job_limit, folder)
            print("\n| from `./run record` (environment built), the built-in robot at real speed | s |\n|---|---|")
            print(f"| to its first line | {line:.1f} |" if line is not None else "| to its first line | none |")
            print(
                "| to the first job on screen (phase working, or progress of job 1) | "
                + (f"{job:.1f} |" if job is not None else f"not within {args.first_job_limit:g} s |")
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
