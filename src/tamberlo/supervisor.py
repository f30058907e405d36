"""The host's supervising loop: it watches a recording service and keeps it recording, by
reconnecting a silent link, starting again after an error and finding a robot that moved,
with the service's timing functions deciding when, and tells the user when that keeps failing.
A robot that refused the sign-in is tried again only at a long interval of the host's choosing,
or when the host asks for it (after a new key was given)."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from tamberlo import service as policy
from tamberlo.facts import address_text, parse_address
from tamberlo.texts import seconds

if TYPE_CHECKING:
    from tamberlo.storage import Storage

log: logging.Logger = logging.getLogger(__name__)

_MIN_WAIT_S = 0.01  # floor of the wait between two checks, whatever the interval is set to


@dataclass(frozen=True)
class Decision:
    """What one check decided: `action` (a word), `reason` (a sentence for the user, true at the
    time of the check) and the supervisor's clock times of the next check and of this one."""

    action: str
    reason: str
    next_check_at: float
    retry_at: float | None = None  # for a held robot: when the sign-in is tried again, if ever
    checked_at: float | None = None

    @property
    def held(self) -> bool:
        """Whether recording is held back after a refused sign-in."""
        return self.action == "hold" or self.retry_at is not None


class Endpoint:
    """The robot's address for the next link. A transport factory reads it with `get()` each
    time it connects; the supervisor moves it when the robot turns up elsewhere."""

    def __init__(self, host: str, port: int) -> None:
        self._lock = threading.Lock()
        self._host, self._port = parse_address(address_text(host, int(port)))

    def get(self) -> tuple[str, int]:
        """The (host, port) of the next link."""
        with self._lock:
            return self._host, self._port

    @property
    def address(self) -> str:
        """The address of the next link, as text."""
        return address_text(*self.get())

    def update(self, address: str) -> bool:
        """Take `address` ("host:port") for the next link; True when it differs from the last."""
        host, port = parse_address(address)
        with self._lock:
            changed = (host, port) != (self._host, self._port)
            self._host, self._port = host, port
        return changed

    def __repr__(self) -> str:
        return f"Endpoint({self.address!r})"


class Supervisor:
    """Checks a `RecorderService` every `SUPERVISE_INTERVAL_S` and acts on what it finds.

    It keeps its own attempt counters and times for each kind of action (reconnect, restart
    after an error, search for the robot); they reset once recording has stayed healthy for
    a whole check interval. `hold()` stops it acting until `release()`. `tell` receives the
    plain sentences meant for the user (by default they are logged as warnings), and
    `on_decision` every decision as it is made.

    After a refused sign-in no restart is made on the restart schedule (a robot may lock a key
    out). With `sign_in_retry_s` one sign-in is tried that many seconds after the refusal, and
    again as long as it is refused; `retry_sign_in()` tries at once. With `storage`, its
    `trouble` (a sentence, or None) is told when it appears and when it clears.
    """

    def __init__(
        self,
        service: policy.RecorderService,
        endpoint: Endpoint | None = None,
        *,
        clock: Callable[[], float] = time.monotonic,
        tell: Callable[[str], None] | None = None,
        on_decision: Callable[[Decision], None] | None = None,
        note: str | None = None,
        sign_in_retry_s: float | None = None,
        storage: Storage | None = None,
    ) -> None:
        self._service = service
        self._endpoint = endpoint
        self._clock = clock
        self._tell = tell or (lambda text: log.warning("%s", text))
        self._on_decision = on_decision
        self._note = note
        self._sign_in_retry_s = sign_in_retry_s
        self._storage = storage
        self._lock = threading.Lock()  # one check at a time
        self._held = False
        self._attempts = {"reconnect": 0, "restart": 0, "rediscover": 0}
        self._last_at: dict[str, float | None] = {"reconnect": None, "restart": None, "rediscover": None}
        self._in_row = 0  # restarts of any kind since recording was last steady
        self._told_in_row = False
        self._told_refused = False
        self._trouble_since: float | None = None
        self._healthy_since: float | None = None
        self._totals = {"reconnects": 0, "restarts": 0, "rediscoveries": 0}
        self.sign_in_tries: int = 0  # sign-ins tried after a refusal
        self._last: Decision | None = None
        self._retry_at: float | None = None  # the next sign-in try of a held robot
        self._retry_now = False
        self._store_trouble: str | None = None

    # what the host reads

    @property
    def last_decision(self) -> Decision | None:
        """What the supervisor decided at its last check; None before the first."""
        return self._last

    @property
    def totals(self) -> dict[str, int]:
        """Actions taken since the supervisor was made: reconnects, restarts after an error
        (or at a new address) and searches for the robot."""
        return dict(self._totals)

    @property
    def held(self) -> bool:
        """Whether recording is held back (see `hold`)."""
        return self._held

    def hold(self) -> None:
        """Make no reconnect, restart or search until `release()`."""
        self._held = True

    def release(self) -> None:
        """Take reconnects, restarts and searches up again after `hold()`."""
        self._held = False

    def retry_sign_in(self) -> Decision:
        """Try the sign-in of a robot that refused it now (a new key may have been given),
        instead of at the next try; a check like any other, otherwise."""
        self._retry_now = True
        try:
            return self.check()
        finally:
            self._retry_now = False

    # the loop

    def run(self, stop: threading.Event) -> None:
        """Check, then wait on `stop` until the next check is due; return once `stop` is set."""
        while not stop.is_set():
            decision = self.check()
            if stop.wait(max(_MIN_WAIT_S, decision.next_check_at - self._clock())):
                return

    def check(self) -> Decision:
        """Read the service's reports, take at most one action, and return what was decided."""
        with self._lock:
            try:
                action, reason = self._decide(self._clock())
            except Exception as exc:
                log.exception("supervising check failed")
                action, reason = "error", f"the check failed: {type(exc).__name__}: {exc}"
            now = self._clock()
            next_check = now + float(policy.SUPERVISE_INTERVAL_S)
            retry_at = self._retry_at if action in ("hold", "sign-in") else None
            if retry_at is not None:
                next_check = min(next_check, max(now, retry_at))
            decision = Decision(action, reason, next_check, retry_at, checked_at=now)
            self._last = decision
        if self._on_decision is not None:
            try:
                self._on_decision(decision)
            except Exception:
                log.exception("the supervisor's decision could not be passed on")
        return decision

    # deciding

    def _decide(self, now: float) -> tuple[str, str]:
        action, reason = self._decide_service(now)
        trouble = self._trouble()
        return action, (f"{reason}; the store: {trouble}" if trouble else reason)

    def _trouble(self) -> str | None:
        if self._storage is None:
            return None
        trouble = getattr(self._storage, "trouble", None) or None
        if (trouble is None) != (self._store_trouble is None):
            self._tell(f"the store: {trouble}" if trouble else "the store takes samples again")
        self._store_trouble = trouble
        return trouble

    def _decide_service(self, now: float) -> tuple[str, str]:
        svc = self._service
        health = svc.health()
        uptime = svc.uptime()
        status = svc.status()
        refused = bool(svc.sign_in_refused())
        state, connected = health["state"], health["connected"]
        silence = health["secondsSinceMessage"]
        running, error = status["running"], status["error"]

        if state == "recording":
            return "healthy", self._healthy(now, silence)
        self._healthy_since = None
        if self._trouble_since is None:
            self._trouble_since = now
        if self._held:
            return "held", "held: no reconnects, restarts or searches until released"
        if running:
            if policy.needs_reconnect(
                connected, silence, uptime, self._since("reconnect", now), self._attempts["reconnect"]
            ):
                why = (
                    "nothing heard from the robot since the link was made"
                    if silence is None
                    else f"nothing heard from the robot for {seconds(silence)}"
                )
                return "reconnect", self._reconnect(now, why)
        elif refused:
            return self._refused(now, error)
        elif error:
            if policy.needs_restart_after_error(
                error, refused, self._held, self._since("restart", now), self._attempts["restart"]
            ):
                return "restart", self._restart(now, error)
        else:
            return "idle", "not recording: the session was stopped, not ended by an error"

        if policy.needs_rediscovery(
            state, silence, uptime, self._attempts["rediscover"], self._since_search(now, silence, uptime)
        ):
            return "rediscover", self._rediscover(now, running)
        return "wait", self._waiting(now, running, error, silence, uptime)

    def _healthy(self, now: float, silence: float | None) -> str:
        self._trouble_since = None
        if self._healthy_since is None:
            self._healthy_since = now
        troubled = self._in_row or any(self._attempts.values())
        if troubled and now - self._healthy_since >= float(policy.SUPERVISE_INTERVAL_S):
            restarts, told = self._in_row, self._told_in_row
            self._reset()
            if told:
                self._tell(f"recording is steady again after {restarts} restarts")
            return "recording steadily again; attempt counters reset"
        # The age of the last message is the link's to say, live; a check's copy of it goes stale.
        return "recording; nothing heard yet" if silence is None else "recording"

    def _reset(self) -> None:
        for kind in self._attempts:
            self._attempts[kind] = 0
            self._last_at[kind] = None
        self._in_row = 0
        self._told_in_row = False
        self._told_refused = False
        self._retry_at = None

    def _since(self, kind: str, now: float) -> float | None:
        last = self._last_at[kind]
        return None if last is None else now - last

    def _since_search(self, now: float, silence: float | None, uptime: float) -> float | None:
        last = self._last_at["rediscover"]
        if last is not None:
            return now - last
        if silence is not None or uptime:
            return None  # the service's silence or uptime tells how long it has been
        # A service stopped by a reconnect reports neither: the time since the trouble
        # began stands for it.
        assert self._trouble_since is not None  # set by the check that found the trouble
        return now - self._trouble_since

    def _count(self, kind: str, now: float) -> None:
        self._attempts[kind] += 1
        self._last_at[kind] = now

    def _note_for(self, why: str) -> str:
        return f"{self._note}; {why}" if self._note else why

    def _start(self, why: str) -> tuple[bool, str]:
        started = bool(self._service.start(note=self._note_for(why)))
        status = self._service.status()
        # A start can come back without a session: the recording thread may have failed to
        # open one (a store that cannot be written) before the service's wait ran out.
        if started and status["sessionId"] is not None and status["running"]:
            where = f" at {self._endpoint.address}" if self._endpoint is not None else ""
            return True, f"recording again{where}"
        return False, status["error"] or "no session was begun"

    def _restarted(self) -> None:
        self._in_row += 1
        limit = int(policy.TELL_AFTER_RESTARTS)
        if self._in_row >= limit and not self._told_in_row:
            self._told_in_row = True
            where = f" at {self._endpoint.address}" if self._endpoint is not None else ""
            self._tell(
                f"recording keeps failing: {self._in_row} restarts in a row without steady "
                f"recording (last error: {self._service.status()['error'] or 'none'}); "
                f"still trying; check that the robot is on and reachable{where}"
            )

    def _reconnect(self, now: float, why: str) -> str:
        self._count("reconnect", now)
        self._totals["reconnects"] += 1
        self._service.stop()
        _, outcome = self._start(f"reconnected: {why}")
        self._restarted()
        return f"{why}; stopped and started the session: {outcome}"

    def _restart(self, now: float, error: str) -> str:
        self._count("restart", now)
        self._totals["restarts"] += 1
        started, outcome = self._start(f"restarted after: {error}")
        self._restarted()
        if started:
            return f"started again after the error ({error}): {outcome}"
        if outcome == error:
            return f"tried to start again: {outcome}"
        return f"tried to start again after the error ({error}): {outcome}"

    def _refused(self, now: float, error: str | None) -> tuple[str, str]:
        retry = self._sign_in_retry_s
        if not self._told_refused:
            self._told_refused = True
            then = (
                "check the robot's key, then start recording again"
                if retry is None
                else f"no sign-in is tried for {seconds(retry)}, or until a new key is given"
            )
            self._tell(f"the robot refused the sign-in ({error}); recording is held back: {then}")
        if retry is None:
            self._retry_now = False
            return "hold", f"the robot refused the sign-in; not trying again ({error})"
        if self._retry_at is None:
            self._retry_at = now + retry
        if self._retry_now or now >= self._retry_at:
            self._retry_now = False
            self.sign_in_tries += 1
            started, outcome = self._start("signed in again after a refused sign-in")
            if started:
                self._retry_at = None
                return "sign-in", f"tried the sign-in again: {outcome}"
            if not self._service.sign_in_refused():
                self._retry_at = None  # not refused this time: the restart schedule takes over
                return "sign-in", f"tried the sign-in again: {outcome}"
            self._retry_at = self._clock() + retry
            return "sign-in", f"tried the sign-in again: refused ({error}); next try in {seconds(retry)}"
        return "hold", (
            f"the robot refused the sign-in ({error}); next try in {seconds(max(0.0, self._retry_at - now))}"
        )

    def _rediscover(self, now: float, running: bool) -> str:
        self._count("rediscover", now)
        self._totals["rediscoveries"] += 1
        found = self._service.rediscover()
        if not found:
            return "looked for the robot at a new address; not found"
        if self._endpoint is None:
            return f"the robot answers at {found}"
        try:
            moved = self._endpoint.update(found)
        except ValueError:
            log.warning("the robot's new address %r is not one to connect to", found)
            return f"the robot's address {found!r} is not one to connect to"
        if not moved:
            return f"the robot is still at {found}"
        # A new address is used for the next link, and that link is made now.
        self._count("restart", now)
        self._totals["restarts"] += 1
        if running:
            self._service.stop()
        _, outcome = self._start(f"found at {found}")
        self._restarted()
        return f"found the robot at {found}: {outcome}"

    def _waiting(self, now: float, running: bool, error: str | None, silence: float | None, uptime: float) -> str:
        due: list[str] = []
        if running:
            attempts, since = self._attempts["reconnect"], self._since("reconnect", now)
            left = 0.0 if since is None else policy.reconnect_wait(attempts) - since
            if silence is not None:
                left = max(left, float(policy.SILENT_AFTER_S) - silence)
            due.append(f"reconnect in {seconds(max(0.0, left))}")
            what = "link quiet" if silence is None else f"nothing heard for {seconds(silence)}"
        else:
            attempts, since = self._attempts["restart"], self._since("restart", now)
            if since is not None:
                left = policy.restart_after_error_wait(attempts - 1) - since
                due.append(f"restart in {seconds(max(0.0, left))}")
            what = f"not recording ({error})"
        search = policy.rediscovery_wait(silence is not None, self._attempts["rediscover"])
        since = self._since_search(now, silence, uptime)
        if since is None:
            since = silence if silence is not None else uptime
        due.append(f"search in {seconds(max(0.0, search - since))}")
        return f"{what}; {', '.join(due)}"
