"""The message record that the robot link, the recorder and the service hand to the sample store."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True, slots=True)
class Message:
    """One message from or about the robot.

    `topic` names the robot and the message ("brenvik/<serial>/device/<name>"),
    `ts` is its wall-clock time in epoch seconds, `data` its decoded content and
    `raw` the bytes or text it was decoded from, when kept.
    """

    topic: str
    ts: float
    data: dict[str, Any]
    raw: bytes | str | None = None
