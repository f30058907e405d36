"""Opening a recording file for the faces: a new or existing one to record into, an existing one
to read or to look after, each refused with a sentence for the user (UserError) when it cannot
serve.

A damaged file is never written to: a file is checked before anything is recorded into it or
purged from it, and the store's reads end with DamagedFile at a damaged page."""

from __future__ import annotations

import os
import sqlite3
import stat
import struct
from pathlib import Path
from typing import TypedDict, Unpack

from tamberlo import holds
from tamberlo.holds import FileInUse, held_by_recorder
from tamberlo.storage import DamagedFile, ForeignFile, Storage
from tamberlo.texts import UserError, printable


class Budgets(TypedDict, total=False):
    """The keywords of Storage for what may wait to be stored."""

    max_waiting_bytes: int
    robot_waiting_bytes: int


def open_store(path: str, *, create: bool, checked: bool = False, **budgets: Unpack[Budgets]) -> Storage:
    """The sample store in the file at `path`. With `create`, for recording: a new file, or one
    that holds recordings and is whole (`checked`: the caller has seen to that), held (see
    `tamberlo.holds`) while the store is open, with the `budgets` (Storage's keywords) for what
    waits to be stored. Without, for reading: only a file that already holds recordings, opened
    read-only (it is never written to)."""
    if create:
        if not checked:
            check_before_writing(path)
    else:
        check_recording_file(path)
    try:
        return Storage(path, hold=True, **budgets) if create else Storage(path, read_only=True)
    except FileInUse as exc:
        raise UserError(exc.strerror or str(exc)) from None
    except (sqlite3.Error, OSError) as exc:
        folder = Path(path).resolve().parent
        if not folder.is_dir():
            raise UserError(f"cannot record into {path}: the folder {folder} does not exist") from None
        raise UserError(f"cannot use {path} as a recording file: {exc}") from None


def open_for_upkeep(path: str, *, write: bool, whole: bool | None = None) -> Storage:
    """The store of an existing recording file for `purge` and `check`: read-only, or, with
    `write`, writable (without holding it: the command is no recorder). It must be known to be
    whole first when written to, or when `whole` says so."""
    if write or whole:
        check_before_writing(path, new=False)
    else:
        check_recording_file(path)
    try:
        return Storage(path, read_only=not write)
    except (sqlite3.Error, OSError) as exc:
        raise UserError(f"cannot open {path}: {exc}") from None


def not_a_file(path: str) -> str | None:
    """What `path` is when no recording can be in it (a folder, a device, a named pipe, a
    socket, a file that cannot be read), as the end of a sentence; None for a regular file one
    may read, or for no file at all."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as exc:
        return f"cannot be looked at: {exc.strerror or exc}"
    mode = info.st_mode
    kind = (
        "is a folder"
        if stat.S_ISDIR(mode)
        else "is a device, not a file"
        if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
        else "is a named pipe, not a file"
        if stat.S_ISFIFO(mode)
        else "is a socket, not a file"
        if stat.S_ISSOCK(mode)
        else None
    )
    if kind is None and not os.access(path, os.R_OK):
        kind = "cannot be read: permission denied"
    return kind


def check_recording_file(path: str) -> None:
    """Refuse, without changing it, a file that does not exist or holds no recordings."""
    problem = not_a_file(path)
    if problem:
        raise UserError(f"{path} {problem}")
    if not Path(path).is_file():
        raise UserError(f"{path} does not exist; record into it first with: tamberlo record --db {path}")
    try:
        holds = Storage.holds_recordings(path)
    except sqlite3.Error as exc:
        raise UserError(f"{path} is not a recording file: {exc}") from None
    if not holds:
        raise UserError(f"{path} holds no tamberlo recordings")


def check_before_writing(path: str, *, new: bool = True) -> None:
    """Refuse, without changing it, a file that must not be written to: one that is not a
    SQLite database, one with tables of its own and no recordings, and one whose pages are
    damaged (SQLite's quick check). With `new`, a file that does not exist yet, or an empty
    database, is welcome."""
    problem = not_a_file(path)
    if problem:
        raise UserError(f"{path} {problem}")
    file = Path(path)
    if new and (not file.exists() or (file.is_file() and file.stat().st_size == 0)):
        return
    if new:
        _check_existing(path)
        if quick_check(path):
            raise DamagedFile(path)
    else:
        check_whole(path)


def check_whole(path: str) -> None:
    """Refuse, without changing it, a file that holds no recordings or whose pages are damaged
    (SQLite's quick check)."""
    check_recording_file(path)
    if quick_check(path):
        raise DamagedFile(path)


def _check_existing(path: str) -> None:
    """An existing file to record into: one with recordings, or an empty database."""
    try:
        tables = Storage.tables(path)
    except sqlite3.Error as exc:
        raise UserError(f"{path} is not a recording file: {exc}") from None
    if {"sessions", "samples"} <= tables or not tables:
        return
    names = sorted(tables)
    raise ForeignFile(
        f"{path} is a SQLite file with tables of its own ({printable(', '.join(names[:3]))}"
        f"{', ...' if len(names) > 3 else ''}) and no recordings; tamberlo records only "
        "into a file of its own: choose another --db"
    )


def quick_check(path: str) -> list[str]:
    """The problems SQLite's quick check finds in the file (none for a whole file), read
    without writing."""
    try:
        with Storage(path, read_only=True) as store:
            found = [r[0] for r in store.query("PRAGMA quick_check")]
    except DamagedFile as exc:
        return [exc.what]
    except sqlite3.Error as exc:
        raise UserError(f"cannot read {path}: {exc}") from None
    if found == ["ok"]:
        return []
    return [line for text in found for line in text.splitlines() if not line.startswith("*** in database")]


# The files SQLite keeps beside a database, and the one a recorder holds it through.
SIDE_FILES = ("-wal", "-shm", "-journal", "-lock")
_MAGIC = {
    b"SQLite format 3\x00": "a SQLite database",
    b"\x37\x7f\x06\x82": "a SQLite write-ahead log",
    b"\x37\x7f\x06\x83": "a SQLite write-ahead log",
    b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7": "a SQLite rollback journal",
    struct.pack("=I", 3007000): "a SQLite shared-memory file",
}


def refuse_to_overwrite(path: str, db: str) -> None:
    """Refuse (UserError) an output that writing would harm a recording through: the recording
    file `db` or one of its side files, whatever the name, link or folder they are reached by;
    any file of a recording being recorded; and any SQLite database, log, journal or
    shared-memory file, or a recorder's lock file, which no export writes."""
    target = Path(path)
    for own in (db, *(db + suffix for suffix in SIDE_FILES)):
        if _same_file(target, Path(own)):
            what = "the recording file" if own == db else f"the side file {own} of the recording file {db}"
            raise UserError(f"{path} is {what}; name another file to write")
    for suffix in SIDE_FILES:
        base = str(target)[: -len(suffix)] if str(target).endswith(suffix) else None
        if base and (Path(base).exists() or held_by_recorder(base)):
            raise UserError(
                f"{path} is the name of a side file of {base}, which SQLite or a recorder "
                "would take for its own; name another file to write"
            )
    if target.exists() and held_by_recorder(target):
        raise UserError(f"{path} is being recorded; name another file to write")
    kind = _sqlite_kind(target)
    if kind is not None:
        raise UserError(f"{path} is {kind}, which an export never replaces; name another file to write")
    if target.exists() and holds.is_lock_file_held(target):
        raise UserError(f"{path} is the lock file of a recording being recorded; name another file to write")


def _same_file(a: Path, b: Path) -> bool:
    try:
        return a.exists() and b.exists() and os.path.samefile(a, b)
    except OSError:
        return False


def _sqlite_kind(path: Path) -> str | None:
    """What SQLite file `path` is, by its first bytes; None for none (or no file)."""
    try:  # without waiting for a writer, should it be a named pipe
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        head = os.read(fd, 16)
    except OSError:
        return None
    finally:
        os.close(fd)
    return next((kind for magic, kind in _MAGIC.items() if head.startswith(magic)), None)
