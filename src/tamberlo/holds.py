"""Who holds a recording file: advisory locks on its side file `<file>-lock`, which the kernel
drops when the holding process ends, however it ends. The database file itself is never locked
or opened here, so SQLite's own locks on it are left alone.

A recorder holds byte 0 of the side file shared (several stores may record into one file) and
the byte of each session it is recording exclusively, from before the session's row is
committed until its end is. Maintenance that needs the file to itself (VACUUM) holds byte 0
exclusively. A recording job (`tamberlo record`) holds one more byte exclusively, so that a
second job on the file is refused, and writes its process id at the start of the side file,
so that the refusal names it.
The locks are Linux's open-file-description locks: they belong to one open side file, not to
the process, so two stores of one process do not see through each other's holds.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import struct
import threading
from collections.abc import Iterable, Iterator

# struct flock as Linux lays it out on 64-bit systems: type, whence, start, length, pid (which
# must be 0 for open-file-description locks), padded to its size.
_FLOCK = struct.Struct("hhqqi4x")
_RECORDERS = 0  # the byte every recorder holds shared
_FIRST_SESSION = 1  # session N is held at byte _FIRST_SESSION + N
_MAX_SESSION = 1 << 62  # beyond this a session's byte would not fit in a file offset
_JOB = _FIRST_SESSION + _MAX_SESSION  # the byte a recording job holds, past every session's


def side_file(path: str | os.PathLike[str]) -> str:
    """The side file of the recording file at `path`, beside the file itself whatever symlink
    (to it or to a folder on its way) names it, as SQLite keeps its own. It is left in place
    when the holder ends: removing it while another process has it open would split the
    holders in two."""
    return os.path.realpath(os.fspath(path)) + "-lock"


class FileInUse(OSError):
    """The file is held in a way that excludes what was asked for."""


def _set(fd: int, kind: int, start: int) -> None:
    """Takes (F_RDLCK, F_WRLCK) or gives up (F_UNLCK) the lock on byte `start`, without
    waiting; BlockingIOError when another holder's lock is in the way."""
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, _FLOCK.pack(kind, os.SEEK_SET, start, 1, 0))


def _blocked(fd: int, kind: int, start: int) -> bool:
    """Whether a lock of `kind` on byte `start` would be refused because of another holder."""
    answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, _FLOCK.pack(kind, os.SEEK_SET, start, 1, 0))
    return bool(_FLOCK.unpack(answer)[0] != fcntl.F_UNLCK)


class Hold:
    """A recorder's hold on the file at `path`, taken when made and given up by `release()`
    or by the end of the process. FileInUse when maintenance has the file to itself."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path: str = os.fspath(path)
        self._lock = threading.Lock()
        self._fd: int | None = os.open(side_file(path), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            _set(self._fd, fcntl.F_RDLCK, _RECORDERS)
        except BlockingIOError:
            os.close(self._fd)
            self._fd = None
            raise FileInUse(
                errno.EBUSY,
                f"{self.path} is being compacted (tamberlo purge is "
                "running VACUUM on it); try again when it has finished",
            ) from None
        except BaseException:
            os.close(self._fd)
            self._fd = None
            raise

    def session_began(self, session_id: int) -> None:
        """Marks the session as being recorded; called before its row is committed."""
        self._session(session_id, fcntl.F_WRLCK)

    def session_ended(self, session_id: object) -> None:
        """Gives up the session's mark; called once its end is committed."""
        self._session(session_id, fcntl.F_UNLCK)

    def _session(self, session_id: object, kind: int) -> None:
        if not isinstance(session_id, int) or not 0 <= session_id < _MAX_SESSION:
            return
        with self._lock:
            if self._fd is not None:
                _set(self._fd, kind, _FIRST_SESSION + session_id)

    def release(self) -> None:
        """Give up the hold and every session's mark; nothing once given up."""
        with self._lock:
            if self._fd is not None:
                os.close(self._fd)  # drops every lock taken through it
                self._fd = None


@contextlib.contextmanager
def _side_file_for_reading(path: str | os.PathLike[str]) -> Iterator[int | None]:
    """The side file opened for reading, or None when there is none (so no one ever held the
    file) or it cannot be opened."""
    try:
        fd = os.open(side_file(path), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        yield None
        return
    try:
        yield fd
    finally:
        os.close(fd)


def held_by_recorder(path: str | os.PathLike[str]) -> bool:
    """Whether a live recorder holds the file at `path` now."""
    with _side_file_for_reading(path) as fd:
        return fd is not None and _blocked(fd, fcntl.F_WRLCK, _RECORDERS)


def is_lock_file_held(path: str | os.PathLike[str]) -> bool:
    """Whether `path` itself is the side file of a recording that a live recorder holds (reached
    by any name: a link to it holds the same locks)."""
    try:
        fd = os.open(os.fspath(path), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        return _blocked(fd, fcntl.F_WRLCK, _RECORDERS)
    except OSError:
        return False
    finally:
        os.close(fd)


def recorded_now(path: str | os.PathLike[str], session_ids: Iterable[int]) -> set[int]:
    """Those of `session_ids` that a live recorder is recording now."""
    with _side_file_for_reading(path) as fd:
        if fd is None:
            return set()
        return {
            sid
            for sid in session_ids
            if isinstance(sid, int) and 0 <= sid < _MAX_SESSION and _blocked(fd, fcntl.F_WRLCK, _FIRST_SESSION + sid)
        }


@contextlib.contextmanager
def alone(path: str | os.PathLike[str]) -> Iterator[None]:
    """Has the file to itself while the block runs: no recorder holds it, and none can start
    to (they are refused with FileInUse). FileInUse when a recorder holds it already."""
    fd = os.open(side_file(path), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        try:
            _set(fd, fcntl.F_WRLCK, _RECORDERS)
        except BlockingIOError:
            raise FileInUse(errno.EBUSY, f"{os.fspath(path)} is in use by a recorder or by another purge") from None
        yield
    finally:
        os.close(fd)


class JobHold:
    """A recording job's hold on the file at `path`: only one job records into a file at a time.
    FileInUse, naming the other job's process, when one does; given up by `release()` or by the
    end of the process."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path: str = os.fspath(path)
        self._fd: int | None = os.open(side_file(path), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            _set(self._fd, fcntl.F_WRLCK, _JOB)
        except BlockingIOError:
            other = _job_of(self._fd)
            os.close(self._fd)
            self._fd = None
            raise FileInUse(
                errno.EBUSY,
                f"{self.path} is being recorded by another tamberlo record"
                f"{f' (process {other})' if other else ''}; stop that one first, or record "
                "into another file",
            ) from None
        except BaseException:
            os.close(self._fd)
            self._fd = None
            raise
        with contextlib.suppress(OSError):
            os.ftruncate(self._fd, 0)
            os.pwrite(self._fd, f"{os.getpid()}\n".encode(), 0)

    def release(self) -> None:
        """Give up the hold, so that another job may record into the file; nothing once given
        up."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _job_of(fd: int) -> int | None:
    """The process id the holding job wrote into the side file, when it did."""
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").split()
        return int(text[0]) if text and text[0].isdigit() else None
    except OSError:
        return None
