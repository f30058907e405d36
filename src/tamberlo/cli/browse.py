"""`tamberlo sessions` and `tamberlo show`: the sessions of a recording file in a table, and one
session's timeline of changes (or of every sample); with --json, the same as one JSON document."""

from __future__ import annotations

import argparse
import base64
import json
import math
import sqlite3
from collections.abc import Iterable
from datetime import datetime
from typing import Any

from tamberlo import chart, extras, reads
from tamberlo.cli import config as job_config
from tamberlo.cli import options
from tamberlo.facts import utc_text
from tamberlo.files import open_store
from tamberlo.texts import data_of, printable, progress_text, span, when


def cmd_sessions(args: argparse.Namespace) -> int:
    """`tamberlo sessions`: list the sessions of the file (those of the chosen robots and
    window), as a table or as JSON."""
    serials = job_config.serials_of(args)
    storage = open_store(args.db, create=False)
    try:
        sessions = reads.sessions(storage, serials=serials, since=args.since, until=args.until)
    finally:
        storage.close()
    if args.json:
        write_json({"db": args.db, "sessions": [session_json(s) for s in sessions]})
        return 0
    if not sessions:
        print(options.none_chosen(args) if options.chosen(args) else f"no sessions recorded in {args.db}")
        return 0
    rows = [("id", "started", "duration", "samples", "by kind", "serial", "note")]
    for s in sessions:
        counts = s["counts"]
        length = "unfinished" if s["ended_at"] is None else span(s["ended_at"] - s["started_at"])
        note = s["note"] or ""
        if s["error"]:
            note = f"{note}; ended by: {s['error']}" if note else f"ended by: {s['error']}"
        rows.append(
            (
                str(s["id"]),
                when(s["started_at"]),
                length,
                str(sum(counts.values())),
                ", ".join(f"{k} {n}" for k, n in sorted(counts.items())) or "-",
                printable(s["serial"] or "-"),
                printable(note),
            )
        )
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return 0


def timeline_entry(row: sqlite3.Row) -> tuple[object, str]:
    """(what must change for the sample to be shown, its text)."""
    kind, data = row["kind"], data_of(row["data"])
    if kind == "device_msg":
        flags = (row["planning_status"], row["planning_paused"], row["working_state"], row["recharging_status"])
        phase = data.get("phase") if isinstance(data, dict) else None
        battery = data.get("battery") if isinstance(data, dict) else None
        text = (
            f"status: {phase or 'job flags'} (planning {flags[0]}, paused {flags[1]}, working "
            f"{flags[2]}, recharging {flags[3]})" + (f", battery {battery}%" if battery is not None else "")
        )
        return (flags, phase), text
    if kind == "heart_beat":
        awake = row["hb_working_state"] == 1
        return awake, f"heartbeat: {'awake' if awake else 'asleep'}"
    if kind == "plan_feedback":
        text = progress_text(data)
        return text, f"progress: {text}"
    text = row["data"] or ""
    return text, f"{kind}: {text if len(text) <= 100 else text[:97] + '...'}"


def cmd_show(args: argparse.Namespace) -> int:
    """`tamberlo show`: print one session's facts and the timeline of its samples, as text or as
    JSON, and draw its plot with `--plot`."""
    storage = open_store(args.db, create=False)
    try:
        sessions = storage.sessions()
        session = reads.pick_session(sessions, args.session, args.db)
        samples = storage.samples(session["id"])
        drawn = reads.chart_samples(storage, session) if args.plot else samples
    finally:
        storage.close()
    if args.json:
        return show_json(args, session, samples)
    # A plot that cannot be drawn is refused before anything is shown.
    drawing = chart.Plot(session, drawn, args.plot, args.fields) if args.plot else None
    counts = session["counts"]
    length = "unfinished" if session["ended_at"] is None else span(session["ended_at"] - session["started_at"])
    print(f"session {session['id']} of robot {printable(session['serial'] or '(no serial)')}")
    print(f"  started {when(session['started_at'])}, ended {when(session['ended_at'])} ({length})")
    if session["note"]:
        print(f"  note: {printable(session['note'])}")
    if session["error"]:
        print(f"  ended by: {printable(session['error'])}")
    print(
        f"  samples: {sum(counts.values())}"
        + (f" ({', '.join(f'{k} {n}' for k, n in sorted(counts.items()))})" if counts else "")
    )
    print()
    shown, hidden = timeline(samples, every=args.all)
    t0 = session["started_at"]
    for row, text in shown:
        offset = f"+{row['ts'] - t0:.1f}"
        print(f"  {datetime.fromtimestamp(row['ts']).strftime('%H:%M:%S')}  {offset:>9} s  {printable(text)}")
    if not samples:
        print("  (no samples)")
    if hidden:
        print(f"\n  {hidden} unchanged sample{'' if hidden == 1 else 's'} not shown; --all shows every one")
    if drawing is not None:
        drawing.write()
        print(
            f"\nwrote the plot of {', '.join(drawing.series)} to {printable(args.plot)}"
            + (f" (no readings of {', '.join(drawing.missing)})" if drawing.missing else "")
        )
    return 0


# -- JSON -----------------------------------------------------------------------------------


def show_json(args: argparse.Namespace, session: dict[str, Any], samples: Iterable[sqlite3.Row]) -> int:
    """`show --json`: the session and the samples its timeline shows (every one with --all)."""
    shown, hidden = timeline(samples, every=args.all)
    t0 = session["started_at"]
    write_json(
        {
            "db": args.db,
            "session": session_json(session),
            "samples": [sample_json(row, text, t0) for row, text in shown],
            "hidden": hidden,
        }
    )
    return 0


def timeline(samples: Iterable[sqlite3.Row], every: bool) -> tuple[list[tuple[sqlite3.Row, str]], int]:
    """The samples the timeline shows, each with its text, and how many it leaves out: as the
    text form, a sample is left out when its kind shows what the one before of its kind showed,
    unless `every`."""
    last: dict[str, object] = {}
    shown: list[tuple[sqlite3.Row, str]] = []
    hidden = 0
    for row in samples:
        key, text = timeline_entry(row)
        if not every and row["kind"] in last and last[row["kind"]] == key:
            hidden += 1
            continue
        last[row["kind"]] = key
        shown.append((row, text))
    return shown, hidden


def session_json(session: dict[str, Any]) -> dict[str, Any]:
    """A session as the JSON listings give it: what the table shows, times both as ISO 8601 UTC
    text and as epoch seconds, and its counts of samples by kind."""
    started, ended = session["started_at"], session["ended_at"]
    counts = session["counts"]
    return {
        "id": session["id"],
        "serial": session["serial"],
        "note": session["note"],
        "error": session["error"],
        "started": utc_text(started),
        "started_at": started,
        "ended": utc_text(ended),
        "ended_at": ended,
        "duration_s": None if ended is None else max(0.0, ended - started),
        "samples": sum(counts.values()),
        "counts": dict(sorted(counts.items())),
        "wifi": session["wifi"],
        "wifi_at": session["wifi_at"],
    }


def sample_json(row: sqlite3.Row, text: str, t0: float) -> dict[str, Any]:
    """A sample as `show --json` gives it: its columns, its data decoded, the timeline's text."""
    entry = {k: row[k] for k in row.keys() if k not in ("session_id", "data", "raw")}
    entry.update(time=utc_text(row["ts"]), offset_s=row["ts"] - t0, text=text, data=data_of(row["data"]))
    raw = row["raw"]
    entry["raw"] = base64.b64encode(raw).decode("ascii") if isinstance(raw, bytes) else raw
    return entry


def write_json(document: object) -> None:
    """`document` on standard output as JSON; a number JSON cannot hold (NaN, infinity) as null."""
    try:
        text = json.dumps(document, indent=2, allow_nan=False)
    except ValueError:
        text = json.dumps(_finite(document), indent=2, allow_nan=False)
    print(text)


def _finite(value: object) -> object:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def add_parsers(sub: options.Subparsers) -> None:
    """The parsers of `sessions` and `show`."""
    ses = sub.add_parser(
        "sessions",
        help="list the recorded sessions",
        description="List the sessions in a recording file, with their times, notes and counts of samples by kind.",
    )
    ses.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    ses.add_argument("--json", action="store_true", help="print one JSON document instead of the table")
    options.add_selection(ses, "the sessions")
    ses.set_defaults(func=cmd_sessions)

    show = sub.add_parser(
        "show",
        help="show one session's timeline",
        description="Show a session's timeline: job phase, heartbeat, progress and "
        "status messages as they changed; --plot draws it into a PNG file "
        "(needs the plot extra: pip install 'tamberlo[plot]'), --fields chooses "
        "what it draws.",
    )
    show.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    show.add_argument("session", metavar="SESSION", help="the session id, or 'last'")
    show.add_argument("--all", action="store_true", help="every sample, not only changes")
    show.add_argument(
        "--plot",
        type=options.path,
        metavar="OUT.png",
        help="also draw the session into this file: PNG, or by its extension "
        + ", ".join(f for f in chart.FORMATS if f != "png"),
    )
    show.add_argument(
        "--fields",
        type=fields_option,
        metavar="FIELD,...",
        help="what --plot draws: " + ", ".join(chart.FIELDS) + " (default: all)",
    )
    show.add_argument("--json", action="store_true", help="print one JSON document instead of the timeline")
    show.set_defaults(func=cmd_show, check=lambda args: check_show_args(show, args))


def check_show_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuse, as a usage error, the flags of `tamberlo show` that do not go together:
    `--fields` without `--plot`, and `--json` with `--plot`."""
    if args.fields is not None and not args.plot:
        parser.error("--fields chooses what --plot draws; give --plot too")
    if args.json and args.plot:
        parser.error("--json prints the session and --plot draws it: give one of them")
    if args.plot:
        extras.need("plot")


def fields_option(text: str) -> tuple[str, ...]:
    """The fields named in "battery,progress" (argparse type of --fields)."""
    names = [name.strip().lower() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in chart.FIELDS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"{'no field ' + repr(unknown[0]) if unknown else 'no fields given'}; the fields are "
            + ", ".join(chart.FIELDS)
        )
    return tuple(dict.fromkeys(names))
