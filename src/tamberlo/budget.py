"""How many bytes may wait in memory, for one robot within the whole job's share, and the samples
lost, by reason and when, because more came than could wait."""

from __future__ import annotations

import threading
import time
from typing import Any

# Why samples were lost: the reason's label (the metrics' `reason`) and the sentence the job says.
REASONS = {
    "link_backlog": "they came faster than they could be recorded",
    "store_backlog": "the store could not keep up",
    "disk_full": "the disk was full",
    "size_limit": "the file had reached the size limit of the process",
    "unstored": "they still waited to be stored when the file was closed",
}


class Budget:
    """Bytes that may wait at once: `limit` of them (None: no limit), and within the limit of
    `parent` too, when given. A budget and its parent share one lock, so that a take is
    charged to both or to neither."""

    def __init__(self, limit: int | None, parent: Budget | None = None) -> None:
        if limit is not None and limit < 0:
            raise ValueError("a budget cannot be negative")
        self.limit = limit
        self.parent = parent
        self.lock: threading.Lock = parent.lock if parent is not None else threading.Lock()
        self.used = 0

    def child(self, limit: int | None) -> Budget:
        """A budget of its own within this one (one robot's within the job's)."""
        return Budget(limit, self)

    def take(self, n: int) -> bool:
        """Charge `n` bytes when this budget and every one above it have room; whether it did."""
        with self.lock:
            budget: Budget | None = self
            while budget is not None:
                if budget.limit is not None and budget.used + n > budget.limit:
                    return False
                budget = budget.parent
            budget = self
            while budget is not None:
                budget.used += n
                budget = budget.parent
            return True

    def give(self, n: int) -> None:
        """Hand back `n` bytes taken before."""
        with self.lock:
            budget: Budget | None = self
            while budget is not None:
                budget.used -= n
                budget = budget.parent

    def __repr__(self) -> str:
        return f"Budget(used={self.used}, limit={self.limit})"


class Losses:
    """Samples lost, by reason (a key of REASONS), each with how many and when the first and
    the last of them were lost (epoch seconds). Safe to use from several threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # reason -> [samples (int), first lost at, last lost at]
        self._by_reason: dict[str, list[Any]] = {}

    def add(self, reason: str, n: int = 1, at: float | None = None) -> None:
        """Count `n` samples lost for `reason` at `at` (now, when None); nothing for `n` of 0 or
        less. Raises ValueError for a reason that is not in REASONS."""
        if n <= 0:
            return
        if reason not in REASONS:
            raise ValueError(f"no such reason for a loss: {reason!r}")
        at = time.time() if at is None else at
        with self._lock:
            entry = self._by_reason.get(reason)
            if entry is None:
                self._by_reason[reason] = [n, at, at]
            else:
                entry[0] += n
                entry[1] = min(entry[1], at)
                entry[2] = max(entry[2], at)

    @property
    def total(self) -> int:
        """The samples lost, for every reason."""
        with self._lock:
            return sum(entry[0] for entry in self._by_reason.values())

    def by_reason(self) -> dict[str, tuple[int, float, float]]:
        """{reason: (samples, first lost at, last lost at)}, in the order the reasons first came."""
        with self._lock:
            return {reason: (n, first, last) for reason, (n, first, last) in self._by_reason.items()}

    @classmethod
    def of(cls, by_reason: dict[str, tuple[int, float, float]]) -> Losses:
        """The losses that `by_reason()` gave (another process's, say)."""
        losses = cls()
        for reason, (n, first, last) in by_reason.items():
            if reason not in REASONS:
                raise ValueError(f"no such reason for a loss: {reason!r}")
            losses._by_reason[reason] = [n, first, last]
        return losses

    def merged(self, *others: Losses) -> Losses:
        """A new record of these losses and the others' together."""
        both = Losses()
        for losses in (self, *others):
            for reason, (n, first, last) in losses.by_reason().items():
                entry = both._by_reason.setdefault(reason, [0, first, last])
                entry[0] += n
                entry[1], entry[2] = min(entry[1], first), max(entry[2], last)
        return both
