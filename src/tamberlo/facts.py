"""The facts the host layer shares, each written once: the robot's topic form and the kinds of its
messages, the text of an address, the queries the recording service runs, its thread fields and
the shapes of its reports, the text of a time in the listings and exports, and the package's
version."""

from __future__ import annotations

import re
from datetime import UTC, datetime, timedelta
from functools import lru_cache
from typing import Literal, TypedDict

# -- topics and kinds -------------------------------------------------------------------------

TOPIC_PREFIX = "brenvik/"
TOPIC_DEVICE = "/device/"

# Message names whose kind is not simply their name in snake case.
KINDS = {"DeviceMSG": "device_msg", "plan_feedback": "plan_feedback", "HeartBeat": "heart_beat"}


def topic(serial: str | None, name: str) -> str:
    """The topic of the message `name` of the robot `serial`: "brenvik/<serial>/device/<name>"."""
    return f"{TOPIC_PREFIX}{serial}{TOPIC_DEVICE}{name}"


def split_topic(topic: str) -> tuple[str | None, str]:
    """(serial, message name) of "brenvik/<serial>/device/<name>"; (None, last segment) otherwise."""
    if topic.startswith(TOPIC_PREFIX):
        serial, sep, name = topic[len(TOPIC_PREFIX) :].partition(TOPIC_DEVICE)
        if sep and serial and name:
            return serial, name
    return None, topic.rpartition("/")[2]


@lru_cache(maxsize=512)
def kind(name: str) -> str:
    """The kind of a message name: "DeviceMSG" -> "device_msg", "BatteryInfo" -> "battery_info"."""
    if name in KINDS:
        return KINDS[name]
    snake = re.sub(r"\W+", "_", name)
    snake = re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", snake)
    return snake.strip("_").lower() or "unknown"


def message_kind(topic: str) -> str:
    """The kind the sample store files a topic under: ".../device/BatteryInfo" -> "battery_info"."""
    return kind(split_topic(topic)[1])


# -- addresses --------------------------------------------------------------------------------


def address_text(host: str, port: int) -> str:
    """The text of an address: "host:port", or "[v6 host]:port" for an IPv6 host."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def parse_address(text: str) -> tuple[str, int]:
    """("host", port) of "host:port" or "[v6 host]:port"; ValueError for anything else."""
    if not isinstance(text, str):
        raise ValueError(f"not an address: {text!r}")
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
    else:
        host, sep, port = text.rpartition(":")
    bare_v6 = ":" in host and not text.startswith("[")
    if not sep or not host or bare_v6 or not (port.isascii() and port.isdigit()):
        raise ValueError(f"not an address: {text!r}")
    number = int(port)
    if not 0 < number < 65536:
        raise ValueError(f"not a port number: {port}")
    return host, number


# -- the service's queries --------------------------------------------------------------------
# The recording service takes its decisions from exactly these queries over the sample store.

# The newest job flags of a robot: did its status change since the last look?
JOB_FLAGS_SQL = (
    "SELECT planning_status, planning_paused, working_state, recharging_status FROM samples"
    " WHERE serial IS ? AND kind = 'device_msg' AND planning_status IS NOT NULL"
    " ORDER BY ts DESC LIMIT 1"
)
# The newest planning status of a robot, and when: is a job running, paused or parked?
JOB_PHASE_SQL = (
    "SELECT ts, planning_status, planning_paused FROM samples WHERE serial IS ?"
    " AND planning_status IS NOT NULL ORDER BY ts DESC LIMIT 1"
)
# How many progress readings of a robot came after a time: is its progress fresh?
PROGRESS_FRESH_SQL = "SELECT count(*) AS n FROM samples WHERE serial IS ? AND kind = 'plan_feedback' AND ts > ?"
# The newest heartbeat of a robot: is it awake?
HEARTBEAT_SQL = (
    "SELECT ts, hb_working_state FROM samples WHERE serial IS ? AND kind = 'heart_beat' ORDER BY ts DESC LIMIT 1"
)

# -- the service's reports --------------------------------------------------------------------


class HealthReport(TypedDict):
    """What `RecorderService.health()` returns: a plain dict with these keys, in this order."""

    connected: bool
    state: Literal["stopped", "recording", "waiting", "searching"]
    secondsSinceMessage: float | None
    host: str | None


class StatusReport(HealthReport):
    """What `RecorderService.status()` returns: the health report's keys, then these, in this
    order."""

    running: bool
    sessionId: int | None
    startedAt: float | None
    elapsed: float
    messages: int
    byKind: dict[str, int]
    error: str | None
    snapshots: int
    skippedIdle: int
    activeSignals: int


# -- the service's threads --------------------------------------------------------------------

# The service's fields holding its threads, with each thread's name, in the order a session
# starts them; the follow-up thread is started on demand and clears its field when it ends.
THREAD_FIELDS = {
    "_thread": "recorder",
    "_progress_thread": "progress",
    "_wifi_thread": "wifi",
    "_active_thread": "keep-active",
    "_saver_thread": "datasaver",
    "_snapshot_thread": "snapshots",
    "_follow_thread": "follow-up",
}


# -- times and the version ----------------------------------------------------------------------

_EPOCH = datetime(1970, 1, 1, tzinfo=UTC)


def utc_text(ts: float | None) -> str | None:
    """Epoch seconds as ISO 8601 UTC text to the microsecond, rounded as an export's `time`
    column is; None for None or a time no day of the years 1 to 9999 holds."""
    if ts is None:
        return None
    try:
        return (_EPOCH + timedelta(microseconds=round(ts * 1e6))).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    except (TypeError, ValueError, OverflowError):
        return None


def version() -> str:
    """The installed package's version, or "(not installed)"."""
    from importlib.metadata import version as installed  # here: reading metadata is slow to load

    try:
        return installed("tamberlo")
    except Exception:
        return "(not installed)"
