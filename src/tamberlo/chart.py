"""A session's chart: its battery, job progress, job phase, heartbeat and Wi-Fi signal over the
whole session, drawn with matplotlib (the plot extra) into a PNG file or another format that
matplotlib writes, for `tamberlo show --plot` and the web view's session page."""

from __future__ import annotations

import math
import sqlite3
from collections.abc import Iterable, Sequence
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, cast

from tamberlo import extras
from tamberlo.texts import UserError, data_of, printable

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

Series = tuple[list[float], list[Any]]
"""A field's readings: (seconds, value) of each, as two lists."""

# The fields that can be drawn, in the order of their panels, with their labels.
FIELDS = {
    "battery": "battery %",
    "progress": "job progress %",
    "phase": "job phase",
    "awake": "awake (heartbeat)",
    "wifi": "Wi-Fi signal (dBm)",
}
# The formats offered: those matplotlib writes without anything else installed, by extension.
FORMATS = ("png", "pdf", "svg", "svgz", "eps", "ps", "jpg", "jpeg", "tif", "tiff", "webp")
PHASES = ("working", "paused", "recharging", "parked")
PHASE_COLOURS = {
    "working": "tab:green",
    "paused": "tab:orange",
    "recharging": "tab:blue",
    "parked": "tab:gray",
    "unknown": "white",
}
MARKERS_UP_TO = 60  # points in a series drawn with a marker at each


def _number(value: object) -> float | None:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _phase(row: sqlite3.Row, data: dict[str, Any]) -> str:
    """The job phase of a device message: the robot's own word for it when it is one of ours,
    else read from its job flags."""
    word = data.get("phase")
    if word in PHASES:
        return cast(str, word)
    if row["planning_status"] in (1, 2, 3):
        return "paused" if row["planning_paused"] == 1 else "working"
    if row["recharging_status"] == 1:
        return "recharging"
    if row["planning_status"] is None and row["recharging_status"] is None:
        return "unknown"
    return "parked"


def readings(samples: Iterable[sqlite3.Row], t0: float) -> dict[str, Series]:
    """(seconds since `t0`, value) of every reading of each field in the samples."""
    series: dict[str, Series] = {name: ([], []) for name in FIELDS}

    def add(name: str, ts: float, value: object) -> None:
        if value is not None:
            series[name][0].append(ts - t0)
            series[name][1].append(value)

    for row in samples:
        data = data_of(row["data"])
        data = data if isinstance(data, dict) else {}
        kind, ts = row["kind"], row["ts"]
        if kind == "device_msg":
            add("battery", ts, _number(data.get("battery")))
            add("phase", ts, _phase(row, data))
            wifi = data.get("wifi_connection")
            add("wifi", ts, _number(wifi.get("rssi")) if isinstance(wifi, dict) else None)
        elif kind == "heart_beat":
            add("battery", ts, _number(data.get("battery")))
            add("awake", ts, None if row["hb_working_state"] is None else int(row["hb_working_state"] == 1))
        elif kind == "plan_feedback":
            add("progress", ts, _number(data.get("percent")))
    if series["battery"][0]:
        # Readings of two kinds, each in time order: merged in time order.
        pairs = sorted(zip(*series["battery"]), key=lambda p: p[0])
        series["battery"] = ([p[0] for p in pairs], [p[1] for p in pairs])
    return series


def plot_format(out: str) -> str:
    """The format the file `out` is written in, by its extension: PNG without one."""
    suffix = Path(out).suffix.lower()[1:]
    if not suffix:
        return "png"
    if suffix not in FORMATS:
        raise UserError(
            f"cannot draw into {printable(out)}: the plot is written as "
            + ", ".join(FORMATS)
            + " (by the file's extension; PNG without one)"
        )
    return suffix


def _pyplot() -> ModuleType:
    extras.need("plot")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:  # installed, but broken
        raise extras.MissingExtra(
            f"drawing charts needs a working matplotlib ({exc}): pip install --force-reinstall 'tamberlo[plot]'"
        ) from None
    return plt


class Plot:
    """The drawing of one session's chosen fields, checked before anything is drawn: `write()`
    draws it into its file."""

    def __init__(
        self, session: dict[str, Any], samples: Sequence[sqlite3.Row], out: str, fields: Iterable[str] | None = None
    ) -> None:
        self.plt: ModuleType = _pyplot()
        self.out: str = out
        self.format: str = plot_format(out)
        self.session: dict[str, Any] = session
        t0 = session["started_at"]
        series = readings(samples, t0)
        last = max((row["ts"] for row in samples), default=t0)
        end = session["ended_at"] if session["ended_at"] is not None else last
        self.length_s: float = max(end, last) - t0
        self.asked: tuple[str, ...] = tuple(fields) if fields else tuple(FIELDS)
        self.series: dict[str, Series] = {name: series[name] for name in self.asked if series[name][0]}
        self.missing: list[str] = [name for name in self.asked if name not in self.series]
        if not samples:
            raise UserError(f"session {session['id']} holds no samples: there is nothing to draw")
        if not self.series:
            raise UserError(
                f"session {session['id']} has no readings of {', '.join(self.asked)}: there is nothing to draw"
            )

    def write(self) -> None:
        """Draw the plot into its file."""
        fig = self.figure()
        try:
            fig.savefig(self.out, format=self.format, dpi=100)
        except OSError as exc:
            raise UserError(f"cannot write {printable(self.out)}: {exc.strerror or exc}") from None
        finally:
            self.plt.close(fig)

    def figure(self, width_in: float = 10.0) -> Figure:
        """The drawn figure, `width_in` inches wide, one panel a field (battery and progress
        share theirs); the caller closes it."""
        panels: list[tuple[str, float]] = []
        if "battery" in self.series or "progress" in self.series:
            panels.append(("percent", 3.0))
        panels += [
            (name, ratio) for name, ratio in (("phase", 0.7), ("awake", 1.0), ("wifi", 1.5)) if name in self.series
        ]
        fig: Figure
        fig, axes = self.plt.subplots(
            len(panels),
            1,
            sharex=True,
            squeeze=False,
            figsize=(width_in, 1.2 + 1.3 * sum(r for _, r in panels)),
            height_ratios=[r for _, r in panels],
        )
        try:
            scale, unit = _time_unit(self.length_s)
            span = (self.length_s if self.length_s > 0 else 1.0) / scale
            for (name, _), ax in zip(panels, axes[:, 0]):
                getattr(self, f"_draw_{name}")(ax, scale, span)
            axes[0, 0].set_xlim(0, span)
            axes[0, 0].set_title(
                f"session {self.session['id']} of robot {printable(self.session['serial'] or '(no serial)')}",
                parse_math=False,
            )
            axes[-1, 0].set_xlabel(f"{unit} since the session started")
            fig.tight_layout()
        except BaseException:
            self.plt.close(fig)
            raise
        return fig

    def _points(self, name: str, scale: float) -> Series:
        times, values = self.series[name]
        return [t / scale for t in times], values

    def _held(self, name: str, scale: float, span: float) -> Series:
        """The readings of `name` as steps: each held until the next, the last until the end."""
        times, values = self._points(name, scale)
        return times + [span], values + values[-1:]

    def _marker(self, name: str) -> dict[str, Any]:
        few = len(self.series[name][0]) <= MARKERS_UP_TO
        return {"marker": "o", "markersize": 4, "clip_on": False} if few else {}

    @staticmethod
    def _legend(ax: Axes, *handles_and_labels: Any) -> None:
        # Beside the panel, never over a reading (a last one at the session's end included).
        ax.legend(*handles_and_labels, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small", frameon=False)

    def _draw_percent(self, ax: Axes, scale: float, span: float) -> None:
        if "battery" in self.series:
            ax.plot(*self._points("battery", scale), label=FIELDS["battery"], **self._marker("battery"))
        if "progress" in self.series:
            ax.step(*self._held("progress", scale, span), where="post", label=FIELDS["progress"])
            if self._marker("progress"):
                ax.plot(
                    *self._points("progress", scale),
                    linestyle="none",
                    color=ax.lines[-1].get_color(),
                    **self._marker("progress"),
                )
        ax.set_ylim(-5, 105)
        ax.set_ylabel("%")
        self._legend(ax)

    def _draw_phase(self, ax: Axes, scale: float, span: float) -> None:
        times, values = self._held("phase", scale, span)
        least = span / 400  # a phase held for no time still shows as a sliver
        # The stretches of each phase, a run of equal readings being one stretch, drawn with one
        # call a phase: a long session has tens of thousands of readings and a few changes.
        stretches: dict[str, list[tuple[float, float]]] = {}
        start: float | None = None
        for i, phase in enumerate(values[:-1]):
            if start is None:
                start = times[i]
            if values[i + 1] != phase or i + 2 == len(values):
                stop = times[i + 1]
                stretches.setdefault(phase, []).append((start, max(stop - start, least)))
                start = None
        for phase, bars in stretches.items():
            ax.broken_barh(bars, (0, 1), color=PHASE_COLOURS[phase], edgecolor="none")
        seen = [p for p in (*PHASES, "unknown") if p in values]
        handles = [self.plt.Rectangle((0, 0), 1, 1, color=PHASE_COLOURS[p]) for p in seen]
        self._legend(ax, handles, seen)
        ax.set_ylim(0, 1)
        ax.set_yticks([])
        ax.set_ylabel("phase", rotation=0, ha="right", va="center")

    def _draw_awake(self, ax: Axes, scale: float, span: float) -> None:
        ax.step(*self._held("awake", scale, span), where="post", label=FIELDS["awake"])
        if self._marker("awake"):
            ax.plot(
                *self._points("awake", scale), linestyle="none", color=ax.lines[-1].get_color(), **self._marker("awake")
            )
        ax.set_ylim(-0.2, 1.2)
        ax.set_yticks([0, 1], ["asleep", "awake"])
        ax.set_ylabel("heartbeat")

    def _draw_wifi(self, ax: Axes, scale: float, span: float) -> None:
        ax.plot(*self._points("wifi", scale), label=FIELDS["wifi"], **self._marker("wifi"))
        low, high = min(self.series["wifi"][1]), max(self.series["wifi"][1])
        ax.set_ylim(min(low - 5, -90), max(high + 5, -30))
        ax.set_ylabel("dBm")
        self._legend(ax)


def _time_unit(seconds: float) -> tuple[float, str]:
    """(seconds in one unit, its name) for an axis of `seconds`."""
    if seconds < 120:
        return 1.0, "seconds"
    if seconds < 2 * 3600:
        return 60.0, "minutes"
    return 3600.0, "hours"
