"""Prints figures for the robot link against the simulated robot on loopback: request
round trips, concurrent request throughput, stream push rate at high speed, and how fast
the recorder stores a stream into a file store."""

from __future__ import annotations

import json
import secrets
import socket
import statistics
import tempfile
import threading
import time
from pathlib import Path

from tamberlo.recorder import Recorder
from tamberlo.sim import SimRobot
from tamberlo.storage import Storage
from tamberlo.transport import Transport, encode_frame, sign


def round_trips(sim: SimRobot, n: int = 2000) -> None:
    with Transport(*sim.address, sim.serial, sim.key, stream=False) as t:
        took = []
        for _ in range(n):
            t0 = time.perf_counter()
            t.fetch_device_msg(sim.serial)
            took.append(time.perf_counter() - t0)
    took.sort()
    print(f"request round trip ({n}): median {statistics.median(took) * 1e6:.0f} us, "
          f"p99 {took[int(n * 0.99)] * 1e6:.0f} us, max {took[-1] * 1e6:.0f} us")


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


def push_rate(seconds: float = 3.0) -> None:
    with SimRobot(speed=1_000_000.0) as fast, Transport(*fast.address, fast.serial, fast.key) as t:
        n, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            if t.recv(0.1) is not None:
                n += 1
    print(f"stream pushes at speed 1e6: {n / seconds:.1f}/s over {seconds:.0f} s")


def flood_server(serial: str, key: str, n: int):
    """A one-link loopback robot that signs in and then pushes `n` distinct heartbeats."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve() -> None:
        conn, _ = listener.accept()
        with conn:
            nonce = secrets.token_hex(8)
            conn.sendall(encode_frame({"challenge": nonce}))
            hello = json.loads(conn.makefile("rb").readline())
            conn.sendall(encode_frame({"id": 0, "ok": True, "streaming": True,
                                       "proof": sign(key.encode(), "robot", hello["nonce"], serial)}))
            conn.sendall(b"".join(encode_frame({"push": "HeartBeat", "data": {"working_state": 1, "n": i}})
                                  for i in range(n)))
            conn.recv(1)        # until the link closes
        listener.close()
    thread = threading.Thread(target=serve)
    thread.start()
    return listener.getsockname()[1], thread


def recorder_rate(n: int = 20_000) -> None:
    serial, key = "FLOOD1", secrets.token_urlsafe(16)
    port, server = flood_server(serial, key, n)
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
    print(f"recorder over a flooded link: {rec.counts[0]} of {n} messages in {took:.2f} s "
          f"= {rec.counts[0] / took:.0f}/s, {rows} rows stored")


if __name__ == "__main__":
    with SimRobot(speed=1000.0) as sim:
        round_trips(sim)
        concurrent(sim)
    push_rate()
    recorder_rate()
