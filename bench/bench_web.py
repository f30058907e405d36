"""Measures the web view as a browser sees it and what watching it costs: how long the sessions
list, a session page and a session's chart of a file of a million samples take to answer, warm
and cold; headless Chromium's first paint of the overview and of a session page of 100,000
samples (its own performance timing), and the extra CPU of the serving process while five
browsers watch the overview live.

The answers are timed over plain HTTP on loopback, from the request to the last byte: cold, the
first request of a server just started (its file just opened, nothing counted or drawn yet; the
file itself in the system's cache), warm, the next ones. The live figures are taken of `tamberlo
record --web-port` recording the built-in robot at real speed, and of `tamberlo serve` of a file
of 100,000 samples.

    python bench/bench_web.py [--runs 7] [--watch-seconds 30] [--browsers 5] [--quick]
                              [--page-samples 1000000] [--cold-runs 5] [--warm-runs 20] [--pages-only]
"""

from __future__ import annotations

import argparse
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

from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support.common import command_env
from support.webtools import (
    bulk_session,
    first_paint_ms,
    quit_browser,
    request,
    serving,
    start_browser,
    working_samples,
    write_session,
)
from tamberlo.storage import Storage
from tamberlo.web import FileSource


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def big_recording(path: Path, samples: int) -> int:
    """A file with one session of `samples` samples (a third of each kind, a second apart, the
    last ending now) beside a few small ones; returns the big session's id."""
    n = samples // 3
    with Storage(path) as store:
        for i in range(3):
            write_session(
                store,
                "SMALL",
                started_at=time.time() - 90_000 + 600 * i,
                samples=working_samples(20),
                ended_at=time.time() - 89_000 + 600 * i,
            )
        return write_session(store, "BIG", started_at=time.time() - n, samples=working_samples(n), ended_at=time.time())


# -- the sessions pages of a long session -----------------------------------------------------------

PAGE_GOAL_MS = 100  # a page of the sessions, warm
CHART_GOAL_MS = 2000  # a chart, drawn for the first time


def long_recording(path: Path, samples: int, ended: bool = True) -> int:
    """A file with one session of `samples` samples (the three kinds in turn, a third of a
    second apart), ended or still being recorded, beside a few small ones; returns its id."""
    start = time.time() - samples / 3 - 60
    with Storage(path) as store:
        for i in range(3):
            write_session(
                store,
                "SMALL",
                started_at=start - 90_000 + 600 * i,
                samples=working_samples(20),
                ended_at=start - 89_000 + 600 * i,
            )
    return bulk_session(
        path, "LONG", started_at=start, samples=samples, ended_at=start + samples / 3 + 30 if ended else None
    )


def answer_ms(url: str, path: str) -> float:
    """Milliseconds from sending a GET of `path` to the last byte of its answer, which must be a 200."""
    t0 = time.perf_counter()
    answer = request(url, path, timeout=120)
    took = (time.perf_counter() - t0) * 1000
    if answer.status != 200:
        raise RuntimeError(f"{path} answered {answer.status}: {answer.text[:200]}")
    return took


def page_times(db: Path, paths: list[str], cold_runs: int, warm_runs: int) -> dict[str, tuple[list, list]]:
    """For each of `paths`: (cold times, warm times) in ms, each cold one from a server of its own."""
    found = {path: ([], []) for path in paths}
    for _ in range(cold_runs):
        for path in paths:
            source = FileSource(db)
            try:
                with serving(source, db) as web:
                    cold, warm = found[path]
                    cold.append(answer_ms(web.url, path))
                    if len(warm) < warm_runs:
                        warm += [answer_ms(web.url, path) for _ in range(warm_runs)]
            finally:
                source.close()
    return found


def first_chart_of_a_process(db: Path, path: str, runs: int) -> list[float]:
    """Milliseconds of the first answer to `path` of `tamberlo serve` processes just started
    (drawing with matplotlib not yet imported), one process a run."""
    took = []
    for _ in range(runs):
        serve = subprocess.Popen(
            [sys.executable, "-m", "tamberlo", "serve", "--db", str(db), "--port", "0"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            text=True,
            env=command_env(),
        )
        try:
            took.append(answer_ms(url_of(serve, "serving"), path))
        finally:
            end(serve)
    return took


def report_pages(samples: int, cold_runs: int, warm_runs: int, folder: Path) -> None:
    db = folder / "long.sqlite3"
    t0 = time.monotonic()
    sid = long_recording(db, samples)
    made = time.monotonic() - t0
    live_db = folder / "long-live.sqlite3"
    live = long_recording(live_db, samples, ended=False)
    paths = ["/sessions", f"/sessions/{sid}", f"/sessions/{sid}/chart.png"]
    times = page_times(db, paths, cold_runs, warm_runs)
    first_charts = first_chart_of_a_process(db, paths[2], cold_runs)
    live_paths = ["/sessions", f"/sessions/{live}"]
    live_times = page_times(live_db, live_paths, cold_runs, warm_runs)
    print(
        f"\nfiles: {samples:,} samples in session {sid}, ended (made in {made:.1f} s), beside 3 small sessions; "
        f"a second file alike whose long session has no end yet (being recorded). Served by `tamberlo serve`'s "
        f"source on loopback; plain HTTP, request to last byte. Cold: the first request of a server just "
        f"started ({cold_runs} servers); warm: the next {warm_runs} of one server\n"
    )
    print(
        "| answer | cold median ms | cold slowest ms | warm median ms | warm slowest ms | goal |\n"
        "|---|---|---|---|---|---|"
    )

    def row(label, cold, warm, goal):
        met = "met" if goal[1] <= goal[2] else "MISSED"
        print(
            f"| {label} | {statistics.median(cold):.0f} | {max(cold):.0f} | {statistics.median(warm):.0f} "
            f"| {max(warm):.0f} | {goal[0]} under {goal[2]:,} ms: {met} |"
        )

    for label, path in (("the sessions list `/sessions`", paths[0]), (f"a session page `{paths[1]}`", paths[1])):
        cold, warm = times[path]
        row(label, cold, warm, ("warm", statistics.median(warm), PAGE_GOAL_MS))
    cold, kept = times[paths[2]]
    row(f"its chart `{paths[2]}` (then kept)", cold, kept, ("cold", statistics.median(cold), CHART_GOAL_MS))
    print(
        f"| its chart, the first answer of a `tamberlo serve` process just started | "
        f"{statistics.median(first_charts):.0f} | {max(first_charts):.0f} | | | cold under {CHART_GOAL_MS:,} ms: "
        f"{'met' if statistics.median(first_charts) <= CHART_GOAL_MS else 'MISSED'} |"
    )
    for label, path in (
        ("the sessions list, the long session being recorded", live_paths[0]),
        (f"the long session's page `{live_paths[1]}`, being recorded", live_paths[1]),
    ):
        cold, warm = live_times[path]
        row(label, cold, warm, ("warm", statistics.median(warm), PAGE_GOAL_MS))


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
            took.append(
                browser.execute_script("return performance.getEntriesByName(arguments[0])[0].responseEnd", chart)
            )
            browser.get("about:blank")
        return took[0], took[1]
    finally:
        quit_browser(browser, profile)


# -- watching live -------------------------------------------------------------------------------


def recording_job(folder: Path) -> tuple[subprocess.Popen, str]:
    """`tamberlo record --web-port 0` of the built-in robot at real speed, plain lines, and the
    address of its view; its later lines are read and dropped."""
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tamberlo",
            "record",
            "--plain",
            "--web-port",
            "0",
            "--db",
            str(folder / "live.sqlite3"),
        ],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
        env=command_env(),
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        line = proc.stdout.readline() if ready else ""
        if line.startswith("web view at "):
            threading.Thread(target=proc.stdout.read, daemon=True).start()
            return proc, line.split(" at ", 1)[1].strip()
        if proc.poll() is not None:
            break
    proc.kill()
    raise RuntimeError("tamberlo record printed no web view address")


def watched_cpu(
    proc: subprocess.Popen, url: str, browsers: int, seconds: float, folder: Path, card: str | None = None
) -> tuple[float, float]:
    """CPU of `proc` (seconds per wall second) over `seconds` with no browser, then with
    `browsers` headless Chromiums each watching the overview at `url`."""
    time.sleep(3.0)  # past the start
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
                lambda b: b.find_elements(
                    By.CSS_SELECTOR, f'#robots .card[data-robot="{card}"]' if card else "#robots .card"
                )
            )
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


def end(proc: subprocess.Popen) -> None:
    """Ends a serving process by Ctrl-C, as a user does."""
    proc.send_signal(signal.SIGINT)
    if proc.wait(30) != 0:
        raise RuntimeError(f"the serving process ended with {proc.returncode}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=7, help="navigations timed per page (default 7)")
    ap.add_argument("--samples", type=int, default=100_000, help="samples in the big session (default 100,000)")
    ap.add_argument("--watch-seconds", type=float, default=30.0, help="length of each CPU window (default 30)")
    ap.add_argument("--browsers", type=int, default=5, help="browsers watching live (default 5)")
    ap.add_argument(
        "--page-samples",
        type=int,
        default=1_000_000,
        help="samples in the session whose pages are timed over HTTP (default 1,000,000)",
    )
    ap.add_argument("--cold-runs", type=int, default=5, help="servers started to time each cold answer (default 5)")
    ap.add_argument("--warm-runs", type=int, default=20, help="warm answers timed of each page (default 20)")
    ap.add_argument("--pages-only", action="store_true", help="only the answers timed over HTTP, no browser")
    ap.add_argument("--quick", action="store_true", help="3 navigations, 3 cold runs and 10-second windows")
    args = ap.parse_args(argv)
    if args.quick:
        args.runs, args.watch_seconds, args.cold_runs = 3, 10.0, 3
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        report_pages(args.page_samples, args.cold_runs, args.warm_runs, folder)
        if args.pages_only:
            return 0
        db = folder / "big.sqlite3"
        t0 = time.monotonic()
        big = big_recording(db, args.samples)
        made = time.monotonic() - t0
        source = FileSource(db)
        with serving(source, db) as web:
            # The chart first: the session page's own timing loads it too, and it is kept.
            drawn, kept = chart_times(
                f"{web.url}sessions/{big}", f"{web.url}sessions/{big}/chart.png", folder / "paint-1"
            )
            overview = first_paints(web.url, args.runs, folder / "paint-2")
            session = first_paints(f"{web.url}sessions/{big}", args.runs, folder / "paint-3")
        source.close()
        print(
            f"\nfile: {args.samples:,} samples in session {big} (made in {made:.1f} s), served by "
            "`tamberlo serve`'s source on loopback; headless Chromium, first contentful paint\n"
        )
        print(f"| page, {args.runs} navigations | median ms | fastest ms | slowest ms |\n|---|---|---|---|")
        for label, times in (
            ("overview `/`", overview),
            (f"session page `/sessions/{big}` ({args.samples:,} samples)", session),
        ):
            print(f"| {label} | {statistics.median(times):.0f} | {min(times):.0f} | {max(times):.0f} |")
        print(f"| its chart, navigation to last byte, first view (drawn) | {drawn:.0f} | | |")
        print(f"| its chart, navigation to last byte, next view (kept) | {kept:.0f} | | |")

        print(
            f"\n| serving process, {args.watch_seconds:g} s windows | CPU alone, % of one core"
            f" | with {args.browsers} browsers watching `/` | extra |\n|---|---|---|---|"
        )
        job, url = recording_job(folder)
        try:
            idle, watched = watched_cpu(job, url, args.browsers, args.watch_seconds, folder)
        finally:
            end(job)
        print(
            f"| `tamberlo record --web-port` of the built-in robot at real speed "
            f"| {idle * 100:.2f} | {watched * 100:.2f} | {(watched - idle) * 100:.2f} |"
        )
        serve = subprocess.Popen(
            [sys.executable, "-m", "tamberlo", "serve", "--db", str(db), "--port", "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=command_env(),
        )
        try:
            idle, watched = watched_cpu(
                serve, url_of(serve, "serving"), args.browsers, args.watch_seconds, folder, "BIG"
            )
        finally:
            end(serve)
        print(
            f"| `tamberlo serve` of the file of {args.samples:,} samples | {idle * 100:.2f} "
            f"| {watched * 100:.2f} | {(watched - idle) * 100:.2f} |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
