"""The robot link: one TCP connection to the robot, signed in with its key, carrying
requests with matching replies and the robot's message stream as newline-delimited JSON."""

from __future__ import annotations

import hashlib
import hmac
import itertools
import json
import logging
import queue
import re
import secrets
import socket
import threading
import time
from typing import Any

from tamberlo import facts
from tamberlo.facts import address_text
from tamberlo.messages import Message

log = logging.getLogger(__name__)

MAX_FRAME_BYTES = 64 * 1024
QUEUE_LIMIT = 10_000
_PUSH_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,63}")
_CLOSED = object()


class AuthenticationError(Exception):
    """The robot refused the sign-in, or could not prove that it holds the key."""


class RequestError(Exception):
    """The robot answered a request with an error."""


def sign(key: bytes, role: str, nonce: str, serial: str) -> str:
    """Proof that the sender of `role` holds `key`, bound to one nonce and one serial."""
    text = f"{role}\n{nonce}\n{serial}".encode()
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def key_bytes(key: str | bytes) -> bytes:
    if isinstance(key, str):
        key = key.encode()
    if not isinstance(key, bytes) or not key:
        raise ValueError("a non-empty sign-in key is required")
    return key


def encode_frame(obj: dict) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


class FrameReader:
    """Splits a socket's bytes into JSON objects, one per line, dropping bad lines."""

    def __init__(self, sock: socket.socket, logger: logging.Logger, peer: str) -> None:
        self._sock = sock
        self._log = logger
        self._peer = peer
        self._buf = bytearray()
        self._skipping = False

    def next(self) -> dict | None:
        """The next well-formed frame, or None at end of stream; socket errors propagate."""
        while True:
            nl = self._buf.find(b"\n")
            if nl >= 0:
                line = bytes(self._buf[:nl])
                del self._buf[: nl + 1]
                if self._skipping:
                    self._skipping = False
                    continue
                if len(line) > MAX_FRAME_BYTES:
                    self._oversized()
                    continue
                frame = self._decode(line)
                if frame is not None:
                    return frame
                continue
            if len(self._buf) > MAX_FRAME_BYTES:
                if not self._skipping:
                    self._oversized()
                self._skipping = True
                self._buf.clear()
            chunk = self._sock.recv(65536)
            if not chunk:
                return None
            self._buf += chunk

    def _oversized(self) -> None:
        self._log.warning("dropped a frame over %s bytes from %s", MAX_FRAME_BYTES, self._peer)

    def _decode(self, line: bytes) -> dict | None:
        if not line.strip():
            return None
        try:
            frame = json.loads(line)
        except (ValueError, RecursionError):
            frame = None
        if not isinstance(frame, dict):
            self._log.warning("dropped a malformed frame of %s bytes from %s", len(line), self._peer)
            return None
        return frame


class _Pending:
    __slots__ = ("event", "reply", "error")

    def __init__(self) -> None:
        self.event = threading.Event()
        self.reply: dict | None = None
        self.error: Exception | None = None


class Transport:
    """A signed-in link to one robot; safe to use from several threads at once."""

    def __init__(self, host: str, port: int, serial: str, key: str | bytes, *,
                 timeout_s: float = 3.0, stream: bool = True) -> None:
        self._key = key_bytes(key)
        self.serial = serial
        self.host = address_text(host, int(port))
        self.timeout_s = float(timeout_s)
        self._stream = bool(stream)
        self._streaming = False
        self._send_lock = threading.Lock()
        self._lock = threading.Lock()
        self._pending: dict[int, _Pending] = {}
        self._ids = itertools.count(1)
        self._queue: queue.Queue = queue.Queue(QUEUE_LIMIT + 1)
        self._dropped = 0
        self._closed = False
        self._down = False
        self._last_mono: float | None = None
        self.last_message_at: float | None = None
        try:
            self._sock = socket.create_connection((host, int(port)), timeout=self.timeout_s)
        except OSError as exc:
            raise ConnectionError(f"cannot reach the robot at {self.host}: {exc}") from exc
        self._frames = FrameReader(self._sock, log, self.host)
        try:
            self._sign_in()
        except BaseException:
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

    # sign-in

    def _sign_in(self) -> None:
        # Challenge and answer both ways: the robot sends a nonce, we answer with an HMAC of it
        # under the key and send a nonce of our own, which the robot must answer in turn.
        # The key itself never crosses the wire.
        hello = self._read_sign_in_frame()
        challenge = hello.get("challenge")
        if not isinstance(challenge, str) or not challenge:
            raise ConnectionError(f"the robot at {self.host} sent no sign-in challenge")
        nonce = secrets.token_hex(16)
        self._send({"op": "sign_in", "id": 0, "serial": self.serial, "stream": self._stream,
                    "proof": sign(self._key, "link", challenge, str(self.serial)), "nonce": nonce})
        reply = self._read_sign_in_frame()
        if reply.get("ok") is not True:
            raise AuthenticationError(f"the robot at {self.host} refused the sign-in for {self.serial}")
        proof = reply.get("proof")
        expected = sign(self._key, "robot", nonce, str(self.serial))
        if not isinstance(proof, str) or not hmac.compare_digest(proof, expected):
            raise AuthenticationError(f"the robot at {self.host} did not prove it holds the key")
        self._streaming = reply.get("streaming") is True

    def _read_sign_in_frame(self) -> dict:
        try:
            frame = self._frames.next()
        except TimeoutError as exc:
            raise TimeoutError(
                f"the robot at {self.host} did not answer the sign-in within {self.timeout_s} s") from exc
        except OSError as exc:
            raise ConnectionError(f"the link to {self.host} failed during sign-in: {exc}") from exc
        if frame is None:
            raise ConnectionError(f"the robot at {self.host} closed the link during sign-in")
        self._heard()
        return frame

    # state

    @property
    def connected(self) -> bool:
        return not (self._down or self._closed)

    @property
    def seconds_since_message(self) -> float | None:
        last = self._last_mono
        return None if last is None else time.monotonic() - last

    @property
    def streaming(self) -> bool:
        return self._streaming and self.connected

    @property
    def stream(self) -> bool:
        return self._stream

    @stream.setter
    def stream(self, flag: bool) -> None:
        """Record the wanted stream state and tell the robot without waiting for its answer."""
        self._stream = bool(flag)
        if self.connected:
            try:
                self._send({"op": "set_stream", "id": next(self._ids), "on": self._stream})
            except OSError as exc:
                log.warning("could not switch the stream on %s: %s", self.host, exc)

    def set_stream(self, flag: bool) -> bool:
        """Switch the robot's continuous stream and wait for its answer; returns the state."""
        self._stream = bool(flag)
        self._request({"op": "set_stream", "on": self._stream})
        return self._streaming

    # requests

    def fetch_device_msg(self, serial: str) -> dict:
        return self._get("device_msg", serial)

    def fetch_plan_feedback(self, serial: str) -> dict:
        return self._get("plan_feedback", serial)

    def fetch_wifi(self, serial: str) -> dict:
        return self._get("wifi", serial)

    def keep_app_active(self, serial: str) -> None:
        self._request({"op": "keep_app_active", "serial": serial})

    def _get(self, what: str, serial: str) -> dict:
        data = self._request({"op": "get", "what": what, "serial": serial}).get("data")
        return data if isinstance(data, dict) else {}

    def _request(self, frame: dict[str, Any]) -> dict:
        op = frame["op"]
        pending = _Pending()
        with self._lock:
            if not self.connected:
                raise ConnectionError(f"the link to {self.host} is down")
            rid = next(self._ids)
            self._pending[rid] = pending
        try:
            self._send({**frame, "id": rid})
            if not pending.event.wait(self.timeout_s):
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

    def _send(self, frame: dict) -> None:
        data = encode_frame(frame)
        try:
            with self._send_lock:
                self._sock.sendall(data)
        except OSError as exc:
            # A frame cut short leaves the stream unreadable, so any failure ends the link.
            self._link_down(f"send failed: {exc}")
            raise ConnectionError(f"the link to {self.host} is down: {exc}") from exc

    # stream

    def recv(self, timeout_s: float | None = None) -> Message | None:
        """The next streamed message, None when none came in time; ConnectionError once
        the link is down and every message received before has been handed out."""
        try:
            item = self._queue.get(timeout=timeout_s) if timeout_s is None or timeout_s > 0 \
                else self._queue.get_nowait()
        except queue.Empty:
            return None
        if item is _CLOSED:
            self._queue.put(_CLOSED)
            raise ConnectionError(f"the link to {self.host} is down")
        return item

    def _read_loop(self) -> None:
        reason = "closed by the robot"
        try:
            while not self._closed:
                try:
                    frame = self._frames.next()
                except TimeoutError:
                    continue
                if frame is None:
                    break
                self._heard()
                self._dispatch(frame)
        except OSError as exc:
            reason = str(exc)
        except Exception:
            log.exception("link reader for %s failed", self.host)
            reason = "reader failed"
        self._link_down(reason)

    def _heard(self) -> None:
        self._last_mono = time.monotonic()
        self.last_message_at = time.time()

    def _dispatch(self, frame: dict) -> None:
        if "id" in frame:
            if isinstance(frame.get("streaming"), bool) and frame.get("ok") is True:
                self._streaming = frame["streaming"]
            with self._lock:
                pending = self._pending.get(frame["id"]) if isinstance(frame["id"], int) else None
            if pending is not None:
                pending.reply = frame
                pending.event.set()
            return
        name, data = frame.get("push"), frame.get("data")
        if not isinstance(name, str) or not _PUSH_NAME.fullmatch(name) or not isinstance(data, dict):
            log.warning("dropped an unrecognised frame from %s", self.host)
            return
        message = Message(topic=facts.topic(self.serial, name), ts=time.time(), data=data, raw=None)
        if self._queue.qsize() >= QUEUE_LIMIT:
            self._dropped += 1
            if self._dropped == 1 or self._dropped % 1000 == 0:
                log.warning("stream queue of %s full; %s messages dropped", self.host, self._dropped)
            return
        self._queue.put(message)

    def _link_down(self, reason: str) -> None:
        with self._lock:
            if self._down:
                return
            self._down = True
            pending = list(self._pending.values())
        for p in pending:
            p.error = ConnectionError(f"the link to {self.host} went down")
            p.event.set()
        self._queue.put(_CLOSED)
        if not self._closed:
            log.warning("link to %s went down: %s", self.host, reason)
        try:
            self._sock.close()
        except OSError:
            pass

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._link_down("closed")
        if self._reader is not threading.current_thread():
            self._reader.join(timeout=5.0)


def locate(serial: str, discovery_port: int, *, host: str = "127.0.0.1",
           timeout_s: float = 1.0) -> str | None:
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
            if (isinstance(found_host, str) and found_host and isinstance(port, int)
                    and not isinstance(port, bool) and 0 < port < 65536):
                return address_text(found_host, port)
