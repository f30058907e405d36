"""The recording job's metrics: scraped over HTTP from the real `tamberlo record` while it records
two `tamberlo simulate` robots, and read with the Prometheus client library's own parser."""

from __future__ import annotations

import threading
import urllib.error
import urllib.request

import pytest
from prometheus_client import CollectorRegistry
from prometheus_client.core import GaugeMetricFamily
from prometheus_client.parser import text_string_to_metric_families

import tamberlo
from support.common import WAIT_S, robot_of, simulate, wait_for, write_config
from tamberlo.cli import metrics

JOB = ("--speed", "300", "--status-every", "0.2", "--link-timeout", "1", "--plain")


def scrape(url: str) -> dict[str, dict[tuple, float]]:
    """{sample name: {sorted labels: value}} of one scrape."""
    with urllib.request.urlopen(url, timeout=5) as answer:
        assert answer.headers["Content-Type"].startswith("text/plain")
        text = answer.read().decode()
    samples: dict[str, dict[tuple, float]] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples.setdefault(sample.name, {})[tuple(sorted(sample.labels.items()))] = sample.value
    return samples


def of(samples, name, robot, **labels) -> float:
    serials = {k[1] for key in samples[name] for k in key if k[0] == "serial"}
    for key, value in samples[name].items():
        found = dict(key)
        if found["robot"] == robot and all(found.get(k) == v for k, v in labels.items()):
            assert found["serial"] in serials
            return value
    raise KeyError((name, robot, labels))


@pytest.mark.slow
def test_the_metrics_of_a_job_scraped_over_http(commands, tmp_path):
    kitchen, kitchen_info = simulate(commands, "300")
    hall, hall_info = simulate(commands, "300")
    hall.send("refuse")
    hall.expect(r"^ok refuse")
    config = write_config(tmp_path, [robot_of("kitchen", kitchen_info), robot_of("hall", hall_info)])
    rec = commands("record", "--config", str(config), *JOB, "--metrics-port", "0")
    url = rec.expect(r"^metrics at (http://127\.0\.0\.1:\d+/metrics)$")[1][1]
    at, _ = rec.expect(r"^status state=recording name=kitchen .*progress_reads=[1-9]")
    rec.expect(r"^status state=held name=hall ", after=at)
    kitchen.send("drop")
    at, _ = rec.expect(r"^kitchen: supervisor restart: started again .*: recording again", after=at)
    rec.expect(r"^status state=recording name=kitchen .*keep_active_signals=[1-9]", after=at)
    samples = scrape(url)

    for robot, state in (("kitchen", "recording"), ("hall", "held")):
        states = {dict(k)["state"]: v for k, v in samples["tamberlo_robot_state"].items() if dict(k)["robot"] == robot}
        assert states == {
            s: float(s == state) for s in ("recording", "waiting", "searching", "stopped", "held", "failed")
        }
    assert of(samples, "tamberlo_robot_state", "kitchen", serial=kitchen_info["serial"], state="recording") == 1
    assert 0 <= of(samples, "tamberlo_robot_seconds_since_message", "kitchen") < 5
    assert ("robot", "hall") not in {k for key in samples["tamberlo_robot_seconds_since_message"] for k in key}
    assert of(samples, "tamberlo_robot_messages_total", "kitchen", kind="heart_beat") > 0
    # the file's counts, which trail the service's own by what waits to be committed
    assert of(samples, "tamberlo_robot_messages_total", "kitchen", kind="plan_feedback") >= 1
    assert of(samples, "tamberlo_robot_progress_reads_total", "kitchen") >= 1
    assert of(samples, "tamberlo_robot_keep_active_signals_total", "kitchen") >= 1
    assert of(samples, "tamberlo_robot_restarts_total", "kitchen") >= 1
    assert of(samples, "tamberlo_robot_sessions_total", "kitchen") >= 2
    assert of(samples, "tamberlo_robot_sessions_total", "hall") == 0
    assert of(samples, "tamberlo_robot_snapshots_total", "hall") == 0
    assert of(samples, "tamberlo_robot_recorded_seconds", "kitchen") > 0
    assert samples["tamberlo_store_size_bytes"][()] > 0
    assert samples["tamberlo_store_trouble"][()] == 0
    assert "tamberlo_robot_samples_dropped_total" not in samples  # nothing lost, no series
    # the standard series of the process and the interpreter, and the build's
    assert samples["process_resident_memory_bytes"][()] > 0 and samples["process_open_fds"][()] > 0
    assert "python_info" in samples and "python_gc_collections_total" in samples
    [(build, one)] = samples["tamberlo_build_info"].items()
    assert one == 1 and dict(build)["version"] == tamberlo.__version__ and dict(build)["sqlite"]

    # A later scrape counts on; once the job has ended nothing answers.
    later = scrape(url)
    assert of(later, "tamberlo_robot_messages_total", "kitchen", kind="heart_beat") >= of(
        samples, "tamberlo_robot_messages_total", "kitchen", kind="heart_beat"
    )
    assert rec.end() == 1, rec.dump()  # the held robot was not recorded
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url, timeout=2)


class _Gauge:
    """A collector of one gauge whose collection can be held up, as a job of many robots is."""

    def __init__(self) -> None:
        self.value = 1.0
        self.go = threading.Event()
        self.go.set()
        self.collecting = threading.Event()

    def collect(self):
        self.collecting.set()
        self.go.wait(WAIT_S)
        family = GaugeMetricFamily("kept_value", "a value")
        family.add_metric([], self.value)
        yield family


def _value(text: bytes) -> float:
    return next(s.value for f in text_string_to_metric_families(text.decode()) for s in f.samples)


def test_slow_metrics_are_answered_at_once_from_the_last_made_and_made_again_behind(monkeypatch):
    gauge = _Gauge()
    registry = CollectorRegistry(auto_describe=False)
    registry.register(gauge)
    exposition = metrics.Exposition(registry)
    assert _value(exposition.text()) == 1.0
    gauge.value = 2.0
    assert _value(exposition.text()) == 2.0  # quick to make: made afresh for each scrape
    monkeypatch.setattr(metrics, "FRESH_WITHIN_S", -1.0)  # from now on, too slow to wait for
    monkeypatch.setattr(metrics, "KEPT_FOR", 0.0)  # and made again behind each scrape
    gauge.go.clear()
    gauge.collecting.clear()
    gauge.value = 3.0
    assert _value(exposition.text()) == 2.0  # at once, though the making it set off is held up
    assert gauge.collecting.wait(WAIT_S)
    assert _value(exposition.text()) == 2.0
    gauge.go.set()
    assert wait_for(lambda: _value(exposition.text()) == 3.0, WAIT_S)
