"""A loopback robot for tests that signs one link in and then sends exactly what the test says."""

from __future__ import annotations

import json
import secrets
import socket
import threading

from tamberlo.transport import encode_frame, sign


class ScriptedRobot:
    def __init__(self, serial: str = "SCRIPTED1", *, bad_proof: bool = False) -> None:
        self.serial = serial
        self.key = secrets.token_urlsafe(16)
        self.bad_proof = bad_proof
        self.received = bytearray()
        self.signed_in = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(5.0)
        self.port = self._listener.getsockname()[1]
        self._conn: socket.socket | None = None
        self._send_lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="scripted-robot", daemon=True)
        self._thread.start()

    def __enter__(self) -> ScriptedRobot:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def send_raw(self, data: bytes) -> None:
        assert self.signed_in.wait(5.0)
        with self._send_lock:
            self._conn.sendall(data)

    def push(self, name: str, data: dict) -> None:
        self.send_raw(encode_frame({"push": name, "data": data}))

    def hang_up(self) -> None:
        assert self.signed_in.wait(5.0)
        self._conn.shutdown(socket.SHUT_RDWR)

    def close(self) -> None:
        self._listener.close()
        if self._conn is not None:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5.0)
        assert not self._thread.is_alive()
        if self._conn is not None:
            self._conn.close()

    def _run(self) -> None:
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        self._conn = conn
        nonce = secrets.token_hex(8)
        conn.sendall(encode_frame({"challenge": nonce}))
        lines = conn.makefile("rb")
        try:
            for line in lines:
                self.received += line
                frame = json.loads(line)
                if frame.get("op") == "sign_in":
                    assert frame["proof"] == sign(self.key.encode(), "link", nonce, self.serial)
                    proof = "0" * 64 if self.bad_proof else sign(self.key.encode(), "robot", frame["nonce"],
                                                                self.serial)
                    with self._send_lock:
                        conn.sendall(encode_frame({"id": frame["id"], "ok": True, "proof": proof,
                                                   "streaming": bool(frame.get("stream"))}))
                    self.signed_in.set()
                else:
                    with self._send_lock:
                        conn.sendall(encode_frame({"id": frame["id"], "ok": True, "data": {"echo": frame["op"]}}))
        except OSError:
            pass
