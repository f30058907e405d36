"""The command line's arguments: their types, the parser of every command, and the checks of a
recording's arguments that argparse cannot make alone."""

from __future__ import annotations

import argparse
import os
import re

from tamberlo.cli import browse, record, simulate
from tamberlo.cli.console import KEY_ENV, SERIAL_ENV

DEFAULT_DB = "tamberlo.sqlite3"
MAX_SPEED = 1000.0
LINK_TIMEOUT_S = 3.0


# -- argument types -------------------------------------------------------------------------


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


# -- the parser -----------------------------------------------------------------------------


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
    rec.set_defaults(func=record.cmd_record)

    sim = sub.add_parser(
        "simulate", help="run the simulated robot alone, to record it from another process",
        description="Run the simulated robot on a loopback port and print its address, serial and "
        "sign-in key. Faults are injected by typing commands on standard input, one a line: "
        + ", ".join(simulate.COMMANDS) + ". Each is acknowledged with a line. Ctrl-C stops.")
    sim.add_argument("--host", default="127.0.0.1", help="the loopback address to listen on (default 127.0.0.1)")
    sim.add_argument("--port", type=_port, default=0, help="the port to listen on (default: a free one)")
    sim.add_argument("--discovery-port", type=_port, default=0,
                     help="the UDP port of the discovery responder (default: a free one)")
    sim.add_argument("--serial", help="the robot's serial number (default: a new one)")
    sim.add_argument("--key", help=f"the sign-in key (default: a new one; or ${KEY_ENV})")
    sim.add_argument("--speed", type=_speed, default=1.0, help="run N times faster than real time (default 1)")
    sim.add_argument("-v", "--verbose", action="store_true", help="log what the robot does")
    sim.set_defaults(func=simulate.cmd_simulate)

    ses = sub.add_parser("sessions", help="list the recorded sessions",
                         description="List the sessions in a recording file, with their times, "
                         "notes and counts of samples by kind.")
    ses.add_argument("--db", default=DEFAULT_DB, help=f"the SQLite file (default ./{DEFAULT_DB})")
    ses.set_defaults(func=browse.cmd_sessions)

    show = sub.add_parser("show", help="show one session's timeline",
                          description="Show a session's timeline: job phase, heartbeat, progress and "
                          "status messages as they changed; --plot draws it into a PNG file "
                          "(needs the plot extra: pip install 'tamberlo[plot]').")
    show.add_argument("--db", default=DEFAULT_DB, help=f"the SQLite file (default ./{DEFAULT_DB})")
    show.add_argument("session", metavar="SESSION", help="the session id, or 'last'")
    show.add_argument("--all", action="store_true", help="every sample, not only changes")
    show.add_argument("--plot", metavar="OUT.png", help="also draw the timeline into this PNG file")
    show.set_defaults(func=browse.cmd_show)
    return parser


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("tamberlo")
    except Exception:
        return "(not installed)"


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
