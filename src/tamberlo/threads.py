"""Waiting for a recording service's threads to end, found through its thread fields."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable

from tamberlo.facts import THREAD_FIELDS

_STEP_S = 0.1  # longest single wait while a `give_up` test is to be asked


def service_threads(service) -> list[threading.Thread]:
    """The threads in the service's thread fields, in the order a session starts them.

    Read them before stopping the service: a stop clears the recorder thread's field. A field
    that is missing (a subclass or a stand-in without it) or holds None is left out.
    """
    threads = []
    for field in THREAD_FIELDS:
        thread = getattr(service, field, None)
        if thread is not None:
            threads.append(thread)
    return threads


def join_threads(threads: Iterable[threading.Thread], timeout: float, *,
                 give_up: Callable[[], bool] | None = None) -> list[threading.Thread]:
    """Wait for each thread to end, all within one deadline `timeout` seconds from now; return
    those still alive. `give_up`, when given, is asked at least every tenth of a second and
    ends the waiting as soon as it returns true."""
    threads = list(threads)
    deadline = time.monotonic() + timeout
    for thread in threads:
        while thread.is_alive():
            left = deadline - time.monotonic()
            if left <= 0 or (give_up is not None and give_up()):
                return [t for t in threads if t.is_alive()]
            thread.join(left if give_up is None else min(left, _STEP_S))
    return [t for t in threads if t.is_alive()]
