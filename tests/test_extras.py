"""A plain install without the extras: what it does, and the one line a command that needs an
extra says instead of a traceback."""

from __future__ import annotations

import sqlite3
import subprocess
import sys

import pytest

from support.common import command_env, program

BASE = ["record", "--duration", "2", "--speed", "200", "--plain", "--status-every", "5"]


def without(extras: str, *args: str, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, program("without_extras"), extras, *args],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=60,
        stdin=subprocess.DEVNULL,
        cwd=cwd,
    )


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A file with one session, recorded without any extra."""
    db = tmp_path_factory.mktemp("plain") / "plain.sqlite3"
    done = without("all", *BASE, "--db", str(db))
    assert done.returncode == 0, done.stderr
    return db


@pytest.mark.parametrize(
    "args", [["sessions"], ["show", "last"], ["check"], ["purge", "--keep-days", "1000"]], ids=lambda a: a[0]
)
def test_a_plain_install_records_browses_checks_and_purges(recorded, args):
    done = without("all", *args, "--db", str(recorded))
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize(
    "extra, args, made",
    [
        ("export", ["export", "last", "-o", "out.csv"], "out.csv"),
        ("export", ["export", "all", "--format", "parquet", "-o", "dataset"], "dataset"),
        ("web", ["serve"], None),
        ("web", [*BASE, "--web-port", "0"], None),
        ("plot", ["show", "last", "--plot", "chart.png"], "chart.png"),
    ],
    ids=["export", "dataset", "serve", "record-web", "plot"],
)
def test_a_command_that_needs_a_missing_extra_names_it_in_one_line(recorded, tmp_path, extra, args, made):
    db = tmp_path / "new.sqlite3" if args[0] == "record" else recorded
    before = sqlite3.connect(recorded).execute("SELECT count(*) FROM sessions").fetchone()
    done = without(extra, *args, "--db", str(db), cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.endswith(f"pip install 'tamberlo[{extra}]'\n"), done.stderr
    assert done.stdout == ""  # nothing begun: no session, no file
    if made:
        assert not (tmp_path / made).exists()
    assert not (tmp_path / "new.sqlite3").exists()
    assert sqlite3.connect(recorded).execute("SELECT count(*) FROM sessions").fetchone() == before
