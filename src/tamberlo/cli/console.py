"""What every command shares: logging to standard error (and a job's log file), signals and key
presses. What the commands say to the user is in `tamberlo.texts`."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import sys
import termios
import threading
import tty
from collections.abc import Callable, Iterator, Sequence
from datetime import datetime
from logging.handlers import RotatingFileHandler
from types import FrameType
from typing import Any

from tamberlo.texts import UserError, describe
from tamberlo.transport import AuthenticationError, RequestError

KEY_ENV = "TAMBERLO_KEY"
SERIAL_ENV = "TAMBERLO_SERIAL"
JOURNAL = "tamberlo.job"  # the logger of a recording job's own lines, for its log file
# The failures a robot's link has in the ordinary course of things (refused, unreachable, silent).
_ORDINARY = (OSError, AuthenticationError, RequestError)

# What `signal.signal` takes and gives back.
_Handler = Callable[[int, FrameType | None], Any] | int | signal.Handlers | None


# -- logging --------------------------------------------------------------------------------


class _StderrHandler(logging.Handler):
    """Writes to whatever sys.stderr is at the moment, so that the live view can take it over."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            sys.stderr.write(self.format(record) + "\n")
            sys.stderr.flush()
        except Exception:
            self.handleError(record)


class Secrets:
    """Texts that never reach a log or a screen: each is written as "(hidden)"."""

    def __init__(self) -> None:
        self._texts: set[str] = set()

    def add(self, text: str | None) -> None:
        """Hide `text` from now on (nothing for None or an empty text)."""
        if text:
            self._texts.add(text)

    def hide(self, text: str) -> str:
        """`text` with every secret in it written as "(hidden)", the longest first."""
        for secret in sorted(self._texts, key=len, reverse=True):
            text = text.replace(secret, "(hidden)")
        return text


class _Formatter(logging.Formatter):
    """One line per record; an exception as its type and text only, unless verbose. With
    `stamped`, each line starts with the local time and its offset from UTC (for a log file):
    "2026-12-25 13:04:05.120+01:00"."""

    def __init__(self, verbose: bool, secrets: Secrets | None = None, stamped: bool = False) -> None:
        super().__init__()
        self.verbose = verbose
        self.secrets = secrets
        self.stamped = stamped

    def format(self, record: logging.LogRecord) -> str:
        text = record_text(record, self.verbose)
        where = f"{record.name}: " if self.verbose and record.name != JOURNAL else ""
        if self.stamped:
            at = datetime.fromtimestamp(record.created).astimezone().isoformat(" ", "milliseconds")
            line = f"{at} {where}{record.levelname.lower()}: {text}"
        else:
            line = f"tamberlo: {where}{record.levelname.lower()}: {text}"
        return self.secrets.hide(line) if self.secrets is not None else line


def record_text(record: logging.LogRecord, verbose: bool) -> str:
    """The text of a log record with its exception, if any: the exception's type and text, or
    with `verbose` its traceback (none for a robot that does not answer, or refuses, which is
    no fault of the program)."""
    text = record.getMessage()
    exc = record.exc_info[1] if record.exc_info else None
    if exc is not None and record.exc_info:
        text = (
            f"{text}\n{logging.Formatter().formatException(record.exc_info)}"
            if verbose and not isinstance(exc, _ORDINARY)
            else f"{text} ({describe(exc)})"
        )
    return text


@contextlib.contextmanager
def logging_to_stderr(verbose: bool, level: int | None = None) -> Iterator[logging.Handler]:
    """Log on standard error from `level` up (info with `verbose`, warning without) meanwhile."""
    handler = _StderrHandler()
    handler.setFormatter(_Formatter(verbose))
    root = logging.getLogger()
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(level if level is not None else logging.INFO if verbose else logging.WARNING)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)


# The fixed texts the service logs, in the words the command line uses for them. The supervisor
# tells what follows (a restart, a held robot) robot by robot, so these are details for the log.
SERVICE_WORDS = {
    "could not build transport": "a session could not start: no link to the robot",
    "recording stopped on error": "a recording session ended on an error",
}


class ServiceWords(logging.Filter):
    """Puts the service's fixed texts in the command line's words (SERVICE_WORDS), as details."""

    def filter(self, record: logging.LogRecord) -> bool:
        """Reword the record when its text is one of the service's; every record passes."""
        words = SERVICE_WORDS.get(record.msg) if isinstance(record.msg, str) else None
        if words is not None:
            record.msg, record.args = words, None
            record.levelno, record.levelname = logging.INFO, "INFO"
        return True


class JobLogs:
    """The logging of a recording job: from `level` up on standard error (warnings, or everything
    from information up with `verbose`), and with `to_file` everything from information (or a
    lower `level`) up in a rotating log file, where the job's own lines (its `journal`) are kept
    too. No secret reaches either."""

    def __init__(self, verbose: bool, level: int | None = None) -> None:
        self.secrets: Secrets = Secrets()
        self.verbose: bool = verbose
        self.stderr: _StderrHandler = _StderrHandler()
        self.stderr.setFormatter(_Formatter(verbose, self.secrets))
        self.stderr.setLevel(level if level is not None else logging.INFO if verbose else logging.WARNING)
        self.file: logging.Handler | None = None
        self.journal: logging.Logger = logging.getLogger(JOURNAL)
        self.journal.propagate = False
        self.journal.setLevel(logging.INFO)
        if not self.journal.handlers:
            self.journal.addHandler(logging.NullHandler())  # nothing kept without a log file
        self._words = ServiceWords()
        self._root = logging.getLogger()
        self._old_level = self._root.level
        self._service = logging.getLogger("tamberlo.service")
        self._service.addFilter(self._words)
        self._root.addHandler(self.stderr)
        self._root.setLevel(self.stderr.level)

    def to_file(self, path: str, max_bytes: int, backups: int) -> None:
        """Keep the log in the rotating file `path` too (`max_bytes` a file, `backups` old files
        kept); raises UserError when it cannot be written."""
        if os.path.exists(path) and not os.path.isfile(path):  # a named pipe would wait for a reader
            raise UserError(f"cannot write the log file {path}: it is not a regular file")
        try:
            handler = RotatingFileHandler(path, maxBytes=max_bytes, backupCount=backups, encoding="utf-8")
        except OSError as exc:
            raise UserError(f"cannot write the log file {path}: {exc.strerror or exc}") from None
        handler.setFormatter(_Formatter(self.verbose, self.secrets, stamped=True))
        handler.setLevel(min(logging.INFO, self.stderr.level))
        self.file = handler
        self._root.addHandler(handler)
        self._root.setLevel(handler.level)
        self.journal.addHandler(handler)

    @contextlib.contextmanager
    def quiet(self) -> Iterator[None]:
        """Keep standard error silent: the caller reports the outcome in a sentence of its own."""
        with quiet(self.stderr):
            yield

    @contextlib.contextmanager
    def held(self) -> Iterator[Callable[[], None]]:
        """Hold back what goes to standard error meanwhile; it is written at the end, unless the
        caller calls the yielded `drop()` because it says the outcome in a sentence of its own."""
        held: list[logging.LogRecord] = []
        emit = self.stderr.emit
        vars(self.stderr)["emit"] = held.append  # the handler's own, in place of its class's
        dropped = False

        def drop() -> None:
            nonlocal dropped
            dropped = True

        try:
            yield drop
        finally:
            vars(self.stderr)["emit"] = emit
            if not dropped:
                for record in held:
                    emit(record)

    def close(self) -> None:
        """Take the job's handlers and filter down again, close the log file and give the root
        logger its level back."""
        self._service.removeFilter(self._words)
        self._root.removeHandler(self.stderr)
        self._root.setLevel(self._old_level)
        if self.file is not None:
            self._root.removeHandler(self.file)
            self.journal.removeHandler(self.file)
            self.file.close()


@contextlib.contextmanager
def quiet(handler: logging.Handler) -> Iterator[None]:
    """Keep the handler silent: the caller reports the outcome in a sentence of its own."""
    level = handler.level
    handler.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        handler.setLevel(level)


# -- signals and keys -----------------------------------------------------------------------


class Signals:
    """Turns signals into flags and a byte on a pipe that the main loop selects on; the
    handlers themselves only set flags, so they can never interrupt a write to the file."""

    def __init__(
        self,
        stops: Sequence[str] = ("SIGINT", "SIGTERM", "SIGHUP"),
        toggles: Sequence[str] = ("SIGUSR1",),
        reloads: Sequence[str] = (),
    ) -> None:
        self.stop: threading.Event = threading.Event()
        self.stops: int = 0
        self.toggles: int = 0
        self.reloads: int = 0
        self._r, self._w = os.pipe()
        os.set_blocking(self._r, False)
        os.set_blocking(self._w, False)
        self._old_fd = signal.set_wakeup_fd(self._w)
        self._old: dict[int, _Handler] = {}
        for name in stops:
            self._install(name, self._on_stop)
        for name in toggles:
            self._install(name, self._on_toggle)
        for name in reloads:
            self._install(name, self._on_reload)

    def _install(self, name: str, handler: Callable[[int, FrameType | None], None]) -> None:
        number = getattr(signal, name, None)
        if number is not None:
            self._old[number] = signal.signal(number, handler)

    def _on_stop(self, signum: int, frame: FrameType | None) -> None:
        self.stops += 1
        self.stop.set()

    def _on_toggle(self, signum: int, frame: FrameType | None) -> None:
        self.toggles += 1

    def _on_reload(self, signum: int, frame: FrameType | None) -> None:
        self.reloads += 1

    def request_stop(self) -> None:
        """Ask for a stop as a stop signal would, and wake the main loop."""
        self.stop.set()
        try:
            os.write(self._w, b"\0")
        except OSError:
            pass

    @property
    def fd(self) -> int:
        """The end of the pipe that the main loop selects on: readable once a signal has
        come."""
        return self._r

    def drain(self) -> None:
        """Read away every byte waiting on the pipe."""
        with contextlib.suppress(OSError):
            while os.read(self._r, 4096):
                pass

    def close(self) -> None:
        """Put back the signal handlers and the wakeup descriptor that were there before, and
        close the pipe."""
        for number, old in self._old.items():
            signal.signal(number, old)
        signal.set_wakeup_fd(self._old_fd)
        os.close(self._r)
        os.close(self._w)


def foreground_terminal() -> bool:
    """Whether standard input is a terminal this process may read keys from; a job started
    in the background must leave the terminal alone (it would be stopped for touching it)."""
    try:
        fd = sys.stdin.fileno()
        return os.isatty(fd) and os.tcgetpgrp(fd) == os.getpgrp()
    except (AttributeError, ValueError, OSError):
        return False


@contextlib.contextmanager
def keys(enabled: bool) -> Iterator[int | None]:
    """Single key presses from a terminal on standard input (no echo, no Enter needed);
    yields the file descriptor to select on, or None."""
    if not enabled:
        yield None
        return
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
