"""The recording job's config file: TOML with the job's settings at the top, a `[store]` table
and one `[[robot]]` table per robot, checked whole before anything starts; each error names the
file, the line or key, and what is wrong."""

from __future__ import annotations

import argparse
import os
import re
import stat
import sys
import tomllib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NoReturn

from tamberlo import wire
from tamberlo.cli import options
from tamberlo.texts import UserError

CONFIG_ENV = "TAMBERLO_CONFIG"
SIGN_IN_RETRY_S = 900.0  # a held robot's sign-in is tried again after this long
LOG_MAX_MB = 10.0
LOG_BACKUPS = 5
MAX_KEY_FILE_BYTES = 4096  # a key is a line of text
MAX_CONFIG_BYTES = 1024 * 1024
# What may wait in memory, in MiB: what a robot streamed before it is recorded, and what waits
# for the store, for each robot and for the whole job; sized for a small home server.
BACKLOG_MB = 8.0
JOB_BACKLOG_MB = 64.0
STORE_BACKLOG_MB = 32.0
JOB_STORE_BACKLOG_MB = 128.0


class ConfigError(UserError):
    """A config file that cannot be used; the job does not start (exit 2)."""


@dataclass
class RobotEntry:
    """One robot to record: where it is, who it is and how it signs in. A robot without a host
    is the built-in simulated one."""

    name: str
    host: str | None = None
    port: int | None = None
    serial: str | None = None
    key: str | None = field(default=None, repr=False)
    discovery_port: int | None = None
    data_saver: bool = False
    note: str | None = None


@dataclass
class Retention:
    """How long and how much the store keeps; None where the config sets no limit."""

    keep_days: float | None = None
    max_size_mb: float | None = None


@dataclass
class JobConfig:
    path: Path
    settings: dict[str, Any]  # the job's settings by flag name (dest), as given in the file
    store_path: str | None
    retention: Retention
    robots: list[RobotEntry]
    warnings: list[str]


# -- value checks: each takes a TOML value and returns the setting, or raises ValueError ----


Check = Callable[[object], Any]
"""A value check: a TOML value in, the setting out; ValueError for a value it does not take."""


def _number(check: Callable[[str], float]) -> Callable[[object], float]:
    def take(value: object) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError("must be a number")
        try:
            return check(str(value))
        except argparse.ArgumentTypeError as exc:
            raise ValueError(str(exc)) from None

    return take


def _count(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError("must be a whole number, 0 or more")
    return value


def _workers(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= options.MAX_WORKERS:
        raise ValueError(f"must be a whole number from 1 to {options.MAX_WORKERS}")
    return value


def _port(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 < value < 65536:
        raise ValueError("must be a port number (1 to 65535)")
    return value


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise ValueError("must be a string")
    if not value.strip():
        raise ValueError("must not be empty")
    if "\x00" in value:
        raise ValueError("must not hold a NUL character")
    return value


def _path(value: object) -> str:
    text = _text(value)
    problem = options.path_problem(text)
    if problem:
        raise ValueError(problem)
    return text


def _flag(value: object) -> bool:
    if not isinstance(value, bool):
        raise ValueError("must be true or false")
    return value


def _duration(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError('must be seconds or a duration such as "15m"')
    try:
        return options.duration(str(value))
    except argparse.ArgumentTypeError as exc:
        raise ValueError(str(exc)) from None


# The job's settings: key in the file (the flag's dest) -> check. A flag given on the command line wins.
JOB_KEYS: dict[str, Check] = {
    "duration": _duration,
    "speed": _number(options.speed),
    "data_saver": _flag,
    "note": _text,
    "status_every": _number(options.positive),
    "plain": _flag,
    "link_timeout": _number(options.positive),
    "verbose": _flag,
    "log_file": _path,
    "log_max_mb": _number(options.positive),
    "log_backups": _count,
    "metrics_port": _port,
    "metrics_host": _text,
    "web_port": _port,
    "web_host": _text,
    "web_token": _text,
    "sign_in_retry": _duration,
    "backlog_mb": _number(options.positive),
    "job_backlog_mb": _number(options.positive),
    "store_backlog_mb": _number(options.positive),
    "job_store_backlog_mb": _number(options.positive),
    "workers": _workers,
}
STORE_KEYS: dict[str, Check] = {
    "path": _path,
    "keep_days": _number(options.positive),
    "max_size_mb": _number(options.positive),
}
ROBOT_KEYS: dict[str, Check] = {
    "name": _text,
    "host": _text,
    "port": _port,
    "serial": _text,
    "key": _text,
    "key_file": _path,
    "discovery_port": _port,
    "data_saver": _flag,
    "note": _text,
}
TABLES = {"store", "robot"}
PATH_SETTINGS = ("log_file",)  # relative to the config file's folder


# -- reading --------------------------------------------------------------------------------


class _Where:
    """Finds the line of a key in the file's text, table by table (for the messages)."""

    _HEADER = re.compile(r"\s*(\[\[?)\s*([A-Za-z0-9_.\-\"' ]+?)\s*\]\]?\s*(#.*)?$")

    def __init__(self, text: str) -> None:
        self.lines = text.splitlines()

    def line(self, table: str | None, index: int | None, key: str | None) -> int | None:
        current: str | None = None
        seen: dict[str | None, int] = {}
        for number, line in enumerate(self.lines, 1):
            header = self._HEADER.match(line)
            if header:
                current = header.group(2).strip().strip("\"'")
                seen[current] = seen.get(current, -1) + 1
                if key is None and current == table and (index is None or seen[current] == index):
                    return number
                continue
            if current != table or (index is not None and seen.get(current) != index):
                continue
            if key is not None and re.match(rf"\s*[\"']?{re.escape(key)}[\"']?\s*=", line):
                return number
        return None


def load(path: str | os.PathLike[str]) -> JobConfig:
    """The config file at `path`, checked; raises ConfigError naming what is wrong."""
    problem = options.path_problem(os.fspath(path))
    if problem:
        raise ConfigError(f"cannot read the config file: {problem}")
    path = Path(path)
    try:
        raw = _read_regular(path, MAX_CONFIG_BYTES)
    except ValueError as exc:
        raise ConfigError(f"cannot read the config file {path}: {exc}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError:
        raise ConfigError(f"{path}: not a text file (UTF-8)") from None
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(f"{path}: not valid TOML: {exc}") from None
    except RecursionError:
        raise ConfigError(f"{path}: not valid TOML: its tables or lists are nested too deeply") from None
    where = _Where(text)
    folder = path.resolve().parent

    def fail(table: str | None, index: int | None, key: str | None, what: str, label: str | None = None) -> NoReturn:
        line = where.line(table, index, key)
        parts = [f"{path}, line {line}" if line else str(path), label, f'"{key}"' if key else None, what]
        raise ConfigError(": ".join(filter(None, parts)))

    def checked(
        table: str, index: int | None, label: str, values: dict[str, Any], known: dict[str, Check]
    ) -> dict[str, Any]:
        result: dict[str, Any] = {}
        for key, value in values.items():
            if key not in known:
                fail(table, index, key, f"unknown key (known: {', '.join(known)})", label)
            try:
                result[key] = known[key](value)
            except ValueError as exc:
                fail(table, index, key, str(exc), label)
        return result

    settings: dict[str, Any] = {}
    for key, value in data.items():
        if key in TABLES:
            continue
        if key not in JOB_KEYS:
            fail(None, None, key, f"unknown key (known: {', '.join([*JOB_KEYS, *TABLES])})")
        try:
            settings[key] = JOB_KEYS[key](value)
        except ValueError as exc:
            fail(None, None, key, str(exc))
    for dest in PATH_SETTINGS:
        if dest in settings:
            settings[dest] = str(folder / settings[dest])

    store = data.get("store", {})
    if not isinstance(store, dict):
        fail(None, None, "store", "must be a table: [store]")
    store = checked("store", None, "[store]", store, STORE_KEYS)
    store_path = str(folder / store["path"]) if "path" in store else None
    retention = Retention(store.get("keep_days"), store.get("max_size_mb"))

    tables = data.get("robot", [])
    if not isinstance(tables, list) or not all(isinstance(t, dict) for t in tables):
        fail(None, None, "robot", "must be tables: [[robot]], one for each robot")
    warnings: list[str] = []
    robots: list[RobotEntry] = []
    for index, table in enumerate(tables):
        label = f'robot "{table["name"]}"' if isinstance(table.get("name"), str) else f"robot {index + 1}"
        values = checked("robot", index, label, table, ROBOT_KEYS)
        for key in ("host", "port", "serial"):
            if key not in values:
                fail("robot", index, None, f'missing key "{key}"', label)
        if ("key" in values) == ("key_file" in values):
            fail("robot", index, None, 'needs one of "key" or "key_file"', label)
        if "key_file" in values:
            key_path = folder / values["key_file"]
            try:
                values["key"] = _read_key(key_path, warnings)
            except ValueError as exc:
                fail("robot", index, "key_file", str(exc), label)
        if wire.weak_key(values["key"]):
            warnings.append(weak_key_warning(label))
        name = values.get("name", values["serial"])
        if any(r.name == name for r in robots):
            fail(
                "robot",
                index,
                "name" if "name" in values else "serial",
                f'a second robot named "{name}"; give each robot its own name',
                label,
            )
        robots.append(
            RobotEntry(
                name=name,
                host=values["host"],
                port=values["port"],
                serial=values["serial"],
                key=values["key"],
                discovery_port=values.get("discovery_port"),
                data_saver=values.get("data_saver", False),
                note=values.get("note"),
            )
        )
    if not robots:
        raise ConfigError(f"{path} names no robot: add a [[robot]] table for each robot to record")
    if any("key" in t for t in tables) and _readable_by_others(path):
        warnings.append(f"{path} holds a sign-in key and can be read by other users: chmod 600 {path}")
    return JobConfig(path, settings, store_path, retention, robots, warnings)


def _read_regular(path: Path, most: int) -> bytes:
    """The bytes of `path`, read only when it is a regular file of at most `most` bytes: never a
    device (/dev/zero reads for ever) or a named pipe (which waits for a writer); ValueError
    saying why not."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        raise ValueError(exc.strerror or str(exc)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError("it is not a regular file")
        if info.st_size > most:
            raise ValueError(f"it holds {info.st_size:,} bytes, more than it may ({most:,})")
        chunks, left = [], most + 1
        while left > 0 and (chunk := os.read(fd, left)):
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)
    except OSError as exc:
        raise ValueError(exc.strerror or str(exc)) from None
    finally:
        os.close(fd)


def _read_key(path: Path, warnings: list[str]) -> str:
    try:
        key = _read_regular(path, MAX_KEY_FILE_BYTES).decode("utf-8").strip()
    except ValueError as exc:
        raise ValueError(f"cannot read {path}: {exc}") from None
    if not key:
        raise ValueError(f"{path} is empty")
    if _readable_by_others(path):
        warnings.append(f"the key file {path} can be read by other users: chmod 600 {path}")
    return key


def weak_key_warning(whose: str) -> str:
    """The warning on a sign-in key of `whose` that is too short to be safe."""
    return (
        f"the sign-in key of {whose} is shorter than {wire.WEAK_KEY_BYTES} bytes, easy to guess: "
        "use a longer random one (tamberlo simulate makes one of 128 bits)"
    )


def _readable_by_others(path: Path) -> bool:
    try:
        return bool(path.stat().st_mode & (stat.S_IRGRP | stat.S_IROTH))
    except OSError:
        return False


# -- the config and the flags ---------------------------------------------------------------

DEFAULTS: dict[str, object] = {
    "speed": 1.0,
    "status_every": 1.0,
    "link_timeout": options.LINK_TIMEOUT_S,
    "db": options.DEFAULT_DB,
    "log_max_mb": LOG_MAX_MB,
    "log_backups": LOG_BACKUPS,
    "metrics_host": "127.0.0.1",
    "web_host": "127.0.0.1",
    "sign_in_retry": SIGN_IN_RETRY_S,
    "backlog_mb": BACKLOG_MB,
    "job_backlog_mb": JOB_BACKLOG_MB,
    "store_backlog_mb": STORE_BACKLOG_MB,
    "job_store_backlog_mb": JOB_STORE_BACKLOG_MB,
}
# Flags that only turn something on: given, they win; not given, the file may turn it on.
SWITCHES = ("data_saver", "plain", "verbose")


def apply(args: argparse.Namespace, config: JobConfig | None) -> None:
    """Fill in every setting of `args` that the command line left out: from the config file,
    else its default. Flags given on the command line win."""
    settings = config.settings if config is not None else {}
    for dest in SWITCHES:
        setattr(args, dest, bool(getattr(args, dest)) or bool(settings.get(dest, False)))
    if config is not None and args.db is None:
        args.db = config.store_path
    for dest in {*JOB_KEYS, *DEFAULTS} - set(SWITCHES):
        if getattr(args, dest, None) is None:
            setattr(args, dest, settings.get(dest, DEFAULTS.get(dest)))


def config_path(args: argparse.Namespace) -> str | None:
    """The config file to read: --config, else $TAMBERLO_CONFIG; None for neither."""
    return args.config if args.config is not None else (os.environ.get(CONFIG_ENV) or None)


def warn(config: JobConfig) -> None:
    """Print each of the config file's warnings on standard error."""
    for text in config.warnings:
        print(f"tamberlo: warning: {text}", file=sys.stderr)


def serials_of(args: argparse.Namespace) -> list[str | None] | None:
    """The serials of the robots `args.robot` names (a serial, or a name in the config file that
    --config or $TAMBERLO_CONFIG gives); None when it names none."""
    if not args.robot:
        return None
    path = config_path(args)
    names = {entry.name: entry.serial for entry in load(path).robots} if path is not None else {}
    return [names.get(robot, robot) for robot in args.robot]
