"""What a recording job shows while it runs: the fields of its status view, drawn as a live panel
on a terminal or written as plain status lines, and the lines of its events and its summary."""

from __future__ import annotations

import contextlib
import os
import re
import sys
import threading
import time

from tamberlo.cli.console import describe, printable, progress_text, span

# Supervisor actions worth a line of their own each time; the others only when they change.
ACTIONS_TOLD_EACH_TIME = frozenset({"reconnect", "restart", "rediscover", "error"})


# -- the fields of the view -----------------------------------------------------------------


def status_fields(job) -> list[tuple[str, str]]:
    """The rows of the status view of a running recording job, as (name, text)."""
    st = job.service.status()
    silence = st["secondsSinceMessage"]
    counts = ", ".join(f"{k} {n}" for k, n in sorted(st["byKind"].items()))
    link = job.transport
    stream = "on" if link is not None and link.streaming else "off"
    decision = job.supervisor.last_decision if job.supervisor else None
    if decision is None:
        watch = "first check due"
    else:
        due = max(0.0, decision.next_check_at - time.monotonic())
        watch = f"{decision.action}: {decision.reason} (next check in {span(due)})"
    totals = job.supervisor.totals if job.supervisor else {}
    fields = [
        ("state", st["state"]),
        ("connected", "yes" if st["connected"] else "no"),
        ("last message", "never" if silence is None else f"{silence:.1f} s ago"),
        ("robot", f"{job.serial} at {st['host'] or job.endpoint.address}"),
        ("session", str(st["sessionId"])),
        ("elapsed", span(st["elapsed"])),
        ("messages", f"{st['messages']}" + (f" ({counts})" if counts else "")),
        ("snapshots", str(st["snapshots"])),
        ("skipped idle", str(st["skippedIdle"])),
        ("keep-active signals", str(st["activeSignals"])),
        ("job phase", _job_phase(job.storage, job.serial)),
        ("last progress", _last_progress(job.storage, st["sessionId"])),
        ("data saver", f"{'on' if job.saver.is_set() else 'off'} (stream {stream})"),
        ("restarts", str(totals.get("restarts", 0) + totals.get("reconnects", 0))),
        ("supervisor", watch),
    ]
    if st["error"]:
        fields.append(("last error", st["error"]))
    return fields


def phase_text(status: dict | None) -> str:
    """How the job stands by a stored device status: the robot's own word for its phase when it
    gives one, else its planning numbers; "unknown" without a status."""
    if status is None:
        return "unknown"
    data = status["data"]
    phase = data.get("phase") if isinstance(data, dict) else None
    if isinstance(phase, str) and phase:
        return phase
    return (f"planning {status['planning_status']}, paused {status['planning_paused']}, "
            f"working {status['working_state']}, recharging {status['recharging_status']}")


def _job_phase(storage, serial) -> str:
    try:
        return phase_text(storage.newest_device_status(serial))
    except Exception as exc:
        return f"unknown ({describe(exc)})"


def _last_progress(storage, session_id) -> str:
    try:
        sample = storage.newest_sample(session_id, "plan_feedback")
    except Exception as exc:
        return f"unknown ({describe(exc)})"
    if sample is None:
        return "none yet"
    return f"{progress_text(sample['data'])}, {span(time.time() - sample['ts'])} ago"


# -- where the job writes -------------------------------------------------------------------


class Output:
    """Where the job writes: a rich panel on a terminal, plain lines otherwise. Lines may come
    from any thread; a closed standard output stops the job instead of failing it."""

    def __init__(self, plain: bool) -> None:
        self.plain = plain
        self.broken = False
        self._lock = threading.Lock()
        self._live = None
        self._console = None
        self._last_action = "healthy"   # recording has just started
        if not plain:
            try:
                from rich.console import Console
                self._console = Console()
            except ImportError:
                self.plain = True

    @contextlib.contextmanager
    def live(self, view):
        if self.plain:
            yield
            return
        from rich.live import Live
        with Live(self._panel(view()), console=self._console, auto_refresh=False,
                  transient=False) as live:
            self._live = live
            try:
                yield
            finally:
                self._live = None

    def show(self, view) -> None:
        fields = view()
        if self._live is not None:
            self._live.update(self._panel(fields), refresh=True)
        else:
            self.line("status " + " ".join(f"{re.sub('[ -]', '_', k)}={v}" for k, v in fields
                                           if k not in ("supervisor", "last error"))
                      + f" supervisor={dict(fields)['supervisor']}")

    def _panel(self, fields):
        from rich.panel import Panel
        from rich.table import Table
        from rich.text import Text

        grid = Table.grid(padding=(0, 2))
        grid.add_column(justify="right", style="bold")
        grid.add_column()
        colours = {"recording": "green", "waiting": "yellow", "searching": "yellow", "stopped": "red"}
        for key, value in fields:
            style = colours.get(value, "") if key == "state" else ("red" if key == "last error" else "")
            grid.add_row(Text(key), Text(printable(value), style=style))
        return Panel(grid, title="tamberlo record", subtitle="d data saver · q or Ctrl-C stop",
                     width=min(self._console.width, 110))

    def line(self, text: str, style: str = "") -> None:
        text = printable(text)
        with self._lock:
            if self.broken:
                return
            try:
                if self._console is not None:
                    self._console.print(text, style=style or None, markup=False, highlight=False)
                else:
                    print(text, flush=True)
            except (BrokenPipeError, ValueError, OSError):
                self._broke()

    def _broke(self) -> None:
        self.broken = True
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)

    def decision(self, decision) -> None:
        steady = decision.action == "healthy" and "steadily again" in decision.reason
        if decision.action in ACTIONS_TOLD_EACH_TIME or decision.action != self._last_action or steady:
            self.line(f"supervisor {decision.action}: {decision.reason}")
        self._last_action = decision.action

    def attention(self, text: str) -> None:
        self.line(f"attention: {text}", style="bold yellow")

    def summary(self, fields) -> None:
        if not fields:
            return
        width = max(len(k) for k, _ in fields) + 1
        self.line("recording ended")
        for key, value in fields:
            self.line(f"  {key + ':':<{width}} {value}")
