"""The recording job's metrics, served over HTTP in the Prometheus text format while it runs:
for each robot (labels `robot` and `serial`) the state of its recording, the seconds since its
last message and what it recorded; the size of the store; the build (`tamberlo_build_info`);
and the standard process, interpreter and garbage-collector series. Read when scraped."""

from __future__ import annotations

import logging
import os
import platform
import socket
import sqlite3
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Protocol, cast

from prometheus_client import (
    CONTENT_TYPE_LATEST,
    GC_COLLECTOR,
    PLATFORM_COLLECTOR,
    PROCESS_COLLECTOR,
    CollectorRegistry,
    generate_latest,
)
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

from tamberlo import facts
from tamberlo.budget import REASONS
from tamberlo.cli.live import ViewedJob, robot_state
from tamberlo.texts import UserError

if TYPE_CHECKING:
    from prometheus_client.metrics_core import Metric


class CountedJob(ViewedJob, Protocol):
    """What the metrics read of a recording job: its robots, its store and the file's path."""

    @property
    def db(self) -> str:
        """The path of the recording file."""
        ...


log: logging.Logger = logging.getLogger(__name__)

# The metrics are made afresh for each scrape while that takes no longer than this; past it (a
# job of a thousand robots), a scrape is answered at once with the metrics last made, which are
# made again in the background once they are older than KEPT_FOR times the time it takes.
FRESH_WITHIN_S = 0.02
KEPT_FOR = 5.0
STATES = ("recording", "waiting", "searching", "stopped", "held", "failed")
LABELS = ["robot", "serial"]


class JobCollector:
    """The metrics of `job` (a RecordingJob) as they stand at each scrape."""

    def __init__(self, job: CountedJob) -> None:
        self.job: CountedJob = job

    def collect(self) -> Iterator[Metric]:
        """The metrics of the job and of each of its robots as they stand now."""
        state = GaugeMetricFamily(
            "tamberlo_robot_state",
            "1 for the state the robot's recording is in, 0 for the others",
            labels=[*LABELS, "state"],
        )
        silence = GaugeMetricFamily(
            "tamberlo_robot_seconds_since_message",
            "Seconds since the robot's last message (absent before the first)",
            labels=LABELS,
        )
        recorded = GaugeMetricFamily(
            "tamberlo_robot_recorded_seconds", "Seconds the robot was recorded since the job started", labels=LABELS
        )
        counters = {
            name: CounterMetricFamily(f"tamberlo_robot_{name}", text, labels=LABELS)
            for name, text in (
                ("snapshots", "Status snapshots stored"),
                ("progress_reads", "Job-progress readings stored"),
                ("keep_active_signals", "Keep-active signals sent to the robot"),
                ("restarts", "Reconnects and restarts of the recording"),
                ("sessions", "Recording sessions begun since the job started"),
            )
        }
        messages = CounterMetricFamily(
            "tamberlo_robot_messages", "Samples of the robot handed to the store, by kind", labels=[*LABELS, "kind"]
        )
        dropped = CounterMetricFamily(
            "tamberlo_robot_samples_dropped",
            "Samples of the robot lost, by reason: " + ", ".join(f"{k} ({v})" for k, v in REASONS.items()),
            labels=[*LABELS, "reason"],
        )
        for robot in self.job.robots:
            labels = [robot.name, robot.serial]
            try:
                status = robot.service.status()
            except Exception:
                log.exception("the status of %s could not be read for the metrics", robot.name)
                continue
            now = robot_state(robot, status)
            for name in STATES:
                state.add_metric([*labels, name], 1.0 if name == now else 0.0)
            if status["secondsSinceMessage"] is not None:
                silence.add_metric(labels, float(status["secondsSinceMessage"]))
            recorded.add_metric(labels, robot.recorded_s(status))
            for kind, n in sorted(robot.store.by_kind.items()):
                messages.add_metric([*labels, kind], n)
            for reason, (n, _, _) in robot.losses().by_reason().items():
                dropped.add_metric([*labels, reason], n)
            totals = robot.supervisor.totals
            for name, value in (
                ("snapshots", status["snapshots"]),
                ("progress_reads", getattr(robot.service, "_progress_reads", 0)),
                ("keep_active_signals", status["activeSignals"]),
                ("restarts", totals["reconnects"] + totals["restarts"]),
                ("sessions", len(robot.store.sessions)),
            ):
                counters[name].add_metric(labels, value)
        yield from (state, silence, recorded, messages, dropped, *counters.values())
        size = GaugeMetricFamily("tamberlo_store_size_bytes", "Size of the recording file with its write-ahead log")
        size.add_metric([], float(store_size(self.job.db)))
        yield size
        trouble = GaugeMetricFamily("tamberlo_store_trouble", "1 while the store cannot take samples as it should")
        trouble.add_metric([], 1.0 if getattr(self.job.storage, "trouble", None) else 0.0)
        yield trouble
        build = GaugeMetricFamily(
            "tamberlo_build_info",
            "Always 1: the versions of the program, of the interpreter and of SQLite",
            labels=["version", "python", "sqlite"],
        )
        build.add_metric([facts.version(), platform.python_version(), sqlite3.sqlite_version], 1.0)
        yield build


def store_size(path: str) -> int:
    """Bytes that the store at `path` takes on disk: the file and its write-ahead log."""
    total = 0
    for name in (path, f"{path}-wal"):
        try:
            total += os.path.getsize(name)
        except OSError:
            pass
    return total


class Exposition:
    """The text of a registry's metrics for a scrape: made afresh while that is quick, else the
    text last made, at most KEPT_FOR times its making old (a scrape never waits for it)."""

    def __init__(self, registry: CollectorRegistry) -> None:
        self.registry: CollectorRegistry = registry
        self._lock = threading.Lock()
        self._making = threading.Lock()
        self._text: bytes | None = None
        self._made_at = 0.0
        self._took = 0.0

    def text(self) -> bytes:
        """The metrics, in the Prometheus text format."""
        with self._lock:
            text, made_at, took = self._text, self._made_at, self._took
        if text is None or took <= FRESH_WITHIN_S:
            return self._make()
        if time.monotonic() - made_at > KEPT_FOR * took and self._making.acquire(blocking=False):
            self._making.release()
            threading.Thread(target=self._make, name="metrics", daemon=True).start()
        return text

    def _make(self) -> bytes:
        with self._making:
            began = time.monotonic()
            text = generate_latest(self.registry)
            with self._lock:
                self._text, self._made_at, self._took = text, time.monotonic(), time.monotonic() - began
            return text


class MetricsServer:
    """Serves `job`'s metrics at http://host:port/metrics until `close()`."""

    def __init__(self, job: CountedJob, host: str, port: int) -> None:
        self.registry: CollectorRegistry = CollectorRegistry(auto_describe=False)
        self.registry.register(JobCollector(job))
        for standard in (PROCESS_COLLECTOR, PLATFORM_COLLECTOR, GC_COLLECTOR):  # process_*, python_*
            self.registry.register(standard)
        exposition = Exposition(self.registry)

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                try:
                    body = exposition.text()
                except Exception:
                    log.exception("the metrics could not be made")
                    self.send_error(500)
                    return
                self.send_response(200)
                self.send_header("Content-Type", CONTENT_TYPE_LATEST)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, format: str, *args: object) -> None:
                pass  # a scrape is no news

        try:
            family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]

            class Server(ThreadingHTTPServer):
                address_family = family
                daemon_threads = True

            self._server = Server((host, port), Handler)
        except OSError as exc:
            raise UserError(f"cannot serve the metrics on {host} port {port}: {exc.strerror or exc}") from None
        self._thread = threading.Thread(target=self._server.serve_forever, name="metrics server", daemon=True)
        self._thread.start()
        # The server's address is of an internet family, its host a text: (host, port, ...).
        self.host: str
        self.port: int
        self.host, self.port = cast("tuple[str, int]", self._server.server_address[:2])

    def stop(self, timeout: float = 5.0) -> None:
        """Stop serving, waiting up to `timeout` seconds for the server's thread to end."""
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout)
        if self._thread.is_alive():
            log.warning("the metrics server did not stop within %s s", timeout)
