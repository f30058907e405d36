"""The recording files the commands open: a new or existing one to record into, an existing
one to read, each refused with a sentence for the user when it cannot serve."""

from __future__ import annotations

import sqlite3
from pathlib import Path

from tamberlo.cli.console import UserError
from tamberlo.holds import FileInUse
from tamberlo.storage import Storage


def open_store(path: str, *, create: bool) -> Storage:
    """The sample store in the file at `path`; with `create`, held (see `tamberlo.holds`) while
    the store is open; with `create` false, only a file that already holds recordings, and
    read-only: the file is never written to."""
    if not create:
        check_recording_file(path)
    try:
        return Storage(path, hold=True) if create else Storage(path, read_only=True)
    except FileInUse as exc:
        raise UserError(str(exc)) from None
    except (sqlite3.Error, OSError) as exc:
        folder = Path(path).resolve().parent
        if not folder.is_dir():
            raise UserError(f"cannot record into {path}: the folder {folder} does not exist") from None
        raise UserError(f"cannot use {path} as a recording file: {exc}") from None


def check_recording_file(path: str) -> None:
    """Refuse, without changing it, a file that does not exist or holds no recordings."""
    if not Path(path).is_file():
        raise UserError(f"{path} does not exist; record into it first with: tamberlo record --db {path}")
    try:
        holds = Storage.holds_recordings(path)
    except sqlite3.Error as exc:
        raise UserError(f"{path} is not a recording file: {exc}") from None
    if not holds:
        raise UserError(f"{path} holds no tamberlo recordings")
