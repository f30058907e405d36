"""Decides from the stored samples whether the robot is running a job, for the "an app is active" signals."""

from __future__ import annotations

import sqlite3
import time
from collections.abc import Callable, Sequence

from tamberlo.facts import JOB_PHASE_SQL

# Seconds between two "an app is active" signals while a job runs.
KEEP_ACTIVE_EVERY_S = 60.0

# Planning statuses of a robot that is running a job.
_RUNNING_STATUSES = frozenset({1, 2, 3})


def job_running(
    query: Callable[[str, Sequence[object]], Sequence[sqlite3.Row]], serial: str | None, max_age_s: float
) -> bool:
    """True when the robot's newest planning status is at most `max_age_s` old and says a job runs.

    `query` is the sample store's `query(sql, params)`; its errors reach the caller.
    """
    rows = query(JOB_PHASE_SQL, (serial,))
    if not rows:
        return False
    row = rows[0]
    try:
        age = time.time() - float(row["ts"])
        status = int(row["planning_status"])
    except (TypeError, ValueError, OverflowError):
        return False
    return age <= max_age_s and status in _RUNNING_STATUSES
