"""`tamberlo purge` and `tamberlo check`: keep a recording file within an age or a size, and
check that it is whole, closing the sessions that a killed recording process left open."""

from __future__ import annotations

import argparse
import shlex
import sqlite3
from typing import Any

from tamberlo import holds, reads, retention
from tamberlo.cli import options
from tamberlo.files import open_for_upkeep
from tamberlo.storage import DamagedFile, Storage
from tamberlo.texts import MB, UserError, count, printable, size_text, when

# The `error` of a session that `check --repair` closed; `tamberlo sessions` shows it as "ended by: ...".
LEFT_OPEN = "the recording process stopped without closing the session; closed by tamberlo check --repair"
_PROBLEMS_SHOWN = 8


# -- purge ----------------------------------------------------------------------------------


def cmd_purge(args: argparse.Namespace) -> int:
    """`tamberlo purge`: remove the sessions past the retention limits, or with `--dry-run` say
    which it would remove, and tell how the file's size changed."""
    limits = {"keep_days": args.keep_days, "max_size_mb": args.max_size_mb}
    if args.dry_run:
        with open_for_upkeep(args.db, write=False, whole=True) as store:
            plan = retention.plan(store, **limits)
            unfinished = bool(reads.unfinished(store))
        if not plan.sessions:
            print(f"nothing would be removed: {_within(args, plan.in_use, unfinished)}")
        else:
            print(f"would remove {count(len(plan.sessions), 'session')} ({count(plan.samples, 'sample')}):")
            for session in plan.sessions:
                print(_session_line(session))
        print(
            f"the file takes {size_text(plan.file_size)}, of which {size_text(plan.in_use)} in use; "
            f"about {size_text(plan.in_use_after)} would be in use afterwards"
        )
        return 0
    with open_for_upkeep(args.db, write=True) as store:
        try:
            outcome = retention.purge(store, **limits)
        except sqlite3.Error as exc:
            raise UserError(
                f"the purge of {args.db} stopped ({exc}); what it removed before stays removed, and the file is whole"
            ) from None
        in_use, unfinished = retention.sizes(store)[1], bool(reads.unfinished(store))
    if outcome.removed:
        print(f"removed {count(len(outcome.removed), 'session')} ({count(outcome.samples, 'sample')}):")
        for session in outcome.removed:
            print(_session_line(session))
    else:
        print(f"nothing to remove: {_within(args, in_use, unfinished)}")
    shrink = f" ({outcome.shrunk_by})" if outcome.shrunk_by else ""
    print(
        f"the file went from {size_text(outcome.size_before)} to {size_text(outcome.size_after)}"
        f"{shrink}" + (f"; {outcome.note}" if outcome.note else "")
    )
    return 0


def _within(args: argparse.Namespace, in_use: int, unfinished: bool) -> str:
    """Why nothing goes: what the limits ask for holds, or nothing that may go is left; the
    sessions without an end are named only when there are some."""
    parts = []
    if args.keep_days is not None:
        parts.append(f"no session ended more than {args.keep_days:g} day{'' if args.keep_days == 1 else 's'} ago")
    if args.max_size_mb is not None:
        if in_use <= args.max_size_mb * MB:
            parts.append(f"the file is within {args.max_size_mb:g} MB")
        elif unfinished:
            parts.append("only sessions without an end are left, which are never removed")
        else:
            parts.append("no ended session is left to remove")
    return " and ".join(parts)


def _session_line(session: retention.Session) -> str:
    return (
        f"  session {session.id} of robot {printable(session.serial or '-')}, "
        f"{when(session.started_at)} to {when(session.ended_at)}, {count(session.samples, 'sample')}"
    )


# -- check ----------------------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> int:
    """`tamberlo check`: check that the file is whole and tell of the sessions being recorded,
    left unfinished or left half removed by a purge; with `--repair`, close the unfinished ones
    at their last sample. The exit code is 1 when the file is damaged or something is left to
    mend."""
    path = args.db
    with open_for_upkeep(path, write=False) as store:
        problems = _integrity(store)
        if problems:
            return _damaged(path, problems, args.repair)
        sessions, samples = reads.totals(store)
        unfinished = reads.unfinished(store)
        going = reads.being_removed(store)
    print(
        f"{path}: whole (SQLite's integrity check found nothing wrong); "
        f"{count(sessions, 'session')}, {count(samples, 'sample')}"
    )
    for session_id in going:
        print(
            f"session {session_id} was being removed when a purge stopped: it is left out of every "
            f"listing, and tamberlo purge --db {shlex.quote(path)} finishes removing it"
        )
    live = holds.recorded_now(path, [s["id"] for s in unfinished])
    for s in unfinished:
        if s["id"] in live:
            print(f"session {s['id']} of robot {printable(s['serial'] or '-')} is being recorded now")
    left = [s for s in unfinished if s["id"] not in live]
    for s in left:
        last = (
            "no samples"
            if s["last_ts"] is None
            else f"{count(s['samples'], 'sample')}, the last at {when(s['last_ts'])}"
        )
        print(
            f"unfinished: session {s['id']} of robot {printable(s['serial'] or '-')}, started "
            f"{when(s['started_at'])}, {last}: its recording process stopped without closing it"
        )
    if not left:
        return 1 if going else 0
    if not args.repair:
        print(
            f"to close {'it' if len(left) == 1 else 'them'} at the last sample: "
            f"tamberlo check --repair --db {shlex.quote(path)}"
        )
        return 1
    closed = _close(path, left)
    for s, at in closed:
        print(
            f"closed session {s['id']} at {when(at)} "
            f"({'its last sample' if s['last_ts'] is not None else 'its start: it has no samples'})"
        )
    return 0 if len(closed) == len(left) and not going else 1


# Reading each table and index of the store through, to tell which of them a damaged page is in
# when the integrity check itself stops at one.
_READ_THROUGH = {
    "table sessions": "SELECT count(*) FROM sessions NOT INDEXED",
    "table samples": "SELECT count(*) FROM samples NOT INDEXED",
    "table settings": "SELECT count(*) FROM settings NOT INDEXED",
    "index samples_by_kind": "SELECT count(*) FROM samples INDEXED BY samples_by_kind",
    "index samples_by_status": "SELECT count(*) FROM samples INDEXED BY samples_by_status"
    " WHERE planning_status IS NOT NULL",
    "index samples_by_session": "SELECT count(*) FROM samples INDEXED BY samples_by_session",
}


def _integrity(store: Storage) -> list[str]:
    """The problems SQLite's integrity check finds; none for a whole file."""
    try:
        found = [r[0] for r in store.query("PRAGMA integrity_check")]
    except DamagedFile as exc:
        # The check stops at the first page it cannot read, and its report is lost with it.
        problems = [f"the integrity check stopped at a damaged page ({exc.__context__})"]
        names = {f"{r[0]} {r[1]}" for r in store.query("SELECT type, name FROM sqlite_master")}
        for what, sql in _READ_THROUGH.items():
            if what in names:
                try:
                    store.query(sql)
                except DamagedFile as broken:
                    problems.append(f"the {what} cannot be read through ({broken.__context__})")
        return problems
    if found == ["ok"]:
        return []
    return [line for text in found for line in text.splitlines() if not line.startswith("*** in database")]


def _damaged(path: str, problems: list[str], repair: bool) -> int:
    print(f"{path} is damaged: {count(len(problems), 'problem')} found:")
    for problem in problems[:_PROBLEMS_SHOWN]:
        print(f"  {printable(problem)}")
    if len(problems) > _PROBLEMS_SHOWN:
        print(f"  ... and {len(problems) - _PROBLEMS_SHOWN:,} more")
    print(
        ("nothing was repaired: " if repair else "")
        + "tamberlo does not write into a damaged file; record into a new one (--db)"
    )
    return 1


def _close(path: str, left: list[dict[str, Any]]) -> list[tuple[dict[str, Any], float]]:
    """Closes the sessions that no recorder is recording (asked again right before), each at
    its last sample, or at its start when it has none."""
    closed = []
    with open_for_upkeep(path, write=True) as store:
        live = holds.recorded_now(path, [s["id"] for s in left])
        for s in left:
            if s["id"] in live:
                continue
            at = s["last_ts"] if s["last_ts"] is not None else s["started_at"]
            try:
                with store.transaction() as conn:
                    changed = conn.execute(
                        "UPDATE sessions SET ended_at = ?, error = ? WHERE id = ? AND ended_at IS NULL",
                        (at, LEFT_OPEN, s["id"]),
                    ).rowcount
            except sqlite3.Error as exc:
                raise UserError(f"could not close session {s['id']} of {path} ({exc})") from None
            if changed:
                closed.append((s, at))
    return closed


# -- the parsers ----------------------------------------------------------------------------


def add_parsers(sub: options.Subparsers) -> None:
    """The parsers of `purge` and `check`."""
    purge = sub.add_parser(
        "purge",
        help="remove old sessions, to keep a file within an age or a size",
        description="Remove whole ended sessions with their samples, oldest first: those that ended more "
        "than --keep-days ago, then as many more as it takes to bring the file within --max-size-mb. A "
        "session without an end (being recorded, or left open by a killed process) is never removed. "
        "The file shrinks afterwards. It can run while a recording goes on.",
    )
    purge.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    purge.add_argument(
        "--keep-days", type=options.positive, metavar="N", help="remove the sessions that ended more than N days ago"
    )
    purge.add_argument(
        "--max-size-mb",
        type=options.positive,
        metavar="M",
        help="remove the oldest sessions until the file takes at most M megabytes",
    )
    purge.add_argument("--dry-run", action="store_true", help="only say what would be removed")

    def check_purge_args(args: argparse.Namespace) -> None:
        if args.keep_days is None and args.max_size_mb is None:
            purge.error("say what to keep: --keep-days, --max-size-mb or both")

    purge.set_defaults(func=cmd_purge, check=check_purge_args)

    check = sub.add_parser(
        "check",
        help="check that a file is whole, and close sessions a killed process left open",
        description="Run SQLite's integrity check on a recording file and list the sessions that a "
        "recording process left unfinished when it was killed (not those a running recording is "
        "recording). Exits with 0 when the file is healthy, 1 when not. The file is only read, "
        "unless --repair is given.",
    )
    check.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    check.add_argument(
        "--repair",
        action="store_true",
        help="close the unfinished sessions at their last sample (at their start when they have none)",
    )
    check.set_defaults(func=cmd_check)
