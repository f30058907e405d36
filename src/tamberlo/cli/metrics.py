"""The recording job's metrics, served over HTTP in the Prometheus text format while it runs:
for each robot (labels `robot` and `serial`) the state of its recording, the seconds since its
last message and what it recorded; the size of the store; the build (`tamberlo_build_info`);
and the standard process, interpreter and garbage-collector series. Read when scraped."""

from __future__ import annotations

import logging
import os
import platform
import sqlite3
from collections.abc import Iterator
from typing import TYPE_CHECKING, Protocol, cast

from prometheus_client import GC_COLLECTOR, PLATFORM_COLLECTOR, PROCESS_COLLECTOR, CollectorRegistry, start_http_server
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


class MetricsServer:
    """Serves `job`'s metrics at http://host:port/metrics until `close()`."""

    def __init__(self, job: CountedJob, host: str, port: int) -> None:
        self.registry: CollectorRegistry = CollectorRegistry(auto_describe=False)
        self.registry.register(JobCollector(job))
        for standard in (PROCESS_COLLECTOR, PLATFORM_COLLECTOR, GC_COLLECTOR):  # process_*, python_*
            self.registry.register(standard)
        try:
            self._server, self._thread = start_http_server(port, addr=host, registry=self.registry)
        except OSError as exc:
            raise UserError(f"cannot serve the metrics on {host} port {port}: {exc.strerror or exc}") from None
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
