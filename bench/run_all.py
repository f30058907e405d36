"""Runs every benchmark and gathers their figures into one table, bench/RESULTS.md.

Each benchmark is its own script that prints Markdown tables; this runs them one after
another, prints what they print, and writes the collected output with a description of the
machine. The benchmarks that compare interpreters run once with each of `--pythons` (the
interpreters of ./run's environments); the others with the first. With `--only`, the sections
of those benchmarks are replaced in the table and the others kept.

    python bench/run_all.py [--quick] [--only NAME ...] [--pythons PYTHON ...]
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# name, script, arguments for a full run, arguments for a quick run, what it measures
BENCHES = [
    (
        "python",
        "bench_vs_python.py",
        [],
        ["--repeat", "5", "--target-ms", "10"],
        "every operation and timing function beside its plain-Python form",
    ),
    ("calls", "bench_calls.py", [], ["--number", "20000"], "per-call cost of the reports and the timing functions"),
    ("loops", "bench_loops.py", [], ["--idle-seconds", "10"], "per-call cost of the loop steps; idle CPU of a session"),
    (
        "store",
        "bench_store.py",
        [],
        ["--runs", "1000", "--adds", "50000"],
        "store query latency and add throughput at 1,000,000 samples",
    ),
    (
        "link",
        "link_bench.py",
        [],
        ["--flood", "50000", "--rounds", "3"],
        "robot link round trips, a sealed link flooded beside the plain one, recorder throughput on loopback",
    ),
    ("stop", "bench_stop.py", [], ["--levels", "10", "200"], "stopping a recording job of 10, 200 and 1,000 robots"),
    (
        "flood",
        "bench_flood.py",
        [],
        ["--seconds", "15"],
        "memory of a recording job flooded with 60 KB frames while its file is full",
    ),
    ("many", "bench_many.py", [], ["--quick"], "services per process"),
    (
        "fleet",
        "bench_fleet.py",
        [],
        ["--levels", "300", "--reference", "20", "--window-s", "10"],
        "a fleet in one job: robots at work at 30x real time, spread over worker processes",
    ),
    (
        "fleet-real-speed",
        "bench_fleet.py",
        ["--levels", "5000", "--speed", "1", "--window-s", "30", "--reference", "200"],
        ["--levels", "300", "--speed", "1", "--window-s", "10", "--reference", "100"],
        "a fleet in one job: 5,000 robots at work at real speed",
    ),
    (
        "check",
        "bench_check.py",
        [],
        ["--samples", "200000", "--runs", "3"],
        "`tamberlo check` beside SQLite's own integrity check at 1,000,000 samples",
    ),
    (
        "writers",
        "bench_writers.py",
        [],
        ["--workers", "4", "--rates", "5000", "--seconds", "3"],
        "the workers of a job writing one file: each through SQLite's locking, or one writer",
    ),
    ("job", "bench_job.py", [], ["--quick"], "the recording job: time to first sample, idle CPU"),
    (
        "retention",
        "bench_retention.py",
        [],
        ["--samples", "100000"],
        "purging a million samples beside a recorder writing the same file",
    ),
    (
        "export",
        "bench_export.py",
        [],
        ["--samples", "200000", "--runs", "1"],
        "export speed and size at 1,000,000 samples, beside SQLite's own CSV dump",
    ),
    ("web", "bench_web.py", [], ["--quick"], "the web view: first paint in Chromium, CPU of five browsers watching"),
]


def machine():
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kib = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f", {kib / 1024 / 1024:.1f} GiB memory"
    except (OSError, ValueError, IndexError):
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores{mem}; {platform.system()} {platform.release()}; "
        f"Python {platform.python_version()} ({platform.python_implementation()})"
    )


def _version_of(python: str) -> str:
    out = subprocess.run(
        [python, "-c", "import platform; print(platform.python_version())"], capture_output=True, text=True
    )
    return out.stdout.strip() or python


def _sections(text: str) -> dict[str, str]:
    """The sections of a results table by their heading."""
    found = {}
    for part in text.split("\n## ")[1:]:
        heading = part.split("\n", 1)[0]
        found[heading] = "## " + part.rstrip() + "\n"
    return found


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter runs (smaller stores, fewer calls)")
    ap.add_argument("--only", nargs="*", metavar="NAME", help="run only these: " + ", ".join(b[0] for b in BENCHES))
    ap.add_argument(
        "--pythons",
        nargs="*",
        metavar="PYTHON",
        default=[sys.executable],
        help="interpreters for the benchmarks that compare them (default: this one)",
    )
    ap.add_argument("--out", type=Path, default=HERE / "RESULTS.md")
    args = ap.parse_args(argv)

    sections = {}
    failed = []
    for name, script, full, quick, what in BENCHES:
        if args.only and name not in args.only:
            continue
        path = HERE / script
        if not path.exists():
            print(f"== {name}: {script} is missing, skipped", flush=True)
            failed.append(name)
            continue
        pythons = args.pythons if name == "python" else args.pythons[:1]
        for python in pythons:
            title = f"{what}, Python {_version_of(python)}" if name == "python" else what
            cmd = [python, str(path), *(quick if args.quick else full)]
            print(f"== {name}: {title}\n$ {' '.join(cmd[1:])}", flush=True)
            t0 = time.monotonic()
            proc = subprocess.run(cmd, capture_output=True, text=True)
            took = time.monotonic() - t0
            sys.stdout.write(proc.stdout)
            if proc.returncode != 0:
                sys.stdout.write(proc.stderr[-2000:])
                failed.append(name)
            sections[title] = (
                f"## {title}\n\n`python bench/{script} {' '.join(cmd[2:])}` "
                f"({datetime.date.today().isoformat()}, {took:.0f} s"
                f"{'' if proc.returncode == 0 else ', FAILED'})\n\n"
                f"{proc.stdout.strip()}\n"
            )

    if args.only and args.out.exists():
        kept = _sections(args.out.read_text())
        kept.update(sections)
        sections = kept
    stamp = datetime.date.today().isoformat()
    text = (
        f"# Benchmark results\n\nLast measured on {stamp}: {machine()}. Each section gives the "
        "day it was measured.\n"
        f"{'Quick runs (smaller stores, fewer calls). ' if args.quick else ''}"
        f"Made by `python bench/run_all.py{' --quick' if args.quick else ''}`.\n\n" + "\n".join(sections.values())
    )
    args.out.write_text(text)
    print(f"\nwritten to {args.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
