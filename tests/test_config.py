"""The recording job's config file: what it sets, what the command line overrides, and the
errors that name the file, the line or key and what is wrong, before anything starts."""

from __future__ import annotations

import os
import textwrap
import tomllib
from pathlib import Path

import pytest

from support.common import command_env, run
from tamberlo.cli import config as job_config
from tamberlo.cli import main
from tamberlo.cli.console import JobLogs
from tamberlo.cli.parser import build_parser
from tamberlo.cli.record import RecordingJob
from tamberlo.storage import Storage

GOOD = """\
speed = 2
log_file = "logs/job.log"
metrics_port = 9464
sign_in_retry = "10m"

[store]
path = "data/home.sqlite3"
keep_days = 30
max_size_mb = 2048

[[robot]]
name = "kitchen"
host = "127.0.0.1"
port = 47001
serial = "HOMEBOT1"
key_file = "kitchen.key"
data_saver = true

[[robot]]
name = "hall"
host = "127.0.0.1"
port = 47002
serial = "HOMEBOT2"
key = "hall-key-8d31b7e6c2"
discovery_port = 47010
note = "upstairs"
"""


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.delenv("TAMBERLO_KEY", raising=False)
    monkeypatch.delenv("TAMBERLO_SERIAL", raising=False)
    monkeypatch.delenv(job_config.CONFIG_ENV, raising=False)
    key = tmp_path / "kitchen.key"
    key.write_text("kitchen-key-4f0c9a2e\n")
    key.chmod(0o600)
    return tmp_path


def write(folder, text: str, mode: int = 0o600):
    path = folder / "home.toml"
    path.write_text(textwrap.dedent(text))
    path.chmod(mode)
    return path


def parsed(*argv):
    args = build_parser().parse_args(["record", *argv])
    args.check(args)
    return args


def test_a_config_names_the_store_the_robots_and_the_settings(folder):
    path = write(folder, GOOD)
    config = job_config.load(path)
    assert config.store_path == str(folder / "data" / "home.sqlite3")
    assert config.retention == job_config.Retention(keep_days=30, max_size_mb=2048)
    kitchen, hall = config.robots
    assert (kitchen.name, kitchen.port, kitchen.serial, kitchen.key, kitchen.data_saver) == (
        "kitchen",
        47001,
        "HOMEBOT1",
        "kitchen-key-4f0c9a2e",
        True,
    )
    assert (hall.key, hall.discovery_port, hall.note, hall.data_saver) == (
        "hall-key-8d31b7e6c2",
        47010,
        "upstairs",
        False,
    )
    assert config.warnings == []
    assert "kitchen-key-4f0c9a2e" not in repr(config) and "hall-key-8d31b7e6c2" not in repr(config)


def test_flags_given_win_and_the_file_fills_in_the_rest(folder, monkeypatch):
    path = write(folder, GOOD)
    args = parsed("--config", str(path), "--speed", "5", "--db", "other.sqlite3", "--plain")
    assert (args.speed, args.db, args.plain) == (5.0, "other.sqlite3", True)
    assert args.log_file == str(folder / "logs" / "job.log")  # relative to the config file
    assert (args.metrics_port, args.metrics_host, args.sign_in_retry) == (9464, "127.0.0.1", 600.0)
    assert (args.status_every, args.link_timeout, args.duration) == (1.0, 3.0, None)  # the defaults
    logs = JobLogs(verbose=False)
    try:
        assert RecordingJob(args, logs, signals=None).retention == job_config.Retention(30, 2048)
    finally:
        logs.close()
    monkeypatch.setenv(job_config.CONFIG_ENV, str(path))
    from_env = parsed()
    assert from_env.db == str(folder / "data" / "home.sqlite3") and from_env.speed == 2.0


def test_without_a_config_the_defaults_are_those_of_before():
    args = parsed()
    assert (args.db, args.speed, args.status_every, args.link_timeout, args.job_config) == (
        "tamberlo.sqlite3",
        1.0,
        1.0,
        3.0,
        None,
    )
    assert (args.sign_in_retry, args.metrics_port, args.log_file) == (900.0, None, None)


ROBOT = '[[robot]]\nname = "kitchen"\nhost = "127.0.0.1"\nport = 47001\nserial = "S1"\n'
ERRORS = {
    "not TOML": ("speed = = 2\n", "not valid TOML", "at line 1,"),
    "unknown job key": ("speed = 2\nsped = 3\n", '"sped": unknown key', "line 2:"),
    "wrong type": ('plain = "yes"\n', '"plain": must be true or false', "line 1:"),
    "out of range": ("speed = 5000\n", '"speed": from 0.01 to 1000 times real time, not 5000', "line 1:"),
    "too slow": ("speed = 1e-300\n", '"speed": from 0.01 to 1000 times real time, not 1e-300', "line 1:"),
    "bad duration": ('duration = "soon"\n', '"duration": not a duration', "line 1:"),
    "no workers": ("workers = 0\n", '"workers": must be a whole number from 1 to 256', "line 1:"),
    "workers as text": ('workers = "4"\n', '"workers": must be a whole number from 1 to 256', "line 1:"),
    "unknown store key": ('[store]\npath = "x.sqlite3"\nkeep = 3\n', '[store]: "keep": unknown key', "line 3:"),
    "store not a table": ('store = "x.sqlite3"\n', '"store": must be a table', "line 1:"),
    "unknown robot key": (ROBOT + 'key = "k"\nprot = 1\n', 'robot "kitchen": "prot": unknown key', "line 7:"),
    "robot port": (
        ROBOT.replace("47001", "70000") + 'key = "k"\n',
        'robot "kitchen": "port": must be a port',
        "line 4:",
    ),
    "missing key": ('[[robot]]\nhost = "127.0.0.1"\nport = 1\nkey = "k"\n', 'robot 1: missing key "serial"', "line 1:"),
    "no sign-in key": (ROBOT, 'robot "kitchen": needs one of "key" or "key_file"', "line 1:"),
    "both keys": (ROBOT + 'key = "k"\nkey_file = "kitchen.key"\n', 'needs one of "key" or "key_file"', "line 1:"),
    "unreadable key file": (ROBOT + 'key_file = "missing.key"\n', '"key_file": cannot read', "line 6:"),
    "same name twice": (
        ROBOT + 'key = "k"\n' + ROBOT.replace("S1", "S2") + 'key = "k"\n',
        'a second robot named "kitchen"',
        "line 8:",
    ),
    "NUL in the store's path": (
        '[store]\npath = "a\\u0000b.sqlite3"\n',
        '[store]: "path": must not hold a NUL',
        "line 2:",
    ),
    "NUL in a robot's name": (
        ROBOT.replace('"kitchen"', '"kit\\u0000chen"') + 'key = "k"\n',
        '"name": must not hold a NUL character',
        "line 2:",
    ),
    "NUL in a key file's name": (
        ROBOT + 'key_file = "kitchen\\u0000.key"\n',
        'robot "kitchen": "key_file": must not hold a NUL character',
        "line 6:",
    ),
    "NUL in the log file's name": (
        'log_file = "job\\u0000.log"\n',
        '"log_file": must not hold a NUL character',
        "line 1:",
    ),
    "a store path too long": (
        '[store]\npath = "' + "d/" * 2500 + 'x"\n',
        '[store]: "path": a path of 5,001 bytes is longer than the system takes (4,095)',
        "line 2:",
    ),
    "a file name too long": (
        ROBOT + f'key_file = "{"k" * 300}.key"\n',
        '"key_file": a file name in the path is longer than the system takes (255 bytes)',
        "line 6:",
    ),
}


@pytest.mark.parametrize("case", ERRORS)
def test_a_config_error_names_the_file_the_line_and_what_is_wrong_and_exits_2(case, folder, capsys):
    text, expected, line = ERRORS[case]
    path = write(folder, text)
    assert main(["record", "--config", str(path)]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"tamberlo: {path}") and line in err and expected in err, err
    assert len(err.splitlines()) == 1 and "Traceback" not in err


def test_a_missing_config_file_and_robot_flags_beside_robots_are_usage_errors(folder, capsys):
    assert main(["record", "--config", str(folder / "none.toml")]) == 2
    assert "cannot read the config file" in capsys.readouterr().err
    path = write(folder, GOOD)
    assert main(["record", "--config", str(path), "--host", "127.0.0.1"]) == 2
    err = capsys.readouterr().err
    assert "usage: tamberlo record" in err and "--host cannot be used with a config file" in err


@pytest.mark.parametrize("what", ["key file", "config with a key"])
def test_a_key_others_can_read_is_warned_of_but_the_job_may_go_on(what, folder, capsys):
    if what == "key file":
        (folder / "kitchen.key").chmod(0o644)
        path = write(folder, GOOD.replace('key = "hall-key-8d31b7e6c2"', 'key_file = "kitchen.key"'), mode=0o644)
    else:
        path = write(folder, GOOD, mode=0o644)
    parsed("--config", str(path))
    err = capsys.readouterr().err
    assert f"tamberlo: warning: {'the key file ' if what == 'key file' else ''}" in err
    assert "can be read by other users: chmod 600" in err
    assert "kitchen-key-4f0c9a2e" not in err and "hall-key-8d31b7e6c2" not in err
    (folder / "kitchen.key").chmod(0o600)
    os.chmod(path, 0o600)
    parsed("--config", str(path))
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("where", ["config", "--key"])
def test_a_short_key_is_warned_of_and_never_shown(where, folder, capsys, monkeypatch):
    if where == "config":
        path = write(folder, GOOD.replace("hall-key-8d31b7e6c2", "short-key"))
        parsed("--config", str(path))
    else:
        monkeypatch.setenv("TAMBERLO_KEY", "short-key")
        parsed("--host", "127.0.0.1", "--port", "47001", "--serial", "S1")
    err = capsys.readouterr().err
    assert "is shorter than 16 bytes, easy to guess" in err and "short-key" not in err
    assert err.count("\n") == 1


def test_the_example_config_loads(tmp_path):
    example = Path(__file__).resolve().parents[1] / "examples" / "home.toml"
    copy = tmp_path / "home.toml"
    copy.write_text(example.read_text())
    for robot in tomllib.loads(example.read_text())["robot"]:
        (tmp_path / robot["key_file"]).write_text(f"key of {robot['name']}, long enough\n")
        (tmp_path / robot["key_file"]).chmod(0o600)
    config = job_config.load(copy)
    assert [r.key for r in config.robots] == [f"key of {r.name}, long enough" for r in config.robots]
    assert config.store_path == str(tmp_path / "home.sqlite3") and config.warnings == []


def one_line(done, code: int) -> str:
    """The one line of standard error of a command that ended with `code`, without a traceback."""
    assert done.returncode == code, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    return lines[0]


@pytest.mark.parametrize(
    "text",
    ["", "[store]\n", '[store]\npath = "data/home.sqlite3"\n', "speed = 2\nrobot = []\n"],
    ids=["empty", "a store alone", "a store path", "no robots"],
)
@pytest.mark.parametrize("given", ["--config", "$TAMBERLO_CONFIG"])
def test_a_config_that_names_no_robot_is_refused_and_nothing_is_recorded(text, given, folder):
    path = write(folder, text)
    before = sorted(os.listdir(folder))
    if given == "--config":
        done = run("record", "--config", str(path), "--duration", "2", "--db", str(folder / "x.sqlite3"))
    else:
        done = run("record", "--duration", "2", env=command_env(TAMBERLO_CONFIG=str(path)))
    assert one_line(done, 2) == f"tamberlo: {path} names no robot: add a [[robot]] table for each robot to record"
    assert done.stdout == "" and sorted(os.listdir(folder)) == before


def not_a_config(kind, folder):
    """A path where a config file of the `kind` is, and what the message says of it."""
    path = folder / "home.toml"
    if kind == "a named pipe":
        os.mkfifo(path)
    elif kind == "a device":
        return "/dev/zero", "cannot read the config file /dev/zero: it is not a regular file"
    elif kind == "a folder":
        path.mkdir()
    elif kind == "larger than 1 MiB":
        path.write_text(ROBOT + 'key = "k"\n' + "#" * (1024 * 1024) + "\n")
        return (
            path,
            f"cannot read the config file {path}: it holds {path.stat().st_size:,} bytes, more than it may (1,048,576)",
        )
    else:
        nested = {"lists": "[" * 10_000 + "]" * 10_000, "inline tables": "{ a = " * 10_000 + "}" * 10_000}[
            kind.rpartition("deep ")[2]
        ]
        path.write_text(f"{ROBOT}key = {nested}\n")
        return path, f"{path}: not valid TOML: its tables or lists are nested too deeply"
    return path, f"cannot read the config file {path}: it is not a regular file"


@pytest.mark.parametrize(
    "argv",
    [
        ["record", "--duration", "2"],
        ["sessions", "--robot", "kitchen"],
        ["export", "all", "-o", "x.csv", "--robot", "kitchen"],
    ],
    ids=lambda a: a[0],
)
@pytest.mark.parametrize(
    "kind",
    [
        "a named pipe",
        "a device",
        "a folder",
        "larger than 1 MiB",
        "nested 10,000 deep lists",
        "nested 10,000 deep inline tables",
    ],
)
def test_a_config_file_that_cannot_be_one_is_told_in_one_line_without_waiting(kind, argv, folder):
    path, expected = not_a_config(kind, folder)
    recording = folder / "x.sqlite3"
    if argv[0] != "record":
        Storage(recording).close()
    before = sorted(os.listdir(folder))
    done = run(*argv, "--config", str(path), "--db", str(recording), timeout=30.0)
    assert one_line(done, 2) == f"tamberlo: {expected}"
    # A reader may have opened the recording (SQLite's side files), never recorded into it.
    assert [n for n in sorted(os.listdir(folder)) if not n.startswith("x.sqlite3-")] == before


def not_a_key(kind, folder):
    path = folder / "kitchen.key"
    path.unlink()
    if kind == "a named pipe":
        os.mkfifo(path)
    elif kind == "a device":
        return "/dev/zero", "it is not a regular file"
    elif kind == "a folder":
        path.mkdir()
    else:
        path.write_text("k" * 5000 + "\n")
        return path, "it holds 5,001 bytes, more than it may (4,096)"
    return path, "it is not a regular file"


@pytest.mark.parametrize("kind", ["a named pipe", "a device", "a folder", "larger than 4 KiB"])
def test_a_key_file_that_holds_no_key_is_told_in_one_line_without_waiting(kind, folder):
    key, reason = not_a_key(kind, folder)
    path = write(folder, ROBOT + f'key_file = "{key}"\n')
    before = sorted(os.listdir(folder))
    done = run("record", "--config", str(path), "--duration", "2", timeout=30.0)
    assert one_line(done, 2) == f'tamberlo: {path}, line 6: robot "kitchen": "key_file": cannot read {key}: {reason}'
    assert sorted(os.listdir(folder)) == before
