"""What the web view's tests and its benchmark share: recording files written through the real
store, a live source over real recording services (as a host of its own would serve them), a
served view that is proven stopped, plain HTTP requests and a headless Chromium."""

from __future__ import annotations

import contextlib
import fcntl
import http.client
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from tamberlo import columns, facts
from tamberlo.messages import Message
from tamberlo.storage import Storage
from tamberlo.web import FileSource, live_view, recorded_health, start_server

from .common import JOIN_S, wait_for

XSS_NOTE = "<script>alert(1)</script>"


# -- recording files --------------------------------------------------------------------------


def device_status(battery, phase="working", planning=1):
    return {
        "planning_status": planning,
        "planning_paused": 0,
        "working_state": 1 if phase == "working" else 0,
        "recharging_status": 1 if phase == "recharging" else 0,
        "battery": battery,
        "phase": phase,
    }


def write_session(store: Storage, serial, *, started_at, samples=(), note=None, ended_at=None, error=None) -> int:
    """One session in `store`: `samples` are (seconds after the start, kind name, data)."""
    session = store.begin_session(serial, note, started_at)
    for offset, name, data in samples:
        store.add(Message(facts.topic(serial, name), started_at + offset, data), session)
    store.flush()
    if ended_at is not None or error is not None:
        store.end_session(session, ended_at if ended_at is not None else started_at + 60, error=error)
    return session


def working_samples(n: int, battery_from=90):
    """`n` of each kind a working robot sends, a second apart: battery falling, progress rising."""
    out = []
    for i in range(n):
        out.append((i, "DeviceMSG", device_status(max(0, battery_from - i))))
        out.append((i + 0.3, "plan_feedback", {"job": 3, "percent": min(100.0, 2.5 * i)}))
        out.append((i + 0.6, "HeartBeat", {"working_state": 1}))
    return out


def make_recording(path: Path, *, now: float | None = None) -> Path:
    """A recording file of two robots: AAA with a finished session, a session ended by an error
    and an unfinished one; BBB with a session whose note is markup."""
    now = time.time() if now is None else now
    with Storage(path) as store:
        write_session(
            store,
            "AAA",
            started_at=now - 7200,
            samples=working_samples(5),
            ended_at=now - 7000,
            note="kitchen, morning",
        )
        write_session(
            store,
            "AAA",
            started_at=now - 3600,
            samples=working_samples(3),
            ended_at=now - 3500,
            error="ConnectionError: the link is down",
        )
        write_session(
            store,
            "BBB",
            started_at=now - 600,
            samples=working_samples(4, battery_from=55),
            ended_at=now - 500,
            note=XSS_NOTE,
        )
        write_session(store, "AAA", started_at=now - 100, samples=working_samples(10, battery_from=70))
    return path


def bulk_session(
    path: Path, serial, *, started_at: float, samples: int, ended_at: float | None = None, pad: int = 0
) -> int:
    """One session of `samples` samples in the file at `path` (made when missing), the three kinds
    in turn as `working_samples` sends them, a third of a second apart, inserted in one
    transaction straight into the table (a million in a few seconds); each sample's data padded
    with `pad` characters. Ended at `ended_at` when given. Returns the session's id."""
    with Storage(path) as store:
        session = store.begin_session(serial, None, started_at)
    extra = {"pad": "x" * pad} if pad else {}
    batteries = [device_status(b) | extra for b in range(91)]
    percents = [{"job": 3, "percent": p / 40} | extra for p in range(4000)]
    # Each kind's row made once as the store makes it; the samples differ in their time and data.
    made = [
        columns.row_of(Message(facts.topic(serial, name), started_at, data), session)
        for name, data in (
            ("DeviceMSG", batteries[0]),
            ("plan_feedback", percents[0]),
            ("HeartBeat", {"working_state": 1} | extra),
        )
    ]
    texts = ([columns.to_json(d) for d in batteries], [columns.to_json(d) for d in percents], [made[2][10]])

    def rows():
        for i in range(samples):
            step, which = divmod(i, 3)
            row = made[which]
            data = texts[which][(90 - min(90, step // 1000), step % 4000, 0)[which]]
            yield (*row[:4], started_at + i / 3, *row[5:10], data, row[11])

    conn = sqlite3.connect(path)
    try:
        # The samples' indexes are made again after the rows, as the schema has them: faster than
        # keeping them up to date row by row.
        indexes = conn.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'samples' AND sql IS NOT NULL"
        ).fetchall()
        conn.execute("PRAGMA cache_size = -200000")
        with conn:
            for name, _ in indexes:
                conn.execute(f'DROP INDEX "{name}"')
            conn.executemany(
                "INSERT INTO samples (session_id, serial, kind, topic, ts, planning_status,"
                " planning_paused, working_state, recharging_status, hb_working_state, data, raw)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                rows(),
            )
            for _, sql in indexes:
                conn.execute(sql)
    finally:
        conn.close()
    if ended_at is not None:
        with Storage(path) as store:
            store.end_session(session, ended_at)
    return session


def sql_counts(path: Path, session_id: int) -> dict[str, int]:
    """The session's samples by kind, counted straight in the file."""
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return dict(
            conn.execute(
                "SELECT kind, count(*) FROM samples WHERE session_id = ? GROUP BY kind", (session_id,)
            ).fetchall()
        )
    finally:
        conn.close()


# -- the live source: real recording services ---------------------------------------------------


class LiveRobots:
    """A source of live robot state over running recording services, as a recording job holds
    them: (name, serial, service, store, data saver flag) for each robot."""

    def __init__(self) -> None:
        self.entries: list[tuple] = []
        self.calls = 0
        self._lock = threading.Lock()

    def add(self, name, serial, service, store, saver: threading.Event) -> None:
        self.entries.append((name, serial, service, store, saver))

    def robots(self):
        with self._lock:
            self.calls += 1
        return [
            live_view(name, serial, service, store, data_saver=saver.is_set())
            for name, serial, service, store, saver in self.entries
        ]

    def health(self):
        return recorded_health(self.robots())


# -- a served view ------------------------------------------------------------------------------


@contextlib.contextmanager
def serving(source, db, **options):
    """A started web view; stopped at the end, which its thread must have ended within JOIN_S."""
    options.setdefault("port", 0)
    web = start_server(source, db=db, **options)
    try:
        yield web
    finally:
        assert web.stop(JOIN_S), "the web view's thread is still running"
        assert not web.thread.is_alive()


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> Path:
    return make_recording(tmp_path_factory.mktemp("web") / "rec.sqlite3")


@pytest.fixture(scope="module")
def served(recording):
    """The view of `recording`, served by `tamberlo serve`'s source on a free loopback port."""
    source = FileSource(recording)
    with serving(source, recording) as web:
        yield web
    source.close()


class Answer:
    def __init__(self, status: int, headers: dict[str, str], body: bytes, cookies: list[str]) -> None:
        self.status, self.headers, self.body, self.cookies = status, headers, body, cookies

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


def request(
    url: str,
    path: str = "/",
    *,
    method: str = "GET",
    headers: dict | None = None,
    timeout: float = 10.0,
    body: bool = True,
) -> Answer:
    """One HTTP request, redirects not followed; with `body=False`, the connection is closed once
    the status and headers are in (for a stream that does not end, or a download not wanted)."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read() if body else b""
        return Answer(
            resp.status, {k.lower(): v for k, v in resp.getheaders()}, data, resp.headers.get_all("set-cookie") or []
        )
    finally:
        conn.close()


def raw_request(url: str, head: bytes, timeout: float = 10.0) -> bytes:
    """The whole answer to the request `head` (its bytes as given, up to the blank line), sent
    on a connection of its own that the server closes."""
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as sock:
        sock.sendall(head)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


def in_flight_bound() -> int:
    """More bytes than an answer can have on their way on a loopback connection whose reader
    reads nothing and keeps a small receive buffer: twice the sender's largest buffer as the
    kernel allows it, and a margin for what the server holds itself."""
    tcp = int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    core = int(Path("/proc/sys/net/core/wmem_max").read_text())
    return 2 * max(tcp, core) + (4 << 20)


class Download:
    """A GET of `path` whose answer is left unread once its status and headers are in: with a
    small receive buffer, a body larger than what the kernel holds stays in flight until
    `finish()` reads it or `cut()` drops the connection."""

    def __init__(self, url: str, path: str, timeout: float = 30.0) -> None:
        parts = urlsplit(url)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(timeout)
        self.sock.connect((parts.hostname, parts.port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            assert chunk, f"the connection ended before the answer's head: {data!r}"
            data += chunk
        head, _, self.rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}

    def finish(self) -> bytes:
        """The rest of the body, read to its end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # read at speed now
        body = self.rest
        while chunk := self.sock.recv(1 << 20):
            body += chunk
        self.sock.close()
        return body

    def cut(self) -> None:
        """Drops the connection with the body unread, as a browser whose download is cancelled."""
        self.sock.close()


class EventStream:
    """The server-sent events of `path`, read as they come."""

    def __init__(self, url: str, path: str = "/events", headers: dict | None = None, timeout: float = 10.0):
        parts = urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
        self.conn.request("GET", path, headers=headers or {})
        self.response = self.conn.getresponse()

    def next(self):
        """The data of the next event, decoded from JSON; None when the stream has ended."""
        data = []
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode().rstrip("\r\n")
            if line.startswith("data: "):
                data.append(line[6:])
            elif not line and data:
                return json.loads("\n".join(data))

    def until(self, predicate, timeout: float = 15.0):
        """The first event for which `predicate` holds, within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.next()
            if seen is None or predicate(seen):
                return seen
        raise AssertionError(f"no such event within {timeout} s; the last: {seen}")

    def close(self) -> None:
        self.conn.close()


def card_of(snapshot: dict, name: str) -> dict:
    return next(r for r in snapshot["robots"] if r["name"] == name)


# -- the browser --------------------------------------------------------------------------------

BROWSER_PACKAGES = ("chromium", "chromium-driver", "fonts-liberation")
_INSTALL_LOCK = Path("/tmp/tamberlo-browser-install.lock")
# The sanitizer runs preload their runtime into every process; the browser and the package
# manager are none of ours.
_NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def _outside_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in _NOT_FOR_THE_BROWSER}


def browser_binaries() -> tuple[str, str]:
    """(chromium, chromedriver), installed from Debian's packages when they are missing."""
    with open(_INSTALL_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one installer at a time across the suite's runs
        found = shutil.which("chromium"), shutil.which("chromedriver")
        if all(found):
            return found
        env = {**_outside_env(), "DEBIAN_FRONTEND": "noninteractive"}
        install = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *BROWSER_PACKAGES]
        done = subprocess.run(install, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:  # a fresh machine may not have the package lists yet
            subprocess.run(["apt-get", "update", "-q"], env=env, capture_output=True, stdin=subprocess.DEVNULL)
            done = subprocess.run(install, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        found = shutil.which("chromium"), shutil.which("chromedriver")
        assert all(found), f"could not install {', '.join(BROWSER_PACKAGES)}:\n{done.stdout}{done.stderr}"
        return found


def start_browser(profile: Path, width: int = 1200, height: int = 900):
    """A headless Chromium driven by selenium, with a window of `width` x `height` and its
    profile in the folder `profile`, by which its processes are found."""
    chromium, driver = browser_binaries()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--disable-extensions",
        "--no-first-run",
        "--disable-background-networking",
        f"--window-size={width},{height}",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(arg)
    return webdriver.Chrome(options=options, service=Service(driver, env=_outside_env()))


def browser_processes(profile: Path) -> list[int]:
    """The ids of the processes of the browser whose profile is `profile`."""
    mark = f"--user-data-dir={profile}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError):
                if mark in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
    return found


def quit_browser(browser, profile: Path) -> None:
    """Ends the browser and its driver, and proves that none of their processes is left."""
    driver = browser.service.process
    browser.quit()
    assert driver.wait(JOIN_S) is not None
    assert wait_for(lambda: not browser_processes(profile), JOIN_S), browser_processes(profile)


def first_paint_ms(browser) -> float:
    """Milliseconds from the start of the page's navigation to its first contentful paint, as
    the browser's own performance timing tells it (waiting for it to happen)."""
    browser.set_script_timeout(30)
    return float(
        browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const paint = () => performance.getEntriesByName("first-contentful-paint")[0];
        if (paint()) { done(paint().startTime); return; }
        new PerformanceObserver(() => { if (paint()) done(paint().startTime); })
            .observe({type: "paint", buffered: true});
    """)
    )
