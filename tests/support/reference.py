"""The service's decisions written out as plain Python, the oracle that the bad-input tests hold
the compiled module to: same values, same exceptions, whatever the host hands in.

Each function takes the service object as `self` and reaches everything through it and through
the module's globals at the moment of use, as the module itself does.
"""

from __future__ import annotations

import math

from tamberlo import service as m
from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, TOPIC_DEVICE, TOPIC_PREFIX

# A count past this many doublings gives the capped value of any count beyond it; the
# formula is not worked out with a power of two that large.
_LARGEST_DOUBLING = 2200


# -- timing functions -----------------------------------------------------------------------


def _doubled(base, n):
    """base * 2**n; a float product too large to hold is the infinity it tends to."""
    if isinstance(base, float):
        try:
            return math.ldexp(base, n)
        except OverflowError:
            return math.copysign(math.inf, base)
    return base * 2 ** min(n, _LARGEST_DOUBLING)


def reconnect_wait(attempts=0):
    n = max(int(attempts), 0)
    return min(_doubled(m.RECONNECT_EVERY_S, n), m.RECONNECT_MAX_S)


def restart_after_error_wait(attempts=0):
    n = max(int(attempts), 0)
    return min(_doubled(m.RESTART_AFTER_ERROR_S, n), m.RESTART_AFTER_ERROR_MAX_S)


def needs_restart_after_error(last_error, sign_in_refused, held, since_last=None, attempts=0):
    if not last_error or sign_in_refused or held:
        return False
    if since_last is not None and since_last < restart_after_error_wait(attempts - 1):
        return False
    return True


def needs_reconnect(connected, silence, uptime, since_last=None, attempts=0):
    if since_last is not None and since_last < reconnect_wait(attempts):
        return False
    if silence is None:
        return uptime >= m.DEAF_AFTER_S
    return silence >= m.SILENT_AFTER_S


def rediscovery_wait(heard_ever, attempts=0):
    base = m.REDISCOVER_AFTER_S if heard_ever else m.SEARCH_AFTER_S
    exponent = min(max(attempts, 0), 5)
    return min(base * 2**exponent, m.REDISCOVER_MAX_S)


def needs_rediscovery(state, silence, uptime, attempts=0, since_last=None):
    if state == "recording":
        return False
    heard = silence is not None
    wait = rediscovery_wait(heard, attempts)
    elapsed = since_last if since_last is not None else (silence if heard else uptime)
    return elapsed >= wait


# -- the service object ---------------------------------------------------------------------


def running(self):
    return self._thread is not None and self._thread.is_alive()


def sign_in_refused(self):
    return not self.running and self._last_error_kind == "AuthenticationError"


def _transport(self):
    if self._recorder:
        return getattr(self._recorder, "transport", None)
    return None


def _saver_on(self):
    if self._data_saver is None:
        return False
    try:
        return bool(self._data_saver())
    except Exception:
        return False


# -- decisions read from the store ----------------------------------------------------------


def _job_phase(self):
    rows = self._storage.query(JOB_PHASE_SQL, (self._serial,))
    if not rows:
        return None
    row = rows[0]
    if m.time.time() - float(row["ts"]) > m.WORKING_REPORT_MAX_AGE_S:
        return None
    try:
        status = int(row["planning_status"])
        paused = row["planning_paused"]
        paused = 0 if paused is None else int(paused)
    except (TypeError, ValueError, OverflowError):
        return None
    if status in (1, 2, 3):
        return "working"
    if paused == 2:
        return "parked"
    return None


def _progress_is_fresh(self, within_s=20.0):
    rows = self._storage.query(PROGRESS_FRESH_SQL, (self._serial, m.time.time() - within_s))
    if not rows:
        return False
    return int(rows[0]["n"] or 0) > 0


def _robot_awake(self):
    rows = self._storage.query(HEARTBEAT_SQL, (self._serial,))
    if not rows:
        return False
    row = rows[0]
    if m.time.time() - float(row["ts"]) > m.HEARTBEAT_MAX_AGE_S:
        return False
    state = row["hb_working_state"] or 0
    try:
        return int(state) == 1
    except (TypeError, ValueError):
        return False


def _saver_tick(self, now=None):
    transport = self._transport()
    if transport is None:
        return
    if now is None:
        now = m.time.time()
    saver = self._saver_on()
    stream = not saver
    if hasattr(transport, "set_stream") and bool(getattr(transport, "streaming", stream)) == saver:
        transport.set_stream(stream)
    if stream or not self._serial:
        return
    if not self._robot_awake():
        return
    phase = self._job_phase()
    every = m.SAVER_WORKING_EVERY_S if phase == "working" else m.SAVER_AWAKE_EVERY_S
    if now - self._saver_last_reading >= every:
        if self._snapshot_once():
            self._saver_last_reading = now
    if phase is None or now - self._saver_last_progress < m.SAVER_PROGRESS_EVERY_S:
        return
    session = self._recorder.session_id if self._recorder else None
    if session is not None:
        if self._store_progress(session, transport):
            self._saver_last_progress = now


# -- reports --------------------------------------------------------------------------------


def health(self):
    transport = getattr(self._recorder, "transport", None) if self._recorder else None
    connected = bool(getattr(transport, "connected", False))
    silence = getattr(transport, "seconds_since_message", None)
    heard = getattr(transport, "last_message_at", None) is not None
    if not self.running:
        state = "stopped"
    elif connected and (silence is None or silence < m.QUIET_SECONDS):
        state = "recording"
    elif heard:
        state = "waiting"
    else:
        state = "searching"
    return {
        "connected": connected,
        "state": state,
        "secondsSinceMessage": None if silence is None else round(silence, 1),
        "host": getattr(transport, "host", None),
    }


def uptime(self):
    with self._lock:
        if self._started_at:
            return m.time.time() - self._started_at
        return 0.0


def status(self):
    with self._lock:
        running = self.running
        recorder = self._recorder
        started_at = self._started_at
        error = self._last_error
        last_session = self._last_session
    if recorder is not None:
        messages, by_kind = recorder.counts
    else:
        messages, by_kind = 0, {}
    report = self.health()
    return {
        **report,
        "running": running,
        "sessionId": recorder.session_id if recorder is not None else last_session,
        "startedAt": started_at,
        "elapsed": m.time.time() - started_at if started_at else 0.0,
        "messages": messages,
        "byKind": by_kind,
        "error": error,
        "snapshots": self._snapshots,
        "skippedIdle": recorder.skipped_idle if recorder is not None else 0,
        "activeSignals": self._active_signals,
    }


# -- the loop steps -------------------------------------------------------------------------


def _topic(serial, name):
    """The topic form of tamberlo.facts, the serial as str() writes it."""
    return TOPIC_PREFIX + str(serial) + TOPIC_DEVICE + name


def _snapshot_once(self, wifi=True):
    if not self._serial:
        return False
    from tamberlo.messages import Message

    transport = self._transport()
    if not hasattr(transport, "fetch_device_msg"):
        return False
    try:
        answer = transport.fetch_device_msg(self._serial)
    except Exception as exc:
        m.log.warning("could not ask the robot for a status snapshot: %s", exc)
        return False
    if not isinstance(answer, dict) or not answer:
        return False
    details = self._wifi_poller.snapshot(transport, self._serial) if wifi else {}
    data = dict(answer)
    data.update(details)
    connection = data.get("wifi_connection")
    if connection is not None:
        self._wifi_seen_at = m.time.time()
        if self._recorder is not None:
            self._recorder.stamp_wifi(connection)
    session_id = self._recorder.session_id if self._recorder is not None else None
    if session_id is None:
        return False
    message = Message(topic=_topic(self._serial, "DeviceMSG"), ts=m.time.time(), data=data, raw=None)
    self._storage.add(message, session_id)
    self._snapshots += 1
    return True


def _job_flags(self):
    rows = self._storage.query(JOB_FLAGS_SQL, (self._serial,))
    if not rows:
        return None
    row = rows[0]
    return (row["planning_status"], row["planning_paused"], row["working_state"], row["recharging_status"])


def _job_flags_moved(self, before):
    flags = self._job_flags()
    if flags is None:
        return False
    return flags != before


def progress_once(self):
    transport = self._transport()
    if not self._serial or not hasattr(transport, "fetch_plan_feedback"):
        return False
    session = self._recorder.session_id if self._recorder is not None else None
    if session is None:
        return False
    phase = self._job_phase()
    if phase is None:
        return False
    window = m.PROGRESS_FRESH_S if phase == "working" else m.PARKED_PROGRESS_FRESH_S
    if self._progress_is_fresh(within_s=window):
        return False
    return self._store_progress(session, transport)


def _store_progress(self, session, transport):
    from tamberlo.messages import Message

    try:
        answer = transport.fetch_plan_feedback(self._serial)
    except Exception as exc:
        m.log.warning("could not ask the robot for job progress: %s", exc)
        return False
    if not isinstance(answer, dict) or not answer:
        return False
    message = Message(topic=_topic(self._serial, "plan_feedback"), ts=m.time.time(), data=answer, raw=None)
    self._storage.add(message, session)
    self._progress_reads += 1
    return True


def keep_active_once(self):
    transport = self._transport()
    if not self._serial or not hasattr(transport, "keep_app_active"):
        return False
    if self._saver_on():
        return False
    if not m.keep_active.job_running(self._storage.query, self._serial, m.WORKING_REPORT_MAX_AGE_S):
        return False
    try:
        transport.keep_app_active(self._serial)
    except Exception as exc:
        m.log.debug("could not tell %s an app is active: %s", self._serial, exc)
        return False
    self._active_signals += 1
    return True


def wifi_once(self):
    transport = self._transport()
    if not self._serial or self._recorder is None or not hasattr(transport, "fetch_wifi"):
        return False
    try:
        details = transport.fetch_wifi(self._serial)
    except Exception as exc:
        m.log.debug("no Wi-Fi details from the robot: %s", exc)
        return False
    if not isinstance(details, dict) or not details.get("name"):
        return False
    self._wifi_seen_at = m.time.time()
    self._recorder.stamp_wifi(details)
    return True


def rediscover(self):
    if not self._serial or self._locate is None:
        return None
    m.log.info("looking for %s at a new address", self._serial)
    try:
        found = self._locate(self._serial)
    except Exception:
        m.log.exception("rediscovery failed")
        return None
    if found:
        m.log.info("found %s at %s", self._serial, found)
    return found


# -- the service object, its sessions and loops ---------------------------------------------


def __init__(
    self,
    storage,
    transport_factory,
    serial=None,
    robot_host=None,
    snapshots=True,
    idle_interval_s=30.0,
    locate=None,
    data_saver=None,
):
    self._storage = storage
    self._make_transport = transport_factory
    self._serial = serial
    self._snapshots_enabled = snapshots
    self._idle_interval_s = idle_interval_s
    self._data_saver = data_saver
    self._saver_last_reading = 0.0
    self._saver_last_progress = 0.0
    self._saver_thread = None
    self._lock = m.threading.Lock()
    self._recorder = None
    self._thread = None
    self._started_at = None
    self._last_error = None
    self._last_error_kind = None
    self._last_session = None
    self._snapshots = 0
    self._progress_reads = 0
    self._active_signals = 0
    self._active_thread = None
    self._snapshot_stop = m.threading.Event()
    self._snapshot_thread = None
    self._follow_from = 0.0
    self._follow_before = None
    self._follow_wake = m.threading.Event()
    self._follow_thread = None
    self._progress_thread = None
    self._wifi_thread = None
    self._wifi_seen_at = 0.0
    self._wifi_poller = m.WifiPoller()
    self._robot_host = robot_host
    self._locate = locate


def _record_error(self, exc):
    self._last_error = str(exc)
    self._last_error_kind = type(exc).__name__


def _start_loop(self, target, name, field):
    thread = m.threading.Thread(target=target, name=name, daemon=True)
    setattr(self, field, thread)
    thread.start()


def start(self, note=None):
    with self._lock:
        if self.running:
            return False
        self._last_error = None
        self._last_error_kind = None
        try:
            transport = self._make_transport()
        except Exception as exc:
            _record_error(self, exc)
            m.log.exception("could not build transport")
            return False
        if hasattr(transport, "stream"):
            transport.stream = not self._saver_on()
        recorder = m.Recorder(
            transport=transport,
            storage=self._storage,
            serial=self._serial,
            note=note,
            idle_interval_s=self._idle_interval_s,
        )

        def run():
            try:
                recorder.run()
            except Exception as exc:
                _record_error(self, exc)
                m.log.exception("recording stopped on error")

        thread = m.threading.Thread(target=run, name="recorder", daemon=True)
        self._recorder = recorder
        self._thread = thread
        self._started_at = m.time.time()
        thread.start()
        deadline = m.time.monotonic() + 2.0
        while recorder.session_id is None and m.time.monotonic() < deadline:
            if not thread.is_alive():
                break
            m.time.sleep(0.02)
        self._snapshot_stop = m.threading.Event()
        _start_loop(self, self._progress_loop, "progress", "_progress_thread")
        _start_loop(self, self._wifi_loop, "wifi", "_wifi_thread")
        _start_loop(self, self._keep_active_loop, "keep-active", "_active_thread")
        self._saver_last_reading = 0.0
        self._saver_last_progress = 0.0
        _start_loop(self, self._saver_loop, "datasaver", "_saver_thread")
        if self._snapshots_enabled:
            _start_loop(self, self._snapshot_loop, "snapshots", "_snapshot_thread")
        m.log.info("recording started (session %s)", recorder.session_id)
        return True


def stop(self, timeout=10.0):
    with self._lock:
        if not self.running:
            return False
        recorder = self._recorder
        thread = self._thread
    self._snapshot_stop.set()
    recorder.stop()
    thread.join(timeout=timeout)
    with self._lock:
        self._last_session = recorder.session_id
        # A session another caller started meanwhile stays in place.
        if self._thread is thread:
            self._recorder = None
            self._thread = None
            self._started_at = None
    m.log.info("recording stopped")
    return True


def close(self):
    if self.running:
        self.stop()


def follow_up(self):
    if not self._serial or not self.running:
        return False
    baseline = self._job_flags()
    with self._lock:
        self._follow_from = m.time.monotonic()
        self._follow_before = baseline
        if self._follow_thread is not None:
            self._follow_wake.set()
            return True
        self._follow_wake.clear()
        thread = m.threading.Thread(
            target=self._follow_loop, name="follow-up", daemon=True, args=(self._snapshot_stop,)
        )
        self._follow_thread = thread
        thread.start()
    return True


def _follow_burst(self, stop):
    attempts = 0
    while True:
        with self._lock:
            wake = self._follow_wake
            if wake.is_set():
                wake.clear()
                attempts = 0
            started = self._follow_from
            before = self._follow_before
        moved = False
        if attempts > 0:
            try:
                moved = bool(self._job_flags_moved(before))
            except Exception:
                m.log.debug("follow-up status read failed", exc_info=True)
        with self._lock:
            if moved or attempts >= len(m.FOLLOW_UP_AT_S) or stop.is_set() or not self.running:
                if not self._follow_wake.is_set():
                    self._follow_thread = None
                    return
                continue
        delay = started + m.FOLLOW_UP_AT_S[attempts] - m.time.monotonic()
        if delay > 0 and self._follow_wake.wait(delay):
            continue
        if stop.is_set():
            continue
        try:
            if self._snapshot_once(wifi=False):
                self._storage.flush()
        except Exception:
            m.log.debug("follow-up status read failed", exc_info=True)
        attempts += 1


def _follow_loop(self, stop):
    try:
        _follow_burst(self, stop)
    except BaseException:
        # The burst ended on an error: free the slot for the next request.
        with self._lock:
            if self._follow_thread is m.threading.current_thread():
                self._follow_thread = None
        raise


def _session_loop(self, field, interval, pass_, failed, skip_while_saver=False):
    """The shape the session loops share; `interval` names the module constant of the wait."""
    while True:
        if self._snapshot_stop.wait(getattr(m, interval)):
            return
        holder = getattr(self, field)
        if holder is not None and holder is not m.threading.current_thread():
            return  # a newer session's loop has taken over
        if not self.running:
            return
        if skip_while_saver and self._saver_on():
            continue
        try:
            pass_()
        except Exception:
            m.log.exception(failed)


def _snapshot_loop(self):
    if self._snapshot_stop.wait(5.0):
        return
    holder = self._snapshot_thread
    if holder is not None and holder is not m.threading.current_thread():
        return
    try:
        self._snapshot_once()
    except Exception:
        m.log.exception("snapshot loop failed")
    _session_loop(
        self,
        "_snapshot_thread",
        "SNAPSHOT_INTERVAL_S",
        self._snapshot_once,
        "snapshot loop failed",
        skip_while_saver=True,
    )


def _progress_loop(self):
    _session_loop(
        self, "_progress_thread", "PROGRESS_EVERY_S", self.progress_once, "progress loop failed", skip_while_saver=True
    )


def _keep_active_loop(self):
    _session_loop(self, "_active_thread", "KEEP_ACTIVE_EVERY_S", self.keep_active_once, "stay-active loop failed")


def _wifi_pass(self):
    if self._saver_on():
        return
    if m.time.time() - self._wifi_seen_at > m.WIFI_KNOWN_S:
        return
    if self._job_phase() != "working":
        return
    self.wifi_once()


def _wifi_loop(self):
    _session_loop(self, "_wifi_thread", "WIFI_WORKING_EVERY_S", lambda: _wifi_pass(self), "Wi-Fi loop failed")


def _saver_loop(self):
    _session_loop(self, "_saver_thread", "SAVER_TICK_S", self._saver_tick, "data saver failed")


def plain_class():
    """RecorderService written out in plain Python: a class whose namespace is the compiled
    class's, in its order, each operation the function of that name above (KeyError for one
    without a plain form)."""
    namespace = {"__init__": __init__, "__module__": __name__}
    for name, member in vars(m.RecorderService).items():
        if not name.startswith("__"):
            fn = globals()[name]
            namespace[name] = property(fn) if isinstance(member, property) else fn
    return type("RecorderService", (object,), namespace)
