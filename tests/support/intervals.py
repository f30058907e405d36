"""The waits of a session and of its supervisor, in one table (WAITS), and what the suite makes of
them: every wait shrunk in proportion for quick runs (quick_intervals, shrink_intervals; the
`quick` fixture), the periods of the session loops (LOOP_PERIODS), the constants of the timing
functions (TIMING_CONSTANTS) and the module's waits that the hostile-values program sets to
hostile values (HOSTILE).
"""

from __future__ import annotations

from dataclasses import dataclass

from tamberlo import recorder, service, wifi

# What reads a wait.
LOOP = "loop"  # a session loop of the module: the wait between two of its passes
SESSION = "session"  # a session's decisions in the module: a window, an age or a schedule
TIMING = "timing"  # the module's timing functions, on which the supervisor decides
HOST = "host"  # the Python host layer: the supervisor, the Wi-Fi poller, the recorder


@dataclass(frozen=True)
class Wait:
    owner: object  # the module or class that holds it
    name: str
    read_by: str  # LOOP, SESSION, TIMING or HOST
    passes: float | tuple[float, ...] | None  # its quick value, in loop passes; None: left as it is
    hostile: bool = False  # set to hostile values by programs/hostile_values.py


# Quick values in loop passes: each loop makes one pass a unit, a burst's five attempts come
# within three, a progress reading is stale after two (five while parked), and the supervisor,
# checking twice a unit, backs off over a few units and calls a robot deaf or silent only after
# twenty. The service's own are in the order of its stub (service.pyi).
WAITS = (
    Wait(service, "QUIET_SECONDS", SESSION, None, hostile=True),
    Wait(service, "SNAPSHOT_INTERVAL_S", LOOP, 1, hostile=True),
    Wait(service, "FOLLOW_UP_AT_S", SESSION, (0.5, 1, 1.5, 2, 2.5), hostile=True),
    Wait(service, "WIFI_WORKING_EVERY_S", LOOP, 1),
    Wait(service, "WIFI_KNOWN_S", SESSION, None, hostile=True),
    Wait(service, "PROGRESS_EVERY_S", LOOP, 1),
    Wait(service, "PROGRESS_FRESH_S", SESSION, 2, hostile=True),
    Wait(service, "PARKED_PROGRESS_FRESH_S", SESSION, 5, hostile=True),
    Wait(service, "WORKING_REPORT_MAX_AGE_S", SESSION, None, hostile=True),
    Wait(service, "SAVER_TICK_S", LOOP, 1),
    Wait(service, "SAVER_WORKING_EVERY_S", SESSION, 1, hostile=True),
    Wait(service, "SAVER_AWAKE_EVERY_S", SESSION, 2, hostile=True),
    Wait(service, "SAVER_PROGRESS_EVERY_S", SESSION, 2, hostile=True),
    Wait(service, "HEARTBEAT_MAX_AGE_S", SESSION, None, hostile=True),
    Wait(service, "KEEP_ACTIVE_EVERY_S", LOOP, 1),
    Wait(service, "SEARCH_AFTER_S", TIMING, 2, hostile=True),
    Wait(service, "REDISCOVER_AFTER_S", TIMING, 2, hostile=True),
    Wait(service, "REDISCOVER_MAX_S", TIMING, 8, hostile=True),
    Wait(service, "SUPERVISE_INTERVAL_S", HOST, 0.5),
    Wait(service, "DEAF_AFTER_S", TIMING, 20, hostile=True),
    Wait(service, "SILENT_AFTER_S", TIMING, 20, hostile=True),
    Wait(service, "RECONNECT_EVERY_S", TIMING, 5, hostile=True),
    Wait(service, "RECONNECT_MAX_S", TIMING, 20, hostile=True),
    Wait(service, "RESTART_AFTER_ERROR_S", TIMING, 1, hostile=True),
    Wait(service, "RESTART_AFTER_ERROR_MAX_S", TIMING, 4, hostile=True),
    Wait(wifi.WifiPoller, "min_interval_s", HOST, 1),
    Wait(recorder, "RECV_WAIT_S", HOST, 0.5),
)

LOOP_PERIODS = tuple(w.name for w in WAITS if w.read_by == LOOP)
TIMING_CONSTANTS = tuple(w.name for w in WAITS if w.read_by == TIMING)
HOSTILE = tuple(w.name for w in WAITS if w.hostile)


def quick_intervals(unit: float) -> list[tuple[object, str, object]]:
    """(owner, name, value) of every wait of a session, one loop pass taking `unit` seconds."""

    def scaled(k):
        return tuple(round(unit * x, 9) for x in k) if isinstance(k, tuple) else round(unit * k, 9)

    return [(w.owner, w.name, scaled(w.passes)) for w in WAITS if w.passes is not None]


def shrink_intervals(unit: float, set_value=setattr) -> None:
    """Sets every wait of a session to its quick value (through `set_value(owner, name, value)`,
    a monkeypatch's setattr in a test)."""
    for owner, name, value in quick_intervals(unit):
        set_value(owner, name, value)
