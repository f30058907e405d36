"""How many recording services one process carries: N services recording N simulated robots
at once, and the threads, memory, file descriptors and idle CPU that costs.

Each level runs in a fresh process, so that its figures start from a clean baseline; the
robots run in processes of their own on loopback, 200 to a process. Every service records over a real robot
link with the real recorder into a file store: one file shared by all services
(`--store shared`) or one file per service (`--store own`). After the levels asked for it
goes on doubling (`--beyond`) while the services still scale, and names the first limit.

    python bench/bench_many.py [--quick] [--levels 1 50 100 200] [--beyond 400 800 1200 1600]
                               [--store shared|own|both] [--window-s 10]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
import tamberlo.recorder  # noqa: F401  (loaded before a level's baseline, as a host has it)
from tamberlo.service import RecorderService
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport

SETTLE_S = 6.0  # past each session's first snapshot (5 s after start)
CPU_CEILING = 0.8  # share of one core past which the GIL, not the machine, sets the pace
PER_SERVICE_GROWTH = 2.0  # idle CPU per service this many times the lowest counts as contention
LEVEL_TIMEOUT_S = 300.0
ROBOTS_PER_PROCESS = 200
START_BUDGET_S = 60.0  # plus 0.05 s per service: a level that starts slower has stopped scaling


# -- the robots' process --------------------------------------------------------------------


def serve_robots(n: int, speed: float = 1.0, working: bool = False) -> None:
    """Start `n` robots, parked and idle (or, with `working`, at work the whole time) at
    `speed`; tell the parent where they listen; end when stdin closes."""
    robots = []
    try:
        for _ in range(n):
            if working:
                sim = SimRobot(speed=speed, first_job_s=0.0, working_s=1e9, pause_s=0.0, awake_after_s=0.0)
            else:
                sim = SimRobot(speed=speed, parked_s=100_000.0, awake_after_s=0.0)
            sim.start()
            robots.append(sim)
            host, port = sim.address
            key = sim.key if isinstance(sim.key, str) else sim.key.decode()
            print(json.dumps({"serial": sim.serial, "key": key, "host": host, "port": port}), flush=True)
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        for sim in robots:
            sim.stop()


class Robots:
    """`n` simulated robots, in processes of at most ROBOTS_PER_PROCESS each, so that the
    robots' side never becomes the limit."""

    def __init__(
        self, n: int, speed: float = 1.0, working: bool = False, per_process: int = ROBOTS_PER_PROCESS
    ) -> None:
        self.procs = []
        self.robots = []
        for first in range(0, n, per_process):
            count = min(per_process, n - first)
            extra = ["--robot-speed", str(speed)] + (["--working"] if working else [])
            self.procs.append(
                subprocess.Popen(
                    [sys.executable, __file__, "--serve-robots", str(count), *extra],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    text=True,
                )
            )
        for proc in self.procs:
            for line in proc.stdout:
                if line.strip() == "ready":
                    break
                self.robots.append(json.loads(line))
        if len(self.robots) != n:
            self.close()
            raise RuntimeError(f"the robots' processes started {len(self.robots)} of {n} robots")

    def cpu_s(self) -> float:
        total = 0.0
        for proc in self.procs:
            fields = Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total

    def close(self) -> None:
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.procs:
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


# -- one level, in a process of its own -----------------------------------------------------


def process_figures() -> dict:
    lines = Path("/proc/self/status").read_text().splitlines()
    fields = dict(line.split(":", 1) for line in lines if ":" in line)
    return {
        "threads": int(fields["Threads"]),
        "rss_mib": int(fields["VmRSS"].split()[0]) / 1024,
        "fds": len(os.listdir("/proc/self/fd")),
    }


def latency_us(fn, calls: int = 300) -> list[float]:
    """Median and 99th percentile of one call, in microseconds."""
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    return [statistics.median(times), times[int(len(times) * 0.99) - 1]]


def wake_late_ms(calls: int = 100) -> float:
    """Mean lateness of a 1 ms sleep: how long a woken thread waits to run Python again."""
    late = []
    for _ in range(calls):
        t0 = time.perf_counter()
        time.sleep(0.001)
        late.append((time.perf_counter() - t0 - 0.001) * 1e3)
    return statistics.mean(late)


class _Count(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.n = 0

    def emit(self, record: logging.LogRecord) -> None:
        self.n += 1


def reached(text: str) -> None:
    """Tells the parent how far the level got, for a level that does not finish."""
    print(f"reached: {text}", file=sys.stderr, flush=True)


def run_level(n: int, store_mode: str, window_s: float, workdir: Path) -> dict:
    warnings = _Count()
    logging.getLogger("tamberlo").addHandler(warnings)
    logging.getLogger("tamberlo").propagate = False
    row = {"n": n, "store": store_mode, "problem": None, "base": process_figures()}
    robots = Robots(n)
    stores, services = [], []
    pool = ThreadPoolExecutor(max_workers=min(n, 64), thread_name_prefix="bench-stop")
    try:
        if store_mode == "shared":
            stores.append(Storage(workdir / "shared.sqlite3"))
        for i, r in enumerate(robots.robots):
            if store_mode == "own":
                stores.append(Storage(workdir / f"own-{i}.sqlite3"))

            def factory(r=r):
                return Transport(r["host"], r["port"], r["serial"], r["key"])

            services.append(RecorderService(stores[-1], factory, serial=r["serial"]))

        t0 = time.monotonic()
        budget = START_BUDGET_S + 0.05 * n
        for i, svc in enumerate(services):
            if not svc.start():
                row["problem"] = f"start {i + 1} failed: {svc.status()['error']}"
                return row
            if time.monotonic() - t0 > budget:
                row["problem"] = f"only {i + 1} services had started after {budget:.0f} s"
                return row
            if (i + 1) % 100 == 0:
                reached(f"{i + 1} of {n} started in {time.monotonic() - t0:.0f} s")
        row["start_s"] = time.monotonic() - t0
        reached(f"all {n} started in {row['start_s']:.0f} s")
        time.sleep(SETTLE_S)

        c0, s0, r0, w0 = time.process_time(), os.times().system, robots.cpu_s(), time.monotonic()
        time.sleep(window_s)
        wall = time.monotonic() - w0
        row["cpu"] = (time.process_time() - c0) / wall
        row["sys_cpu"] = (os.times().system - s0) / wall  # in clock ticks: coarse
        row["robots_cpu"] = (robots.cpu_s() - r0) / wall
        row.update(process_figures())
        reached("idle CPU measured")
        row["status_us"] = latency_us(services[len(services) // 2].status)
        row["wake_late_ms"] = wake_late_ms()
        reached("latencies measured")

        recording = sum(1 for svc in services if (s := svc.status())["running"] and s["messages"] > 0)
        if recording < n:
            row["problem"] = f"{n - recording} of {n} services were not recording"
        t0 = time.monotonic()
        stopped = list(pool.map(lambda svc: svc.stop(), services))
        row["stop_s"] = time.monotonic() - t0
        reached(f"all stopped in {row['stop_s']:.0f} s")
        if not all(stopped):
            row["problem"] = row["problem"] or f"{stopped.count(False)} stops found no session"
        return row
    except (OSError, RuntimeError) as exc:  # out of descriptors, threads or memory
        row["problem"] = f"{type(exc).__name__}: {exc}"
        return row
    finally:
        row["warnings"] = warnings.n
        list(pool.map(close_quietly, services))
        pool.shutdown()
        for s in stores:
            s.close()
        robots.close()


def close_quietly(svc) -> None:
    try:
        svc.close()
    except Exception:
        pass


def level_in_child(n: int, store_mode: str, window_s: float) -> dict:
    """Runs one level in a new process group, which a level that does not finish ends with."""
    cmd = [sys.executable, __file__, "--one-level", str(n), "--store", store_mode, "--window-s", str(window_s)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=LEVEL_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        reached = [line for line in err.splitlines() if line.startswith("reached:")] or ["reached: nothing"]
        return {
            "n": n,
            "store": store_mode,
            "problem": f"the level did not finish in {LEVEL_TIMEOUT_S:.0f} s ({reached[-1]})",
        }
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (err.strip().splitlines() or ["no output"])[-1]
        return {"n": n, "store": store_mode, "problem": f"the process ended with {proc.returncode}: {tail}"}
    return json.loads(lines[-1])


# -- the table ------------------------------------------------------------------------------


def print_row(row: dict) -> None:
    n = row["n"]
    if "cpu" not in row:
        print(f"| {n} | {row['store']} |" + " – |" * 10 + f" {row['problem']} |", flush=True)
        return
    base = row["base"]
    threads = row["threads"] - base["threads"]
    rss = row["rss_mib"] - base["rss_mib"]
    fds = row["fds"] - base["fds"]
    p50, p99 = row["status_us"]
    outcome = row["problem"] or "all recording"
    if row["warnings"]:
        outcome += f"; {row['warnings']} warnings logged"
    cells = [
        n,
        row["store"],
        f"{threads} ({threads / n:.1f})",
        f"{rss:.1f} ({rss * 1024 / n:.0f} KiB)",
        f"{fds} ({fds / n:.1f})",
        f"{row['cpu'] * 100:.2f} ({row['sys_cpu'] * 100:.2f})",
        f"{row['cpu'] * 100 / n:.4f}",
        f"{row['robots_cpu'] * 100:.1f}",
        f"{row['start_s']:.2f}",
        f"{row['stop_s']:.2f}",
        f"{p50:.0f} / {p99:.0f}",
        f"{row['wake_late_ms']:.2f}",
        outcome,
    ]
    print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)


def limit_of(row: dict, lowest_per_service: float | None) -> str | None:
    """Why this level counts as no longer scaling, or None."""
    if row["problem"]:
        return row["problem"]
    if row["cpu"] >= CPU_CEILING:
        return f"idle CPU {row['cpu'] * 100:.0f} % of one core: the GIL sets the pace"
    per = row["cpu"] / row["n"]
    if lowest_per_service and row["n"] >= 50 and per > PER_SERVICE_GROWTH * lowest_per_service:
        return f"idle CPU per service {per / lowest_per_service:.1f} times the lowest: contention"
    return None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--serve-robots", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--robot-speed", type=float, default=1.0, help=argparse.SUPPRESS)
    ap.add_argument("--working", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--one-level", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="levels 1, 50, 200 on a shared store, short windows")
    ap.add_argument("--levels", type=int, nargs="*", default=[1, 50, 100, 200])
    ap.add_argument(
        "--beyond",
        type=int,
        nargs="*",
        default=[400, 800, 1200, 1600],
        help="further levels, each run only while the last one still scaled",
    )
    ap.add_argument("--store", choices=("shared", "own", "both"), default="both")
    ap.add_argument("--window-s", type=float, default=10.0, help="seconds of idle CPU measured per level")
    ap.add_argument("--budget-s", type=float, default=900.0, help="no new level starts after this")
    args = ap.parse_args(argv)
    if args.serve_robots is not None:
        serve_robots(args.serve_robots, args.robot_speed, args.working)
        return 0
    if args.one_level is not None:
        with tempfile.TemporaryDirectory(prefix="bench-many-") as tmp:
            print(json.dumps(run_level(args.one_level, args.store, args.window_s, Path(tmp))), flush=True)
        return 0
    if args.quick:
        args.levels, args.beyond, args.store = [1, 50, 200], [], "shared"
        args.window_s, args.budget_s = 5.0, 180.0

    began = time.monotonic()
    print(
        f"Python {sys.version.split()[0]}, {os.cpu_count()} cores; open-file limit "
        f"{os.sysconf('SC_OPEN_MAX')}; idle, parked robots in other processes, "
        f"{ROBOTS_PER_PROCESS} to each"
    )
    print(
        f"\nEach level runs in a fresh process; the figures are what its services add to it, "
        f"per service in brackets. CPU is the share of one core over {args.window_s:.0f} s of idle "
        "recording, for the services and for all the robots' processes; status() is timed on one "
        "service; a woken thread's lateness shows its wait for the GIL.\n"
    )
    print(
        "| services | store | threads | RSS, MiB | descriptors | idle CPU, % (system) | per service, % "
        "| robots' CPU, % | start all, s | stop all, s | status(), µs p50 / p99 | wake-up late, ms "
        "| outcome |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    for mode in ("shared", "own") if args.store == "both" else (args.store,):
        lowest = limit = None
        largest = 0
        levels, beyond = list(args.levels), list(args.beyond)
        while levels or (beyond and limit is None):
            if time.monotonic() - began > args.budget_s:
                limit = limit or "the time budget ran out"
                break
            n = levels.pop(0) if levels else beyond.pop(0)
            row = level_in_child(n, mode, args.window_s)
            print_row(row)
            reason = limit_of(row, lowest)
            limit = limit or (f"{n} services: {reason}" if reason else None)
            if not row["problem"]:
                largest = max(largest, n)
                if n >= 50:
                    lowest = min(lowest or row["cpu"] / n, row["cpu"] / n)
        verdicts.append(
            f"- {mode} store: "
            + (f"stops scaling at {limit}" if limit else f"scaled to {largest} services, the largest run")
        )
    print("\n" + "\n".join(verdicts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
