"""The `tamberlo` command: record a robot into a SQLite file while watching a live status view,
run the simulated robot on its own, and list and show what was recorded."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import logging
import os
import re
import select
import signal
import sqlite3
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

DEFAULT_DB = "tamberlo.sqlite3"
KEY_ENV = "TAMBERLO_KEY"
SERIAL_ENV = "TAMBERLO_SERIAL"
MAX_SPEED = 1000.0
LINK_TIMEOUT_S = 3.0
# The service's loop threads, which end by themselves at their next pass after a stop.
LOOP_THREADS = frozenset({"progress", "wifi", "keep-active", "datasaver", "snapshots", "follow-up"})
# Supervisor actions worth a line of their own each time; the others only when they change.
ACTIONS_TOLD_EACH_TIME = frozenset({"reconnect", "restart", "rediscover", "error"})
SIM_COMMANDS = ("refuse", "accept", "drop", "silent", "talk", "move", "status", "quit")

log = logging.getLogger(__name__)


class UserError(Exception):
    """An error the user can put right; its text is one sentence for standard error."""


# -- arguments ------------------------------------------------------------------------------


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def _speed(text: str) -> float:
    value = _positive(text)
    if value > MAX_SPEED:
        raise argparse.ArgumentTypeError(f"at most {MAX_SPEED:g} times real time, not {text}")
    return value


def _port(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or not 0 <= int(text) < 65536:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return int(text)


_DURATION = re.compile(r"(?:(\d+(?:\.\d*)?)h)?(?:(\d+(?:\.\d*)?)m)?(?:(\d+(?:\.\d*)?)s?)?")


def _duration(text: str) -> float:
    """Seconds of "90", "90s", "15m", "1h30m" or "2.5h"."""
    match = _DURATION.fullmatch(text.strip().lower())
    if not text.strip() or match is None or not any(match.groups()):
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (try 90, 90s, 15m or 1h30m)")
    h, m, s = (float(g) if g else 0.0 for g in match.groups())
    seconds = h * 3600 + m * 60 + s
    if seconds <= 0:
        raise argparse.ArgumentTypeError("the duration must be more than 0")
    return seconds


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tamberlo",
        description="Record a networked household robot into a SQLite file, and look at the recordings.")
    parser.add_argument("--version", action="version", version=f"tamberlo {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    rec = sub.add_parser(
        "record", help="record a robot into a SQLite file (the built-in simulated robot by default)",
        description="Record one robot into a SQLite file with a live status view. Without --host the "
        "built-in simulated robot is started on a free loopback port and recorded. Ctrl-C (or SIGTERM) "
        "stops cleanly and prints a summary. While recording, the key d (or SIGUSR1) switches data "
        "saver mode on and off, and q stops.")
    rec.add_argument("--db", default=DEFAULT_DB, help=f"the SQLite file to record into (default ./{DEFAULT_DB})")
    rec.add_argument("--host", help="the robot's address; without it the built-in simulated robot is recorded")
    rec.add_argument("--port", type=_port, help="the robot's port (required with --host); without --host, "
                     "the port for the built-in robot (default: a free one)")
    rec.add_argument("--serial", help=f"the robot's serial number (required with --host; or ${SERIAL_ENV})")
    rec.add_argument("--key", help=f"the robot's sign-in key (required with --host); prefer ${KEY_ENV}, "
                     "which other users cannot see in the process list")
    rec.add_argument("--discovery-port", type=_port,
                     help="the robot's discovery port on --host, to find it again when it moves")
    rec.add_argument("--duration", type=_duration, help="stop after this long: 90, 90s, 15m, 1h30m")
    rec.add_argument("--speed", type=_speed, default=1.0,
                     help="run the built-in robot N times faster than real time and the recording's "
                     "intervals with it (default 1)")
    rec.add_argument("--data-saver", action="store_true", help="start with data saver mode on")
    rec.add_argument("--note", help="a note kept with the session")
    rec.add_argument("--status-every", type=_positive, default=1.0, metavar="SECONDS",
                     help="seconds between two refreshes of the status view (default 1)")
    rec.add_argument("--plain", action="store_true", help="plain status lines even on a terminal")
    rec.add_argument("--link-timeout", type=_positive, default=LINK_TIMEOUT_S, metavar="SECONDS",
                     help=f"how long the robot may take to answer (default {LINK_TIMEOUT_S:g})")
    rec.add_argument("-v", "--verbose", action="store_true", help="log what the recording does")
    rec.set_defaults(func=cmd_record)

    sim = sub.add_parser(
        "simulate", help="run the simulated robot alone, to record it from another process",
        description="Run the simulated robot on a loopback port and print its address, serial and "
        "sign-in key. Faults are injected by typing commands on standard input, one a line: "
        + ", ".join(SIM_COMMANDS) + ". Each is acknowledged with a line. Ctrl-C stops.")
    sim.add_argument("--host", default="127.0.0.1", help="the loopback address to listen on (default 127.0.0.1)")
    sim.add_argument("--port", type=_port, default=0, help="the port to listen on (default: a free one)")
    sim.add_argument("--discovery-port", type=_port, default=0,
                     help="the UDP port of the discovery responder (default: a free one)")
    sim.add_argument("--serial", help="the robot's serial number (default: a new one)")
    sim.add_argument("--key", help=f"the sign-in key (default: a new one; or ${KEY_ENV})")
    sim.add_argument("--speed", type=_speed, default=1.0, help="run N times faster than real time (default 1)")
    sim.add_argument("-v", "--verbose", action="store_true", help="log what the robot does")
    sim.set_defaults(func=cmd_simulate)

    ses = sub.add_parser("sessions", help="list the recorded sessions",
                         description="List the sessions in a recording file, with their times, "
                         "notes and counts of samples by kind.")
    ses.add_argument("--db", default=DEFAULT_DB, help=f"the SQLite file (default ./{DEFAULT_DB})")
    ses.set_defaults(func=cmd_sessions)

    show = sub.add_parser("show", help="show one session's timeline",
                          description="Show a session's timeline: job phase, heartbeat, progress and "
                          "status messages as they changed; --plot draws it into a PNG file "
                          "(needs the plot extra: pip install 'tamberlo[plot]').")
    show.add_argument("--db", default=DEFAULT_DB, help=f"the SQLite file (default ./{DEFAULT_DB})")
    show.add_argument("session", metavar="SESSION", help="the session id, or 'last'")
    show.add_argument("--all", action="store_true", help="every sample, not only changes")
    show.add_argument("--plot", metavar="OUT.png", help="also draw the timeline into this PNG file")
    show.set_defaults(func=cmd_show)
    return parser


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("tamberlo")
    except Exception:
        return "(not installed)"


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        if args.command == "record":
            _check_record_args(parser, args)
    except SystemExit as exc:  # argparse: --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    try:
        return args.func(args)
    except UserError as exc:
        print(f"tamberlo: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def _check_record_args(parser, args) -> None:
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


# -- logging --------------------------------------------------------------------------------


class _StderrHandler(logging.Handler):
    """Writes to whatever sys.stderr is at the moment, so that the live view can take it over."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            sys.stderr.write(self.format(record) + "\n")
            sys.stderr.flush()
        except Exception:
            self.handleError(record)


class _Formatter(logging.Formatter):
    """One line per record; an exception as its type and text only, unless verbose."""

    def __init__(self, verbose: bool) -> None:
        super().__init__()
        self.verbose = verbose

    def format(self, record: logging.LogRecord) -> str:
        text = record.getMessage()
        exc = record.exc_info[1] if record.exc_info else None
        if exc is not None:
            text = (f"{text}\n{self.formatException(record.exc_info)}" if self.verbose
                    else f"{text} ({_describe(exc)})")
        where = f"{record.name}: " if self.verbose else ""
        return f"tamberlo: {where}{record.levelname.lower()}: {text}"


@contextlib.contextmanager
def _logging_to_stderr(verbose: bool):
    handler = _StderrHandler()
    handler.setFormatter(_Formatter(verbose))
    root = logging.getLogger()
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(logging.INFO if verbose else logging.WARNING)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)


@contextlib.contextmanager
def _quiet(handler: logging.Handler):
    """Keep the handler silent: the caller reports the outcome in a sentence of its own."""
    level = handler.level
    handler.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        handler.setLevel(level)


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# -- signals --------------------------------------------------------------------------------


class _Signals:
    """Turns signals into flags and a byte on a pipe that the main loop selects on; the
    handlers themselves only set flags, so they can never interrupt a write to the file."""

    def __init__(self, stops=("SIGINT", "SIGTERM", "SIGHUP"), toggles=("SIGUSR1",)) -> None:
        self.stop = threading.Event()
        self.stops = 0
        self.toggles = 0
        self._r, self._w = os.pipe()
        os.set_blocking(self._r, False)
        os.set_blocking(self._w, False)
        self._old_fd = signal.set_wakeup_fd(self._w)
        self._old: dict[int, object] = {}
        for name in stops:
            self._install(name, self._on_stop)
        for name in toggles:
            self._install(name, self._on_toggle)

    def _install(self, name: str, handler) -> None:
        number = getattr(signal, name, None)
        if number is not None:
            self._old[number] = signal.signal(number, handler)

    def _on_stop(self, signum, frame) -> None:
        self.stops += 1
        self.stop.set()

    def _on_toggle(self, signum, frame) -> None:
        self.toggles += 1

    def request_stop(self) -> None:
        self.stop.set()
        try:
            os.write(self._w, b"\0")
        except OSError:
            pass

    @property
    def fd(self) -> int:
        return self._r

    def drain(self) -> None:
        with contextlib.suppress(OSError):
            while os.read(self._r, 4096):
                pass

    def close(self) -> None:
        for number, old in self._old.items():
            signal.signal(number, old)
        signal.set_wakeup_fd(self._old_fd)
        os.close(self._r)
        os.close(self._w)


def _foreground_terminal() -> bool:
    """Whether standard input is a terminal this process may read keys from; a job started
    in the background must leave the terminal alone (it would be stopped for touching it)."""
    try:
        fd = sys.stdin.fileno()
        return os.isatty(fd) and os.tcgetpgrp(fd) == os.getpgrp()
    except (AttributeError, ValueError, OSError):
        return False


@contextlib.contextmanager
def _keys(enabled: bool):
    """Single key presses from a terminal on standard input (no echo, no Enter needed);
    yields the file descriptor to select on, or None."""
    if not enabled:
        yield None
        return
    import termios
    import tty
    fd = sys.stdin.fileno()
    try:
        saved = termios.tcgetattr(fd)
        tty.setcbreak(fd)
    except (termios.error, OSError):
        yield None
        return
    try:
        yield fd
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


# -- the stores -----------------------------------------------------------------------------


def _open_store(path: str, *, create: bool):
    from tamberlo.storage import Storage

    if not create:
        _check_recording_file(path)
    try:
        return Storage(path)
    except (sqlite3.Error, OSError) as exc:
        folder = Path(path).resolve().parent
        if not folder.is_dir():
            raise UserError(f"cannot record into {path}: the folder {folder} does not exist") from None
        raise UserError(f"cannot use {path} as a recording file: {exc}") from None


def _check_recording_file(path: str) -> None:
    """Refuse, without changing it, a file that does not exist or holds no recordings."""
    file = Path(path)
    if not file.is_file():
        raise UserError(f"{path} does not exist; record into it first with: tamberlo record --db {path}")
    try:
        with contextlib.closing(sqlite3.connect(file.resolve().as_uri() + "?mode=ro", uri=True)) as db:
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    except sqlite3.Error as exc:
        raise UserError(f"{path} is not a recording file: {exc}") from None
    if not {"sessions", "samples"} <= tables:
        raise UserError(f"{path} holds no tamberlo recordings")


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


# -- record ---------------------------------------------------------------------------------


def cmd_record(args) -> int:
    with _logging_to_stderr(args.verbose) as handler, contextlib.ExitStack() as stack:
        signals = _Signals()
        stack.callback(signals.close)
        job = _RecordingJob(args, handler, signals)
        stack.callback(job.close)
        job.begin()
        job.watch()
        return job.finish()


class _RecordingJob:
    """One run of `tamberlo record`: the robot, the store, the service, its supervisor and
    the view, set up in `begin`, shown in `watch` and taken down in order in `finish`."""

    def __init__(self, args, log_handler: logging.Handler, signals: _Signals) -> None:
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
        self.out = _Output(plain=args.plain or not sys.stdout.isatty())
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
            self.sim = _start_sim(serial=args.serial, key=args.key, port=args.port or 0, speed=self.speed)
            host, port = self.sim.address
            serial, key = self.sim.serial, self.sim.key
            discovery = self.sim.discovery_address
            robot = "the built-in simulated robot"
        else:
            host, port, serial, key = args.host, args.port, args.serial, args.key
            discovery = (args.host, args.discovery_port) if args.discovery_port is not None else None
            robot = "robot"
        self.serial = serial
        self.storage = _open_store(args.db, create=True)
        self.first_id = self.storage.query("SELECT coalesce(max(id), 0) AS n FROM sessions")[0]["n"]
        self.endpoint = Endpoint(host, port)
        self.saved_intervals = scale_intervals(service_module, self.speed)
        note = args.note or (f"{robot}, {self.speed:g}x real time" if self.sim else None)
        self.service = RecorderService(
            self.storage, self._make_link(serial, key), serial=serial, robot_host=self.endpoint.address,
            idle_interval_s=30.0 / self.speed, locate=_locator(discovery), data_saver=self.saver.is_set)
        with _quiet(self.log_handler):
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
        with _keys(_foreground_terminal()) as key_fd, self.out.live(self.view):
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
        st = self.service.status()
        silence = st["secondsSinceMessage"]
        counts = ", ".join(f"{k} {n}" for k, n in sorted(st["byKind"].items()))
        link = self.transport
        stream = "on" if link is not None and link.streaming else "off"
        decision = self.supervisor.last_decision if self.supervisor else None
        if decision is None:
            watch = "first check due"
        else:
            due = max(0.0, decision.next_check_at - time.monotonic())
            watch = f"{decision.action}: {decision.reason} (next check in {_span(due)})"
        totals = self.supervisor.totals if self.supervisor else {}
        fields = [
            ("state", st["state"]),
            ("connected", "yes" if st["connected"] else "no"),
            ("last message", "never" if silence is None else f"{silence:.1f} s ago"),
            ("robot", f"{self.serial} at {st['host'] or self.endpoint.address}"),
            ("session", str(st["sessionId"])),
            ("elapsed", _span(st["elapsed"])),
            ("messages", f"{st['messages']}" + (f" ({counts})" if counts else "")),
            ("snapshots", str(st["snapshots"])),
            ("skipped idle", str(st["skippedIdle"])),
            ("keep-active signals", str(st["activeSignals"])),
            ("job phase", self._job_phase()),
            ("last progress", self._last_progress(st["sessionId"])),
            ("data saver", f"{'on' if self.saver.is_set() else 'off'} (stream {stream})"),
            ("restarts", str(totals.get("restarts", 0) + totals.get("reconnects", 0))),
            ("supervisor", watch),
        ]
        if st["error"]:
            fields.append(("last error", st["error"]))
        return fields

    def _job_phase(self) -> str:
        try:
            return self.service._job_phase() or "unknown"
        except Exception as exc:
            return f"unknown ({_describe(exc)})"

    def _last_progress(self, session_id) -> str:
        try:
            rows = self.storage.query(
                "SELECT ts, data FROM samples WHERE session_id IS ? AND kind = 'plan_feedback'"
                " ORDER BY ts DESC LIMIT 1", (session_id,))
        except Exception as exc:
            return f"unknown ({_describe(exc)})"
        if not rows:
            return "none yet"
        return f"{_progress_text(_data(rows[0]['data']))}, {_span(time.time() - rows[0]['ts'])} ago"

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
            self._join([self.supervise_thread], 2.0 * self.args.link_timeout + 5.0)
            if self.service is not None:
                self.service.close()
                self.ended_wall = time.time()
                self._join([t for t in threading.enumerate() if t.name in LOOP_THREADS], 5.0)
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

    def _join(self, threads, timeout: float) -> None:
        # A second Ctrl-C cuts the waits short; the store is still committed and closed.
        deadline = time.monotonic() + timeout
        for thread in threads:
            while thread is not None and thread.is_alive() and time.monotonic() < deadline:
                if self.hurried:
                    return
                thread.join(0.1)
                if self.signals.stops > 1:
                    self.hurried = True
                    self.out.line("stopping at once: the file is being closed")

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
            ("duration", _span((self.ended_wall or time.time()) - (self.started_wall or time.time()))),
            ("messages", f"{sum(kinds.values())}" + (f" ({by_kind})" if by_kind else "")),
            ("snapshots", str(st["snapshots"])),
            ("keep-active signals", str(st["activeSignals"])),
            ("restarts", f"{restarts} ({_count(totals['reconnects'], 'reconnect')}, "
                         f"{totals['restarts']} after an error or at a new address)"),
        ]


def _start_sim(*, serial, key, port: int, speed: float, host: str = "127.0.0.1", discovery_port: int = 0):
    from tamberlo.sim import SimRobot

    try:
        sim = SimRobot(serial=serial, key=key, host=host, port=port, speed=speed,
                       discovery_port=discovery_port)
        return sim.start()
    except ValueError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            which = f"port {port}" if not discovery_port else f"port {port} or {discovery_port}"
            raise UserError(f"{which} on {host} is in use; choose another, or leave the "
                            "option out for a free one") from None
        raise UserError(f"cannot start the simulated robot on {host}: {exc.strerror or exc}") from None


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


class _Output:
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
            grid.add_row(Text(key), Text(value, style=style))
        return Panel(grid, title="tamberlo record", subtitle="d data saver · q or Ctrl-C stop",
                     width=min(self._console.width, 110))

    def line(self, text: str, style: str = "") -> None:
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


def _count(n: int, what: str) -> str:
    return f"{n} {what}" + ("" if n == 1 else "s")


def _span(seconds: float) -> str:
    seconds = max(0.0, float(seconds))
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, secs = divmod(int(seconds), 60)
    if minutes < 60:
        return f"{minutes} min {secs:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


# -- simulate -------------------------------------------------------------------------------


def cmd_simulate(args) -> int:
    key = args.key if args.key is not None else os.environ.get(KEY_ENV)
    if key is not None and not key:
        raise UserError("the sign-in key is empty")
    with _logging_to_stderr(args.verbose), contextlib.ExitStack() as stack:
        signals = _Signals(toggles=())
        stack.callback(signals.close)
        sim = _start_sim(serial=args.serial, key=key, port=args.port, speed=args.speed, host=args.host,
                         discovery_port=args.discovery_port)
        stack.callback(sim.stop)
        say = _Say()
        host, port = sim.address
        dhost, dport = sim.discovery_address
        say(f"simulated robot {sim.serial} at {_address(host, port)}, {args.speed:g}x real time")
        say(f"address: {_address(host, port)}")
        say(f"serial: {sim.serial}")
        say(f"key: {sim.key}" if key is None else f"key: as given in --key or ${KEY_ENV} (not shown)")
        say(f"discovery: {_address(dhost, dport)}")
        say(f"record it with: tamberlo record --host {host} --port {port} --serial {sim.serial} "
            f"--discovery-port {dport}" + (f" --speed {args.speed:g}" if args.speed != 1 else "")
            + f" (with the key in ${KEY_ENV})")
        say(f"commands, one a line: {', '.join(SIM_COMMANDS)}; Ctrl-C stops")
        reader = threading.Thread(target=_read_commands, args=(sim, say, signals), name="sim-commands",
                                  daemon=True)
        reader.start()
        while not signals.stop.is_set():
            select.select([signals.fd], [], [], None)
            signals.drain()
        say("simulated robot stopped")
    return 0


class _Say:
    """Prints whole lines at once from any thread; a closed output is ignored."""

    def __init__(self) -> None:
        self._lock = threading.Lock()

    def __call__(self, text: str) -> None:
        with self._lock, contextlib.suppress(BrokenPipeError, OSError, ValueError):
            print(text, flush=True)


def _address(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _read_commands(sim, say, signals: _Signals) -> None:
    # Raw reads of the descriptor: a buffered reader blocked in a daemon thread can hold
    # its lock while the interpreter shuts down.
    fd = sys.stdin.fileno() if sys.stdin is not None else -1
    pending = b""
    while fd >= 0:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return      # end of input: the robot runs on until it is stopped
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            command = raw.decode(errors="replace").strip().lower()
            if command:
                say(_sim_command(sim, command, signals))


def _sim_command(sim, command: str, signals: _Signals) -> str:
    try:
        if command == "refuse":
            sim.refuse_sign_in(True)
            return "ok refuse: new sign-ins are refused"
        if command == "accept":
            sim.refuse_sign_in(False)
            return "ok accept: sign-ins are accepted"
        if command == "drop":
            sim.drop_links()
            return "ok drop: every link was dropped"
        if command == "silent":
            sim.go_silent(True)
            return "ok silent: the robot sends and answers nothing"
        if command == "talk":
            sim.go_silent(False)
            return "ok talk: the robot talks again"
        if command == "move":
            port = sim.move_port()
            return f"ok move: listening on {_address(sim.address[0], port)}"
        if command == "status":
            phase = sim.device_msg()["phase"]
            return (f"ok status: at {_address(*sim.address)}, robot time {sim.sim_time():.0f} s, "
                    f"{phase}, keep-active signals {sim.keep_active_count}")
        if command in ("quit", "exit"):
            signals.request_stop()
            return "ok quit"
    except (OSError, RuntimeError) as exc:
        return f"error {command}: {exc}"
    return f"error unknown command {command!r}; commands: {', '.join(SIM_COMMANDS)}"


# -- sessions and show ----------------------------------------------------------------------


def _when(ts) -> str:
    return "-" if ts is None else datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M:%S")


def _data(text):
    try:
        value = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return text
    return value


def cmd_sessions(args) -> int:
    storage = _open_store(args.db, create=False)
    try:
        sessions = storage.sessions()
    finally:
        storage.close()
    if not sessions:
        print(f"no sessions recorded in {args.db}")
        return 0
    rows = [("id", "started", "duration", "samples", "by kind", "serial", "note")]
    for s in sessions:
        counts = s["counts"]
        length = "unfinished" if s["ended_at"] is None else _span(s["ended_at"] - s["started_at"])
        note = s["note"] or ""
        if s["error"]:
            note = f"{note}; ended by: {s['error']}" if note else f"ended by: {s['error']}"
        rows.append((str(s["id"]), _when(s["started_at"]), length, str(sum(counts.values())),
                     ", ".join(f"{k} {n}" for k, n in sorted(counts.items())) or "-",
                     s["serial"] or "-", note))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return 0


def _progress_text(data) -> str:
    if not isinstance(data, dict):
        return str(data)
    parts = []
    if "job" in data:
        parts.append(f"job {data['job']}")
    if isinstance(data.get("percent"), (int, float)):
        parts.append(f"{data['percent']:.1f}%")
    if isinstance(data.get("area_m2"), (int, float)):
        parts.append(f"{data['area_m2']:.1f} m²")
    if data.get("done"):
        parts.append("done")
    return ", ".join(parts) or json.dumps(data, sort_keys=True)


def _timeline_entry(row) -> tuple[object, str]:
    """(what must change for the sample to be shown, its text)."""
    kind, data = row["kind"], _data(row["data"])
    if kind == "device_msg":
        flags = (row["planning_status"], row["planning_paused"], row["working_state"], row["recharging_status"])
        phase = data.get("phase") if isinstance(data, dict) else None
        battery = data.get("battery") if isinstance(data, dict) else None
        text = (f"status: {phase or 'job flags'} (planning {flags[0]}, paused {flags[1]}, working "
                f"{flags[2]}, recharging {flags[3]})" + (f", battery {battery}%" if battery is not None else ""))
        return (flags, phase), text
    if kind == "heart_beat":
        awake = row["hb_working_state"] == 1
        return awake, f"heartbeat: {'awake' if awake else 'asleep'}"
    if kind == "plan_feedback":
        text = _progress_text(data)
        return text, f"progress: {text}"
    text = row["data"] or ""
    return text, f"{kind}: {text if len(text) <= 100 else text[:97] + '...'}"


def cmd_show(args) -> int:
    storage = _open_store(args.db, create=False)
    try:
        sessions = storage.sessions()
        session = _pick_session(sessions, args.session, args.db)
        samples = storage.samples(session["id"])
    finally:
        storage.close()
    counts = session["counts"]
    length = "unfinished" if session["ended_at"] is None else _span(session["ended_at"] - session["started_at"])
    print(f"session {session['id']} of robot {session['serial'] or '(no serial)'}")
    print(f"  started {_when(session['started_at'])}, ended {_when(session['ended_at'])} ({length})")
    if session["note"]:
        print(f"  note: {session['note']}")
    if session["error"]:
        print(f"  ended by: {session['error']}")
    print(f"  samples: {sum(counts.values())}"
          + (f" ({', '.join(f'{k} {n}' for k, n in sorted(counts.items()))})" if counts else ""))
    print()
    last: dict[str, object] = {}
    hidden = 0
    t0 = session["started_at"]
    for row in samples:
        key, text = _timeline_entry(row)
        if not args.all and row["kind"] in last and last[row["kind"]] == key:
            hidden += 1
            continue
        last[row["kind"]] = key
        offset = f"+{row['ts'] - t0:.1f}"
        print(f"  {datetime.fromtimestamp(row['ts']).strftime('%H:%M:%S')}  {offset:>9} s  {text}")
    if not samples:
        print("  (no samples)")
    if hidden:
        print(f"\n  {hidden} unchanged samples not shown; --all shows every one")
    if args.plot:
        _plot(session, samples, args.plot)
        print(f"\nwrote the timeline to {args.plot}")
    return 0


def _pick_session(sessions, wanted: str, db: str) -> dict:
    if not sessions:
        raise UserError(f"no sessions recorded in {db}")
    if wanted.lower() in ("last", "latest"):
        return sessions[-1]
    if not (wanted.isascii() and wanted.isdigit()):
        raise UserError(f"a session is given by its number or 'last', not {wanted!r}")
    for s in sessions:
        if s["id"] == int(wanted):
            return s
    raise UserError(f"there is no session {wanted} in {db}; 'tamberlo sessions --db {db}' lists them")


def _plot(session, samples, out: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UserError("plotting needs matplotlib; install it with: pip install 'tamberlo[plot]'") from None
    t0 = session["started_at"]
    series: dict[str, tuple[list, list]] = {k: ([], []) for k in ("battery", "progress", "working", "awake")}

    def add(name, ts, value):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            series[name][0].append((ts - t0) / 60)
            series[name][1].append(value)

    for row in samples:
        data = _data(row["data"])
        data = data if isinstance(data, dict) else {}
        if row["kind"] == "device_msg":
            add("battery", row["ts"], data.get("battery"))
            add("working", row["ts"], 1 if row["working_state"] == 1 else 0)
        elif row["kind"] == "plan_feedback":
            add("progress", row["ts"], data.get("percent"))
        elif row["kind"] == "heart_beat":
            add("awake", row["ts"], 1 if row["hb_working_state"] == 1 else 0)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6), height_ratios=(3, 1))
    top.plot(*series["battery"], label="battery %")
    top.plot(*series["progress"], label="job progress %")
    top.set_ylim(-5, 105)
    top.legend(loc="lower right")
    top.set_title(f"session {session['id']} of robot {session['serial'] or '(no serial)'}")
    bottom.step(*series["working"], where="post", label="working")
    bottom.step(*series["awake"], where="post", label="awake (heartbeat)", linestyle="--")
    bottom.set_yticks([0, 1], ["no", "yes"])
    bottom.set_xlabel("minutes since the session started")
    bottom.legend(loc="upper right")
    try:
        fig.savefig(out, dpi=100)
    except OSError as exc:
        raise UserError(f"cannot write {out}: {exc.strerror or exc}") from None
    finally:
        plt.close(fig)
