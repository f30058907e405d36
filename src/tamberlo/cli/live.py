"""What a recording job shows while it runs: the fields of its status view, robot by robot,
drawn as a live panel on a terminal or written as plain status lines, and the lines of its
events and its summary (kept in the job's log file too, when it has one)."""

from __future__ import annotations

import contextlib
import logging
import os
import re
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

from rich.console import Console, Group
from rich.live import Live
from rich.panel import Panel
from rich.table import Table
from rich.text import Text

from tamberlo.cli.robots import loss_lines
from tamberlo.texts import clock, describe, phase_text, printable, progress_text, span

if TYPE_CHECKING:
    from collections.abc import Sequence

    from tamberlo.cli.robots import JobRobot, RobotStore
    from tamberlo.facts import StatusReport
    from tamberlo.supervisor import Decision

# Supervisor actions worth a line of their own each time; the others only when they change.
ACTIONS_TOLD_EACH_TIME = frozenset({"reconnect", "restart", "rediscover", "error", "sign-in"})

Summary = list[tuple[str, "str | list[tuple[str, str]]"]]
"""A job's summary: its fields, then for each robot (name, its block of fields)."""


# -- the fields of the view -----------------------------------------------------------------


@dataclass
class JobView:
    """What the view shows at one moment: the job's own fields (the store's trouble, when it has
    one) and each robot's name and fields."""

    job: list[tuple[str, str]]
    robots: list[tuple[str, list[tuple[str, str]]]]


class ViewedJob(Protocol):
    """What the view reads of a recording job: its robots and its store."""

    @property
    def robots(self) -> Sequence[JobRobot]:
        """The job's robots, in the order to show them."""
        ...

    @property
    def storage(self) -> object:
        """The job's store (its `trouble` is shown when it has one)."""
        ...


def job_view(job: ViewedJob, cancelled: Callable[[], bool] = lambda: False) -> JobView | None:
    """The view of the job now; None when `cancelled()` turns true on the way (a stop asked
    for while many robots are read)."""
    trouble = getattr(job.storage, "trouble", None)
    robots: list[tuple[str, list[tuple[str, str]]]] = []
    for robot in job.robots:
        if cancelled():
            return None
        robots.append((robot.name, status_fields(robot)))
    return JobView([("store", str(trouble))] if trouble else [], robots)


def status_fields(robot: JobRobot) -> list[tuple[str, str]]:
    """The rows of the status view of one robot of a running job, as (name, text)."""
    st = robot.service.status()
    silence = st["secondsSinceMessage"]
    stored = robot.store.by_kind
    counts = ", ".join(f"{k} {n}" for k, n in sorted(stored.items()))
    link = robot.transport
    stream = "on" if link is not None and link.streaming else "off"
    decision = robot.supervisor.last_decision
    totals = robot.supervisor.totals
    fields = [
        ("state", robot_state(robot, st)),
        ("name", robot.name),
        ("connected", "yes" if st["connected"] else "no"),
        ("last message", "never" if silence is None else f"{silence:.1f} s ago"),
        ("robot", f"{robot.serial} at {st['host'] or robot.endpoint.address}"),
        ("session", "none" if st["sessionId"] is None else str(st["sessionId"])),
        ("elapsed", span(robot.recorded_s(st))),
        ("messages", f"{sum(stored.values())}" + (f" ({counts})" if counts else "")),
        ("snapshots", str(st["snapshots"])),
        ("progress reads", str(getattr(robot.service, "_progress_reads", 0))),
        ("skipped idle", str(st["skippedIdle"])),
        ("keep-active signals", str(st["activeSignals"])),
        ("job phase", _job_phase(robot.store, robot.serial)),
        ("last progress", _last_progress(robot.store, st["sessionId"])),
        ("data saver", f"{'on' if robot.saver.is_set() else 'off'} (stream {stream})"),
        ("restarts", str(totals.get("restarts", 0) + totals.get("reconnects", 0))),
        ("supervisor", watch_text(decision)),
    ]
    lost = robot.losses()
    if lost.total:
        fields.append(("lost", "; ".join(loss_lines(lost))))
    if robot.failure:
        fields.append(("failed", robot.failure))
    if st["error"]:
        fields.append(("last error", st["error"]))
    return fields


def robot_state(robot: JobRobot, status: StatusReport) -> str:
    """The one word for where a robot of the job stands, said alike by the panel, the web view
    and the metrics: failed (for good), held (after a refused sign-in), waiting (not recording:
    its supervisor starts it, the first time or again), or the service's own state."""
    if robot.failure:
        return "failed"
    if robot.held:
        return "held"
    state = status["state"]
    return "waiting" if state == "stopped" and not robot.stopping else state


def robot_problem(robot: JobRobot, status: StatusReport, trouble: str | None) -> str | None:
    """The job's one sentence on a robot that is not being recorded (or on the store in
    trouble); None when all is well."""
    if robot.failure:
        return f"failed: {robot.failure}"
    decision = robot.supervisor.last_decision
    if robot_state(robot, status) != "recording" and decision is not None:
        return decision.reason
    return f"the store: {trouble}" if trouble else None


def watch_text(decision: Decision | None) -> str:
    """What the supervisor decided last and when it looks again (for a held robot: when the
    sign-in is tried again)."""
    if decision is None:
        return "first check due"
    now = time.monotonic()
    if decision.retry_at is not None:
        at = clock(time.time() + decision.retry_at - now)
        return f"{decision.action}: {decision.reason} (next try at {at})"
    # The reason was true at the check, which may be most of an interval ago.
    checked = "" if decision.checked_at is None else f"checked {span(max(0.0, now - decision.checked_at))} ago, "
    return (
        f"{decision.action}: {decision.reason} ({checked}next check in {span(max(0.0, decision.next_check_at - now))})"
    )


def _job_phase(storage: RobotStore, serial: str | None) -> str:
    try:
        return phase_text(storage.newest_device_status(serial))
    except Exception as exc:
        return f"unknown ({describe(exc)})"


def _last_progress(storage: RobotStore, session_id: int | None) -> str:
    try:
        sample = storage.newest_sample(session_id, "plan_feedback")
    except Exception as exc:
        return f"unknown ({describe(exc)})"
    if sample is None:
        return "none yet"
    data = sample["data"]
    if isinstance(data, dict) and data.get("job") == 0:
        return "no job yet"  # what a robot reports before its first job
    return f"{progress_text(data)}, {span(time.time() - sample['ts'])} ago"


# -- where the job writes -------------------------------------------------------------------


class Output:
    """Where the job writes: a rich panel on a terminal, plain lines otherwise. Lines may come
    from any thread; a closed standard output stops the job instead of failing it. Every line
    but the status lines goes to `journal` too (the job's log file, when it has one)."""

    def __init__(self, plain: bool, journal: logging.Logger | None = None) -> None:
        self.plain: bool = plain
        self.broken: bool = False
        self.journal: logging.Logger | None = journal
        self._lock = threading.Lock()
        self._live: Live | None = None
        self._console: Console | None = None
        self._last_action: dict[str, str] = {}  # by robot; recording has just started
        if not plain:
            self._console = Console()

    @contextlib.contextmanager
    def live(self, view: Callable[[], JobView | None]) -> Iterator[None]:
        """While in this context, show the panel of `view()` on the terminal, updated by `show`;
        nothing for plain output."""
        if self.plain:
            yield
            return
        with Live(
            self._panel(view() or JobView([], [])), console=self._console, auto_refresh=False, transient=False
        ) as live:
            self._live = live
            try:
                yield
            finally:
                self._live = None

    def show(self, view: Callable[[], JobView | None]) -> None:
        """Show `view()`: update the panel, or write the status lines of the job and of each
        robot when the output is plain; nothing when the view is None."""
        shown = view()
        if shown is None:
            return
        if self._live is not None:
            self._live.update(self._panel(shown), refresh=True)
            return
        for key, value in shown.job:
            self.line(f"status {logfmt([(key, value)])}", journal=False)
        for _, fields in shown.robots:
            first = [(k, v) for k, v in fields if k not in ("supervisor", "last error")]
            self.line(f"status {logfmt([*first, ('supervisor', dict(fields)['supervisor'])])}", journal=False)

    def _panel(self, shown: JobView) -> Panel:
        colours = {
            "recording": "green",
            "waiting": "yellow",
            "searching": "yellow",
            "stopped": "red",
            "held": "red",
            "failed": "red",
        }
        body: Table | Group
        if len(shown.robots) == 1:
            grid = Table.grid(padding=(0, 2))
            grid.add_column(justify="right", style="bold")
            grid.add_column()
            for key, value in [*shown.robots[0][1], *shown.job]:
                if key == "name" and len(shown.robots) == 1:
                    continue  # the title says it
                style = (
                    colours.get(value, "")
                    if key == "state"
                    else "red"
                    if key in ("last error", "store", "lost", "failed")
                    else ""
                )
                grid.add_row(Text(key), Text(printable(value), style=style))
            body = grid
        else:
            table = Table(box=None, padding=(0, 1), header_style="bold")
            for column in (
                "robot",
                "state",
                "last message",
                "session",
                "elapsed",
                "messages",
                "job phase",
                "supervisor",
            ):
                table.add_column(column)
            notes: list[Text] = []
            for name, fields in shown.robots:
                f = dict(fields)
                state = f["state"]
                table.add_row(
                    Text(printable(name)),
                    Text(state, style=colours.get(state, "")),
                    f["last message"],
                    f["session"],
                    f["elapsed"],
                    f["messages"].split(" ")[0],
                    Text(printable(f["job phase"])),
                    Text(printable(_short_watch(f["supervisor"]))),
                )
                if state != "recording":
                    notes.append(Text(printable(f"{name}: {f['supervisor']}"), style="yellow"))
            for key, value in shown.job:
                notes.append(Text(printable(f"{key}: {value}"), style="red"))
            body = Group(table, *notes)
        assert self._console is not None  # a panel is drawn on a terminal only
        title = "tamberlo record" + (f" · {shown.robots[0][0]}" if len(shown.robots) == 1 else "")
        return Panel(
            body,
            title=title,
            subtitle="d data saver · q or Ctrl-C stop",
            width=min(self._console.width, 110 if len(shown.robots) == 1 else 160),
        )

    def line(self, text: str, style: str = "", journal: bool = True, level: int = logging.INFO) -> None:
        """Write one line (see `lines`)."""
        self.lines([text], style, journal, level)

    def lines(self, texts: list[str], style: str = "", journal: bool = True, level: int = logging.INFO) -> None:
        """Write the lines at once, none split by another thread's."""
        texts = [printable(text) for text in texts]
        if journal and self.journal is not None:
            for text in texts:
                self.journal.log(level, "%s", text)
        with self._lock:
            if self.broken:
                return
            try:
                if self._console is not None:
                    for text in texts:
                        self._console.print(text, style=style or None, markup=False, highlight=False)
                else:
                    print("\n".join(texts), flush=True)
            except (BrokenPipeError, ValueError, OSError):
                self._broke()

    def _broke(self) -> None:
        self.broken = True
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)

    def decision(self, decision: Decision, prefix: str = "") -> None:
        """Tell what the supervisor decided: each reconnect, restart, search, error and sign-in,
        and other actions when they differ from the last one told (for `prefix`, one
        robot's)."""
        steady = decision.action == "healthy" and "steadily again" in decision.reason
        last = self._last_action.get(prefix, "healthy")
        if decision.action in ACTIONS_TOLD_EACH_TIME or decision.action != last or steady:
            self.line(f"{prefix}supervisor {decision.action}: {decision.reason}")
        self._last_action[prefix] = decision.action

    def attention(self, text: str) -> None:
        """Write `text` as a warning that asks for the user's attention."""
        self.line(f"attention: {text}", style="bold yellow", level=logging.WARNING)

    def summary(self, fields: Summary | None) -> None:
        """The job's fields, then a block of fields (a value that is a list) for each robot,
        written as one piece (a job of many robots has thousands of lines)."""
        if not fields:
            return
        lines = ["recording ended"]
        width = max(len(k) for k, v in fields if not isinstance(v, list)) + 1
        for key, value in fields:
            if not isinstance(value, list):
                lines.append(f"  {key + ':':<{width}} {value}")
                continue
            lines.append(f"  {key}")
            inner = max(len(k) for k, _ in value) + 1
            lines += [f"    {k + ':':<{inner}} {v}" for k, v in value]
        self.lines(lines)


def logfmt(pairs: Iterable[tuple[str, object]]) -> str:
    """`key=value` pairs as log tools read them: keys in snake case, a value with a space, a
    quote or an equals sign quoted, with backslash escapes."""
    out: list[str] = []
    for key, value in pairs:
        text = str(value)
        if not text or any(c in text for c in ' "=\\') or not text.isprintable():
            text = '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
        out.append(f"{re.sub('[ -]', '_', key)}={text}")
    return " ".join(out)


def _short_watch(text: str) -> str:
    action, _, rest = text.partition(": ")
    match = re.search(r"\((next (?:try at|check in) [^)]*)\)$", rest)
    return f"{action}, {match.group(1)}" if match else action
