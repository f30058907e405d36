"""A simulated robot on loopback: it serves the robot link protocol (sign-in, requests, message
stream) and an optional UDP discovery responder, with faults that can be switched on for testing
the host against it. What it says comes from its source: a job cycle of its own (`JobCycle`), or
a recorded session played back (`tamberlo.replay.Replay`).

A source answers `answer(what, t)` for the requests ("device_msg", "plan_feedback", "wifi"; None
for a request it has no answer to) and `pushes(t, now, links)` for the stream: at robot time `t`
and monotonic time `now`, the (link, [(push name, data), ...]) due to the signed-in links. A link
carries `streaming` (device messages wanted), `fresh` (it has just signed in or switched the
stream on; the source clears it) and `schedule`, which the source may keep anything of its own
in. `describe(t)` is a line for the user (t is None before the clock has started), `tick_s` the
longest wait between two calls of `pushes`, `serial` the serial it must be signed in with (None
for any) and `clock_from_first_link` whether robot time starts at the first sign-in instead of
at start().
"""

from __future__ import annotations

import errno
import ipaddress
import json
import logging
import secrets
import socket
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any, Protocol

from tamberlo import wire
from tamberlo.texts import UserError
from tamberlo.throttle import Throttle
from tamberlo.wire import PROTOCOL, SignInFailed, Tampering

log: logging.Logger = logging.getLogger(__name__)
_told = Throttle(log)

HEARTBEAT_EVERY_S = 30.0  # sim seconds between heartbeats
DEVICE_MSG_EVERY_S = 60.0  # sim seconds between unchanged device messages
MIN_PUSH_GAP_S = 0.1  # real seconds between two pushes of a kind: at most ~20 a second
SOCKET_TIMEOUT_S = 2.0  # the longest a link's read waits, or a send to a link that takes nothing in
JOB_AREA_M2 = 84.0
WIFI_NAME = "sim-net"
PARKED_S = 1200.0  # sim seconds a robot stays parked between two jobs
# The built-in robot of the command line starts its first job at most this many real seconds
# after it started, whatever its speed, so that whoever watches a recording sees a job soon.
FIRST_JOB_WITHIN_S = 10.0


def _loopback(host: str) -> str:
    if host == "localhost":
        return "127.0.0.1"
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"the simulated robot serves loopback addresses only, not {host!r}") from None
    if not ip.is_loopback:
        raise ValueError(f"the simulated robot serves loopback addresses only, not {host!r}")
    return host


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(16)
    except OSError:
        sock.close()
        raise
    sock.settimeout(0.5)
    return sock


def close_socket(sock: socket.socket | None) -> None:
    """Close a socket, waking a thread blocked on it where the system allows."""
    if sock is None:
        return
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


Frames = list[tuple[str, dict[str, Any]]]
"""The pushes due to one link: (message name, data) each."""


class Source(Protocol):
    """What a simulated robot says: its own job cycle (`JobCycle`) or a recording
    (`tamberlo.replay.Replay`). `t` is robot time, `now` monotonic time."""

    @property
    def serial(self) -> str | None:
        """The serial the robot must be signed in with; None for any."""
        ...

    @property
    def clock_from_first_link(self) -> bool:
        """Whether robot time starts at the first sign-in instead of at `SimRobot.start()`."""
        ...

    @property
    def tick_s(self) -> float:
        """The longest wait between two calls of `pushes`, in seconds."""
        ...

    def answer(self, what: str, t: float) -> dict[str, Any] | None:
        """The answer to the request `what` at robot time `t`; None when there is none."""
        ...

    def pushes(self, t: float, now: float, links: Iterable[_Client]) -> list[tuple[_Client, Frames]]:
        """The (link, frames) due to the signed-in `links` at robot time `t` and monotonic time
        `now`."""
        ...

    def describe(self, t: float | None) -> str:
        """A line for the user; `t` is None before the clock has started."""
        ...


class _Client:
    """One link to the robot: its socket, read through `wire`, and, once it has signed in, the
    sealer of what the robot sends it."""

    def __init__(self, sock: socket.socket, peer: str) -> None:
        self.sock = sock
        self.peer = peer
        self.wire = wire.Wire(sock)
        self.sealer: wire.Sealer | None = None
        self.send_lock = threading.Lock()
        self.authed = False
        self.streaming = False
        self.fresh = False  # push a heartbeat and a device message at the next tick
        self.schedule: _Schedule | None = None  # what the robot's source keeps of this link between ticks
        self.closed = False

    def send_line(self, frame: dict[str, Any]) -> bool:
        """Send a sign-in line; False (and the link closed) when it cannot be sent."""
        return self._send(wire.encode_line(frame))

    def send(self, frame: dict[str, Any]) -> bool:
        """Send a reply, sealed; False (and the link closed) when it cannot be sent."""
        return self._send_sealed(json.dumps(frame, separators=(",", ":")).encode())

    def push(self, name: str, data: dict[str, Any]) -> bool:
        return self._send_sealed(wire.push_frame(name, data))

    def _send_sealed(self, content: bytes) -> bool:
        with self.send_lock:
            if self.sealer is None:
                return False
            return self._send_locked(self.sealer.seal(content))

    def _send(self, data: bytes) -> bool:
        with self.send_lock:
            return self._send_locked(data)

    def _send_locked(self, data: bytes) -> bool:
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.close()
            return False

    def close(self) -> None:
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class _Schedule:
    """The job cycle's pushes to one link: when each is due and what was last sent."""

    __slots__ = ("next_hb", "next_dm", "last_hb", "last_dm", "last_status", "last_awake")

    def __init__(self) -> None:
        self.next_hb = self.next_dm = 0.0  # periodic pushes due (monotonic)
        self.last_hb = self.last_dm = 0.0  # last pushes sent (monotonic)
        self.last_status: tuple[object, ...] | None = None
        self.last_awake: int | None = None


class JobCycle:
    """A robot's own job cycle, `speed` times faster than real time: parked for `first_job_s`
    before its first job, then over and over working (with a pause halfway), recharging and
    parked. Robot time `t` is in robot seconds since the robot started."""

    serial: str | None = None
    clock_from_first_link = False

    def __init__(
        self,
        *,
        speed: float,
        first_job_s: float,
        parked_s: float,
        working_s: float,
        pause_s: float,
        recharging_s: float,
        awake_after_s: float,
    ) -> None:
        self.speed: float = speed
        self.first_job_s: float
        self.parked_s: float
        self.working_s: float
        self.pause_s: float
        self.recharging_s: float
        self.awake_after_s: float
        self.first_job_s, self.parked_s, self.working_s, self.pause_s = first_job_s, parked_s, working_s, pause_s
        self.recharging_s, self.awake_after_s = recharging_s, awake_after_s
        self.tick_s: float = min(1.0, max(0.05, 1.0 / speed))

    @property
    def cycle_s(self) -> float:
        """The robot seconds of one cycle: working, recharging and parked."""
        return self.parked_s + self.working_s + self.recharging_s

    def _where(self, t: float) -> tuple[int, float] | None:
        """(jobs begun before this cycle, robot seconds into it) of robot time `t`, each cycle
        beginning with its job; None before the first job."""
        if t < self.first_job_s:
            return None
        n, c = divmod(t - self.first_job_s, self.cycle_s)
        return int(n), c

    def device_msg(self, t: float) -> dict[str, Any]:
        """The robot's device status at robot time `t`: its planning and recharging status,
        battery, phase and Wi-Fi details."""
        where = self._where(t)
        msg = {
            "planning_status": 0,
            "planning_paused": 2,
            "working_state": 0,
            "recharging_status": 0,
            "battery": 100,
            "phase": "parked",
        }
        if where is not None and where[1] < self.working_s:
            w = where[1]
            pause_from = (self.working_s - self.pause_s) / 2
            paused = pause_from <= w < pause_from + self.pause_s
            msg.update(
                planning_status=1 + min(2, int(3 * w / self.working_s)),
                planning_paused=1 if paused else 0,
                working_state=1,
                battery=round(100 - 60 * w / self.working_s),
                phase="paused" if paused else "working",
            )
        elif where is not None and where[1] < self.working_s + self.recharging_s:
            msg.update(
                recharging_status=1,
                phase="recharging",
                battery=round(40 + 60 * (where[1] - self.working_s) / self.recharging_s),
            )
        msg["wifi_connection"] = self.wifi(t)
        return msg

    def heartbeat(self, t: float) -> dict[str, Any]:
        """The robot's heartbeat at robot time `t`: whether it is awake, and its battery."""
        where = self._where(t)
        # Awake while working and for `awake_after_s` after each job; asleep before the first.
        awake = where is not None and (where[1] < self.working_s or where[1] - self.working_s < self.awake_after_s)
        return {"working_state": 1 if awake else 0, "battery": self.device_msg(t)["battery"]}

    def plan_feedback(self, t: float) -> dict[str, Any]:
        """The progress of the robot's current or last job at robot time `t`; before the first
        job, that there is none yet."""
        where = self._where(t)
        if where is None:
            # No job has run yet: there is no progress to give, and nothing is done.
            return {"job": 0, "done": False, "no_job_yet": True}
        n, w = where
        if w < self.working_s:
            pause_from = (self.working_s - self.pause_s) / 2
            worked = w - min(max(w - pause_from, 0.0), self.pause_s)
            share = worked / (self.working_s - self.pause_s)
            return {
                "job": n + 1,
                "percent": round(100 * share, 1),
                "area_m2": round(JOB_AREA_M2 * share, 1),
                "elapsed_s": round(w, 1),
                "done": False,
            }
        return {
            "job": n + 1,
            "percent": 100.0,
            "area_m2": JOB_AREA_M2,
            "elapsed_s": round(self.working_s, 1),
            "done": True,
        }

    def wifi(self, t: float) -> dict[str, Any]:
        """The robot's Wi-Fi details, the same at any time."""
        return {"name": WIFI_NAME, "rssi": -50, "ip": "127.0.0.1"}

    def answer(self, what: str, t: float) -> dict[str, Any] | None:
        """The answer to the request `what` ("device_msg", "plan_feedback" or "wifi") at robot
        time `t`; None for another."""
        read = {"device_msg": self.device_msg, "plan_feedback": self.plan_feedback, "wifi": self.wifi}.get(what)
        return None if read is None else read(t)

    def describe(self, t: float | None) -> str:
        """A line for the user: the robot time and the robot's phase."""
        t = t or 0.0
        return f"robot time {t:.0f} s, {self.device_msg(t)['phase']}"

    def pushes(self, t: float, now: float, links: Iterable[_Client]) -> list[tuple[_Client, Frames]]:
        """The heartbeats and device statuses due to each link: a heartbeat every
        HEARTBEAT_EVERY_S robot seconds and at once when the robot wakes or sleeps, and to
        streaming links a device status every DEVICE_MSG_EVERY_S robot seconds and at once when
        the robot's status changes. A fresh link hears both at once; otherwise two of a kind
        are at least MIN_PUSH_GAP_S apart."""
        status, beat = self.device_msg(t), self.heartbeat(t)
        key = tuple(
            status[k] for k in ("planning_status", "planning_paused", "working_state", "recharging_status", "phase")
        )
        hb_every = HEARTBEAT_EVERY_S / self.speed
        dm_every = DEVICE_MSG_EVERY_S / self.speed
        due: list[tuple[_Client, Frames]] = []
        for c in links:
            s = c.schedule
            if s is None:
                s = c.schedule = _Schedule()
            # Heartbeats go to every signed-in link; the continuous stream of device messages
            # only to those that asked for it. A change waits for the gap rather than being
            # lost, unless it is undone first.
            hb = c.fresh or (
                (now >= s.next_hb or beat["working_state"] != s.last_awake) and now - s.last_hb >= MIN_PUSH_GAP_S
            )
            dm = c.streaming and (
                c.fresh or ((now >= s.next_dm or key != s.last_status) and now - s.last_dm >= MIN_PUSH_GAP_S)
            )
            c.fresh = False
            frames: Frames = []
            if hb:
                s.next_hb, s.last_hb, s.last_awake = now + hb_every, now, beat["working_state"]
                frames.append(("HeartBeat", beat))
            if dm:
                s.next_dm, s.last_dm, s.last_status = now + dm_every, now, key
                frames.append(("DeviceMSG", status))
            if frames:
                due.append((c, frames))
        return due


class SimRobot:
    """A simulated robot on a loopback port. Without a `source` it runs a job cycle of its own
    (`JobCycle`, made of the phase lengths given), `speed` times faster than real time; with one,
    it says what the source says, on the same clock."""

    def __init__(
        self,
        serial: str | None = None,
        key: str | bytes | None = None,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        speed: float = 1.0,
        discovery_port: int | None = None,
        parked_s: float = PARKED_S,
        working_s: float = 1800.0,
        pause_s: float = 120.0,
        recharging_s: float = 600.0,
        awake_after_s: float = 300.0,
        cycle_s: float | None = None,
        first_job_s: float | None = None,
        source: Source | None = None,
    ) -> None:
        if speed <= 0:
            raise ValueError("speed must be positive")
        if source is None:
            if min(parked_s, working_s, recharging_s) <= 0 or not 0 <= pause_s < working_s:
                raise ValueError("phase lengths must be positive and the pause shorter than the job")
            if first_job_s is not None and not first_job_s >= 0:
                raise ValueError("the time before the first job cannot be negative")
            if cycle_s is not None:
                scale = cycle_s / (parked_s + working_s + recharging_s)
                parked_s, working_s, pause_s, recharging_s = (
                    parked_s * scale,
                    working_s * scale,
                    pause_s * scale,
                    recharging_s * scale,
                )
            source = JobCycle(
                speed=float(speed),
                first_job_s=parked_s if first_job_s is None else first_job_s,
                parked_s=parked_s,
                working_s=working_s,
                pause_s=pause_s,
                recharging_s=recharging_s,
                awake_after_s=awake_after_s,
            )
        elif serial is not None and source.serial is not None and serial != source.serial:
            raise ValueError(f"the source speaks for robot {source.serial}, not {serial}")
        self.source: Source = source
        self.serial: str = serial or source.serial or f"SIM{secrets.token_hex(4).upper()}"
        # A key of its own is 128 random bits.
        self._given_key = key if key is not None else secrets.token_urlsafe(16)
        self._key = wire.key_bytes(self._given_key)
        self._host = _loopback(host)
        self._port = port
        self.speed: float = float(speed)
        self._discovery_port = discovery_port
        self.discovery_address: tuple[str, int] | None = None
        self.keep_active_count: int = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._clients: set[_Client] = set()
        self._threads: list[threading.Thread] = []
        self._listener: socket.socket | None = None
        self._vacated: list[socket.socket] = []  # the ports it moved from, held until it stops
        self._udp: socket.socket | None = None
        self._refuse = False
        self._silent = False
        self._t0: float | None = None
        self._started = False

    @property
    def key(self) -> str | bytes:
        """The sign-in key (generated when none was given), for the caller that owns this robot."""
        return self._given_key

    @property
    def address(self) -> tuple[str, int]:
        """The (host, port) the robot listens on; the port is known once started."""
        return self._host, self._port

    def __repr__(self) -> str:
        return f"SimRobot(serial={self.serial!r}, address={self.address!r}, speed={self.speed})"

    def __enter__(self) -> SimRobot:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # lifecycle

    def start(self) -> SimRobot:
        """Listen on the port (and the discovery port, when given) and start the robot's
        threads; itself. Nothing when started already; RuntimeError once stopped."""
        with self._lock:
            if self._stop.is_set():
                raise RuntimeError("a stopped simulated robot cannot be started again")
            if self._started:
                return self
            listener = _listen(self._host, self._port)
            udp = None
            try:
                if self._discovery_port is not None:
                    udp = socket.socket(socket.AF_INET6 if ":" in self._host else socket.AF_INET, socket.SOCK_DGRAM)
                    udp.bind((self._host, self._discovery_port))
                    udp.settimeout(0.5)
                    self.discovery_address = udp.getsockname()[:2]
            except OSError:
                listener.close()
                if udp is not None:
                    udp.close()
                raise
            self._started = True
            self._listener, self._udp = listener, udp
            self._port = listener.getsockname()[1]
            if not self.source.clock_from_first_link:
                self._t0 = time.monotonic()
            self._spawn(self._accept_loop, "sim-accept", listener)
            self._spawn(self._clock_loop, "sim-clock")
            if udp is not None:
                self._spawn(self._discovery_loop, "sim-discovery", udp)
        log.info("simulated robot %s listening on %s:%s", self.serial, self._host, self._port)
        return self

    def stop(self) -> None:
        """Stop for good: close the ports and every link and wait for the robot's threads."""
        self._stop.set()
        with self._lock:
            listener, self._listener = self._listener, None
            udp, self._udp = self._udp, None
            vacated, self._vacated = self._vacated, []
            threads = list(self._threads)
        for sock in (listener, udp, *vacated):
            close_socket(sock)
        self.drop_links()
        for t in threads:
            if t is not threading.current_thread():
                t.join(timeout=5.0)

    def _spawn(self, target: Callable[..., object], name: str, *args: object) -> None:
        t = threading.Thread(target=target, name=name, args=args, daemon=True)
        self._threads = [x for x in self._threads if x.is_alive()] + [t]
        t.start()

    # faults

    def refuse_sign_in(self, flag: bool = True) -> None:
        """Refuse every sign-in from now on (with `flag` false, accept them again)."""
        with self._lock:
            self._refuse = bool(flag)

    def go_silent(self, flag: bool = True) -> None:
        """Say nothing from now on, to any link, while keeping the links open (with `flag`
        false, speak again)."""
        with self._lock:
            self._silent = bool(flag)

    def drop_links(self) -> None:
        """Close every link to the robot; the robot goes on listening."""
        with self._lock:
            clients = list(self._clients)
        for c in clients:
            c.close()

    def move_port(self) -> int:
        """Listen on a new free loopback port instead of the current one; drops every link."""
        with self._lock:
            if not self._started or self._stop.is_set():
                raise RuntimeError("the simulated robot is not running")
            old = self._listener
            self._listener = _listen(self._host, 0)
            self._port = self._listener.getsockname()[1]
            self._spawn(self._accept_loop, "sim-accept", self._listener)
        vacated = (old.family, old.getsockname()) if old is not None else None
        close_socket(old)
        if vacated is not None:
            # The old port stays bound, not listening: a link to it is refused, as to the
            # address of a robot that has gone, and no other program's robot answers there.
            hold = socket.socket(vacated[0], socket.SOCK_STREAM)
            try:
                hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                hold.bind(vacated[1][:2])
            except OSError:
                hold.close()
            else:
                with self._lock:
                    self._vacated.append(hold)
        self.drop_links()
        log.info("simulated robot %s moved to port %s", self.serial, self._port)
        return self._port

    # what it says

    def sim_time(self) -> float:
        """Robot seconds since the clock started; 0 until it has."""
        t0 = self._t0
        return 0.0 if t0 is None else (time.monotonic() - t0) * self.speed

    def device_msg(self, t: float | None = None) -> dict[str, Any] | None:
        """The device status the robot gives at robot time `t` (now, when None)."""
        return self.source.answer("device_msg", self.sim_time() if t is None else t)

    def plan_feedback(self, t: float | None = None) -> dict[str, Any] | None:
        """The job progress the robot gives at robot time `t` (now, when None)."""
        return self.source.answer("plan_feedback", self.sim_time() if t is None else t)

    def wifi(self, t: float | None = None) -> dict[str, Any] | None:
        """The Wi-Fi details the robot gives at robot time `t` (now, when None)."""
        return self.source.answer("wifi", self.sim_time() if t is None else t)

    def describe(self) -> str:
        """Where the robot's source stands, as a line for the user."""
        return self.source.describe(None if self._t0 is None else self.sim_time())

    # serving

    def _accept_loop(self, listener: socket.socket) -> None:
        while not self._stop.is_set() and listener is self._listener:
            try:
                sock, peer = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.settimeout(SOCKET_TIMEOUT_S)
            client = _Client(sock, f"{peer[0]}:{peer[1]}")
            with self._lock:
                if self._stop.is_set():
                    client.close()
                    return
                self._clients.add(client)
                self._spawn(self._serve, "sim-client", client)

    def _serve(self, client: _Client) -> None:
        try:
            self._converse(client)
        except OSError:
            pass
        finally:
            client.close()
            with self._lock:
                self._clients.discard(client)

    def _converse(self, client: _Client) -> None:
        robot_nonce = wire.new_nonce()
        with self._lock:
            silent = self._silent
        if not silent:
            client.send_line({"protocol": PROTOCOL, "nonce": robot_nonce})
        deadline = time.monotonic() + wire.SIGN_IN_TIMEOUT_S
        while True:
            try:
                frame = client.wire.read_line(deadline, SOCKET_TIMEOUT_S)
            except (TimeoutError, SignInFailed) as exc:
                log.info("simulated robot %s ended a sign-in from %s: %s", self.serial, client.peer, exc)
                return
            if frame is None:
                return
            with self._lock:
                silent, refuse = self._silent, self._refuse
            if not silent:
                break
        if not self._sign_in(client, frame, robot_nonce, refuse):
            return
        while not client.closed:
            try:
                content = client.wire.read_frame()
            except TimeoutError:
                continue
            except Tampering as exc:
                _told.warning(
                    (self.serial, client.peer.rpartition(":")[0]),
                    "simulated robot %s closed the link from %s: %s",
                    self.serial,
                    client.peer,
                    exc,
                )
                return
            if content is None:
                return
            with self._lock:
                silent = self._silent
            if silent:
                continue
            try:
                request = json.loads(content)
            except (ValueError, RecursionError):
                request = None
            if isinstance(request, dict):
                rid = request.get("id") if isinstance(request.get("id"), int) else None
                client.send({"id": rid, **self._answer(client, request)})

    def _sign_in(self, client: _Client, frame: dict[str, Any], robot_nonce: str, refuse: bool) -> bool:
        version = frame.get("protocol", 1)
        if version != PROTOCOL:
            log.info("simulated robot %s refused a link of another protocol from %s", self.serial, client.peer)
            client.send_line(
                {"ok": False, "protocol": PROTOCOL, "error": f"this robot speaks link protocol {PROTOCOL}"}
            )
            return False
        link_nonce, stream = frame.get("nonce"), frame.get("stream") is True
        ok = (
            frame.get("op") == "sign_in"
            and not refuse
            and frame.get("serial") == self.serial
            and wire.nonce_ok(link_nonce)
            and link_nonce != robot_nonce
            and wire.proves(frame.get("proof"), self._key, "link", self.serial, robot_nonce, link_nonce, stream)
        )
        if not ok:
            log.info("simulated robot %s refused a sign-in from %s", self.serial, client.peer)
            client.send_line({"ok": False, "error": "sign-in refused"})
            return False
        assert isinstance(link_nonce, str)  # nonce_ok() said so
        incoming, outgoing = wire.session_keys(self._key, self.serial, robot_nonce, link_nonce)
        client.wire.open_with(incoming)
        client.sock.settimeout(SOCKET_TIMEOUT_S)  # the sign-in may have left a shorter one
        with client.send_lock:
            # The answer goes out before the first sealed frame, which the clock may send as
            # soon as the link counts as signed in.
            if not client._send_locked(
                wire.encode_line(
                    {
                        "ok": True,
                        "streaming": stream,
                        "proof": wire.proof(self._key, "robot", self.serial, robot_nonce, link_nonce, stream),
                    }
                )
            ):
                return False
            client.sealer = wire.Sealer(outgoing)
        with self._lock:
            client.streaming = client.fresh = stream
            client.authed = True
            if self._t0 is None:
                self._t0 = time.monotonic()
        return True

    def _answer(self, client: _Client, frame: dict[str, Any]) -> dict[str, Any]:
        op = frame.get("op")
        if op == "set_stream":
            with self._lock:
                client.streaming = client.fresh = frame.get("on") is True
            return {"ok": True, "streaming": client.streaming}
        if frame.get("serial") != self.serial:
            return {"ok": False, "error": "unknown serial"}
        if op == "keep_app_active":
            with self._lock:
                self.keep_active_count += 1
            return {"ok": True}
        if op == "get":
            what = frame.get("what")
            if what in ("device_msg", "plan_feedback", "wifi"):
                data = self.source.answer(what, self.sim_time())
                if data is None:
                    return {"ok": False, "error": f"nothing to answer {what} with"}
                return {"ok": True, "data": data}
        return {"ok": False, "error": "unknown request"}

    def _clock_loop(self) -> None:
        tick = self.source.tick_s
        while not self._stop.wait(tick):
            t, now = self.sim_time(), time.monotonic()
            with self._lock:
                # A silent robot sends to no one; its source still moves on with the clock.
                links = [] if self._silent else [c for c in self._clients if c.authed and not c.closed]
                due = self.source.pushes(t, now, links) if self._t0 is not None else []
            for c, frames in due:
                for name, data in frames:
                    c.push(name, data)

    def _discovery_loop(self, udp: socket.socket) -> None:
        while not self._stop.is_set():
            try:
                data, peer = udp.recvfrom(4096)
            except TimeoutError:
                continue
            except OSError:
                return
            try:
                ask = json.loads(data)
            except (ValueError, RecursionError):
                continue
            if not isinstance(ask, dict) or ask.get("find") != self.serial:
                continue
            answer = {"serial": self.serial, "host": self._host, "port": self._port}
            try:
                udp.sendto(json.dumps(answer).encode(), peer)
            except OSError:
                pass


def start_sim(
    *,
    serial: str | None,
    key: str | bytes | None,
    port: int,
    speed: float,
    host: str = "127.0.0.1",
    discovery_port: int = 0,
    source: Source | None = None,
) -> SimRobot:
    """A started simulated robot, as the commands start one: with its own job cycle or, given a
    `source`, saying what that says; the reasons it cannot start as sentences for the user
    (UserError). The job cycle's first job starts within FIRST_JOB_WITHIN_S real seconds,
    whatever the speed."""
    try:
        sim = SimRobot(
            serial=serial,
            key=key,
            host=host,
            port=port,
            speed=speed,
            discovery_port=discovery_port,
            first_job_s=min(PARKED_S, FIRST_JOB_WITHIN_S * speed),
            source=source,
        )
        return sim.start()
    except ValueError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            which = f"port {port}" if not discovery_port else f"port {port} or {discovery_port}"
            raise UserError(
                f"{which} on {host} is in use; choose another, or leave the option out for a free one"
            ) from None
        raise UserError(f"cannot start the simulated robot on {host}: {exc.strerror or exc}") from None
