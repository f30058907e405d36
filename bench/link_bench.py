"""Prints figures for the robot link against the simulated robot on loopback: request round
trips, concurrent request throughput, the stream's message rate over one sealed link flooded
with pushes beside the plain link of protocol 1 (newline-delimited JSON, nothing sealed), and
how fast the recorder stores a flooded stream into a file store."""

from __future__ import annotations

import argparse
import json
import queue
import re
import secrets
import socket
import statistics
import tempfile
import threading
import time
from pathlib import Path

import _paths  # noqa: F401  (first: where the checkout's code is found)
from tamberlo import facts, wire
from tamberlo.budget import Budget
from tamberlo.messages import Message
from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport


def round_trips(sim: SimRobot, n: int = 2000) -> None:
    with Transport(*sim.address, sim.serial, sim.key, stream=False) as t:
        took = []
        for _ in range(n):
            t0 = time.perf_counter()
            t.fetch_device_msg(sim.serial)
            took.append(time.perf_counter() - t0)
    took.sort()
    print(
        f"request round trip ({n}): median {statistics.median(took) * 1e6:.0f} us, "
        f"p99 {took[int(n * 0.99)] * 1e6:.0f} us, max {took[-1] * 1e6:.0f} us"
    )


def concurrent(sim: SimRobot, threads: int = 8, each: int = 500) -> None:
    with Transport(*sim.address, sim.serial, sim.key, stream=False) as t:

        def work() -> None:
            for _ in range(each):
                t.fetch_wifi(sim.serial)

        pool = [threading.Thread(target=work) for _ in range(threads)]
        t0 = time.perf_counter()
        for p in pool:
            p.start()
        for p in pool:
            p.join()
        took = time.perf_counter() - t0
    print(f"concurrent requests: {threads} threads x {each} in {took:.2f} s = {threads * each / took:.0f}/s")


# -- a flooded link ---------------------------------------------------------------------------


def _beats(n: int) -> list[dict]:
    return [{"working_state": 1, "battery": 80 + i % 20, "n": i} for i in range(n)]


def sealed_flood_server(serial: str, key: str, n: int):
    """A one-link loopback robot that signs in and then pushes `n` distinct heartbeats, sealed
    before the link connects, so that only the link's side is timed."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve() -> None:
        conn, _ = listener.accept()
        with conn:
            reader = wire.Wire(conn)
            robot_nonce = wire.new_nonce()
            conn.sendall(wire.encode_line({"protocol": wire.PROTOCOL, "nonce": robot_nonce}))
            hello = reader.read_line(time.monotonic() + 10, 10)
            k = wire.key_bytes(key)
            _, outgoing = wire.session_keys(k, serial, robot_nonce, hello["nonce"])
            sealer = wire.Sealer(outgoing)
            frames = b"".join(sealer.seal(wire.push_frame("HeartBeat", beat)) for beat in _beats(n))
            conn.sendall(
                wire.encode_line(
                    {
                        "ok": True,
                        "streaming": True,
                        "proof": wire.proof(k, "robot", serial, robot_nonce, hello["nonce"], True),
                    }
                )
            )
            conn.sendall(frames)
            conn.recv(1)  # until the link closes
        listener.close()

    thread = threading.Thread(target=serve)
    thread.start()
    return listener.getsockname()[1], thread


def plain_flood_server(n: int):
    """The same heartbeats as lines of protocol 1, after its sign-in's two lines."""
    listener = socket.create_server(("127.0.0.1", 0))
    frames = b"".join(
        json.dumps({"push": "HeartBeat", "data": beat}, separators=(",", ":")).encode() + b"\n" for beat in _beats(n)
    )

    def serve() -> None:
        conn, _ = listener.accept()
        with conn:
            conn.sendall(frames)
            conn.recv(1)
        listener.close()

    thread = threading.Thread(target=serve)
    thread.start()
    return listener.getsockname()[1], thread


class PlainLink:
    """The receiving side of the protocol-1 link as it was before the link was sealed: a reader
    thread splitting lines, decoding and checking each frame and queueing its message, and
    `recv` handing them out (the code of that link's stream, without its sign-in). Its queue
    holds the whole flood here (it held 10,000 messages), as the sealed link's backlog does."""

    PUSH_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,63}")
    MAX_FRAME_BYTES = 64 * 1024
    QUEUE_LIMIT = 10_000_000

    def __init__(self, port: int, serial: str) -> None:
        self.serial = serial
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=3.0)
        self._buf = bytearray()
        self._queue: queue.Queue = queue.Queue(self.QUEUE_LIMIT + 1)
        self._dropped = 0
        self._closed = False
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _next(self):
        while True:
            nl = self._buf.find(b"\n")
            if nl >= 0:
                line = bytes(self._buf[:nl])
                del self._buf[: nl + 1]
                if len(line) > self.MAX_FRAME_BYTES:
                    continue
                if not line.strip():
                    continue
                try:
                    frame = json.loads(line)
                except (ValueError, RecursionError):
                    frame = None
                if isinstance(frame, dict):
                    return frame
                continue
            chunk = self._sock.recv(65536)
            if not chunk:
                return None
            self._buf += chunk

    def _read_loop(self) -> None:
        try:
            while not self._closed:
                try:
                    frame = self._next()
                except TimeoutError:
                    continue
                if frame is None:
                    break
                self._last_mono = time.monotonic()
                self.last_message_at = time.time()
                if "id" in frame:
                    continue
                name, data = frame.get("push"), frame.get("data")
                if not isinstance(name, str) or not self.PUSH_NAME.fullmatch(name) or not isinstance(data, dict):
                    continue
                message = Message(topic=facts.topic(self.serial, name), ts=time.time(), data=data, raw=None)
                if self._queue.qsize() >= self.QUEUE_LIMIT:
                    self._dropped += 1
                    continue
                self._queue.put(message)
        except OSError:
            pass

    def recv(self, timeout_s=None):
        try:
            return self._queue.get(timeout=timeout_s)
        except queue.Empty:
            return None

    def close(self) -> None:
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._reader.join(5.0)
        self._sock.close()


def _drain(link, n: int) -> float:
    """Seconds from the first message to the `n`th, handed out by `link.recv` as the recorder takes them."""
    got, t0 = 0, None
    while got < n:
        m = link.recv(5.0)
        if m is None:
            raise RuntimeError(f"the flood stopped after {got} of {n} messages")
        if t0 is None:
            t0 = time.perf_counter()
        got += 1
    return time.perf_counter() - t0


def flood_once(kind: str, n: int) -> float:
    serial, key = "FLOOD1", secrets.token_urlsafe(16)
    if kind == "sealed":
        port, server = sealed_flood_server(serial, key, n)
        # A backlog that holds the whole flood: the figure is the link's pace, not its budget.
        link = Transport("127.0.0.1", port, serial, key, backlog=Budget(None))
    else:
        port, server = plain_flood_server(n)
        link = PlainLink(port, serial)
    try:
        took = _drain(link, n)
    finally:
        link.close()
        server.join()
    return n / took


def sealed_against_plain(n: int, rounds: int) -> None:
    rates: dict[str, list[float]] = {"plain": [], "sealed": []}
    for _ in range(rounds):
        for kind in rates:
            rates[kind].append(flood_once(kind, n))
    plain, sealed = statistics.median(rates["plain"]), statistics.median(rates["sealed"])
    print(f"\none link flooded with {n:,} heartbeats on loopback, median of {rounds} rounds each, taken in turn:\n")
    print("| link | messages/s | against the plain link |")
    print("|---|---|---|")
    print(f"| plain (protocol 1: JSON lines) | {plain:,.0f} | 1.00 |")
    print(f"| sealed (protocol 2: AES-256-GCM frames) | {sealed:,.0f} | {sealed / plain:.2f} |")
    print()


def recorder_rate(n: int = 20_000) -> None:
    serial, key = "FLOOD1", secrets.token_urlsafe(16)
    port, server = sealed_flood_server(serial, key, n)
    with tempfile.TemporaryDirectory() as d, Storage(Path(d) / "bench.sqlite3") as store:
        link = Transport("127.0.0.1", port, serial, key)
        rec = Recorder(transport=link, storage=store, serial=serial, note="bench", idle_interval_s=0)
        th = threading.Thread(target=rec.run)
        t0 = time.perf_counter()
        th.start()
        while rec.counts[0] < n and time.perf_counter() - t0 < 60:
            time.sleep(0.01)
        took = time.perf_counter() - t0
        rec.stop()
        th.join()
        server.join()
        rows = store.query("SELECT count(*) AS n FROM samples")[0]["n"]
    print(
        f"recorder over a flooded sealed link: {rec.counts[0]} of {n} messages in {took:.2f} s "
        f"= {rec.counts[0] / took:.0f}/s, {rows} rows stored"
    )


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--flood", type=int, default=200_000, help="messages of each flooded link")
    ap.add_argument("--rounds", type=int, default=5, help="flooded links of each kind, taken in turn")
    args = ap.parse_args(argv)
    with SimRobot(speed=1000.0) as sim:
        round_trips(sim)
        concurrent(sim)
    sealed_against_plain(args.flood, args.rounds)
    recorder_rate()


if __name__ == "__main__":
    main()
