"""`tamberlo export`: the samples of a session, of the newest one or of every one, written out as
CSV, JSON Lines, Parquet (one file, or a dataset folder partitioned by robot and day) or MCAP, from
a recording file opened read-only (a recorder may be writing to it meanwhile)."""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import sqlite3
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

from tamberlo import extras, reads
from tamberlo.cli import config as job_config
from tamberlo.cli import options
from tamberlo.files import open_store, refuse_to_overwrite
from tamberlo.texts import UserError, count, printable

if TYPE_CHECKING:
    from rich.progress import Progress, TaskID

    from tamberlo.export import Outcome

# The writers' formats (tamberlo.export.FORMATS), named here too so that parsing loads no pyarrow.
FORMATS = ("csv", "jsonl", "parquet", "mcap")
# The name endings that say a format; any other ending says nothing about it.
SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".mcap": "mcap"}
TO_STANDARD_OUTPUT = ("csv", "jsonl")
PROGRESS_AFTER_S = 1.0  # an export that takes longer gets a progress bar on a terminal
# The interpreter's switch interval while exporting: the export's threads hand the interpreter to
# one another many times a batch (SQLite and Arrow give it up while they work), and the writer
# and the readers waiting less for it to come back makes the export faster.
SWITCH_INTERVAL_S = 0.0005


def cmd_export(args: argparse.Namespace) -> int:
    """`tamberlo export`: write the chosen sessions to a file, a dataset or standard output in
    the chosen format."""
    extras.need("export")
    out = args.output
    storage = open_store(args.db, create=False)
    try:
        from tamberlo import export  # pyarrow is loaded by the one command that needs it

        sessions = reads.sessions(
            storage, counts="total", serials=job_config.serials_of(args), since=args.since, until=args.until
        )
        wanted = args.session.lower()
        if not (wanted in ("all", "last", "latest") or (wanted.isascii() and wanted.isdigit())):
            raise UserError(f"a session is given by its number, 'last' or 'all', not {args.session!r}")
        if not sessions and options.chosen(args):
            raise UserError(options.none_chosen(args))
        chosen = sessions if wanted == "all" else [reads.pick_session(sessions, args.session, args.db)]
        if not chosen:
            raise UserError(f"no sessions recorded in {args.db}")
        check_output(args)
        window = (args.since, args.until)  # a dataset keeps whole sessions: there they choose sessions only

        # Not over the data itself, when that goes to the same terminal.
        progress = _Progress(export.total_rows(chosen), shown=not (out == "-" and sys.stdout.isatty()))
        # An export's rows become garbage batch by batch and hold no cycles: collections set off
        # by their allocations alone would cost about a tenth of its time.
        collecting = gc.isenabled()
        gc.disable()
        interval = sys.getswitchinterval()
        sys.setswitchinterval(SWITCH_INTERVAL_S)
        try:
            if out == "-":
                outcome = export.write_stream(
                    storage, chosen, args.format, sys.stdout.buffer, progress=progress, window=window
                )
            elif args.dataset:
                outcome = export.write_dataset(storage, chosen, out, rewrite=args.force, progress=progress)
            else:
                outcome = export.write_file(
                    storage, chosen, args.format, out, replace=args.force, progress=progress, window=window
                )
        except BrokenPipeError:
            raise
        except FileExistsError:
            raise UserError(f"{out} exists; --force replaces it") from None
        except sqlite3.Error as exc:
            raise UserError(_read_failure(exc, args.db)) from None
        except OSError as exc:
            raise UserError(f"cannot write {out}: {exc.strerror or exc}") from None
        finally:
            progress.close()
            sys.setswitchinterval(interval)
            if collecting:
                gc.enable()
    finally:
        storage.close()
    if outcome.left_out:
        print(
            f"tamberlo: left out {count(outcome.left_out, 'sample')} whose time an MCAP file cannot hold"
            " (before 1970 or after 2554)",
            file=sys.stderr,
        )
    if out != "-":
        print(_summary(outcome, out, args))
    return 0


def _summary(outcome: Outcome, out: str, args: argparse.Namespace) -> str:
    which = f"session {outcome.sessions[0]}" if len(outcome.sessions) == 1 else count(len(outcome.sessions), "session")
    text = f"wrote {outcome.rows:,} samples of {which} to {printable(out)}"
    if args.dataset:
        text += f" ({count(len(outcome.files), 'file')})"
        if outcome.kept:
            one = len(outcome.kept) == 1
            kept, again = count(len(outcome.kept), "session"), f"--force writes {'it' if one else 'them'} again"
            text = (
                f"{text}; {kept} already there left as {'it was' if one else 'they were'} ({again})"
                if outcome.sessions
                else f"nothing new: {kept} already in {printable(out)} ({again})"
            )
    return text


class _Progress:
    """A progress bar on standard error for an export that takes more than a moment, when standard
    error is a terminal; told the rows of each batch read."""

    def __init__(self, total: int, shown: bool = True):
        self.total = total
        self.done = 0
        self._since = time.monotonic()
        self._shown = shown and sys.stderr.isatty() and total > 0
        self._bar: Progress | None = None
        self._task: TaskID  # set with the bar

    def __call__(self, rows: int) -> None:
        self.done += rows
        if not self._shown:
            return
        if self._bar is None:
            if time.monotonic() - self._since < PROGRESS_AFTER_S:
                return
            # Loaded for the bar only: every other command starts without it.
            from rich.console import Console
            from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

            self._bar = Progress(
                TextColumn("exporting"),
                BarColumn(),
                MofNCompleteColumn(),
                TimeRemainingColumn(),
                console=Console(file=sys.stderr),
                transient=True,
            )
            self._bar.start()
            self._task = self._bar.add_task("export", total=self.total)
        self.total = max(self.total, self.done)  # a recorder may be adding rows meanwhile
        self._bar.update(self._task, completed=self.done, total=self.total, refresh=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.stop()


def add_parser(sub: options.Subparsers) -> None:
    """The `export` command's parser."""
    exp = sub.add_parser(
        "export",
        help="write sessions' samples out as CSV, JSON Lines, Parquet or MCAP",
        description="Write every sample of a session (or of the newest, or of all) into a file other "
        "tools read: csv and jsonl (also to standard output with -o -), parquet, and mcap (one "
        "channel per topic, for robotics viewers). With -o naming a folder (an existing one, or one "
        "ending in /), the samples go into a Parquet dataset partitioned by robot and day, to which "
        "later exports add: a session already there is left as it is unless it was still being "
        "recorded when it was written (--force writes every one again). The recording file is only "
        "read; a recorder may be writing to it meanwhile.",
    )
    exp.add_argument("session", metavar="SESSION", help="the session id, 'last', or 'all'")
    exp.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    exp.add_argument("--format", choices=FORMATS, help="what to write (default: what OUT's name ends in)")
    exp.add_argument(
        "-o",
        "--output",
        type=options.path,
        metavar="OUT",
        required=True,
        help="the file to write; '-' for standard output (csv, jsonl); a folder for a Parquet dataset",
    )
    exp.add_argument(
        "--force",
        action="store_true",
        help="replace an existing file; in a dataset, write again the sessions already there",
    )
    options.add_selection(exp, "the samples")
    exp.set_defaults(func=cmd_export, check=lambda args: check_export_args(exp, args))


def check_export_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Settle the format and the kind of output, refusing (as a usage error) what contradicts itself,
    and refuse (as the user's error) an output that cannot be written."""
    out = args.output
    named = SUFFIXES.get(Path(out).suffix.lower()) if out != "-" else None
    args.dataset = out != "-" and (out.endswith(("/", os.sep)) or Path(out).is_dir())
    if args.dataset:
        if args.format not in (None, "parquet"):
            parser.error(f"a folder takes a Parquet dataset, not {args.format}: name a file for {args.format}")
        args.format = "parquet"
    elif args.format is None:
        if named is None:
            parser.error(f"say which format with --format ({', '.join(FORMATS)}): {out!r} does not tell")
        args.format = named
    elif named is not None and named != args.format:
        parser.error(f"{out} is named as {named}, not {args.format}")
    if out == "-" and args.format not in TO_STANDARD_OUTPUT:
        parser.error(f"{args.format} cannot go to standard output: name a file with -o")


def check_output(args: argparse.Namespace) -> None:
    """Refuse an output in a folder that does not exist, one that exists (unless --force), and the
    recording file itself."""
    out = args.output
    if out == "-":
        return
    path = Path(out)
    if args.dataset:
        if path.exists() and not path.is_dir():
            raise UserError(f"{out} is a file, not a folder to hold a dataset")
        if not path.is_dir():
            if not path.parent.is_dir():
                raise UserError(f"cannot write {out}: the folder {path.parent} does not exist")
            try:
                path.mkdir()
            except OSError as exc:
                raise UserError(f"cannot make the folder {out}: {exc.strerror or exc}") from None
        return
    if not path.parent.is_dir():
        raise UserError(f"cannot write {out}: the folder {path.parent} does not exist")
    refuse_to_overwrite(out, args.db)
    if path.exists() and not args.force:
        raise UserError(f"{out} exists; --force replaces it")


def _read_failure(exc: sqlite3.Error, db: str) -> str:
    """What keeps an export from reading, in a sentence: a full disk where SQLite sorts (its
    temporary files) is no fault of the recording, which is as it was."""
    code = (getattr(exc, "sqlite_errorcode", None) or 0) & 0xFF
    if code in (sqlite3.SQLITE_FULL, sqlite3.SQLITE_IOERR):
        folder = _sqlite_temporary_folder()
        try:
            full = code == sqlite3.SQLITE_FULL or shutil.disk_usage(folder).free < 1 << 20
        except OSError:
            full = False
        if full:
            return (
                f"cannot export: the disk of SQLite's temporary files ({folder}) is full; set "
                f"SQLITE_TMPDIR to a folder with room ({db} is as it was)"
            )
    return f"cannot read {db}: {exc}"


def _sqlite_temporary_folder() -> str:
    """Where SQLite puts its temporary files, as it picks on Unix."""
    for candidate in (os.environ.get("SQLITE_TMPDIR"), os.environ.get("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"):
        if candidate and os.path.isdir(candidate) and os.access(candidate, os.W_OK | os.X_OK):
            return candidate
    return "."
