"""Waiting for a recording service's threads to end, found through its thread fields, and running
work side by side on threads within one deadline."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Iterable

from tamberlo.facts import THREAD_FIELDS

log: logging.Logger = logging.getLogger(__name__)

_STEP_S = 0.1  # longest single wait while a `give_up` test is to be asked


def service_threads(service: object) -> list[threading.Thread]:
    """The threads in the service's thread fields, in the order a session starts them.

    Read them before stopping the service: a stop clears the recorder thread's field. A field
    that is missing (a subclass or a stand-in without it) or holds None is left out.
    """
    threads: list[threading.Thread] = []
    for field in THREAD_FIELDS:
        thread = getattr(service, field, None)
        if thread is not None:
            threads.append(thread)
    return threads


def join_threads(
    threads: Iterable[threading.Thread], timeout: float, *, give_up: Callable[[], bool] | None = None
) -> list[threading.Thread]:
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


def side_by_side(
    calls: Iterable[Callable[[], object]], timeout: float, *, workers: int = 32, name: str = "side-by-side"
) -> list[Callable[[], object]]:
    """Run the calls on up to `workers` daemon threads at once and wait up to `timeout` seconds
    for all of them; return those not finished by then, which the threads go on with. What a
    call raises is logged, and the call counts as finished."""
    todo = list(calls)
    lock = threading.Lock()
    done: set[int] = set()
    index = iter(range(len(todo)))

    def work() -> None:
        while True:
            with lock:
                i = next(index, None)
            if i is None:
                return
            try:
                todo[i]()
            except Exception:
                log.exception("%s failed", name)
            with lock:
                done.add(i)

    threads = [threading.Thread(target=work, name=name, daemon=True) for _ in range(min(workers, len(todo)))]
    for thread in threads:
        thread.start()
    join_threads(threads, timeout)
    with lock:
        return [call for i, call in enumerate(todo) if i not in done]
