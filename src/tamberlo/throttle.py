"""Warnings that a peer can make the host repeat at will (a malformed frame, a link that failed
its check): told the first few times, then at most once a minute with how many went untold."""

from __future__ import annotations

import logging
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Hashable
from typing import Any

FIRST = 3  # told each time, for each key
EVERY_S = 60.0  # then at most once in this many seconds
KEYS = 1024  # the keys remembered; the longest untouched is forgotten first


class Throttle:
    """Tells `logger`'s warnings a few times for each key (a robot, a peer, the message), then
    at most once every `every_s` with the count of those since the last one told."""

    def __init__(
        self,
        logger: logging.Logger,
        *,
        first: int = FIRST,
        every_s: float = EVERY_S,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._log = logger
        self._first = first
        self._every_s = every_s
        self._clock = clock
        self._lock = threading.Lock()
        self._keys: OrderedDict[Hashable, list[Any]] = OrderedDict()  # key -> [told, untold, told at]

    def warning(self, key: Hashable, msg: str, *args: object) -> bool:
        """Log the warning unless it is held back; whether it was told."""
        now = self._clock()
        with self._lock:
            entry = self._keys.get((msg, key))
            if entry is None:
                entry = self._keys[(msg, key)] = [0, 0, now]
                if len(self._keys) > KEYS:
                    self._keys.popitem(last=False)
            else:
                self._keys.move_to_end((msg, key))
            if entry[0] < self._first:
                entry[0] += 1
                entry[2] = now
                untold = 0
            elif now - entry[2] >= self._every_s:
                untold, entry[1], entry[2] = entry[1], 0, now
            else:
                entry[1] += 1
                return False
        if untold:
            self._log.warning(msg + " (%s more like it since the last told)", *args, untold)
        else:
            self._log.warning(msg, *args)
        return True
