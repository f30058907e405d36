"""The robot link: one TCP connection to the robot, signed in both ways with the shared key and
sealed from then on (`tamberlo.wire`), carrying requests with matching replies and the robot's
message stream."""

from __future__ import annotations

import errno
import itertools
import json
import logging
import os
import queue
import select
import socket
import threading
import time
from typing import Any

from tamberlo import facts, wire
from tamberlo.budget import Budget, Losses
from tamberlo.facts import address_text
from tamberlo.messages import Message
from tamberlo.throttle import Throttle
from tamberlo.wire import MAX_FRAME_BYTES, PROTOCOL, ProtocolMismatch, SignInFailed, Tampering

log: logging.Logger = logging.getLogger(__name__)

# What the stream keeps waiting to be recorded, by default, in bytes. A waiting message holds
# its data as it came, and ENTRY_BYTES beside it (its tuple, name and time, measured with
# tracemalloc over a queue of 100,000 of them: 176 bytes each, rounded up).
BACKLOG_BYTES = 8 * 1024 * 1024
ENTRY_BYTES = 200
_CONNECT_STEP_S = 0.1  # how often a connect in progress looks whether it was cut off
_CLOSED = object()
_WAKE = object()
_told = Throttle(log)

__all__ = [
    "AuthenticationError",
    "Cutoff",
    "ProtocolMismatch",
    "RequestError",
    "RobotNotProven",
    "SignInFailed",
    "Tampering",
    "Transport",
    "locate",
]


class AuthenticationError(Exception):
    """The robot refused the sign-in, or could not prove that it holds the key."""


class RobotNotProven(ConnectionError):
    """The robot signed the link in but could not prove that it holds the key: it may be
    another device at its address, or hold another key. Not a refused sign-in."""


class RequestError(Exception):
    """The robot answered a request with an error."""


class Cutoff:
    """A way for another thread to give up a robot's links: `sign_ins()` closes the sockets of
    those still connecting or signing in, `everything()` those of every link and makes each
    later one fail at once. Hand one to each Transport of the robot."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._signing_in: set[socket.socket] = set()
        self._signed_in: set[socket.socket] = set()
        self.cut: bool = False

    def enter(self, sock: socket.socket) -> None:
        """Note `sock` as connecting or signing in; raises ConnectionError once `everything()`
        has given up the links."""
        with self._lock:
            if self.cut:
                raise ConnectionError("the link was given up: recording is ending")
            self._signing_in.add(sock)

    def signed_in(self, sock: socket.socket) -> None:
        """Note `sock` as signed in."""
        with self._lock:
            self._signing_in.discard(sock)
            self._signed_in.add(sock)

    def leave(self, sock: socket.socket) -> None:
        """Forget `sock`, whose link has ended."""
        with self._lock:
            self._signing_in.discard(sock)
            self._signed_in.discard(sock)

    def sign_ins(self) -> int:
        """Close the sockets still connecting or signing in; how many there were."""
        with self._lock:
            socks = list(self._signing_in)
        for sock in socks:
            _hang_up(sock)
        return len(socks)

    def everything(self) -> int:
        """Close every socket and fail every later link at once; how many sockets there were."""
        with self._lock:
            self.cut = True
            socks = list(self._signing_in | self._signed_in)
        for sock in socks:
            _hang_up(sock)
        return len(socks)


def _hang_up(sock: socket.socket) -> None:
    """Wake whatever waits on `sock` (a read, a send) by shutting it down; it is closed by its owner."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _Pending:
    __slots__ = ("event", "reply", "error")

    def __init__(self) -> None:
        self.event = threading.Event()
        self.reply: dict[str, Any] | None = None
        self.error: Exception | None = None


class Transport:
    """A signed-in, sealed link to one robot; safe to use from several threads at once.

    Every wait has a deadline: connecting `timeout_s`, the whole sign-in wire.SIGN_IN_TIMEOUT_S
    (and `timeout_s` between two of its pieces), a request `timeout_s` from asking to its reply,
    sending included. The messages the robot streams wait for `recv` within `backlog` (a
    budget in bytes, by default BACKLOG_BYTES of its own); those that do not fit are dropped
    and counted in `losses`. With `cutoff`, another thread can give the link up."""

    def __init__(
        self,
        host: str,
        port: int,
        serial: str,
        key: str | bytes,
        *,
        timeout_s: float = 3.0,
        stream: bool = True,
        backlog: Budget | None = None,
        losses: Losses | None = None,
        cutoff: Cutoff | None = None,
    ) -> None:
        self._key = wire.key_bytes(key)
        self.serial: str = serial
        self.host: str = address_text(host, int(port))
        self.timeout_s: float = float(timeout_s)
        self._stream = bool(stream)
        self._streaming = False
        self._send_lock = threading.Lock()
        self._lock = threading.Lock()
        self._pending: dict[int, _Pending] = {}
        self._ids = itertools.count(1)
        # (name, data, ts, size) of each push, then _WAKE or _CLOSED
        self._queue: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._backlog = backlog if backlog is not None else Budget(BACKLOG_BYTES)
        self.losses: Losses = losses if losses is not None else Losses()
        self.malformed: int = 0  # frames of the robot's that made no sense, since signing in
        self._cutoff = cutoff if cutoff is not None else Cutoff()
        self._closed = False
        self._down = False
        self._why_down: str | None = None
        self._last_mono: float | None = None
        self.last_message_at: float | None = None
        self._sock = self._connect(host, int(port))
        try:
            self._wire = wire.Wire(self._sock)
            self._sign_in()
            self._sock.settimeout(self.timeout_s)
            self._cutoff.signed_in(self._sock)
        except BaseException:
            self._cutoff.leave(self._sock)
            self._sock.close()
            raise
        self._reader = threading.Thread(target=self._read_loop, name="transport-reader", daemon=True)
        self._reader.start()
        log.info("signed in to robot %s at %s", serial, self.host)

    def __repr__(self) -> str:
        return f"Transport(host={self.host!r}, serial={self.serial!r}, connected={self.connected})"

    def __enter__(self) -> Transport:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # connecting and signing in

    def _connect(self, host: str, port: int) -> socket.socket:
        """A connected socket, within `timeout_s` and unless the link is cut off meanwhile."""
        deadline = time.monotonic() + self.timeout_s
        try:
            addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except OSError as exc:
            raise ConnectionError(f"cannot reach the robot at {self.host}: {exc}") from exc
        failure: OSError | None = None
        for family, kind, proto, _, address in addresses:
            sock = socket.socket(family, kind, proto)
            try:
                self._cutoff.enter(sock)
            except ConnectionError:
                sock.close()
                raise
            try:
                self._connect_one(sock, address, deadline)
                return sock
            except OSError as exc:
                failure = exc
                self._cutoff.leave(sock)
                sock.close()
                if self._cutoff.cut or isinstance(exc, TimeoutError):
                    break
        if isinstance(failure, TimeoutError):
            raise TimeoutError(f"the robot at {self.host} did not answer within {self.timeout_s} s") from failure
        if self._cutoff.cut:
            raise ConnectionError(f"the link to {self.host} was given up: recording is ending")
        raise ConnectionError(f"cannot reach the robot at {self.host}: {failure}") from failure

    def _connect_one(self, sock: socket.socket, address: tuple[Any, ...], deadline: float) -> None:
        sock.setblocking(False)
        code = sock.connect_ex(address)
        while code in (errno.EINPROGRESS, errno.EALREADY, errno.EWOULDBLOCK):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("connect timed out")
            if self._cutoff.cut:
                raise ConnectionError("given up")
            # poll, not select: a job of many robots has descriptors past select's reach.
            poller = select.poll()
            poller.register(sock, select.POLLOUT)
            if poller.poll(1000 * min(left, _CONNECT_STEP_S)):
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if code:
            raise OSError(code, os.strerror(code))
        sock.setblocking(True)

    def _sign_in(self) -> None:
        deadline = time.monotonic() + wire.SIGN_IN_TIMEOUT_S
        hello = self._sign_in_line(deadline)
        version = hello.get("protocol", 1 if "challenge" in hello else None)
        if version is None:
            raise SignInFailed(f"the robot at {self.host} sent no sign-in hello")
        if version != PROTOCOL:
            raise ProtocolMismatch(self._other_version(version))
        robot_nonce = hello.get("nonce")
        if not wire.nonce_ok(robot_nonce):
            raise SignInFailed(f"the robot at {self.host} sent no usable sign-in nonce")
        link_nonce, serial = wire.new_nonce(), str(self.serial)
        self._send_line(
            deadline,
            {
                "op": "sign_in",
                "protocol": PROTOCOL,
                "serial": serial,
                "nonce": link_nonce,
                "stream": self._stream,
                "proof": wire.proof(self._key, "link", serial, robot_nonce, link_nonce, self._stream),
            },
        )
        reply = self._sign_in_line(deadline)
        if reply.get("ok") is not True:
            theirs = reply.get("protocol")
            if theirs is not None and theirs != PROTOCOL:
                raise ProtocolMismatch(self._other_version(theirs))
            raise AuthenticationError(f"the robot at {self.host} refused the sign-in for {self.serial}")
        streaming = reply.get("streaming") is True
        if not wire.proves(reply.get("proof"), self._key, "robot", serial, robot_nonce, link_nonce, streaming):
            raise RobotNotProven(
                f"the robot at {self.host} did not prove it holds the key: another device may "
                "answer at its address, or it holds another key"
            )
        outgoing, incoming = wire.session_keys(self._key, serial, robot_nonce, link_nonce)
        self._sealer = wire.Sealer(outgoing)
        self._wire.open_with(incoming)
        self._streaming = streaming

    def _other_version(self, version: object) -> str:
        theirs = version if isinstance(version, int) and not isinstance(version, bool) else "an unknown version"
        return f"the robot at {self.host} speaks link protocol {theirs}; this program speaks protocol {PROTOCOL}"

    def _sign_in_line(self, deadline: float) -> dict[str, Any]:
        try:
            frame = self._wire.read_line(deadline, self.timeout_s)
        except SignInFailed as exc:
            raise SignInFailed(f"the robot at {self.host} {exc}") from None
        except TimeoutError as exc:
            raise TimeoutError(
                f"the robot at {self.host} did not finish the sign-in in time "
                f"({self.timeout_s:g} s between two answers, {wire.SIGN_IN_TIMEOUT_S:g} s "
                "in all)"
            ) from exc
        except OSError as exc:
            raise self._sign_in_broke(exc) from exc
        if frame is None:
            raise self._sign_in_broke(None)
        self._heard()
        return frame

    def _send_line(self, deadline: float, frame: dict[str, Any]) -> None:
        try:
            self._sock.settimeout(max(0.001, min(self.timeout_s, deadline - time.monotonic())))
            self._sock.sendall(wire.encode_line(frame))
        except TimeoutError as exc:
            raise TimeoutError(f"the robot at {self.host} took no sign-in within {self.timeout_s:g} s") from exc
        except OSError as exc:
            raise self._sign_in_broke(exc) from exc

    def _sign_in_broke(self, exc: OSError | None) -> ConnectionError:
        if self._cutoff.cut:
            return ConnectionError(f"the link to {self.host} was given up: recording is ending")
        if exc is None:
            return ConnectionError(f"the robot at {self.host} closed the link during sign-in")
        return ConnectionError(f"the link to {self.host} failed during sign-in: {exc}")

    # state

    @property
    def connected(self) -> bool:
        """Whether the link is up: neither gone down nor closed."""
        return not (self._down or self._closed)

    @property
    def seconds_since_message(self) -> float | None:
        """Seconds since the robot last said anything; None before it has."""
        last = self._last_mono
        return None if last is None else time.monotonic() - last

    @property
    def streaming(self) -> bool:
        """Whether the robot's continuous stream is on, as it last said, on a link that is
        up."""
        return self._streaming and self.connected

    @property
    def stream(self) -> bool:
        """The stream state wanted of the robot; setting it tells the robot at once."""
        return self._stream

    @stream.setter
    def stream(self, flag: bool) -> None:
        """Record the wanted stream state and tell the robot without waiting for its answer."""
        self._stream = bool(flag)
        if self.connected:
            try:
                self._send(
                    {"op": "set_stream", "id": next(self._ids), "on": self._stream}, time.monotonic() + self.timeout_s
                )
            except OSError as exc:
                log.warning("could not switch the stream on %s: %s", self.host, exc)

    def set_stream(self, flag: bool) -> bool:
        """Switch the robot's continuous stream and wait for its answer; returns the state."""
        self._stream = bool(flag)
        self._request({"op": "set_stream", "on": self._stream})
        return self._streaming

    # requests

    def fetch_device_msg(self, serial: str) -> dict[str, Any]:
        """Ask the robot for its device status; its data (empty when it gave none). Raises
        RequestError when the robot refuses, TimeoutError when it does not answer in time,
        ConnectionError when the link is down."""
        return self._get("device_msg", serial)

    def fetch_plan_feedback(self, serial: str) -> dict[str, Any]:
        """Ask the robot for its job's progress; its data (empty when it gave none). Raises as
        `fetch_device_msg`."""
        return self._get("plan_feedback", serial)

    def fetch_wifi(self, serial: str) -> dict[str, Any]:
        """Ask the robot for its Wi-Fi details; their data (empty when it gave none). Raises as
        `fetch_device_msg`."""
        return self._get("wifi", serial)

    def keep_app_active(self, serial: str) -> None:
        """Tell the robot that the app is active, and wait for its answer. Raises as
        `fetch_device_msg`."""
        self._request({"op": "keep_app_active", "serial": serial})

    def _get(self, what: str, serial: str) -> dict[str, Any]:
        data = self._request({"op": "get", "what": what, "serial": serial}).get("data")
        return data if isinstance(data, dict) else {}

    def _request(self, frame: dict[str, Any]) -> dict[str, Any]:
        op = frame["op"]
        deadline = time.monotonic() + self.timeout_s
        pending = _Pending()
        with self._lock:
            if not self.connected:
                raise self._down_error()
            rid = next(self._ids)
            self._pending[rid] = pending
        try:
            self._send({**frame, "id": rid}, deadline)
            if not pending.event.wait(max(0.0, deadline - time.monotonic())):
                raise TimeoutError(f"the robot at {self.host} did not answer {op} within {self.timeout_s} s")
        finally:
            with self._lock:
                self._pending.pop(rid, None)
        if pending.error is not None:
            raise pending.error
        reply = pending.reply or {}
        if reply.get("ok") is not True:
            raise RequestError(f"the robot at {self.host} refused {op}: {reply.get('error', 'no reason given')}")
        return reply

    def _send(self, frame: dict[str, Any], deadline: float) -> None:
        """Seal and send `frame` before `deadline`; a send cut short ends the link, since the
        robot could read nothing after it."""
        content = json.dumps(frame, separators=(",", ":")).encode()
        if not self._send_lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise TimeoutError(
                f"the link to {self.host} could not send within {self.timeout_s} s: the robot takes nothing in"
            )
        try:
            data = self._sealer.seal(content)
            left = deadline - time.monotonic()
            if left >= self.timeout_s:
                self._sock.sendall(data)  # within the socket's own timeout, timeout_s
            else:
                self._sock.settimeout(max(0.001, left))
                try:
                    self._sock.sendall(data)
                finally:
                    self._sock.settimeout(self.timeout_s)  # the reader's wait between two frames
        except OSError as exc:
            self._link_down(f"send failed: {exc}")
            raise ConnectionError(f"the link to {self.host} is down: {exc}") from exc
        finally:
            self._send_lock.release()

    # stream

    def recv(self, timeout_s: float | None = None) -> Message | None:
        """The next streamed message, None when none came in time (or `wake()` was called);
        ConnectionError once the link is down and every message received before has been
        handed out."""
        deadline = None if timeout_s is None else time.monotonic() + timeout_s
        while True:
            try:
                if deadline is None:
                    item = self._queue.get()
                else:
                    left = deadline - time.monotonic()
                    item = self._queue.get(timeout=left) if left > 0 else self._queue.get_nowait()
            except queue.Empty:
                return None
            if item is _WAKE:
                return None
            if item is _CLOSED:
                self._queue.put(_CLOSED)
                raise self._down_error()
            name, data, ts, size = item
            self._backlog.give(size)
            try:
                value = json.loads(data)
            except (ValueError, RecursionError):
                value = None
            if isinstance(value, dict):
                return Message(topic=facts.topic(self.serial, name), ts=ts, data=value, raw=None)
            self._malformed(len(data))

    def wake(self) -> None:
        """Make a `recv` waiting now (or the next one) return None at once."""
        self._queue.put(_WAKE)

    def _read_loop(self) -> None:
        reason = "closed by the robot"
        try:
            while not self._closed:
                try:
                    content = self._wire.read_frame()
                except TimeoutError:
                    continue
                if content is None:
                    break
                self._heard()
                self._dispatch(content)
        except Tampering as exc:
            reason = f"{exc}, as it would if it was tampered with on the way"
        except OSError as exc:
            reason = str(exc)
        except Exception:
            log.exception("link reader for %s failed", self.host)
            reason = "reader failed"
        self._link_down(reason)

    def _heard(self) -> None:
        self._last_mono = time.monotonic()
        self.last_message_at = time.time()

    def _dispatch(self, content: bytes) -> None:
        if content[:1] == wire.PUSH:
            push = wire.split_push(content)
            if push is None:
                self._malformed(len(content))
                return
            name, data = push
            size = len(data) + ENTRY_BYTES
            if self._closed or not self._backlog.take(size):
                if not self._closed:
                    self.losses.add("link_backlog")
                    _told.warning(
                        self.host,
                        "the robot at %s sends faster than its messages are recorded: %s dropped so far",
                        self.host,
                        f"{self.losses.total:,}",
                    )
                return
            self._queue.put((name, data, time.time(), size))
            return
        try:
            frame = json.loads(content) if content[:1] == b"{" else None
        except (ValueError, RecursionError):
            frame = None
        if not isinstance(frame, dict):
            self._malformed(len(content))
            return
        rid = frame.get("id")
        if not isinstance(rid, int):
            _told.warning(self.host, "dropped an unrecognised frame from %s", self.host)
            return
        if isinstance(frame.get("streaming"), bool) and frame.get("ok") is True:
            self._streaming = frame["streaming"]
        with self._lock:
            pending = self._pending.get(rid)
        if pending is not None:
            pending.reply = frame
            pending.event.set()

    def _malformed(self, size: int) -> None:
        self.malformed += 1
        _told.warning(self.host, "dropped a malformed frame of %s bytes from %s", size, self.host)

    def _down_error(self) -> ConnectionError:
        why = self._why_down
        return ConnectionError(f"the link to {self.host} is down" + (f": {why}" if why else ""))

    def _link_down(self, reason: str) -> None:
        with self._lock:
            if self._down:
                return
            self._down = True
            self._why_down = None if self._closed else reason
            pending = list(self._pending.values())
        for p in pending:
            p.error = ConnectionError(f"the link to {self.host} went down")
            p.event.set()
        self._queue.put(_CLOSED)
        if not self._closed:
            # Once for each link; a peer that keeps making links fail is told of a few times.
            _told.warning(self.host, "link to %s went down: %s", self.host, reason)
        self._cutoff.leave(self._sock)
        try:
            self._sock.close()
        except OSError:
            pass

    def close(self) -> None:
        """End the link; what the robot sent and no one took is given back to the backlog."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        _hang_up(self._sock)
        self._link_down("closed")
        if self._reader is not threading.current_thread():
            self._reader.join(timeout=5.0)
        self._give_back()

    def _give_back(self) -> None:
        while True:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                break
            if isinstance(item, tuple):
                self._backlog.give(item[3])
        self._queue.put(_CLOSED)


def locate(serial: str, discovery_port: int, *, host: str = "127.0.0.1", timeout_s: float = 1.0) -> str | None:
    """Ask the robot's discovery responder where `serial` listens; "host:port" or None."""
    deadline = time.monotonic() + timeout_s
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((host, int(discovery_port)))
        try:
            sock.send(json.dumps({"find": serial}).encode())
        except OSError as exc:
            log.debug("discovery request to %s failed: %s", host, exc)
            return None
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            try:
                data = sock.recv(MAX_FRAME_BYTES)
            except TimeoutError:
                return None
            except OSError as exc:
                log.debug("discovery answer from %s failed: %s", host, exc)
                return None
            try:
                answer = json.loads(data)
            except (ValueError, RecursionError):
                continue
            if not isinstance(answer, dict) or answer.get("serial") != serial:
                continue
            found_host, port = answer.get("host"), answer.get("port")
            if (
                isinstance(found_host, str)
                and found_host
                and isinstance(port, int)
                and not isinstance(port, bool)
                and 0 < port < 65536
            ):
                return address_text(found_host, port)
