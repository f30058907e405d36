"""Telling the service manager how the job stands: the notify protocol, spoken from the standard
library. Each message is one datagram of "NAME=value" lines sent to the unix socket that
$NOTIFY_SOCKET names (an abstract socket when the name begins with "@"). Without the variable
nothing is sent; a socket that is gone or full is given up on silently, so that no message ever
holds up or ends the job.

$WATCHDOG_USEC (with $WATCHDOG_PID, when set, naming this process) asks for a WATCHDOG=1 at least
that often; `ping_every` is half of it, as the manager advises."""

from __future__ import annotations

import logging
import os
import socket
from collections.abc import Mapping

log: logging.Logger = logging.getLogger(__name__)

SOCKET_ENV = "NOTIFY_SOCKET"
WATCHDOG_ENV = "WATCHDOG_USEC"
WATCHDOG_PID_ENV = "WATCHDOG_PID"


def _address(name: str) -> str | bytes | None:
    if name.startswith("@"):
        return b"\0" + name[1:].encode()
    if name.startswith("/"):
        return name
    return None  # a vsock or other address this job does not speak


def _watchdog_s(environ: Mapping[str, str]) -> float | None:
    usec = environ.get(WATCHDOG_ENV, "")
    pid = environ.get(WATCHDOG_PID_ENV, "")
    if pid and pid != str(os.getpid()):
        return None  # meant for another process (a parent that started this one)
    try:
        value = int(usec)
    except ValueError:
        return None
    return value / 1e6 if value > 0 else None


class Notifier:
    """The job's line to the service manager, read from `environ` (os.environ by default).
    `active` is false when no manager listens: every call then does nothing."""

    def __init__(self, environ: Mapping[str, str] | None = None) -> None:
        environ = os.environ if environ is None else environ
        self._address = _address(environ.get(SOCKET_ENV, ""))
        watchdog = _watchdog_s(environ) if self._address is not None else None
        self.ping_every: float | None = watchdog / 2 if watchdog is not None else None
        self._sock: socket.socket | None = None
        self._status: str | None = None
        self._told_failure = False

    @property
    def active(self) -> bool:
        """Whether a service manager listens."""
        return self._address is not None

    def send(self, *lines: str) -> bool:
        """Send the lines as one message; True when it was handed to the socket."""
        if self._address is None:
            return False
        try:
            if self._sock is None:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._sock.sendto("\n".join(lines).encode("utf-8", "replace"), socket.MSG_DONTWAIT, self._address)
            return True
        except OSError as exc:
            if not self._told_failure:
                self._told_failure = True
                log.info("the service manager could not be told %s: %s", lines[0].partition("=")[0], exc)
            return False

    def ready(self, status: str | None = None) -> bool:
        """Start-up is over."""
        return self.send("READY=1", *self._status_lines(status))

    def status(self, text: str) -> bool:
        """How the job stands, in one line; sent only when it changed."""
        lines = self._status_lines(text)
        return self.send(*lines) if lines else False

    def watchdog(self) -> bool:
        """The job is alive and well."""
        return self.ping_every is not None and self.send("WATCHDOG=1")

    def stopping(self, status: str | None = None) -> bool:
        """The job is ending."""
        return self.send("STOPPING=1", *self._status_lines(status))

    def close(self) -> None:
        """Close the socket to the service manager, when one was opened."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def _status_lines(self, text: str | None) -> list[str]:
        if text is None or text == self._status:
            return []
        self._status = text
        return ["STATUS=" + " ".join(text.split())]  # one line: a newline would start another field
