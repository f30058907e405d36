"""`tamberlo record`: one recording job, from the robot (or the built-in simulated one) and the
file to the service, its supervisor and the view, set up, watched and taken down in order."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import select
import sys
import threading
import time
from pathlib import Path

from tamberlo.cli import live, options
from tamberlo.cli.console import (KEY_ENV, SERIAL_ENV, Signals, UserError, count, foreground_terminal,
                                  keys, logging_to_stderr, quiet, span)
from tamberlo.cli.files import open_store
from tamberlo.cli.simulate import start_sim
from tamberlo.threads import join_threads, service_threads

log = logging.getLogger(__name__)


def cmd_record(args) -> int:
    with logging_to_stderr(args.verbose) as handler, contextlib.ExitStack() as stack:
        signals = Signals()
        stack.callback(signals.close)
        job = RecordingJob(args, handler, signals)
        stack.callback(job.close)
        job.begin()
        job.watch()
        return job.finish()


# -- intervals ------------------------------------------------------------------------------


def scale_intervals(module, speed: float) -> dict:
    """Divide the module's interval constants (seconds) by `speed`; returns the old values."""
    saved = {}
    if speed == 1.0:
        return saved
    for name in dir(module):
        if not name.isupper() or not (name.endswith("_S") or name == "QUIET_SECONDS"):
            continue
        value = getattr(module, name)
        if isinstance(value, float):
            scaled = value / speed
        elif isinstance(value, tuple) and value and all(isinstance(v, float) for v in value):
            scaled = tuple(v / speed for v in value)
        else:
            continue
        saved[name] = value
        setattr(module, name, scaled)
    return saved


def restore_intervals(module, saved: dict) -> None:
    for name, value in saved.items():
        setattr(module, name, value)


# -- the job --------------------------------------------------------------------------------


class RecordingJob:
    """One run of `tamberlo record`: the robot, the store, the service, its supervisor and
    the view, set up in `begin`, shown in `watch` and taken down in order in `finish`."""

    def __init__(self, args, log_handler: logging.Handler, signals: Signals) -> None:
        self.args = args
        self.speed = args.speed
        self.log_handler = log_handler
        self.signals = signals
        self.sim = self.storage = self.service = self.supervisor = None
        self.transport = None         # the newest robot link, for the view's stream state
        self.saver = threading.Event()
        if args.data_saver:
            self.saver.set()
        self.saved_intervals: dict = {}
        self.supervise_stop = threading.Event()
        self.supervise_thread: threading.Thread | None = None
        self.out = live.Output(plain=args.plain or not sys.stdout.isatty())
        self.first_id = 0
        self.started_mono = self.started_wall = None
        self.ended_wall = None
        self.closed = False
        self.hurried = False

    # setting up

    def begin(self) -> None:
        from tamberlo import service as service_module
        from tamberlo.service import RecorderService
        from tamberlo.supervisor import Endpoint, Supervisor

        args = self.args
        if args.host is None:
            self.sim = start_sim(serial=args.serial, key=args.key, port=args.port or 0, speed=self.speed)
            host, port = self.sim.address
            serial, key = self.sim.serial, self.sim.key
            discovery = self.sim.discovery_address
            robot = "the built-in simulated robot"
        else:
            host, port, serial, key = args.host, args.port, args.serial, args.key
            discovery = (args.host, args.discovery_port) if args.discovery_port is not None else None
            robot = "robot"
        self.serial = serial
        self.storage = open_store(args.db, create=True)
        self.first_id = self.storage.newest_session_id() or 0
        self.endpoint = Endpoint(host, port)
        self.saved_intervals = scale_intervals(service_module, self.speed)
        note = args.note or (f"{robot}, {self.speed:g}x real time" if self.sim else None)
        self.service = RecorderService(
            self.storage, self._make_link(serial, key), serial=serial, robot_host=self.endpoint.address,
            idle_interval_s=30.0 / self.speed, locate=_locator(discovery), data_saver=self.saver.is_set)
        with quiet(self.log_handler):
            started = self.service.start(note=note)
        if not started:
            error = self.service.status()["error"]
            if self.service.sign_in_refused():
                raise UserError(f"the robot at {self.endpoint.address} refused the sign-in: "
                                f"check its key (--key or ${KEY_ENV}) and serial ({serial})")
            raise UserError(f"could not start recording: {error}")
        self.started_mono, self.started_wall = time.monotonic(), time.time()
        self.out.line(f"recording {robot} {serial} at {self.endpoint.address} into {args.db}, session "
                      f"{self.service.status()['sessionId']}"
                      + (f", {self.speed:g}x real time" if self.speed != 1 else "")
                      + (" (data saver on)" if self.saver.is_set() else "")
                      + "; Ctrl-C stops")
        self.supervisor = Supervisor(self.service, self.endpoint, tell=self.out.attention,
                                     on_decision=self.out.decision, note=note)
        self.supervise_thread = threading.Thread(target=self.supervisor.run, args=(self.supervise_stop,),
                                                 name="supervisor", daemon=True)
        self.supervise_thread.start()

    def _make_link(self, serial, key):
        from tamberlo.transport import Transport

        def make():
            host, port = self.endpoint.get()
            link = Transport(host, port, serial, key, timeout_s=self.args.link_timeout)
            self.transport = link
            return link
        return make

    # watching

    def watch(self) -> None:
        args = self.args
        deadline = None if args.duration is None else self.started_mono + args.duration
        with keys(foreground_terminal()) as key_fd, self.out.live(self.view):
            next_view = time.monotonic()
            while not self.signals.stop.is_set():
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                while self.signals.toggles:
                    self.signals.toggles -= 1
                    self.toggle_saver()
                if now >= next_view:
                    self.out.show(self.view)
                    next_view = now + args.status_every
                    if self.out.broken:
                        break
                wait = min(next_view, deadline if deadline is not None else next_view) - time.monotonic()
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
        if self.saver.is_set():
            self.saver.clear()
            self.out.line("data saver off: the robot's stream is switched back on")
        else:
            self.saver.set()
            self.out.line("data saver on: the robot's stream is switched off; readings on a reduced schedule")

    def view(self) -> list[tuple[str, str]]:
        return live.status_fields(self)

    # taking down

    def finish(self) -> int:
        if self.signals.stops or self.signals.stop.is_set():
            self.out.line("stopping: ending the session and closing the file")
        summary = self.close()
        self.out.summary(summary)
        return 0

    def close(self) -> list[tuple[str, str]] | None:
        """Stop everything in order; the file is committed and closed even when hurried."""
        if self.closed:
            return None
        self.closed = True
        summary = None
        try:
            self.supervise_stop.set()
            if self.supervisor is not None:
                self.supervisor.hold()
            if self.supervise_thread is not None:
                join_threads([self.supervise_thread], 2.0 * self.args.link_timeout + 5.0, give_up=self._hurry)
            if self.service is not None:
                # Read before the stop, which clears the recorder thread's field.
                threads = service_threads(self.service)
                self.service.close()
                self.ended_wall = time.time()
                left = join_threads(threads, 5.0, give_up=self._hurry)
                if left:
                    log.info("closing the file while %s of the service still run: %s",
                             count(len(left), "thread"), ", ".join(t.name for t in left))
            if self.storage is not None and self.service is not None:
                self.storage.flush()
                summary = self._summary()
        finally:
            try:
                if self.storage is not None:
                    self.storage.close()
            finally:
                if self.sim is not None:
                    self.sim.stop()
                from tamberlo import service as service_module
                restore_intervals(service_module, self.saved_intervals)
        return summary

    def _hurry(self) -> bool:
        # A second Ctrl-C cuts the waits short; the store is still committed and closed.
        if not self.hurried and self.signals.stops > 1:
            self.hurried = True
            self.out.line("stopping at once: the file is being closed")
        return self.hurried

    def _summary(self) -> list[tuple[str, str]]:
        mine = [s for s in self.storage.sessions() if s["id"] > self.first_id and s["serial"] == self.serial]
        kinds: dict[str, int] = {}
        for s in mine:
            for kind, n in s["counts"].items():
                kinds[kind] = kinds.get(kind, 0) + n
        st = self.service.status()
        totals = self.supervisor.totals if self.supervisor else {"reconnects": 0, "restarts": 0}
        restarts = totals["reconnects"] + totals["restarts"]
        by_kind = ", ".join(f"{k} {n}" for k, n in sorted(kinds.items()))
        return [
            ("sessions", ", ".join(str(s["id"]) for s in mine) or "none"),
            ("robot", f"{self.serial} at {self.endpoint.address}"),
            ("file", str(Path(self.args.db).resolve())),
            ("duration", span((self.ended_wall or time.time()) - (self.started_wall or time.time()))),
            ("messages", f"{sum(kinds.values())}" + (f" ({by_kind})" if by_kind else "")),
            ("snapshots", str(st["snapshots"])),
            ("keep-active signals", str(st["activeSignals"])),
            ("restarts", f"{restarts} ({count(totals['reconnects'], 'reconnect')}, "
                         f"{totals['restarts']} after an error or at a new address)"),
        ]


def _locator(discovery):
    if discovery is None:
        return None
    from tamberlo import transport

    host, port = discovery[0], discovery[1]

    def locate(serial):
        try:
            return transport.locate(serial, port, host=host)
        except OSError as exc:
            log.debug("could not ask %s:%s where %s is: %s", host, port, serial, exc)
            return None
    return locate


def add_parser(sub) -> None:
    """The `record` command's parser."""
    rec = sub.add_parser(
        "record", help="record a robot into a SQLite file (the built-in simulated robot by default)",
        description="Record one robot into a SQLite file with a live status view. Without --host the "
        "built-in simulated robot is started on a free loopback port and recorded. Ctrl-C (or SIGTERM) "
        "stops cleanly and prints a summary. While recording, the key d (or SIGUSR1) switches data "
        "saver mode on and off, and q stops.")
    rec.add_argument("--db", default=options.DEFAULT_DB, help=f"the SQLite file to record into (default ./{options.DEFAULT_DB})")
    rec.add_argument("--host", help="the robot's address; without it the built-in simulated robot is recorded")
    rec.add_argument("--port", type=options.port, help="the robot's port (required with --host); without --host, "
                     "the port for the built-in robot (default: a free one)")
    rec.add_argument("--serial", help=f"the robot's serial number (required with --host; or ${SERIAL_ENV})")
    rec.add_argument("--key", help=f"the robot's sign-in key (required with --host); prefer ${KEY_ENV}, "
                     "which other users cannot see in the process list")
    rec.add_argument("--discovery-port", type=options.port,
                     help="the robot's discovery port on --host, to find it again when it moves")
    rec.add_argument("--duration", type=options.duration, help="stop after this long: 90, 90s, 15m, 1h30m")
    rec.add_argument("--speed", type=options.speed, default=1.0,
                     help="run the built-in robot N times faster than real time and the recording's "
                     "intervals with it (default 1)")
    rec.add_argument("--data-saver", action="store_true", help="start with data saver mode on")
    rec.add_argument("--note", help="a note kept with the session")
    rec.add_argument("--status-every", type=options.positive, default=1.0, metavar="SECONDS",
                     help="seconds between two refreshes of the status view (default 1)")
    rec.add_argument("--plain", action="store_true", help="plain status lines even on a terminal")
    rec.add_argument("--link-timeout", type=options.positive, default=options.LINK_TIMEOUT_S, metavar="SECONDS",
                     help=f"how long the robot may take to answer (default {options.LINK_TIMEOUT_S:g})")
    rec.add_argument("-v", "--verbose", action="store_true", help="log what the recording does")
    rec.set_defaults(func=cmd_record, check=lambda args: check_record_args(rec, args))


def check_record_args(parser: argparse.ArgumentParser, args) -> None:
    """Take the serial and key from the environment when not given, and refuse (as a usage
    error) a recording that lacks what its robot needs."""
    args.serial = args.serial or os.environ.get(SERIAL_ENV) or None
    args.key = args.key if args.key is not None else os.environ.get(KEY_ENV)
    if args.host is not None:
        missing = [name for name, value in (("--port", args.port), ("--serial", args.serial),
                                            ("--key or $" + KEY_ENV, args.key)) if value is None]
        if missing:
            parser.error(f"recording a robot at --host needs {', '.join(missing)}")
    elif args.discovery_port is not None:
        parser.error("--discovery-port belongs with --host; the built-in robot has its own")
    if args.key is not None and not args.key:
        parser.error("the sign-in key is empty")
