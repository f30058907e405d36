"""`tamberlo check` on a recording of a million samples, beside SQLite's own integrity check of
the same file through the `sqlite3` command line: the check's time against the bare pragma's.

    python bench/bench_check.py [--samples 1000000] [--runs 5]
"""

from __future__ import annotations

import argparse
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from bench_export import build, sqlite3_command, timed


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5, help="runs of each command, taking turns; the fastest is shown")
    args = ap.parse_args()
    sqlite3 = sqlite3_command()
    with tempfile.TemporaryDirectory() as d:
        db = Path(d) / "recording.sqlite3"
        t0 = time.perf_counter()
        build(db, args.samples, random.Random(7))
        print(
            f"built {args.samples:,} samples in {time.perf_counter() - t0:.1f} s ({db.stat().st_size / 1e6:.0f} MB)\n"
        )
        commands = {
            "`tamberlo check`": [sys.executable, "-m", "tamberlo", "check", "--db", str(db)],
            "`sqlite3 FILE 'PRAGMA integrity_check'`": [sqlite3, str(db), "PRAGMA integrity_check"],
        }
        best = {name: float("inf") for name in commands}
        for _ in range(args.runs):
            for name, command in commands.items():
                best[name] = min(best[name], timed(command, stdout=subprocess.DEVNULL))
        ours, theirs = best.values()
        print("| command | seconds, fastest of runs |")
        print("|---|---:|")
        for name, took in best.items():
            print(f"| {name} | {took:.2f} |")
        print(f"\n`tamberlo check` against SQLite's integrity check: {ours / theirs:.2f}x its time")


if __name__ == "__main__":
    main()
