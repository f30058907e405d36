"""What the faces (the command line, the web view) say to the user, each written once: the error
the user can put right, counts with their plural, spans and moments of time, sizes, text made safe
for a terminal, and how a robot's job and progress stand."""

from __future__ import annotations

import json
import time
from datetime import datetime
from typing import Any, overload

MB = 1_000_000


class UserError(Exception):
    """An error the user can put right; its text is one sentence for the user."""


def count(n: int, what: str) -> str:
    """`n` things, with thousands separated: "1 session", "12,000 samples"."""
    return f"{n:,} {what}" + ("" if n == 1 else "s")


def span(seconds: float) -> str:
    """A span of time: "4.2 s", "3 min 20 s", "2 h 05 min"."""
    seconds = max(0.0, float(seconds))
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, secs = divmod(int(seconds), 60)
    if minutes < 60:
        return f"{minutes} min {secs:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


def seconds(value: float) -> str:
    """A number of seconds as a sentence of the supervisor gives it: "900 s", "1.5 s"."""
    return f"{value:.0f} s" if value >= 10 else f"{value:.1f} s"


def when(ts: float | None) -> str:
    """A moment, local time to the second: "2026-12-25 10:02:11"; "-" for None."""
    return "-" if ts is None else datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M:%S")


def clock(ts: float) -> str:
    """The time of day of a moment, local time: "10:02:11"."""
    return time.strftime("%H:%M:%S", time.localtime(ts))


def size_text(size: float) -> str:
    """A file size for the user: "12.3 MB", or "85 kB" below a tenth of a megabyte."""
    return f"{size / MB:.1f} MB" if size >= MB / 10 else f"{size / 1000:.0f} kB"


def printable(text: object) -> str:
    """`text` with every character a terminal could act on (escape sequences, controls,
    line breaks) written as its escape, so that what a robot sent cannot steer the terminal."""
    text = str(text)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def describe(exc: BaseException) -> str:
    """An exception as its type and text: "TimeoutError: no answer"."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def data_of(text: object) -> Any:
    """A sample's data decoded from its JSON text; anything else as it is."""
    try:
        value = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return text
    return value


def progress_text(data: object) -> str:
    """A job progress reading: "job 2, 41.5%, 34.9 m²"."""
    if not isinstance(data, dict):
        return str(data)
    parts = []
    if "job" in data:
        parts.append(f"job {data['job']}")
    if isinstance(data.get("percent"), (int, float)):
        parts.append(f"{data['percent']:.1f}%")
    if isinstance(data.get("area_m2"), (int, float)):
        parts.append(f"{data['area_m2']:.1f} m²")
    if data.get("done"):
        parts.append("done")
    return ", ".join(parts) or json.dumps(data, sort_keys=True)


@overload
def phase_text(status: dict[str, Any] | None, unknown: str = "unknown") -> str: ...
@overload
def phase_text(status: dict[str, Any] | None, unknown: None) -> str | None: ...


def phase_text(status: dict[str, Any] | None, unknown: str | None = "unknown") -> str | None:
    """How the job stands by a stored device status (a sample with its data decoded): the robot's
    own word for its phase when it gives one, else its planning numbers; `unknown` without a
    status."""
    if status is None:
        return unknown
    data = status.get("data")
    phase = data.get("phase") if isinstance(data, dict) else None
    if isinstance(phase, str) and phase:
        return phase
    return (
        f"planning {status['planning_status']}, paused {status['planning_paused']}, "
        f"working {status['working_state']}, recharging {status['recharging_status']}"
    )
