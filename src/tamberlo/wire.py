"""The robot link's wire protocol, spoken by the link (`tamberlo.transport`) and by the simulated
robot (`tamberlo.sim`): a sign-in of three JSON lines in which each side proves that it holds the
shared key, then frames sealed both ways under keys of that one connection.

The sign-in:

    robot -> link   {"protocol": 2, "nonce": NR}
    link -> robot   {"op": "sign_in", "protocol": 2, "serial": S, "nonce": NL, "stream": B,
                     "proof": proof(key, "link", S, NR, NL, B)}
    robot -> link   {"ok": true, "streaming": B2, "proof": proof(key, "robot", S, NR, NL, B2)}
                    or {"ok": false, "error": TEXT} (with "protocol" when the versions differ)

Neither side proves anything before both nonces are known, and each proof binds both nonces,
the serial, the sender's role and what it asked for or granted, so that a proof can neither be
sent back to its maker nor used on another connection. The key itself never crosses the wire.

After the sign-in every frame, both ways, is sealed with AES-256-GCM under a key of its
direction, derived with HKDF from the shared key, both nonces and the serial; its nonce is the
frame's number in its direction, which both sides count. A frame that was altered, replayed,
reordered, dropped from between others or made up fails its check, and ends the link. On the
wire a sealed frame is its length (4 bytes, big-endian) and the sealed bytes. What it holds is
either a JSON object (a request, a reply) or a push: "P", the message name, a line break and the
message's JSON data.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import re
import secrets
import socket
import struct
import time
from typing import Any, TypeGuard

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROTOCOL = 2
MAX_FRAME_BYTES = 64 * 1024  # the most one frame may hold
MAX_LINE_BYTES = 4096  # the most one sign-in line may hold
SIGN_IN_TIMEOUT_S = 10.0  # the longest a whole sign-in may take, whatever trickles in
NONCE_BYTES = 16
WEAK_KEY_BYTES = 16  # a shorter key gets a warning
PUSH = b"P"  # the first byte of a push
PUSH_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,63}")  # the message names a push may carry

_TAG_BYTES = 16
_HEADER = struct.Struct(">I")
_MAX_SEALED = MAX_FRAME_BYTES + 1 + 64 + 1 + _TAG_BYTES  # a full push with its name and tag
_PUSH_NAME_BYTES = re.compile(rb"[A-Za-z][A-Za-z0-9_]{0,63}")
_LABEL = b"tamberlo link"


class ProtocolMismatch(ConnectionError):
    """The peer speaks another version of the link protocol."""


class Tampering(ConnectionError):
    """A sealed frame failed its check: it was altered, replayed, reordered or made up on the
    way (or the peer is broken); the link cannot be trusted and is ended."""


class SignInFailed(ConnectionError):
    """The peer's sign-in lines were not what the protocol says."""


def key_bytes(key: str | bytes) -> bytes:
    """The shared key as bytes; ValueError for an empty one."""
    if isinstance(key, str):
        key = key.encode()
    if not isinstance(key, bytes) or not key:
        raise ValueError("a non-empty sign-in key is required")
    return key


def weak_key(key: str | bytes) -> bool:
    """Whether `key` is shorter than WEAK_KEY_BYTES, too short to stand up to guessing."""
    return len(key_bytes(key)) < WEAK_KEY_BYTES


def new_nonce() -> str:
    """A fresh random nonce, in hexadecimal."""
    return secrets.token_hex(NONCE_BYTES)


def _fields(*fields: str | bytes) -> bytes:
    """The fields, each preceded by its length, so that no two lists of fields read alike."""
    out = bytearray(_LABEL)
    for field in fields:
        data = field.encode("utf-8", "surrogatepass") if isinstance(field, str) else field
        out += _HEADER.pack(len(data)) + data
    return bytes(out)


def proof(key: bytes, role: str, serial: str, robot_nonce: str, link_nonce: str, granted: bool) -> str:
    """The proof that the sender of `role` ("link" or "robot") holds `key`, bound to both nonces
    of one connection, the serial and the stream it asked for or granted."""
    text = _fields(str(PROTOCOL), role, serial, robot_nonce, link_nonce, "stream" if granted else "no stream")
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def proves(given: object, key: bytes, role: str, serial: str, robot_nonce: str, link_nonce: str, granted: bool) -> bool:
    """Whether `given` is the `proof` of the same arguments (compared in constant time)."""
    return (
        isinstance(given, str)
        and given.isascii()
        and hmac.compare_digest(given, proof(key, role, serial, robot_nonce, link_nonce, granted))
    )


def session_keys(key: bytes, serial: str, robot_nonce: str, link_nonce: str) -> tuple[bytes, bytes]:
    """(link to robot, robot to link): the two directions' keys of one connection."""
    material = HKDF(
        algorithm=hashes.SHA256(),
        length=64,
        salt=_fields(robot_nonce, link_nonce),
        info=_fields(str(PROTOCOL), "keys", serial),
    ).derive(key)
    return material[:32], material[32:]


def nonce_ok(value: object) -> TypeGuard[str]:
    """Whether `value` can be a nonce: ASCII text of 16 to 128 characters."""
    return isinstance(value, str) and 16 <= len(value) <= 128 and value.isascii()


def encode_line(obj: dict[str, Any]) -> bytes:
    """`obj` as a sign-in line: compact JSON ended by a newline."""
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


def push_frame(name: str, data: dict[str, Any]) -> bytes:
    """The content of a push of the message `name` with `data`."""
    return PUSH + name.encode() + b"\n" + json.dumps(data, separators=(",", ":")).encode()


def split_push(frame: bytes) -> tuple[str, bytes] | None:
    """(name, JSON data) of a push's content; None when it is not one."""
    end = frame.find(b"\n", 1, 67)
    if end < 0 or not _PUSH_NAME_BYTES.fullmatch(frame, 1, end):
        return None
    return frame[1:end].decode(), frame[end + 1 :]


class Sealer:
    """Seals the frames of one direction, numbering them."""

    def __init__(self, key: bytes) -> None:
        self._aead = AESGCM(key)
        self._count = 0

    def seal(self, content: bytes) -> bytes:
        """The sealed frame of `content`: its length, then `content` encrypted and authenticated
        under the next number. Raises ValueError for content over the link's limit."""
        if len(content) > _MAX_SEALED - _TAG_BYTES:
            raise ValueError(f"a frame of {len(content)} bytes is over the link's limit")
        header = _HEADER.pack(len(content) + _TAG_BYTES)
        nonce = self._count.to_bytes(12, "big")
        self._count += 1
        return header + self._aead.encrypt(nonce, content, header)


class Wire:
    """One end of a link's socket: reads the sign-in's lines, then the peer's sealed frames
    (`open_with`), from one buffer, so that what follows a line is not lost."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self._buf = bytearray()
        self._pos = 0
        self._aead: AESGCM | None = None
        self._count = 0

    def _recv(self, wait_s: float | None) -> bool:
        """Appends what arrives within `wait_s` (the socket's own timeout for None); False at
        the end of the stream. TimeoutError when nothing came."""
        if wait_s is not None:
            self.sock.settimeout(max(wait_s, 0.001))
        if self._pos and self._pos == len(self._buf):
            self._buf.clear()
            self._pos = 0
        elif self._pos > 65536:
            del self._buf[: self._pos]
            self._pos = 0
        chunk = self.sock.recv(262144)
        if not chunk:
            return False
        self._buf += chunk
        return True

    def read_line(self, deadline: float, wait_s: float) -> dict[str, Any] | None:
        """The next sign-in line as a JSON object, read before `deadline` (monotonic) with
        at most `wait_s` between two pieces; None at the end of the stream. TimeoutError when
        it does not come in time; SignInFailed for anything but a JSON object on one line."""
        while True:
            end = self._buf.find(b"\n", self._pos)
            if end >= 0:
                line = bytes(self._buf[self._pos : end])
                self._pos = end + 1
                try:
                    frame = json.loads(line)
                except (ValueError, RecursionError):
                    frame = None
                if not isinstance(frame, dict):
                    raise SignInFailed("sent a sign-in line that is not a JSON object")
                return frame
            if len(self._buf) - self._pos > MAX_LINE_BYTES:
                raise SignInFailed(f"sent a sign-in line over {MAX_LINE_BYTES} bytes")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the sign-in took too long")
            if not self._recv(min(left, wait_s)):
                return None

    def open_with(self, key: bytes) -> None:
        """From now on, frames are sealed under `key` (the peer's direction)."""
        self._aead = AESGCM(key)
        self._count = 0

    def read_frame(self) -> bytes | None:
        """The content of the peer's next sealed frame; None at the end of the stream.
        Tampering when it fails its check; socket errors (a timeout among them) propagate."""
        while True:
            have = len(self._buf) - self._pos
            if have >= 4:
                assert self._aead is not None, "frames are read only after open_with()"
                (size,) = _HEADER.unpack_from(self._buf, self._pos)
                if size > _MAX_SEALED or size < _TAG_BYTES:
                    raise Tampering(f"a frame claims {size} bytes, outside the protocol's bounds")
                if have >= 4 + size:
                    start = self._pos
                    self._pos = start + 4 + size
                    nonce = self._count.to_bytes(12, "big")
                    view = memoryview(self._buf)
                    try:
                        content = self._aead.decrypt(nonce, view[start + 4 : self._pos], view[start : start + 4])
                    except InvalidTag:
                        raise Tampering("a frame failed its check") from None
                    finally:
                        view.release()
                    self._count += 1
                    return content
            if not self._recv(None):
                return None
