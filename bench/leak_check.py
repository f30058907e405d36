"""Leak check of the recording service: reference counts and resident memory around many calls.

Every operation, loop step and timing function is called many times, watching the reference
counts of every object handed to the service and the resident memory of the process. The cases
and the measuring are tests/support/leaks.py; this runs them, each in a process of its own.

    python bench/leak_check.py [--calls 1000000] [--link-calls 100000] [--seconds 20]
                               [--jobs N] [--only TEXT ...] [--tracemalloc]

Prints one row per case and exits 1 when a reference count moved, resident memory grew by more
than 1 MiB after the warm-up, or a case did not take the path it exists for.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support.leaks import CASES, RSS_LIMIT_KIB, Case, Result, run_case


def run_in_worker(case: Case, args) -> Result:
    cmd = [
        sys.executable,
        __file__,
        "--case",
        case.title,
        "--json",
        "--calls",
        str(args.calls),
        "--link-calls",
        str(args.link_calls),
        "--seconds",
        str(args.seconds),
    ]
    if args.tracemalloc:
        cmd.append("--tracemalloc")
    proc = subprocess.run(cmd, capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if lines and lines[-1].startswith("{"):
        return Result(**json.loads(lines[-1]))
    return Result(case.title, problems=[f"worker exited with {proc.returncode}: {proc.stderr[-2000:]}"])


def run_here(case: Case, args) -> Result:
    try:
        return run_case(case, args.calls, args.seconds, args.link_calls, trace=args.tracemalloc)
    except Exception as exc:
        return Result(case.title, problems=[f"{type(exc).__name__}: {exc}"])


def table(results: list[Result], traced: bool) -> str:
    head = "| operation | calls | refcount Δ | RSS Δ KiB |" + (" traced Δ KiB |" if traced else "") + " s |"
    lines = [head, "|---|---:|---|---:|" + ("---:|" if traced else "") + "---:|"]
    for r in results:
        delta = ", ".join(f"{k} {v:+d}" for k, v in r.deltas.items()) or "0"
        row = f"| {r.title} | {r.calls:,} | {delta} | {r.rss_kib:+d} |"
        if traced:
            row += f" {r.traced_kib:+.1f} |" if r.traced_kib is not None else " |"
        lines.append(row + f" {r.seconds:.1f} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1_000_000, help="calls per operation (default 1000000)")
    ap.add_argument(
        "--link-calls", type=int, default=100_000, help="calls per operation over the real robot link (default 100000)"
    )
    ap.add_argument("--seconds", type=float, default=20.0, help="time given to each thread-starting case (default 20)")
    ap.add_argument(
        "--jobs",
        type=int,
        default=min(8, os.cpu_count() or 1),
        help="cases run at once, each in a process of its own (default min(8, cores))",
    )
    ap.add_argument("--only", nargs="*", metavar="TEXT", help="only the cases whose title contains a TEXT")
    ap.add_argument("--tracemalloc", action="store_true", help="also report the growth of traced memory")
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.case:
        (case,) = [c for c in CASES if c.title == args.case]
        result = run_here(case, args)
        print(json.dumps(asdict(result)) if args.json else table([result], args.tracemalloc))
        return 1 if result.leaked else 0

    chosen = [c for c in CASES if not args.only or any(t in c.title for t in args.only)]
    print(
        f"Python {sys.version.split()[0]}; {args.calls:,} calls per operation, {args.link_calls:,} over the "
        f"robot link, {args.seconds:g} s per thread-starting case; {len(chosen)} cases, {args.jobs} at once",
        flush=True,
    )
    t0 = time.perf_counter()
    if args.jobs > 1:
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda c: run_in_worker(c, args), chosen))
    else:
        results = [run_here(c, args) for c in chosen]
    # A case run beside seven others on a busy machine may be measured while one of its threads
    # still holds what it is about to let go: a case that leaked is run again once, alone, and
    # counts as leaking only when it leaks again.
    again = {r.title for r in results if r.leaked}
    if again:
        by_title = {c.title: c for c in chosen}
        results = [run_in_worker(by_title[r.title], args) if r.title in again else r for r in results]
    print(table(results, args.tracemalloc))
    for title in sorted(again - {r.title for r in results if r.leaked}):
        print(f"clean when run again alone (it leaked beside the others): {title}")
    failed = [r for r in results if r.leaked]
    for r in failed:
        print(
            f"LEAK or wrong path: {r.title}: "
            + "; ".join(
                [
                    *(f"{k} count {v:+d}" for k, v in r.deltas.items()),
                    *([f"RSS {r.rss_kib:+d} KiB"] if r.rss_kib > RSS_LIMIT_KIB else []),
                    *r.problems,
                ]
            )
        )
    print(f"{len(results) - len(failed)} of {len(results)} cases clean in {time.perf_counter() - t0:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
