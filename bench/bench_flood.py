"""The memory of `tamberlo record` facing a robot that floods it with 60 KB frames as fast as the
link takes them, with the file full (a file-size limit on the job's process), beside the same
job recording a robot that floods nothing: the job's resident memory over the run against its
budgets for what waits (a robot's backlog and what waits for the store).

    python bench/bench_flood.py [--seconds 60] [--frame-kb 60] [--size-limit-mb 8]
"""

from __future__ import annotations

import argparse
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from support.common import command_env
from support.peers import ScriptedRobot
from tamberlo.cli import config as job_config

KEY = "a-key-of-the-bench-0b5e61d7c2"


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def run(seconds: float, frame_kb: int | None, size_limit_mb: float, folder: Path) -> dict:
    limit = int(size_limit_mb * 1024 * 1024)

    def limited() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    db = folder / f"flood-{frame_kb}.sqlite3"
    with ScriptedRobot(key=KEY, flood=frame_kb * 1000 if frame_kb else None) as robot:
        job = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "tamberlo",
                "record",
                "--host",
                "127.0.0.1",
                "--port",
                str(robot.port),
                "--serial",
                robot.serial,
                "--db",
                str(db),
                "--plain",
                "--status-every",
                "10",
                "--duration",
                str(seconds),
            ],
            env=command_env(TAMBERLO_KEY=KEY),
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            preexec_fn=limited,
        )
        readings = []
        next_beat = time.monotonic()
        while job.poll() is None:
            if frame_kb is None and robot.signed_in.is_set() and time.monotonic() >= next_beat:
                try:
                    robot.push("HeartBeat", {"working_state": 1})
                except OSError:
                    pass
                next_beat += 1.0
            try:
                readings.append(rss_mib(job.pid))
            except (OSError, StopIteration):
                break
            time.sleep(0.5)
        out = job.stdout.read()
        job.wait()
        flooded = robot.flooded
    lost = sum(int(n.replace(",", "")) for n in re.findall(r"lost:\s+([\d,]+) samples?", out))
    stored = re.search(r"messages:\s+(\d+)", out)
    return {
        "peak": max(readings),
        "last": readings[-1],
        "rc": job.returncode,
        "flooded": flooded,
        "lost": lost,
        "sent": flooded if frame_kb else len(readings) // 2,
        "stored": int(stored.group(1)) if stored else 0,
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--frame-kb", type=int, default=60)
    ap.add_argument("--size-limit-mb", type=float, default=8.0)
    args = ap.parse_args(argv)
    budget = job_config.BACKLOG_MB + job_config.STORE_BACKLOG_MB
    with tempfile.TemporaryDirectory() as d:
        quiet = run(args.seconds, None, args.size_limit_mb, Path(d))
        flood = run(args.seconds, args.frame_kb, args.size_limit_mb, Path(d))
    print(
        f"One robot recorded for {args.seconds:.0f} s into a file the process may grow to "
        f"{args.size_limit_mb:g} MB; its budget for what waits: {job_config.BACKLOG_MB:g} MiB of backlog and "
        f"{job_config.STORE_BACKLOG_MB:g} MiB waiting for the store, {budget:g} MiB in all. Resident memory "
        "sampled every half second.\n"
    )
    print(
        "| robot | messages sent | samples stored | samples lost (told) | exit status | peak RSS, MiB | "
        "last RSS, MiB | peak against budget + 50 MiB |"
    )
    print("|---|---|---|---|---|---|---|---|")
    print(
        f"| beats once a second | {quiet['sent']:,} | {quiet['stored']:,} | {quiet['lost']:,} | {quiet['rc']} | "
        f"{quiet['peak']:.0f} | {quiet['last']:.0f} | {quiet['peak'] / (budget + 50):.2f} |"
    )
    print(
        f"| floods {args.frame_kb} KB frames | {flood['flooded']:,} | {flood['stored']:,} | {flood['lost']:,} | "
        f"{flood['rc']} | {flood['peak']:.0f} | {flood['last']:.0f} | {flood['peak'] / (budget + 50):.2f} |"
    )
    return 0 if flood["peak"] <= budget + 50 and flood["rc"] == 1 and flood["lost"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
