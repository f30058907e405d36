"""What the sessions pages read from a recording file: a page of sessions, newest first, one
session with its samples by kind, and its timeline chart drawn as `tamberlo show --plot` draws
it. The file is opened read-only on first use and never written to."""

from __future__ import annotations

import io
import os
import threading
from collections import OrderedDict
from typing import Any

from tamberlo import extras, reads
from tamberlo.chart import Plot
from tamberlo.storage import Storage

PAGE_SIZE = 50
_CHARTS_KEPT = 16


class Recordings:
    """The sessions of the recording file at `path`, for the pages that show them."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path: str = str(path)
        self._lock = threading.Lock()
        self._store: Storage | None = None
        # (id, end, narrow, samples, highest sample id) -> the PNG
        self._charts: OrderedDict[tuple[object, ...], bytes] = OrderedDict()
        self._ended: dict[tuple[int, float], dict[str, int]] = {}  # (id, end) -> counts by kind
        # a session being recorded: (id, start) -> (its highest sample id counted, counts by kind)
        self._growing: dict[tuple[int, float], tuple[int, dict[str, int]]] = {}
        self._drawing = threading.Lock()  # matplotlib's pyplot draws one figure at a time

    @property
    def store(self) -> Storage:
        """The file's store, opened read-only at first use."""
        with self._lock:
            if self._store is None:
                self._store = Storage(self.path, read_only=True)
            return self._store

    def close(self) -> None:
        """Close the store, when it was opened."""
        with self._lock:
            if self._store is not None:
                self._store.close()
                self._store = None

    def page(self, number: int, size: int = PAGE_SIZE) -> dict[str, Any]:
        """Page `number` (from 1; past the last, the last) of the sessions, newest first:
        {"sessions", "number", "pages", "total"}; each session with its "counts" by kind."""
        return reads.session_page(self.store, number, size, self._counts)

    def session(self, session_id: int) -> dict[str, Any] | None:
        """The session `session_id` with its "counts" by kind; None when there is none."""
        return reads.session(self.store, session_id, self._counts)

    def _counts(self, store: reads.Store, sessions: list[dict[str, Any]]) -> dict[int, dict[str, int]]:
        """The counts by kind of the sessions: an ended session's are counted once and kept, as
        they no longer change; a session being recorded is counted once, and then brought up to
        date from the samples added since (new samples take higher ids)."""
        with self._lock:
            found = {
                s["id"]: self._ended[s["id"], s["ended_at"]]
                for s in sessions
                if (s["id"], s["ended_at"]) in self._ended
            }
            growing = {s["id"]: self._growing.get((s["id"], s["started_at"])) for s in sessions if s["id"] not in found}
        # Ended sessions never counted before, all in one query.
        first = [
            sid
            for sid, seen in growing.items()
            if seen is None and next(s for s in sessions if s["id"] == sid)["ended_at"] is not None
        ]
        counted = reads.counts_by_kind(store, first) if first else {}
        for sid in first:
            counted.setdefault(sid, {})  # a session without samples
        for s in sessions:
            if s["id"] in found or s["id"] in first:
                continue
            top, counts = growing[s["id"]] or (0, {})
            counts = dict(counts)
            for kind, n, highest in reads.counts_since(store, s["id"], top):
                counts[kind] = counts.get(kind, 0) + n
                top = max(top, highest)
            counted[s["id"]] = dict(sorted(counts.items()))
            with self._lock:
                self._growing[s["id"], s["started_at"]] = (top, counted[s["id"]])
        with self._lock:
            for s in sessions:
                if s["id"] in counted and s["ended_at"] is not None:
                    self._ended[s["id"], s["ended_at"]] = counted[s["id"]]
                    self._growing.pop((s["id"], s["started_at"]), None)
        return {**found, **counted}

    def chart(self, session: dict[str, Any], narrow: bool = False) -> bytes:
        """The PNG of the session's timeline, drawn as `tamberlo show --plot` draws it (`narrow`:
        half as wide at twice the resolution, for a phone's screen, whose text stays readable);
        raises UserError when there is nothing to draw. A chart is kept while its session gains
        no samples, so a finished session is drawn once."""
        store = self.store
        counts = self._counts(store, [session]).get(session["id"], {})
        key = (session["id"], session["ended_at"], narrow, tuple(counts.items()))
        with self._lock:
            if key in self._charts:
                self._charts.move_to_end(key)
                return self._charts[key]
        samples = reads.chart_samples(store, session)
        out = io.BytesIO()
        with self._drawing:
            drawing = Plot(session, samples, f"session-{session['id']}.png")
            figure = drawing.figure(5.0 if narrow else 10.0)
            try:
                figure.savefig(out, format="png", dpi=200 if narrow else 100)
            finally:
                drawing.plt.close(figure)
        png = out.getvalue()
        with self._lock:
            self._charts[key] = png
            while len(self._charts) > _CHARTS_KEPT:
                self._charts.popitem(last=False)
        return png


def charts_available() -> bool:
    """Whether matplotlib, which draws the charts, is installed."""
    return extras.available("plot")
