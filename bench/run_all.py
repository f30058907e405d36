"""Runs every benchmark and gathers their figures into one table, bench/RESULTS.md.

Each benchmark is its own script that prints Markdown tables; this runs them one after
another with the same interpreter, prints what they print, and writes the collected
output with a description of the machine.

    python bench/run_all.py [--quick] [--only NAME ...]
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
    ("calls", "bench_calls.py", [], ["--number", "20000"],
     "per-call cost of the reports and the timing functions"),
    ("loops", "bench_loops.py", [], ["--idle-seconds", "10"],
     "per-call cost of the loop steps; idle CPU of a session"),
    ("store", "bench_store.py", [], ["--runs", "1000", "--adds", "50000"],
     "store query latency and add throughput at 1,000,000 samples"),
    ("link", "link_bench.py", [], [], "robot link round trips and recorder throughput on loopback"),
    ("many", "bench_many.py", [], ["--quick"], "services per process"),
    ("job", "bench_job.py", [], ["--quick"], "the recording job: time to first sample, idle CPU"),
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
    return (f"{cpu}, {os.cpu_count()} cores{mem}; {platform.system()} {platform.release()}; "
            f"Python {platform.python_version()} ({platform.python_implementation()})")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter runs (smaller stores, fewer calls)")
    ap.add_argument("--only", nargs="*", metavar="NAME", help="run only these: " +
                    ", ".join(b[0] for b in BENCHES))
    ap.add_argument("--out", type=Path, default=HERE / "RESULTS.md")
    args = ap.parse_args(argv)

    env = dict(os.environ)
    try:
        import tamberlo  # noqa: F401
    except ImportError:
        env["PYTHONPATH"] = str(HERE.parent / "src") + os.pathsep + env.get("PYTHONPATH", "")

    sections = []
    failed = []
    for name, script, full, quick, what in BENCHES:
        if args.only and name not in args.only:
            continue
        path = HERE / script
        if not path.exists():
            print(f"== {name}: {script} is missing, skipped", flush=True)
            failed.append(name)
            continue
        cmd = [sys.executable, str(path), *(quick if args.quick else full)]
        print(f"== {name}: {what}\n$ {' '.join(cmd[1:])}", flush=True)
        t0 = time.monotonic()
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
        took = time.monotonic() - t0
        sys.stdout.write(proc.stdout)
        if proc.returncode != 0:
            sys.stdout.write(proc.stderr[-2000:])
            failed.append(name)
        sections.append(f"## {what}\n\n`python bench/{script} {' '.join(cmd[2:])}` "
                        f"({took:.0f} s{'' if proc.returncode == 0 else ', FAILED'})\n\n"
                        f"{proc.stdout.strip()}\n")

    stamp = datetime.date.today().isoformat()
    text = (f"# Benchmark results\n\nMeasured on {stamp}: {machine()}.\n"
            f"{'Quick runs (smaller stores, fewer calls). ' if args.quick else ''}"
            f"Made by `python bench/run_all.py{' --quick' if args.quick else ''}`.\n\n"
            + "\n".join(sections))
    if not args.only:
        args.out.write_text(text)
        print(f"\nwritten to {args.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
