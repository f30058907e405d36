"""`tamberlo record`: one recording job of one robot or of every robot a config file names (or
of the built-in simulated robot), into one file: set up, watched and taken down in order."""

from __future__ import annotations

import argparse
import contextlib
import functools
import logging
import os
import resource
import select
import signal
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from tamberlo import extras, holds, reads, wire
from tamberlo import service as service_module
from tamberlo.budget import Budget
from tamberlo.cli import config as job_config
from tamberlo.cli import fleet, live, options
from tamberlo.cli.console import KEY_ENV, SERIAL_ENV, JobLogs, Signals, foreground_terminal, keys
from tamberlo.cli.robots import (
    LET_GO_S,
    JobRobot,
    RobotRun,
    begin_all,
    halt_all,
    loss_lines,
    restore_intervals,
    scale_intervals,
)
from tamberlo.facts import address_text
from tamberlo.files import check_before_writing, open_store
from tamberlo.holds import FileInUse
from tamberlo.notify import Notifier
from tamberlo.retention import Keeper
from tamberlo.sim import start_sim
from tamberlo.storage import Storage, StoreFull
from tamberlo.texts import UserError, count, describe, span
from tamberlo.threads import join_threads, service_threads, side_by_side
from tamberlo.web import live_view, recorded_health, start_server
from tamberlo.web.server import TOKEN_ENV

if TYPE_CHECKING:
    from tamberlo.cli.metrics import MetricsServer
    from tamberlo.sim import SimRobot
    from tamberlo.web import RobotView, WebServer

BUILT_IN_SERIAL = "record.built_in_serial"  # the setting that keeps the built-in robot's serial
# The job ends within this many seconds of being asked, whatever each robot is doing, and
# STOP_PER_THOUSAND_S more for every thousand robots past the first thousand (each robot's
# service has eight threads to wake and end: a job of thousands of robots wakes tens of thousands
# of threads at once); of them, the last LET_GO_S are for the robots that did not let go, whose
# links are cut then.
STOP_WITHIN_S = 4.0
STOP_PER_THOUSAND_S = 2.0
# A robot's supervisor this many seconds past its next check is taken as stuck: the service
# manager's watchdog is no longer pinged (a check that restarts a session takes seconds, no more).
SUPERVISOR_LATE_S = 60.0
_MIB = 1024 * 1024


def stop_within_s(robots: int) -> float:
    """The seconds a job of `robots` robots is given to stop."""
    return STOP_WITHIN_S + STOP_PER_THOUSAND_S * max(0, robots - 1000) / 1000


def cmd_record(args: argparse.Namespace) -> int:
    """`tamberlo record`: record the robots into the file until a stop or the end of
    `--duration`; the exit code is 1 when a robot's recording did not end as asked or lost
    samples."""
    logs = JobLogs(args.verbose, options.log_level(args))
    # A file that reaches the size limit of the process is a full disk to the store, which rides
    # it out; the signal that would otherwise end the process at once is not wanted.
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # A link and a thread or two for each robot: a job of many robots needs more descriptors than
    # the usual soft limit of 1,024; the hard limit is the system's word.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        with contextlib.suppress(ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with contextlib.ExitStack() as stack:
        stack.callback(logs.close)
        with_config = args.job_config is not None
        signals = Signals(
            stops=("SIGINT", "SIGTERM") if with_config else ("SIGINT", "SIGTERM", "SIGHUP"),
            reloads=("SIGHUP",) if with_config else (),
        )
        stack.callback(signals.close)
        job = RecordingJob(args, logs, signals)
        stack.callback(job.close)
        job.begin()
        job.watch()
        return job.finish()


# -- the web view ------------------------------------------------------------------------


class WebRobots:
    """The job's robots as the web view shows them (a `tamberlo.web` robot source): each from
    its service and the store, with the job's own word on a robot held back or a store in
    trouble."""

    def __init__(self, job: RecordingJob) -> None:
        self.job: RecordingJob = job

    def robots(self) -> list[RobotView]:
        """The view of each of the job's robots now."""
        trouble = getattr(self.job.storage, "trouble", None)
        views: list[RobotView] = []
        for robot in self.job.robots:
            status = robot.service.status()
            views.append(
                live_view(
                    robot.name,
                    robot.serial,
                    robot.service,
                    robot.store,
                    data_saver=robot.saver.is_set(),
                    status=status,
                    state=live.robot_state(robot, status),
                    messages=robot.store.by_kind,
                    problem=live.robot_problem(robot, status, trouble),
                )
            )
        return views

    def health(self) -> tuple[bool, str]:
        """Whether the job is healthy and why not: every robot being recorded, and the store out
        of trouble."""
        ok, reason = recorded_health(self.robots())
        trouble = getattr(self.job.storage, "trouble", None)
        if ok and trouble:
            return False, f"the store: {trouble}"
        return ok, reason


# -- the job --------------------------------------------------------------------------------


class RecordingJob:
    """One run of `tamberlo record`: the robots, the store, a service and a supervisor per
    robot, the view, the log and the metrics, set up in `begin`, shown in `watch` and taken
    down in order in `finish`."""

    def __init__(self, args: argparse.Namespace, logs: JobLogs, signals: Signals) -> None:
        self.args: argparse.Namespace = args
        self.config: job_config.JobConfig | None = args.job_config
        self.retention: job_config.Retention = (
            self.config.retention if self.config is not None else job_config.Retention()
        )
        self.speed: float = args.speed
        self.logs: JobLogs = logs
        self.signals: Signals = signals
        self.db: str = args.db
        self.sim: SimRobot | None = None
        self.storage: Storage | None = None
        self.metrics: MetricsServer | None = None
        self.keeper: Keeper | None = None
        self.web: WebServer | None = None
        self.job_hold: holds.JobHold | None = None
        self.robots: list[JobRobot] = []  # as the views read them
        self.runs: list[RobotRun] = []  # those recorded in this process (none with worker processes)
        self.pool: fleet.Pool | None = None  # the worker processes, when the robots are spread over them
        self.saved_intervals: dict[str, Any] = {}
        self.out: live.Output = live.Output(plain=args.plain or not sys.stdout.isatty(), journal=logs.journal)
        self.started_mono: float | None = None
        self.started_wall: float | None = None
        self.ended_wall: float | None = None
        self.closed: bool = False
        self.closing: bool = False
        self.hurried: bool = False
        self._tries: list[threading.Thread] = []
        self.deadline: float | None = None  # when --duration ends the job (monotonic)
        self._old_excepthook: Callable[[threading.ExceptHookArgs], object] | None = None
        self.backlog: Budget = Budget(int(args.job_backlog_mb * _MIB))
        self.notifier: Notifier = Notifier()  # the service manager, when one started the job
        self._unwell: str | None = None  # why the watchdog is not pinged

    # setting up

    def begin(self) -> None:
        """Set up the job: the log file, the file's hold and store, the retention keeper, the
        robots, the metrics and the web view; start every robot's first session and its
        supervisor. Raises UserError when the job cannot start."""
        args = self.args
        self.started_mono, self.started_wall = time.monotonic(), time.time()
        if args.duration is not None:
            self.deadline = self.started_mono + args.duration
        if args.log_file:
            self.logs.to_file(args.log_file, int(args.log_max_mb * 1024 * 1024), args.log_backups)
        entries = self._robots()
        for entry in entries:
            self.logs.secrets.add(entry.key)
        if os.path.isdir(self.db):
            raise UserError(
                f"cannot record into {self.db}: it is a folder; name a file in it, "
                f"such as {Path(self.db) / options.DEFAULT_DB}"
            )
        check_before_writing(self.db)  # before anything is made beside a file not to be written
        try:
            self.job_hold = holds.JobHold(self.db)
        except FileInUse as exc:
            raise UserError(exc.strerror) from None
        except OSError:
            pass  # a file that cannot be held cannot be recorded into: open_store says why
        self.storage = open_store(
            self.db,
            create=True,
            checked=True,
            max_waiting_bytes=int(args.job_store_backlog_mb * _MIB),
            robot_waiting_bytes=int(args.store_backlog_mb * _MIB),
        )
        self.keeper = Keeper(
            self.storage, keep_days=self.retention.keep_days, max_size_mb=self.retention.max_size_mb
        ).start()
        if entries[0].host is None:
            entries = [self._built_in(entries[0])]
        self.saved_intervals = scale_intervals(service_module, self.speed)
        labelled = len(entries) > 1 or self.config is not None
        workers = min(len(entries), args.workers or fleet.workers_for(len(entries)))
        if workers > 1:
            self.pool = fleet.Pool(self._worker_tasks(entries, workers, labelled), self.storage, self.out)
            self.storage = fleet.JobStore(self.storage, self.pool)  # type: ignore[assignment]
            self.robots = list(self.pool.robots)
        else:
            self.runs = self._robot_runs(entries, labelled)
            self.robots = list(self.runs)
        if self.pool is None:
            self._old_excepthook, threading.excepthook = threading.excepthook, self._thread_died
        for robot in self.robots:
            if args.data_saver:
                robot.saver.set()
        # The ports are taken before any session begins: a port in use ends the job with
        # nothing written into the file.
        if args.metrics_port is not None:
            from tamberlo.cli.metrics import MetricsServer

            self.metrics = MetricsServer(self, args.metrics_host, args.metrics_port)
        if args.web_port is not None:
            self._serve_web()
        with self.logs.held() as drop:
            started = self._begin_all()
            failed = not started[0] and self.config is None and not self._stopping()
            if failed:
                # Said in one sentence; what the session's loops log while it is taken down is not.
                drop()
        if failed:
            message = self._could_not_start(self.runs[0])
            with self.logs.quiet():
                self.close()
            raise UserError(message)
        if self._stopping():
            return
        self._announce()
        if self.metrics is not None:
            self.out.line(f"metrics at http://{address_text(self.metrics.host, self.metrics.port)}/metrics")
        if self.web is not None:
            self._announce_web()
        for run in self.runs:
            if self._stopping():
                break  # the others are never supervised: the job is ending
            run.supervise()
        if not self._stopping():
            # Every robot has had its first try: recording, or held or waiting after it.
            self.notifier.ready(self._manager_status())

    def _robot_runs(self, entries: list[job_config.RobotEntry], labelled: bool) -> list[RobotRun]:
        """A robot of this process for each entry."""
        args = self.args
        assert self.storage is not None  # opened before the robots are made
        return [
            RobotRun(
                entry,
                self.storage,
                self.out,
                speed=self.speed,
                link_timeout=args.link_timeout,
                note=args.note or entry.note or self._sim_note(),
                labelled=labelled,
                sign_in_retry_s=args.sign_in_retry,
                backlog=self.backlog.child(int(args.backlog_mb * _MIB)),
            )
            for entry in entries
        ]

    def _worker_tasks(
        self, entries: list[job_config.RobotEntry], workers: int, labelled: bool
    ) -> list[fleet.WorkerTask]:
        """What each worker process records: its share of the robots, with its share of the
        job's memory budgets."""
        args = self.args
        total = len(entries)
        return [
            fleet.WorkerTask(
                index=i,
                db=self.db,
                entries=share,
                speed=self.speed,
                link_timeout=args.link_timeout,
                note=args.note,
                fallback_note=self._sim_note(),
                sign_in_retry_s=args.sign_in_retry,
                labelled=labelled,
                data_saver=bool(args.data_saver),
                backlog_bytes=int(args.backlog_mb * _MIB),
                job_backlog_bytes=int(args.job_backlog_mb * _MIB) * len(share) // total,
                store_backlog_bytes=int(args.store_backlog_mb * _MIB),
                job_store_backlog_bytes=int(args.job_store_backlog_mb * _MIB) * len(share) // total,
                log_level=logging.getLogger().level,
                verbose=bool(args.verbose),
            )
            for i, share in enumerate(fleet.shares(entries, workers))
        ]

    def _begin_all(self) -> list[bool]:
        """Start every robot's first session side by side; whether each is recording. A stop
        asked for meanwhile (a signal, the end of --duration) gives up the sign-ins still under
        way."""
        if self.pool is not None:
            return self.pool.begin(self._stopping, self.signals.stop.wait)
        return begin_all(self.runs, self._stopping, self.signals.stop.wait)

    def _stopping(self) -> bool:
        """Whether the job was asked to end: a signal, a key, or the end of --duration."""
        return self.signals.stop.is_set() or (self.deadline is not None and time.monotonic() >= self.deadline)

    def _thread_died(self, died: threading.ExceptHookArgs) -> None:
        """threading.excepthook while the job runs: a thread of a robot's service or supervisor
        that ends on an exception fails that robot for good, said once; others as before."""
        robot = next(
            (
                r
                for r in self.runs
                if died.thread is not None
                and (died.thread in service_threads(r.service) or died.thread is r.supervisor_thread)
            ),
            None,
        )
        if robot is None or self.closing or not isinstance(died.exc_value, Exception):
            if self._old_excepthook is not None:
                self._old_excepthook(died)
            return
        assert died.thread is not None  # the robot's thread
        why = f"its {died.thread.name} thread stopped on {describe(died.exc_value)}"
        if robot.fail(why):
            self.out.attention(f"{robot.prefix}{why}; the robot counts as failed")

    def _robots(self) -> list[job_config.RobotEntry]:
        args = self.args
        if self.config is not None and self.config.robots:
            return self.config.robots
        if args.host is None:
            return [job_config.RobotEntry(name="built-in", serial=args.serial, key=args.key, port=args.port or 0)]
        return [
            job_config.RobotEntry(
                name=args.serial,
                host=args.host,
                port=args.port,
                serial=args.serial,
                key=args.key,
                discovery_port=args.discovery_port,
            )
        ]

    def _built_in(self, entry: job_config.RobotEntry) -> job_config.RobotEntry:
        # One file, one built-in robot: its serial is kept in the file for the next run.
        assert self.storage is not None  # opened before the robots are made
        serial = entry.serial or self.storage.recall(BUILT_IN_SERIAL)
        self.sim = start_sim(serial=serial, key=entry.key, port=entry.port or 0, speed=self.speed)
        if serial != self.sim.serial:
            try:
                self.storage.remember(BUILT_IN_SERIAL, self.sim.serial)
            except Exception as exc:
                raise UserError(f"cannot record into {self.db}: the file cannot be written ({exc})") from None
        host, port = self.sim.address
        key = self.sim.key
        assert isinstance(key, str) and self.sim.discovery_address is not None  # as it was started
        self.logs.secrets.add(key)
        return job_config.RobotEntry(
            name=self.sim.serial,
            host=host,
            port=port,
            serial=self.sim.serial,
            key=key,
            discovery_port=self.sim.discovery_address[1],
            data_saver=entry.data_saver,
        )

    def _sim_note(self) -> str | None:
        """The note of a recording that ran faster than real time (a simulated robot's, or a
        replay's), which says how fast, so that a replay of it can keep its pace."""
        if self.sim is not None:
            return f"the built-in simulated robot, {self.speed:g}x real time"
        return f"recorded at {self.speed:g}x real time" if self.speed != 1 else None

    def _could_not_start(self, robot: RobotRun) -> str:
        status = robot.service.status()
        if robot.service.sign_in_refused():
            return (
                f"the robot at {robot.endpoint.address} refused the sign-in: check its key "
                f"(--key or ${KEY_ENV}) and serial ({robot.serial})"
            )
        return f"could not start recording: {status['error'] or 'no session was begun'}"

    def _announce(self) -> None:
        speed = f", {self.speed:g}x real time" if self.speed != 1 else ""
        saver = " (data saver on)" if self.args.data_saver else ""
        if len(self.robots) == 1 and self.config is None:
            robot = self.robots[0]
            what = "the built-in simulated robot" if self.sim is not None else "robot"
            self.out.line(
                f"recording {what} {robot.serial} at {robot.endpoint.address} into {self.db}, "
                f"session {robot.service.status()['sessionId']}{speed}{saver}; Ctrl-C stops"
            )
            return
        self.out.line(
            f"recording {count(len(self.robots), 'robot')} into {self.db}{speed}{saver}; "
            "Ctrl-C stops" + (", SIGHUP re-reads the config file" if self.config is not None else "")
        )
        for robot in self.robots:
            status = robot.service.status()
            now = (
                f"session {status['sessionId']}"
                if status["running"]
                else "held back: it refused the sign-in"
                if robot.service.sign_in_refused()
                else f"waiting for it ({status['error'] or 'not reachable'})"
            )
            self.out.line(f"  {robot.name}: {robot.serial} at {robot.endpoint.address}, {now}")

    # watching

    def watch(self) -> None:
        """Show the view and answer signals and keys until a stop, the end of `--duration` or a
        closed output."""
        args = self.args
        deadline = self.deadline
        with keys(foreground_terminal()) as key_fd, self.out.live(self.view):
            next_view = next_ping = time.monotonic()
            while not self.signals.stop.is_set():
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                if self.notifier.active and now >= next_ping:
                    self._tell_manager()
                    next_ping = now + (self.notifier.ping_every or args.status_every)
                while self.signals.toggles:
                    self.signals.toggles -= 1
                    self.toggle_saver()
                if self.signals.reloads:
                    self.signals.reloads = 0
                    self.reload()
                if now >= next_view:
                    self.out.show(self.view)
                    next_view = now + args.status_every
                    if self.out.broken:
                        break
                wait = (
                    min(
                        next_view,
                        next_ping if self.notifier.active else next_view,
                        deadline if deadline is not None else next_view,
                    )
                    - time.monotonic()
                )
                fds = [self.signals.fd] + ([key_fd] if key_fd is not None else [])
                ready, _, _ = select.select(fds, [], [], max(0.0, wait))
                if self.signals.fd in ready:
                    self.signals.drain()
                if key_fd is not None and key_fd in ready:
                    self._keys(os.read(key_fd, 64))

    def _keys(self, pressed: bytes) -> None:
        for key in pressed.decode(errors="replace").lower():
            if key in "d ":
                self.toggle_saver()
            elif key == "q":
                self.signals.request_stop()

    def toggle_saver(self) -> None:
        """Turn the data saver on for every robot (off, when it is on for all of them already),
        and say so."""
        on = not all(robot.saver.is_set() for robot in self.robots)
        for robot in self.robots:
            (robot.saver.set if on else robot.saver.clear)()
        if on:
            self.out.line("data saver on: the robot's stream is switched off; readings on a reduced schedule")
        else:
            self.out.line("data saver off: the robot's stream is switched back on")

    def reload(self) -> None:
        """Re-read the config file (on SIGHUP): take new keys, and try the sign-in of every
        held robot at once. Other changes wait for the job's next start."""
        assert self.config is not None  # only a job with a config file re-reads it
        try:
            new = job_config.load(self.config.path)
        except job_config.ConfigError as exc:
            self.out.attention(f"the config file was not re-read, the job goes on as it was: {exc}")
            return
        for text in new.warnings:
            self.out.attention(text)
        entries = {entry.name: entry for entry in new.robots}
        keyed: list[str] = []
        for robot in self.robots:
            entry = entries.get(robot.name)
            if entry is not None:
                self.logs.secrets.add(entry.key)
                if robot.set_key(entry.key):
                    keyed.append(robot.name)
        held = [robot for robot in self.robots if robot.held]
        said = [f"re-read {self.config.path}"]
        if keyed:
            said.append(f"a new key for {', '.join(keyed)}")
        if held:
            said.append(f"trying the sign-in of {', '.join(r.name for r in held)} now")
        if set(entries) != {robot.name for robot in self.robots}:
            said.append("robots added or removed are recorded from the job's next start")
        self.out.line("; ".join(said))
        for robot in held:
            thread = threading.Thread(target=robot.supervisor.retry_sign_in, name=f"sign-in {robot.name}", daemon=True)
            self._tries.append(thread)
            thread.start()

    def view(self) -> live.JobView | None:
        """The job's view now; None when a stop is asked for while it is read."""
        return live.job_view(self, self._stopping)

    # the service manager

    def _tell_manager(self) -> None:
        """Ping the watchdog while the job works, and say how it stands when that changed."""
        unwell = self.unwell()
        if unwell != self._unwell:
            if unwell:
                self.logs.journal.info("the service manager's watchdog is not pinged: %s", unwell)
            elif self._unwell:
                self.logs.journal.info("the service manager's watchdog is pinged again")
            self._unwell = unwell
        if unwell is None:
            self.notifier.watchdog()
        self.notifier.status(self._manager_status())

    def unwell(self) -> str | None:
        """What keeps the job from doing its work, for the watchdog: the store unable to take
        samples, or a robot's supervisor that stopped checking; None while it works. A robot that
        is off or refuses the sign-in is the robot's state, not the job's: its supervisor sees to
        it."""
        trouble = getattr(self.storage, "trouble", None)
        if trouble:
            return f"the store: {trouble}"
        now = time.monotonic()
        for robot in self.robots:
            thread = robot.supervisor_thread
            if thread is None or robot.stopping:
                continue
            if not thread.is_alive():
                return f"{robot.name}: its supervisor has stopped"
            decision = robot.supervisor.last_decision
            if decision is not None and now - decision.next_check_at > SUPERVISOR_LATE_S:
                return f"{robot.name}: its supervisor is {span(now - decision.next_check_at)} late"
        return None

    def _manager_status(self) -> str:
        """The job in one line for the service manager: "recording 2 of 3 robots; held: hall"."""
        by_state: dict[str, list[str]] = {}
        for robot in self.robots:
            by_state.setdefault(live.robot_state(robot, robot.service.status()), []).append(robot.name)
        recording = len(by_state.pop("recording", []))
        parts = [f"recording {recording} of {count(len(self.robots), 'robot')}"]
        parts += [f"{state}: {', '.join(names)}" for state, names in sorted(by_state.items())]
        trouble = getattr(self.storage, "trouble", None)
        if trouble:
            parts.append(f"the store: {trouble.partition(':')[0]}")
        return "; ".join(parts)

    # taking down

    def finish(self) -> int:
        """Close the job and write its summary; the exit code: 0 when every robot's recording
        ended as asked with nothing lost, else 1."""
        if self.signals.stops or self.signals.stop.is_set():
            self.out.line("stopping: ending the sessions and closing the file")
        summary = self.close()
        self.out.summary(summary)
        if not self.robots or any(not robot.result()[0] for robot in self.robots):
            return 1
        return 0

    def close(self) -> live.Summary | None:
        """Stop everything within `stop_within_s`, all robots side by side; the file is
        committed and closed even when hurried. A robot that has not let go LET_GO_S before the
        end is abandoned: its links are cut, so that its session ends and the others close
        normally."""
        if self.closed:
            return None
        self.closed = self.closing = True
        self.notifier.stopping("stopping: ending the sessions and closing the file")
        within = stop_within_s(len(self.robots))
        deadline = time.monotonic() + within
        summary = None
        counts = None
        try:
            also: list[Callable[[], object]] = [
                functools.partial(part.stop, timeout=within - LET_GO_S)
                for part in (self.metrics, self.web, self.keeper)
                if part is not None
            ]
            if self.pool is not None:
                # The other parts stop beside the workers; the workers are waited for to the
                # end (done, or killed and their robots' sessions closed) before the file is
                # closed, however slow a busy machine makes that.
                rest = threading.Thread(
                    target=side_by_side, args=(also, within - LET_GO_S), name="closing", daemon=True
                )
                rest.start()
                self.pool.stop(deadline)
                rest.join(max(0.0, deadline - time.monotonic()))
                left = []
            else:
                left = halt_all(self.runs, deadline, also=also, give_up=self._hurry, journal=self.logs.journal)
            join_threads(self._tries, max(0.0, deadline - time.monotonic()), give_up=self._hurry)
            self.ended_wall = time.time()
            if left:
                self.logs.journal.info(
                    "closing the file while %s of the services still run: %s",
                    count(len(left), "thread"),
                    ", ".join(t.name for t in left),
                )
            if self.storage is not None and self.robots:
                self._store_what_waits()
                counts = self._stored_counts()
        finally:
            try:
                if self.storage is not None:
                    with contextlib.suppress(StoreFull):  # said once by _store_what_waits
                        self.storage.close()
            finally:
                if self._old_excepthook is not None:
                    threading.excepthook = self._old_excepthook
                if self.sim is not None:
                    self.sim.stop()
                if self.job_hold is not None:
                    self.job_hold.release()
                restore_intervals(service_module, self.saved_intervals)
                self.notifier.close()
        if counts is not None:
            summary = self._summary(counts)
        return summary

    def _serve_web(self) -> None:
        """Serve the web view of the job's robots and of the file's sessions."""
        args = self.args
        extras.need("web")
        token = args.web_token if args.web_token is not None else os.environ.get(TOKEN_ENV) or None
        if token is not None:
            self.logs.secrets.add(token)
        try:
            self.web = start_server(WebRobots(self), db=self.db, port=args.web_port, host=args.web_host, token=token)
        except (OSError, ValueError, RuntimeError) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
            raise UserError(f"cannot serve the web view on {args.web_host}:{args.web_port}: {reason}") from None

    def _announce_web(self) -> None:
        assert self.web is not None
        if self.web.generated_token:
            # Shown this once: the view answers no request without it on this address.
            self.out.line(
                f"web view at {self.web.url}?token={self.web.generated_token} (the token is shown only now)",
                journal=False,
            )
        else:
            self.out.line(f"web view at {self.web.url}")

    def _store_what_waits(self) -> None:
        """Commits what waits; a file that still cannot take it is said in one line (what had
        been stored stays whole, the sessions stay open for `tamberlo check --repair`)."""
        assert self.storage is not None
        try:
            self.storage.flush()
        except StoreFull as exc:
            self.out.line(
                f"could not store the last samples: {exc}; the file keeps what was stored "
                f"before, and `tamberlo check --db {self.db} --repair` closes its sessions"
            )

    def _hurry(self) -> bool:
        # A second Ctrl-C cuts the waits short; the store is still committed and closed.
        if not self.hurried and self.signals.stops > 1:
            self.hurried = True
            self.out.line("stopping at once: the file is being closed")
        return self.hurried

    def _stored_counts(self) -> dict[str, dict[str, int]]:
        """The samples the file holds of each robot's sessions, by kind."""
        assert self.storage is not None
        sessions = {robot.name: robot.store.sessions for robot in self.robots}
        by_session = reads.kinds_by_session(self.storage, [i for ids in sessions.values() for i in ids])
        totals: dict[str, dict[str, int]] = {}
        for name, ids in sessions.items():
            kinds = totals[name] = {}
            for session_id in ids:
                for kind, n in by_session.get(session_id, {}).items():
                    kinds[kind] = kinds.get(kind, 0) + n
        return totals

    def _summary(self, counts: dict[str, dict[str, int]]) -> live.Summary:
        """The summary: the job's fields, then a block of fields for each robot."""
        fields: live.Summary = [
            ("file", str(Path(self.db).resolve())),
            ("duration", span((self.ended_wall or time.time()) - (self.started_wall or time.time()))),
        ]
        for robot in self.robots:
            fields.append((f"robot {robot.name}", _robot_summary(robot, counts[robot.name])))
        return fields


def _sessions_text(ids: list[int]) -> str:
    """How many sessions, then their ids: "2 (ids 4, 5)"."""
    if not ids:
        return "none"
    return f"{len(ids)} ({'id' if len(ids) == 1 else 'ids'} {', '.join(str(i) for i in ids)})"


def _robot_summary(robot: JobRobot, kinds: dict[str, int]) -> list[tuple[str, str]]:
    status = robot.service.status()
    totals = robot.supervisor.totals
    restarts = totals["reconnects"] + totals["restarts"]
    by_kind = ", ".join(f"{k} {n}" for k, n in sorted(kinds.items()))
    ok, result = robot.result()
    fields = [
        ("result", result),
        ("robot", f"{robot.serial} at {robot.endpoint.address}"),
        ("sessions", _sessions_text(robot.store.sessions)),
        ("recorded", span(robot.recorded_s(status))),
        ("messages", f"{sum(kinds.values())}" + (f" ({by_kind})" if by_kind else "")),
    ]
    fields += [("lost", line) for line in loss_lines(robot.losses())]
    fields += [
        ("snapshots", str(status["snapshots"])),
        ("progress reads", str(getattr(robot.service, "_progress_reads", 0))),
        ("keep-active signals", str(status["activeSignals"])),
        (
            "restarts",
            f"{restarts} ({count(totals['reconnects'], 'reconnect')}, "
            f"{totals['restarts']} after an error or at a new address)",
        ),
    ]
    return fields


def add_parser(sub: options.Subparsers) -> None:
    """The `record` command's parser."""
    rec = sub.add_parser(
        "record",
        help="record robots into a SQLite file (the built-in simulated robot by default)",
        description="Record one robot, or every robot of a config file, into a SQLite file with a live "
        "status view. Without --host or --config the built-in simulated robot is started on a free "
        "loopback port and recorded. Ctrl-C (or SIGTERM) stops cleanly and prints a summary; the exit "
        "status is 0 only when every robot was recorded. While recording, the key d (or SIGUSR1) "
        "switches data saver mode on and off, and q stops; with a config file, SIGHUP re-reads it.",
    )
    rec.add_argument(
        "--config",
        type=options.path,
        metavar="FILE",
        help=f"a TOML file naming the store and the robots, with any of the settings below "
        f"(or ${job_config.CONFIG_ENV}); flags given here win",
    )
    rec.add_argument("--db", type=options.path, help=f"the SQLite file to record into (default ./{options.DEFAULT_DB})")
    rec.add_argument("--host", help="the robot's address; without it the built-in simulated robot is recorded")
    rec.add_argument(
        "--port",
        type=options.port,
        help="the robot's port (required with --host); without --host, "
        "the port for the built-in robot (default: a free one)",
    )
    rec.add_argument("--serial", help=f"the robot's serial number (required with --host; or ${SERIAL_ENV})")
    rec.add_argument(
        "--key",
        help=f"the robot's sign-in key (required with --host); prefer ${KEY_ENV}, "
        "which other users cannot see in the process list",
    )
    rec.add_argument(
        "--discovery-port",
        type=options.port,
        help="the robot's discovery port on --host, to find it again when it moves",
    )
    rec.add_argument("--duration", type=options.duration, help="stop after this long: 90, 90s, 15m, 1h30m")
    rec.add_argument(
        "--speed",
        type=options.speed,
        help="run the built-in robot N times faster than real time and the recording's intervals with it (default 1)",
    )
    rec.add_argument("--data-saver", action="store_true", help="start with data saver mode on")
    rec.add_argument("--note", help="a note kept with the sessions")
    rec.add_argument(
        "--status-every",
        type=options.positive,
        metavar="SECONDS",
        help="seconds between two refreshes of the status view (default 1)",
    )
    rec.add_argument("--plain", action="store_true", help="plain status lines even on a terminal")
    rec.add_argument(
        "--workers",
        type=options.workers,
        metavar="N",
        help=f"worker processes that share the robots of a config file (default: one for every "
        f"{fleet.ROBOTS_PER_WORKER} robots, at most {fleet.WORKERS_PER_CORE} a core; "
        "1 records them all in this process)",
    )
    rec.add_argument(
        "--link-timeout",
        type=options.positive,
        metavar="SECONDS",
        help=f"how long the robot may take to answer (default {options.LINK_TIMEOUT_S:g})",
    )
    rec.add_argument(
        "--sign-in-retry",
        type=options.duration,
        metavar="DURATION",
        help="how long a robot that refused the sign-in is left before one sign-in is tried "
        f"again (default {span(job_config.SIGN_IN_RETRY_S)})",
    )
    rec.add_argument(
        "--log-file", type=options.path, metavar="PATH", help="also write the log to this file, rotated by size"
    )
    rec.add_argument(
        "--log-max-mb",
        type=options.positive,
        metavar="MB",
        help=f"the size at which the log file is rotated (default {job_config.LOG_MAX_MB:g})",
    )
    rec.add_argument(
        "--log-backups", type=_count, metavar="N", help=f"rotated log files kept (default {job_config.LOG_BACKUPS})"
    )
    rec.add_argument(
        "--metrics-port",
        type=options.port,
        metavar="PORT",
        help="serve metrics in the Prometheus text format on this port (0: a free one)",
    )
    rec.add_argument(
        "--web-port",
        type=options.port,
        metavar="PORT",
        help="serve the web view of the robots and the file's sessions on this port (0: a free one)",
    )
    rec.add_argument(
        "--web-host",
        metavar="ADDRESS",
        help="the address the web view is served on (default 127.0.0.1, this machine only; any "
        "other address needs an access token)",
    )
    rec.add_argument(
        "--web-token",
        metavar="TOKEN",
        help=f"the web view's access token (or ${TOKEN_ENV}); without it, one is made and "
        "shown once when the view is served beyond this machine",
    )
    rec.add_argument(
        "--metrics-host",
        metavar="ADDRESS",
        help="the address the metrics are served on (default 127.0.0.1, this machine only)",
    )
    memory = rec.add_argument_group(
        "memory", "What may wait in memory (MiB): past it, samples are dropped and counted, and the job exits 1"
    )
    memory.add_argument(
        "--backlog-mb",
        type=options.positive,
        metavar="MB",
        help="a robot's messages not yet recorded (default "
        f"{job_config.BACKLOG_MB:g}; --job-backlog-mb for all robots, {job_config.JOB_BACKLOG_MB:g})",
    )
    memory.add_argument("--job-backlog-mb", type=options.positive, metavar="MB", help=argparse.SUPPRESS)
    memory.add_argument(
        "--store-backlog-mb",
        type=options.positive,
        metavar="MB",
        help="a robot's samples waiting for the file (default "
        f"{job_config.STORE_BACKLOG_MB:g}; --job-store-backlog-mb for all robots, "
        f"{job_config.JOB_STORE_BACKLOG_MB:g})",
    )
    memory.add_argument("--job-store-backlog-mb", type=options.positive, metavar="MB", help=argparse.SUPPRESS)
    options.add_logging(rec, "the recording")
    rec.set_defaults(func=cmd_record, check=lambda args: check_record_args(rec, args))


def _count(text: str) -> int:
    if not (text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
    return int(text)


ROBOT_FLAGS = (
    ("--host", "host"),
    ("--port", "port"),
    ("--serial", "serial"),
    ("--key", "key"),
    ("--discovery-port", "discovery_port"),
)


def check_record_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Read the config file, take the serial and key from the environment when not given, and
    refuse (as a usage error) a recording that lacks what its robot needs."""
    path = job_config.config_path(args)
    args.job_config = job_config.load(path) if path is not None else None
    if args.job_config is not None:
        given = [flag for flag, dest in ROBOT_FLAGS if getattr(args, dest) is not None]
        if given and args.job_config.robots:
            parser.error(
                f"{', '.join(given)} cannot be used with a config file that names robots; "
                "set them in its [[robot]] tables"
            )
        job_config.warn(args.job_config)
    job_config.apply(args, args.job_config)
    if args.web_port is not None:
        extras.need("web")  # said before anything is recorded
    args.serial = args.serial or os.environ.get(SERIAL_ENV) or None
    args.key = args.key if args.key is not None else os.environ.get(KEY_ENV)
    if args.host is not None:
        missing = [
            name
            for name, value in (("--port", args.port), ("--serial", args.serial), ("--key or $" + KEY_ENV, args.key))
            if value is None
        ]
        if missing:
            parser.error(f"recording a robot at --host needs {', '.join(missing)}")
    elif args.discovery_port is not None:
        parser.error("--discovery-port belongs with --host; the built-in robot has its own")
    if args.key is not None and not args.key:
        parser.error("the sign-in key is empty")
    if args.key and wire.weak_key(args.key):
        print(f"tamberlo: warning: {job_config.weak_key_warning(f'robot {args.serial}')}", file=sys.stderr)
