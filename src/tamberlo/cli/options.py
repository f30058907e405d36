"""The types and defaults of the command line's options, shared by the commands' parsers."""

from __future__ import annotations

import argparse
import datetime
import logging
import math
import os
import re
from typing import TYPE_CHECKING

DEFAULT_DB = "tamberlo.sqlite3"
MIN_SPEED = 0.01
MAX_SPEED = 1000.0
MAX_PATH_BYTES = 4095  # the longest path and file name Linux takes
MAX_NAME_BYTES = 255
LINK_TIMEOUT_S = 3.0
MAX_WORKERS = 256

# What the commands' parsers are added to (`ArgumentParser.add_subparsers()`); argparse's class
# takes its parameter only for type checkers.
if TYPE_CHECKING:
    Subparsers = argparse._SubParsersAction[argparse.ArgumentParser]
else:
    Subparsers = argparse._SubParsersAction


# -- argument types -------------------------------------------------------------------------


def positive(text: str) -> float:
    """A number more than 0, for argparse; raises ArgumentTypeError otherwise."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def speed(text: str) -> float:
    """A speed in times real time, from MIN_SPEED to MAX_SPEED, for argparse; raises
    ArgumentTypeError otherwise."""
    value = positive(text)
    if not MIN_SPEED <= value <= MAX_SPEED:
        raise argparse.ArgumentTypeError(f"from {MIN_SPEED:g} to {MAX_SPEED:g} times real time, not {text}")
    return value


def path(text: str) -> str:
    """A file's path as given, refused when no file can have it: a NUL character, or longer than
    the system takes."""
    problem = path_problem(text)
    if problem:
        raise argparse.ArgumentTypeError(problem)
    return text


def path_problem(text: str) -> str | None:
    """Why no file can have the path `text`, or None."""
    if "\x00" in text:
        return "a path cannot hold a NUL character"
    data = os.fsencode(text)
    if len(data) > MAX_PATH_BYTES:
        return f"a path of {len(data):,} bytes is longer than the system takes ({MAX_PATH_BYTES:,})"
    if any(len(part) > MAX_NAME_BYTES for part in data.split(b"/")):
        return f"a file name in the path is longer than the system takes ({MAX_NAME_BYTES} bytes)"
    return None


def workers(text: str) -> int:
    """A number of worker processes, from 1 to MAX_WORKERS, for argparse; raises
    ArgumentTypeError otherwise."""
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= MAX_WORKERS:
        raise argparse.ArgumentTypeError(f"not a number of workers from 1 to {MAX_WORKERS}: {text!r}")
    return int(text)


def port(text: str) -> int:
    """A port number from 0 to 65535, for argparse; raises ArgumentTypeError otherwise."""
    if not (text.isascii() and text.isdigit()) or not 0 <= int(text) < 65536:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return int(text)


_DURATION = re.compile(r"(?:(\d+(?:\.\d*)?)d)?(?:(\d+(?:\.\d*)?)h)?(?:(\d+(?:\.\d*)?)m)?(?:(\d+(?:\.\d*)?)s?)?")


def duration(text: str) -> float:
    """Seconds of "90", "90s", "15m", "1h30m", "2.5h" or "3d"."""
    match = _DURATION.fullmatch(text.strip().lower())
    if not text.strip() or match is None or not any(match.groups()):
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (try 90, 90s, 15m or 1h30m)")
    d, h, m, s = (float(g) if g else 0.0 for g in match.groups())
    seconds = d * 86400 + h * 3600 + m * 60 + s
    if seconds <= 0:
        raise argparse.ArgumentTypeError("the duration must be more than 0")
    return seconds


def moment(text: str) -> float:
    """Epoch seconds of a moment, local time: a date ("2026-12-24"), a date and time
    ("2026-12-24 10:30", "2026-12-24T10:30:15"), a time of today ("10:30"), or a span ago
    ("2h", "3d", "90m")."""
    given = text.strip()
    try:
        return (
            (datetime.datetime.now() - datetime.timedelta(seconds=duration(given))).timestamp()
            if given and given[0].isdigit() and given[-1].lower() in "dhms" and ":" not in given
            else _clock_moment(given)
        )
    except (ValueError, argparse.ArgumentTypeError, OverflowError):
        raise argparse.ArgumentTypeError(
            f'not a moment: {text!r} (try 2026-12-24, "2026-12-24 10:30", 10:30, 2h or 3d)'
        ) from None


def _clock_moment(text: str) -> float:
    if ":" in text and "-" not in text:
        clock = datetime.time.fromisoformat(text)
        return datetime.datetime.combine(datetime.date.today(), clock).timestamp()
    return datetime.datetime.fromisoformat(text).timestamp()


def add_selection(parser: argparse.ArgumentParser, what: str) -> None:
    """The options that choose sessions by robot and time (`what` says what they choose)."""
    parser.add_argument(
        "--robot",
        metavar="SERIAL|NAME",
        action="append",
        help=f"only {what} of this robot: its serial, or its name in the config file "
        "(--config or $TAMBERLO_CONFIG); may be given more than once",
    )
    parser.add_argument(
        "--since",
        type=moment,
        metavar="WHEN",
        help=f"only {what} from this moment: a date (2026-12-24), a date and time "
        '("2026-12-24 10:30"), a time of today (10:30), or a span ago (2h, 3d)',
    )
    parser.add_argument("--until", type=moment, metavar="WHEN", help=f"only {what} up to this moment (as --since)")
    parser.add_argument(
        "--config",
        type=path,
        metavar="FILE",
        help="the recording job's config file, to name robots by their names in it",
    )


def chosen(args: argparse.Namespace) -> bool:
    """Whether the options of `add_selection` choose some of the sessions."""
    return bool(args.robot) or args.since is not None or args.until is not None


def none_chosen(args: argparse.Namespace) -> str:
    """What to say when the sessions chosen are none, though the file may hold others."""
    return f"no session recorded in {args.db} is of the robots and the time chosen"


LOG_LEVELS = ("debug", "info", "warning", "error")


def add_logging(parser: argparse.ArgumentParser, what: str) -> None:
    """-v, -q and --log-level: how much of what `what` does is logged on standard error."""
    loud = parser.add_mutually_exclusive_group()
    loud.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help=f"log what {what} does, with each line's source and an error's traceback",
    )
    loud.add_argument("-q", "--quiet", action="store_true", help="log only errors")
    parser.add_argument(
        "--log-level",
        choices=LOG_LEVELS,
        type=str.lower,
        help="the least level logged (default: warning; info with -v, error with -q)",
    )


def log_level(args: argparse.Namespace) -> int:
    """The least level of what goes to standard error, from -v, -q and --log-level."""
    if getattr(args, "log_level", None):
        level: int = logging.getLevelNamesMapping()[args.log_level.upper()]
        return level
    if getattr(args, "quiet", False):
        return logging.ERROR
    return logging.INFO if getattr(args, "verbose", False) else logging.WARNING
