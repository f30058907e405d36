"""Measures the web view as a browser sees it and what watching it costs: headless Chromium's
first paint of the overview and of a session page of 100,000 samples (its own performance
timing), and the extra CPU of the serving process while five browsers watch the overview live.

The live figures are taken of a process serving its own recording: a simulated robot recorded
by a real RecorderService into a file, served through the test suite's live source (the
stand-in for the recording job's, which is not wired to the view yet); and of `tamberlo serve`
of a file of 100,000 samples.

    python bench/bench_web.py [--runs 7] [--watch-seconds 30] [--browsers 5] [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if importlib.util.find_spec("tamberlo") is None:
    sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))

from common import STORE_FILE, command_env, file_store, robot_service, sim_robot, stop_and_join
from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait

from tamberlo.storage import Storage
from tamberlo.web import FileSource
from webtools import (LiveRobots, first_paint_ms, quit_browser, serving, start_browser, working_samples,
                      write_session)


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")   # utime + stime


def big_recording(path: Path, samples: int) -> int:
    """A file with one session of `samples` samples (a third of each kind, a second apart, the
    last ending now) beside a few small ones; returns the big session's id."""
    n = samples // 3
    with Storage(path) as store:
        for i in range(3):
            write_session(store, "SMALL", started_at=time.time() - 90_000 + 600 * i,
                          samples=working_samples(20), ended_at=time.time() - 89_000 + 600 * i)
        return write_session(store, "BIG", started_at=time.time() - n, samples=working_samples(n),
                             ended_at=time.time())


# -- first paint ---------------------------------------------------------------------------------


def first_paints(url: str, runs: int, profile: Path) -> list[float]:
    """First-paint times (ms) of `url` over `runs` fresh navigations, after one to warm up."""
    browser = start_browser(profile)
    try:
        browser.get("about:blank")
        times = []
        for _ in range(runs + 1):
            browser.get(url)
            times.append(first_paint_ms(browser))
            browser.get("about:blank")
        return times[1:]
    finally:
        quit_browser(browser, profile)


def chart_times(url: str, chart: str, profile: Path) -> tuple[float, float]:
    """Milliseconds from the navigation to the chart's last byte: the first time (drawn) and the
    next (kept)."""
    browser = start_browser(profile)
    try:
        took = []
        for _ in range(2):
            browser.get(url)
            took.append(browser.execute_script(
                "return performance.getEntriesByName(arguments[0])[0].responseEnd", chart))
            browser.get("about:blank")
        return took[0], took[1]
    finally:
        quit_browser(browser, profile)


# -- watching live -------------------------------------------------------------------------------


def live_server() -> int:
    """The serving process of the live measurement: a simulated robot at real speed recorded by a
    real service into a file, and the view of it; prints its address, stops at end of input."""
    with tempfile.TemporaryDirectory() as tmp, sim_robot() as robot:
        store = file_store(tmp)
        svc = robot_service(robot, store)
        live = LiveRobots()
        live.add("kitchen", robot.serial, svc, store, threading.Event())
        assert svc.start(note="watched")
        try:
            with serving(live, Path(tmp) / STORE_FILE) as web:
                print(web.url, flush=True)
                sys.stdin.read()
        finally:
            stop_and_join(svc)
            store.close()
    return 0


def watched_cpu(proc: subprocess.Popen, url: str, browsers: int, seconds: float, folder: Path,
                card: str) -> tuple[float, float]:
    """CPU of `proc` (seconds per wall second) over `seconds` with no browser, then with
    `browsers` headless Chromiums each watching the overview at `url`."""
    time.sleep(3.0)       # past the start
    cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    idle = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
    started = []
    try:
        for i in range(browsers):
            profile = folder / f"watch-{i}"
            browser = start_browser(profile, 1000, 800)
            started.append((browser, profile))
            browser.get(url)
        for browser, _ in started:
            WebDriverWait(browser, 20, poll_frequency=0.05).until(
                lambda b: b.find_elements(By.CSS_SELECTOR, f'#robots .card[data-robot="{card}"]'))
        time.sleep(2.0)
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        watched = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
    finally:
        for browser, profile in started:
            quit_browser(browser, profile)
    return idle, watched


def url_of(proc: subprocess.Popen, prefix: str = "") -> str:
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    assert ready, "the serving process printed no address"
    line = proc.stdout.readline().strip()
    return line if not prefix else line.split(" at ", 1)[1].split(";", 1)[0]


def end(proc: subprocess.Popen, interrupt: bool) -> None:
    """Ends a serving process: the live one at the end of its input, `tamberlo serve` by Ctrl-C."""
    with contextlib.suppress(OSError):
        proc.stdin.close()
    if interrupt:
        proc.send_signal(signal.SIGINT)
    if proc.wait(30) != 0:
        raise RuntimeError(f"the serving process ended with {proc.returncode}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=7, help="navigations timed per page (default 7)")
    ap.add_argument("--samples", type=int, default=100_000, help="samples in the big session (default 100,000)")
    ap.add_argument("--watch-seconds", type=float, default=30.0, help="length of each CPU window (default 30)")
    ap.add_argument("--browsers", type=int, default=5, help="browsers watching live (default 5)")
    ap.add_argument("--quick", action="store_true", help="3 navigations and 10-second windows")
    ap.add_argument("--live-server", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.live_server:
        return live_server()
    if args.quick:
        args.runs, args.watch_seconds = 3, 10.0
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        db = folder / "big.sqlite3"
        t0 = time.monotonic()
        big = big_recording(db, args.samples)
        made = time.monotonic() - t0
        source = FileSource(db)
        with serving(source, db) as web:
            # The chart first: the session page's own timing loads it too, and it is kept.
            drawn, kept = chart_times(f"{web.url}sessions/{big}", f"{web.url}sessions/{big}/chart.png",
                                      folder / "paint-1")
            overview = first_paints(web.url, args.runs, folder / "paint-2")
            session = first_paints(f"{web.url}sessions/{big}", args.runs, folder / "paint-3")
        source.close()
        print(f"\nfile: {args.samples:,} samples in session {big} (made in {made:.1f} s), served by "
              "`tamberlo serve`'s source on loopback; headless Chromium, first contentful paint\n")
        print(f"| page, {args.runs} navigations | median ms | fastest ms | slowest ms |\n|---|---|---|---|")
        for label, times in (("overview `/`", overview),
                             (f"session page `/sessions/{big}` ({args.samples:,} samples)", session)):
            print(f"| {label} | {statistics.median(times):.0f} | {min(times):.0f} | {max(times):.0f} |")
        print(f"| its chart, navigation to last byte, first view (drawn) | {drawn:.0f} | | |")
        print(f"| its chart, navigation to last byte, next view (kept) | {kept:.0f} | | |")

        print("\nThe live source is the test suite's stand-in for the recording job's (which is not wired to "
              "the view yet), over a real RecorderService recording a simulated robot at real speed.")
        print(f"\n| serving process, {args.watch_seconds:g} s windows | CPU alone, % of one core"
              f" | with {args.browsers} browsers watching `/` | extra |\n|---|---|---|---|")
        live = subprocess.Popen([sys.executable, __file__, "--live-server"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=command_env())
        try:
            idle, watched = watched_cpu(live, url_of(live), args.browsers, args.watch_seconds, folder, "kitchen")
        finally:
            end(live, interrupt=False)
        print(f"| a robot recorded by a real service and its view, in one process (live source) "
              f"| {idle * 100:.2f} | {watched * 100:.2f} | {(watched - idle) * 100:.2f} |")
        serve = subprocess.Popen([sys.executable, "-m", "tamberlo", "serve", "--db", str(db), "--port", "0"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=command_env())
        try:
            idle, watched = watched_cpu(serve, url_of(serve, "serving"), args.browsers, args.watch_seconds,
                                        folder, "BIG")
        finally:
            end(serve, interrupt=True)
        print(f"| `tamberlo serve` of the file of {args.samples:,} samples | {idle * 100:.2f} "
              f"| {watched * 100:.2f} | {(watched - idle) * 100:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
