"""Polls the robot's Wi-Fi connection details, at most once a minute, for the status snapshots."""

from __future__ import annotations

import logging
import threading
import time
from typing import Any

log: logging.Logger = logging.getLogger(__name__)


class WifiPoller:
    """Keeps the robot's last reported Wi-Fi details and refreshes them at most every `min_interval_s`."""

    min_interval_s: float = 60.0

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._details: dict[str, Any] | None = None  # last details the robot reported
        self._asked_at: float | None = None  # monotonic time of the last request

    def snapshot(self, transport: object, serial: str | None) -> dict[str, Any]:
        """{"wifi_connection": details} when the robot's details are known, else {}."""
        fetch = getattr(transport, "fetch_wifi", None)
        if fetch is None:
            return {}
        now = time.monotonic()
        with self._lock:
            if self._asked_at is not None and now - self._asked_at < self.min_interval_s:
                return self._known()
            self._asked_at = now  # callers arriving meanwhile get the cached details
        try:
            answer = fetch(serial)
        except Exception as exc:
            log.debug("could not ask %s for its Wi-Fi details: %s", serial, exc)
            with self._lock:
                return self._known()
        with self._lock:
            # An answer without a name means the robot has no details to give now.
            if isinstance(answer, dict) and answer.get("name"):
                self._details = dict(answer)
            else:
                self._details = None
            return self._known()

    def _known(self) -> dict[str, Any]:
        return {} if self._details is None else {"wifi_connection": dict(self._details)}
