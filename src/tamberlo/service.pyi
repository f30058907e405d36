"""Type stubs for the compiled recording service."""

import logging as logging
import threading as threading
import time as time
from collections.abc import Callable as Callable
from typing import Any, Literal, TypedDict, type_check_only

from tamberlo import keep_active as keep_active
from tamberlo.recorder import Recorder as Recorder
from tamberlo.recorder import SampleStore
from tamberlo.storage import Storage as Storage
from tamberlo.transport import Transport as Transport
from tamberlo.wifi import WifiPoller as WifiPoller

log: logging.Logger
TransportFactory = Callable[[], Transport]

QUIET_SECONDS: float
SNAPSHOT_INTERVAL_S: float
FOLLOW_UP_AT_S: tuple[float, ...]
WIFI_WORKING_EVERY_S: float
WIFI_KNOWN_S: float
PROGRESS_EVERY_S: float
PROGRESS_FRESH_S: float
PARKED_PROGRESS_FRESH_S: float
WORKING_REPORT_MAX_AGE_S: float
SAVER_TICK_S: float
SAVER_WORKING_EVERY_S: float
SAVER_AWAKE_EVERY_S: float
SAVER_PROGRESS_EVERY_S: float
HEARTBEAT_MAX_AGE_S: float
KEEP_ACTIVE_EVERY_S: float

# The reports' shapes, for type checkers only: the module has no such classes, and a report is a
# plain dict with these keys, in this order.
@type_check_only
class HealthReport(TypedDict):
    connected: bool
    state: Literal["stopped", "recording", "waiting", "searching"]
    secondsSinceMessage: float | None
    host: str | None

@type_check_only
class StatusReport(HealthReport):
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

class RecorderService:
    def __init__(
        self,
        storage: SampleStore,
        transport_factory: TransportFactory,
        serial: str | None = None,
        robot_host: str | None = None,
        snapshots: bool = True,
        idle_interval_s: float = 30.0,
        locate: Callable[[str], str | None] | None = None,
        data_saver: Callable[[], bool] | None = None,
    ) -> None: ...
    @property
    def running(self) -> bool: ...
    def sign_in_refused(self) -> bool: ...
    def start(self, note: str | None = None) -> bool: ...
    def stop(self, timeout: float = 10.0) -> bool: ...
    def _transport(self) -> Any: ...
    def _snapshot_once(self, wifi: Any = True) -> bool: ...
    def _job_flags(self) -> tuple[Any, Any, Any, Any] | None: ...
    def follow_up(self) -> bool: ...
    def _follow_loop(self, stop: threading.Event) -> None: ...
    def _job_flags_moved(self, before: tuple[Any, Any, Any, Any] | None) -> bool: ...
    def _job_phase(self) -> str | None: ...
    def _progress_is_fresh(self, within_s: float = 20.0) -> bool: ...
    def progress_once(self) -> bool: ...
    def _store_progress(self, session: Any, transport: Any) -> bool: ...
    def _progress_loop(self) -> None: ...
    def keep_active_once(self) -> bool: ...
    def _keep_active_loop(self) -> None: ...
    def wifi_once(self) -> bool: ...
    def _wifi_loop(self) -> None: ...
    def _snapshot_loop(self) -> None: ...
    def _saver_on(self) -> bool: ...
    def _robot_awake(self) -> bool: ...
    def _saver_tick(self, now: float | None = None) -> None: ...
    def _saver_loop(self) -> None: ...
    def health(self) -> HealthReport: ...
    def uptime(self) -> float: ...
    def rediscover(self) -> str | None: ...
    def status(self) -> StatusReport: ...
    def close(self) -> None: ...

SEARCH_AFTER_S: float
REDISCOVER_AFTER_S: float
REDISCOVER_MAX_S: float
SUPERVISE_INTERVAL_S: float
DEAF_AFTER_S: float
SILENT_AFTER_S: float
RECONNECT_EVERY_S: float
RECONNECT_MAX_S: float

def reconnect_wait(attempts: int = 0) -> float: ...

RESTART_AFTER_ERROR_S: float
RESTART_AFTER_ERROR_MAX_S: float
TELL_AFTER_RESTARTS: int

def restart_after_error_wait(attempts: int = 0) -> float: ...
def needs_restart_after_error(
    last_error: str | None, sign_in_refused: bool, held: bool, since_last: float | None = None, attempts: int = 0
) -> bool: ...
def needs_reconnect(
    connected: bool, silence: float | None, uptime: float, since_last: float | None = None, attempts: int = 0
) -> bool: ...
def rediscovery_wait(heard_ever: bool, attempts: int = 0) -> float: ...
def needs_rediscovery(
    state: str, silence: float | None, uptime: float, attempts: int = 0, since_last: float | None = None
) -> bool: ...

__notice__: str
