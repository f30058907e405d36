"""The web view's server side over HTTP: a real server on loopback serving real recording files
(and, through the live source, real recording services over the simulated robot), its pages and
endpoints, its access check, and `tamberlo serve` as a command."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import re
import signal
import socket
import sqlite3
import threading
import time
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from support.common import STORE_FILE, command_env, robot_service, run, stop_and_join, wait_for
from support.webtools import (  # noqa: F401  (the shared fixtures)
    XSS_NOTE,
    Download,
    EventStream,
    LiveRobots,
    bulk_session,
    card_of,
    in_flight_bound,
    make_recording,
    raw_request,
    recording,
    request,
    served,
    serving,
    sql_counts,
    working_samples,
    write_session,
)
from tamberlo import facts, reads
from tamberlo.cli import main
from tamberlo.messages import Message
from tamberlo.storage import Storage
from tamberlo.web import FileSource, RobotView, start_server
from tamberlo.web.app import COOKIE, UPDATE_EVERY_S, cookie_value, loopback_name

pytest.importorskip("matplotlib")


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


# -- the pages of a recording file ------------------------------------------------------------


def test_the_overview_shows_each_robot_by_its_newest_samples(served):
    snapshot = request(served.url, "/robots.json").json()
    assert [r["name"] for r in snapshot["robots"]] == ["AAA", "BBB"]  # newest session first
    aaa, bbb = card_of(snapshot, "AAA"), card_of(snapshot, "BBB")
    assert aaa["state"] == "not recorded live" and aaa["session"] == "4"
    assert (aaa["battery"], aaa["progress"], aaa["job_phase"]) == ("61%", "22.5%", "working")
    assert aaa["messages"] == "device_msg 10 · heart_beat 10 · plan_feedback 10"
    assert aaa["data_saver"] == "not known" and aaa["problem"] == ""
    assert re.fullmatch(r"\d+ min \d\d s ago", aaa["last_message"])  # about 90 s ago
    assert (bbb["battery"], bbb["session"]) == ("52%", "3")
    page = request(served.url, "/")
    assert page.status == 200 and page.headers["content-type"].startswith("text/html")
    for text in ("AAA", "BBB", "61%", "22.5%", "device_msg 10", 'href="/sessions/4"', "/static/overview.js"):
        assert text in page.text


def test_the_sessions_page_lists_every_session_newest_first(served):
    page = request(served.url, "/sessions")
    assert page.status == 200
    ids = re.findall(r'<a href="/sessions/(\d+)">', page.text)
    assert ids == ["4", "3", "2", "1"]
    rows = page.text.split("<tr>")[2:]
    assert "unfinished" in rows[0] and "not ended" in rows[0]
    assert "ended by: ConnectionError: the link is down" in rows[2]
    assert "kitchen, morning" in rows[3] and "stopped normally" in rows[3] and "3 min 20 s" in rows[3]
    assert "15 <span" in rows[3] and "device_msg 5, heart_beat 5, plan_feedback 5" in rows[3]


def test_a_session_page_shows_its_facts_chart_and_how_to_export_it(served, recording):
    page = request(served.url, "/sessions/1")
    assert page.status == 200
    for text in (
        "Session 1",
        "AAA",
        "kitchen, morning",
        "stopped normally",
        "3 min 20 s",
        '<img class="chart" src="/sessions/1/chart.png"',
        f"tamberlo show --db {recording} 1 --all",
        f"tamberlo export 1 --db {recording}",
        'href="/sessions/1/export.parquet"',
        'href="/sessions/1/export.csv"',
    ):
        assert text in page.text or text in re.sub(r"<[^>]*>", "", page.text), text
    chart = request(served.url, "/sessions/1/chart.png")
    assert chart.status == 200 and chart.headers["content-type"] == "image/png"
    assert chart.body[:8] == b"\x89PNG\r\n\x1a\n" and len(chart.body) > 10_000


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet", "mcap"])
def test_a_session_downloads_as_tamberlo_export_writes_it_and_the_file_stays_as_it_was(
    served, recording, tmp_path, fmt
):
    before = digest(recording)
    answer = request(served.url, f"/sessions/1/export.{fmt}")
    assert answer.status == 200, answer.text
    assert f'filename="session-1.{fmt}"' in answer.headers["content-disposition"]
    assert run("export", "1", "--db", str(recording), "-o", str(tmp_path / f"cli.{fmt}")).returncode == 0
    got, want = tmp_path / f"web.{fmt}", tmp_path / f"cli.{fmt}"
    got.write_bytes(answer.body)
    if fmt == "parquet":
        assert pq.read_table(got).to_pylist() == pq.read_table(want).to_pylist()
    elif fmt == "mcap":
        assert len(answer.body) > 0 and answer.body[:8] == want.read_bytes()[:8]
    else:
        assert got.read_bytes() == want.read_bytes()
    assert digest(recording) == before


@pytest.mark.parametrize("path", ["/sessions/99/export.csv", "/sessions/1/export.zip", "/sessions/1/export."])
def test_an_export_of_an_unknown_session_or_format_is_a_404(served, path):
    assert request(served.url, path).status == 404


@pytest.mark.parametrize(
    "path",
    [
        "/sessions/99",
        "/sessions/0",
        "/sessions/abc",
        "/sessions/-1",
        "/sessions/1.5",
        "/sessions/" + "9" * 30,
        "/sessions/99/chart.png",
        "/sessions/%3Cb%3E/chart.png",
        "/nowhere",
    ],
)
def test_an_unknown_address_is_a_404_page_that_says_so(served, path):
    page = request(served.url, path)
    assert page.status == 404
    assert "Not found" in page.text
    if path.startswith("/sessions/"):
        wanted = path.split("/")[2]
        assert f"There is no session {wanted.replace('%3C', '&lt;').replace('%3E', '&gt;')} in" in page.text
        assert "<b>" not in page.text


def test_what_robots_and_users_wrote_is_shown_as_text(tmp_path):
    db = tmp_path / "marked.sqlite3"
    with Storage(db) as store:
        write_session(
            store,
            '<img src=x onerror="alert(2)">',
            started_at=1_700_000_000,
            note=XSS_NOTE,
            samples=[(0, "DeviceMSG", {"phase": "<i>working</i>", "battery": 50, "planning_status": 1})],
            error="<script>alert(3)</script>",
        )
    source = FileSource(db)
    with serving(source, db) as web:
        pages = {path: request(web.url, path).text for path in ("/", "/sessions", "/sessions/1")}
        snapshot = request(web.url, "/robots.json").json()
    source.close()
    for path, text in pages.items():
        assert "<script>alert" not in text and "<img src=x" not in text and "<i>working" not in text, path
    assert "&lt;img src=x onerror=&#34;alert(2)&#34;&gt;" in pages["/"]
    assert "&lt;i&gt;working&lt;/i&gt;" in pages["/"]
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in pages["/sessions/1"]
    assert "ended by: &lt;script&gt;alert(3)&lt;/script&gt;" in pages["/sessions"]
    # The live values go out as JSON text, which the page sets as text.
    assert card_of(snapshot, '<img src=x onerror="alert(2)">')["job_phase"] == "<i>working</i>"


def test_sessions_are_paged_fifty_at_a_time_and_an_empty_one_has_no_chart(tmp_path):
    db = tmp_path / "many.sqlite3"
    with Storage(db) as store:
        for i in range(120):
            write_session(store, f"R{i % 3}", started_at=1_700_000_000 + 60 * i, ended_at=1_700_000_030 + 60 * i)
    source = FileSource(db)
    with serving(source, db) as web:

        def ids(query):
            page = request(web.url, f"/sessions{query}")
            assert page.status == 200
            return [int(i) for i in re.findall(r'<a href="/sessions/(\d+)">', page.text)], page.text

        first, text = ids("")
        assert first == list(range(120, 70, -1)) and "page 1 of 3" in text and "?page=2" in text
        assert ids("?page=2")[0] == list(range(70, 20, -1))
        last, text = ids("?page=3")
        assert last == list(range(20, 0, -1)) and "?page=2" in text and "?page=4" not in text
        assert ids("?page=99")[0] == last
        assert request(web.url, "/sessions?page=two").status == 400
        # These sessions hold no samples: there is no chart to draw.
        assert "there is nothing to draw" in request(web.url, "/sessions/5").text
        chart = request(web.url, "/sessions/5/chart.png")
        assert chart.status == 404 and "session 5 holds no samples" in chart.text
    source.close()


@pytest.fixture(scope="module")
def fat(tmp_path_factory):
    """A file of one session whose CSV export is larger than a loopback connection holds in
    flight, so that a download left unread stays unfinished; and the address of that export."""
    db = tmp_path_factory.mktemp("fat") / "fat.sqlite3"
    sid = bulk_session(
        db, "FAT", started_at=1_700_000_000, samples=4000, ended_at=1_700_002_000, pad=in_flight_bound() // 4000
    )
    return db, f"/sessions/{sid}/export.csv"


@contextlib.contextmanager
def serving_file(db):
    source = FileSource(db)
    try:
        with serving(source, db) as web:
            yield web
    finally:
        source.close()


def test_at_most_two_exports_are_made_at_once_and_a_third_is_told_when_to_try_again(fat):
    db, path = fat
    with serving_file(db) as web:
        first, second = Download(web.url, path), Download(web.url, path)
        later = []
        try:
            assert (first.status, second.status) == (200, 200)
            busy = request(web.url, path)
            assert busy.status == 503 and busy.headers["retry-after"] == "5"
            assert "2 exports are being made" in busy.text
            assert request(web.url, path.replace(".csv", ".jsonl")).status == 503  # any format
            assert request(web.url, "/sessions").status == 200  # the pages are served
            whole = first.finish()
            assert len(whole) > in_flight_bound() and whole.count(b"\n") == 4001
            assert whole.startswith(b'"session_id",')
            # Its place is given back once its last byte is sent: the next export is made.

            def served_again():
                later.append(Download(web.url, path))
                assert later[-1].status in (200, 503)
                return later[-1].status == 200

            assert wait_for(served_again, 30)
            assert request(web.url, path).status == 503  # the second and the third are in flight
            assert second.finish() == whole and later[-1].finish() == whole
        finally:
            for download in (first, second, *later):
                download.cut()


def test_a_download_cut_off_gives_back_its_place(fat):
    db, path = fat
    with serving_file(db) as web:
        cut = [Download(web.url, path) for _ in range(2)]
        assert [d.status for d in cut] == [200, 200]
        assert request(web.url, path).status == 503
        for download in cut:
            download.cut()
        # Both places come back: two downloads at once again.
        again = []

        def two_in_flight():
            again.append(Download(web.url, path))
            assert again[-1].status in (200, 503)
            return sum(d.status == 200 for d in again) == 2

        try:
            assert wait_for(two_in_flight, 30)
            assert request(web.url, path).status == 503
        finally:
            for download in again:
                download.cut()


# -- the chart of a long session ---------------------------------------------------------------

LONG = 300_000  # samples of the long finished session; the benchmark charts a million


@pytest.fixture(scope="module")
def long_sessions(tmp_path_factory):
    """A file of a finished session of LONG samples (AAA, id 1) and an unfinished one of 30,000
    (BBB, id 2), made once for all the suite's workers and only read."""
    shared = tmp_path_factory.getbasetemp()
    shared = shared.parent if shared.name.startswith("popen-gw") else shared
    db = shared / "long-sessions.sqlite3"
    with open(shared / "long-sessions.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not db.exists():
            making = shared / "long-sessions.making.sqlite3"
            for stale in shared.glob("long-sessions.making.sqlite3*"):
                stale.unlink()
            start = 1_700_000_000
            bulk_session(making, "AAA", started_at=start, samples=LONG, ended_at=start + LONG / 3 + 30)
            bulk_session(making, "BBB", started_at=start + LONG, samples=30_000)
            with sqlite3.connect(making) as conn:
                conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            assert not Path(f"{making}-wal").exists() or Path(f"{making}-wal").stat().st_size == 0
            making.rename(db)
    return db


@pytest.mark.parametrize("sid", [1, 2], ids=["finished, 300,000", "unfinished, 30,000"])
def test_a_long_sessions_chart_keeps_each_kinds_first_and_last_sample_and_only_real_ones(long_sessions, sid):
    with Storage(long_sessions, read_only=True) as store:
        session = reads.session(store, sid)
        points = reads.chart_samples(store, session)
    with sqlite3.connect(f"file:{long_sessions}?mode=ro", uri=True) as conn:
        conn.row_factory = sqlite3.Row
        real = {
            row["id"]: dict(row)
            for row in conn.execute(
                "SELECT * FROM samples WHERE id IN (SELECT value FROM json_each(?))",
                (json.dumps([p["id"] for p in points]),),
            )
        }
        ends = {
            kind: (first, last)
            for kind, first, last in conn.execute(
                "SELECT kind, (SELECT id FROM samples WHERE session_id = :sid AND kind = k.kind ORDER BY ts, id LIMIT 1),"
                " (SELECT id FROM samples WHERE session_id = :sid AND kind = k.kind ORDER BY ts DESC, id DESC LIMIT 1)"
                " FROM (SELECT DISTINCT kind FROM samples WHERE session_id = :sid) AS k",
                {"sid": sid},
            )
        }
        end = (
            session["ended_at"]
            or conn.execute("SELECT max(ts) FROM samples WHERE session_id = ?", (sid,)).fetchone()[0]
        )
    total = sum(session["counts"].values())
    assert total > 3 * reads.CHART_POINTS and len(points) <= 3 * (reads.CHART_POINTS + 3)
    # Every point drawn is a sample of the session as the file holds it, each once, in time order.
    assert [dict(p) for p in points] == [real[p["id"]] for p in points]
    assert {p["session_id"] for p in points} == {sid} and len(real) == len(points)
    assert [(p["ts"], p["id"]) for p in points] == sorted((p["ts"], p["id"]) for p in points)
    width = (end - session["started_at"]) / reads.CHART_POINTS
    assert set(ends) == set(reads.CHART_KINDS)
    for kind, (first, last) in ends.items():
        kept = [p for p in points if p["kind"] == kind]
        assert kept[0]["id"] == first and kept[-1]["id"] == last, kind
        # Thinned evenly: no stretch of the session is left without a point of the kind.
        assert max(b["ts"] - a["ts"] for a, b in zip(kept, kept[1:])) <= 2 * width, kind


def test_a_long_session_is_listed_and_charted(long_sessions):
    source = FileSource(long_sessions)
    with serving(source, long_sessions) as web:
        third = {
            kind: LONG // 3 + (kind == "device_msg" and LONG % 3 > 0)
            for kind in ("device_msg", "heart_beat", "plan_feedback")
        }
        assert listed_counts(web.url) == {1: third, 2: sql_counts(long_sessions, 2)}
        assert page_counts(web.url, 1) == sql_counts(long_sessions, 1) == third
        for size in ("", "?size=narrow"):
            chart = request(web.url, f"/sessions/1/chart.png{size}", timeout=60)
            assert chart.status == 200 and chart.headers["content-type"] == "image/png"
            assert chart.body[:8] == b"\x89PNG\r\n\x1a\n" and len(chart.body) > 10_000
    source.close()


# -- reading while a recorder writes; a damaged file --------------------------------------------


def test_a_file_being_recorded_is_read_as_it_grows_and_never_written(tmp_path):
    db = tmp_path / "growing.sqlite3"
    writer = Storage(db, commit_every_s=0.05)
    session = write_session(writer, "GROW", started_at=1_700_000_000, samples=working_samples(2))
    source = FileSource(db)
    try:
        with serving(source, db) as web:
            stream = EventStream(web.url)
            first = stream.until(lambda s: s["robots"])
            assert card_of(first, "GROW")["messages"] == "device_msg 2 · heart_beat 2 · plan_feedback 2"
            done = threading.Event()

            def record():
                for i in range(40):
                    writer.add(
                        Message(facts.topic("GROW", "plan_feedback"), 1_700_000_010 + i, {"percent": 50.0 + i}), session
                    )
                writer.flush()
                done.set()

            thread = threading.Thread(target=record, name="test-writer")
            thread.start()
            grown = stream.until(lambda s: card_of(s, "GROW")["messages"].endswith("plan_feedback 42"))
            assert card_of(grown, "GROW")["progress"] == "89.0%"
            thread.join(10)
            assert not thread.is_alive() and done.is_set()
            stream.close()
            assert "42" in request(web.url, "/sessions").text
    finally:
        source.close()
        writer.close()
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT count(*) FROM samples").fetchone()[0] == 46


def listed_counts(url: str) -> dict[int, dict[str, int]]:
    """The samples by kind of each session on the first page of /sessions, as it shows them."""
    page = request(url, "/sessions")
    assert page.status == 200
    found = {}
    for sid, total, kinds in re.findall(
        r'<a href="/sessions/(\d+)">.*?data-label="Samples"><span>(\d+)'
        r'(?: <span class="kinds">\(([^)]*)\))?',
        page.text,
        re.S,
    ):
        found[int(sid)] = kinds_shown(kinds)
        assert sum(found[int(sid)].values()) == int(total)
    return found


def page_counts(url: str, session_id: int) -> dict[str, int]:
    """The samples by kind of a session, as its page shows them."""
    page = request(url, f"/sessions/{session_id}")
    assert page.status == 200
    total, kinds = re.search(r"<dt>Samples</dt><dd>(\d+)(?: \(([^)]*)\))?</dd>", page.text).groups()
    assert sum(kinds_shown(kinds).values()) == int(total)
    return kinds_shown(kinds)


def kinds_shown(text: str | None) -> dict[str, int]:
    return {kind: int(n) for kind, n in (part.rsplit(" ", 1) for part in text.split(", "))} if text else {}


def test_the_counts_shown_are_those_of_the_file_as_sessions_grow_and_end(tmp_path):
    db = tmp_path / "counted.sqlite3"
    writer = Storage(db, commit_every_s=0.05)
    done = write_session(writer, "AAA", started_at=1_700_000_000, samples=working_samples(5), ended_at=1_700_000_100)
    live = write_session(writer, "BBB", started_at=1_700_000_200, samples=working_samples(2))
    empty = write_session(writer, "CCC", started_at=1_700_000_300, ended_at=1_700_000_400)
    source = FileSource(db)
    try:
        with serving(source, db) as web:

            def shown_everywhere():
                listed = listed_counts(web.url)
                assert set(listed) == {done, live, empty}
                for sid in listed:
                    assert page_counts(web.url, sid) == listed[sid] == sql_counts(db, sid), sid
                return listed

            first = shown_everywhere()
            assert first[done] == {"device_msg": 5, "heart_beat": 5, "plan_feedback": 5} and first[empty] == {}
            # The session being recorded is counted anew on each view, whichever page shows it.
            for step in range(3):
                for i in range(4):
                    writer.add(
                        Message(
                            facts.topic("BBB", "plan_feedback"),
                            1_700_000_210 + 10 * step + i,
                            {"percent": 10.0 * step + i},
                        ),
                        live,
                    )
                writer.add(
                    Message(facts.topic("BBB", "HeartBeat"), 1_700_000_219 + 10 * step, {"working_state": 1}), live
                )
                writer.flush()
                assert page_counts(web.url, live) == {
                    "device_msg": 2,
                    "heart_beat": 3 + step,
                    "plan_feedback": 6 + 4 * step,
                }
                assert shown_everywhere()[live] == sql_counts(db, live)
            # Samples come until it ends; its final counts are shown, and kept.
            writer.add(Message(facts.topic("BBB", "DeviceMSG"), 1_700_000_260, {"battery": 40}), live)
            writer.end_session(live, 1_700_000_261)
            final = {"device_msg": 3, "heart_beat": 5, "plan_feedback": 14}
            assert sql_counts(db, live) == final
            for _ in range(2):
                assert shown_everywhere()[live] == final
            assert "stopped normally" in request(web.url, f"/sessions/{live}").text
    finally:
        source.close()
        writer.close()


def test_a_session_id_that_comes_again_after_a_purge_is_counted_anew(tmp_path):
    db = tmp_path / "purged.sqlite3"
    with Storage(db) as store:
        old = write_session(store, "AAA", started_at=1_700_000_000, samples=working_samples(5), ended_at=1_700_000_100)
    source = FileSource(db)
    try:
        with serving(source, db) as web:
            assert listed_counts(web.url) == {old: {"device_msg": 5, "heart_beat": 5, "plan_feedback": 5}}
            assert run("purge", "--db", str(db), "--keep-days", "1").returncode == 0
            assert listed_counts(web.url) == {}
            # An emptied table gives the next session the same id: its own counts are shown.
            with Storage(db) as store:
                new = write_session(
                    store, "BBB", started_at=time.time() - 60, samples=working_samples(2), ended_at=time.time() - 30
                )
            assert new == old
            assert (
                listed_counts(web.url)
                == {new: sql_counts(db, new)}
                == {new: {"device_msg": 2, "heart_beat": 2, "plan_feedback": 2}}
            )
            assert page_counts(web.url, new) == sql_counts(db, new)
    finally:
        source.close()


def damage(path: Path) -> None:
    """Overwrites every page of the file past the first two (the schema stays readable)."""
    data = bytearray(path.read_bytes())
    page = int.from_bytes(data[16:18], "big")
    for at in range(2 * page, len(data), page):
        data[at : at + page] = b"\xa5" * page
    path.write_bytes(bytes(data))


def test_a_damaged_file_gives_clear_pages_and_is_left_as_it_is(tmp_path):
    db = make_recording(tmp_path / "damaged.sqlite3")
    with sqlite3.connect(db) as conn:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        conn.execute("PRAGMA journal_mode=DELETE")
    damage(db)
    before = digest(db)
    source = FileSource(db)
    with serving(source, db) as web:
        for path in ("/sessions", "/sessions/1", "/sessions/1/chart.png"):
            page = request(web.url, path)
            assert page.status == 500, path
            assert "The recording file cannot be read" in page.text
            assert f"{db} is damaged (database disk image is malformed); nothing was written to it" in page.text
            assert f"tamberlo check --db {db}" in page.text
            assert "Traceback" not in page.text
        health = request(web.url, "/healthz")
        assert health.status == 503 and health.text.startswith("not ok: cannot read")
        overview = request(web.url, "/")
        assert overview.status == 200 and f"cannot read {db}: database disk image is malformed" in overview.text
    source.close()
    assert digest(db) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.sqlite3"]


# -- the live source: real recording services over the simulated robot ---------------------------


@pytest.mark.robot(speed=300.0)
def test_the_live_view_follows_a_recorded_robot_and_shows_when_it_drops_off(robot, store, quick, tmp_path):
    saver = threading.Event()
    svc = robot_service(robot, store)
    live = LiveRobots()
    live.add("kitchen", robot.serial, svc, store, saver)
    assert svc.start(note="live view")
    try:
        with serving(live, tmp_path / STORE_FILE) as web:
            stream = EventStream(web.url)
            first = stream.until(
                lambda s: (
                    card_of(s, "kitchen")["state"] == "recording" and card_of(s, "kitchen")["battery"] != "unknown"
                )
            )
            card = card_of(first, "kitchen")
            assert card["serial"] == robot.serial and card["data_saver"] == "off" and card["tone"] == "good"
            assert first["health"]["ok"] is True
            health = request(web.url, "/healthz")
            assert health.status == 200 and health.text == "ok: recording 1 robot\n"
            later = stream.until(lambda s: card_of(s, "kitchen")["messages"] != card["messages"])
            assert card_of(later, "kitchen")["session"] == card["session"]
            saver.set()
            assert (
                card_of(stream.until(lambda s: card_of(s, "kitchen")["data_saver"] == "on"), "kitchen")["state"]
                == "recording"
            )
            everything = [
                request(web.url, path).body
                for path in ("/", "/robots.json", "/sessions", f"/sessions/{card['session']}", "/healthz")
            ]
            robot.drop_links()
            robot.refuse_sign_in()
            dropped = stream.until(lambda s: card_of(s, "kitchen")["state"] != "recording", timeout=10)
            assert card_of(dropped, "kitchen")["problem"] and dropped["health"]["ok"] is False
            health = request(web.url, "/healthz")
            assert health.status == 503 and health.text.startswith("not ok: robot kitchen")
            stream.close()
        key = robot.key.encode() if isinstance(robot.key, str) else robot.key
        assert not any(key in body for body in everything)
    finally:
        stop_and_join(svc)


class CountingSource:
    def __init__(self) -> None:
        self.calls = 0
        self._lock = threading.Lock()

    def robots(self):
        with self._lock:
            self.calls += 1
        return [RobotView("r", "S", "recording", "working", 50.0, 10.0, False, 1.0, 1, {"heart_beat": 1})]

    def health(self):
        return True, "fine"


def test_the_robots_are_read_once_per_update_however_many_browsers_watch(recording):
    source = CountingSource()
    with serving(source, recording) as web:
        streams = [EventStream(web.url) for _ in range(5)]
        started = time.monotonic()
        for _ in range(4):
            for stream in streams:
                assert stream.next()["robots"][0]["name"] == "r"
        took = time.monotonic() - started
        for stream in streams:
            stream.close()
    assert 3 <= source.calls <= took / (0.9 * UPDATE_EVERY_S) + 2 < 5 * 4


class BrokenSource:
    """A source whose robots cannot be read, or whose health cannot be told."""

    def __init__(self, fails: str) -> None:
        self.fails = fails

    def robots(self):
        if self.fails == "robots":
            raise RuntimeError("the job's robots are gone")
        return []

    def health(self):
        if self.fails == "health":
            raise RuntimeError("the job cannot tell")
        return True, "fine"


@pytest.mark.parametrize("fails, reason", [("robots", "the job's robots are gone"), ("health", "the job cannot tell")])
def test_a_source_that_fails_is_told_on_the_overview_and_is_unhealthy(recording, fails, reason):
    with serving(BrokenSource(fails), recording) as web:
        health = request(web.url, "/healthz")
        assert health.status == 503 and health.text == f"not ok: the robots cannot be read: {reason}\n"
        overview = request(web.url, "/")
        assert overview.status == 200 and reason.replace("'", "&#39;") in overview.text
        assert request(web.url, "/sessions").status == 200


def test_stopping_ends_the_server_thread_while_a_browser_watches(recording):
    source = FileSource(recording)
    web = start_server(source, db=recording, port=0)
    stream = EventStream(web.url)
    assert stream.next()["robots"]
    assert web.stop(10.0) and not web.thread.is_alive()
    assert stream.until(lambda s: False, timeout=5) is None  # the stream was ended, not cut off
    stream.close()
    source.close()
    with pytest.raises(OSError):
        request(web.url, "/healthz", timeout=2)


# -- the access check ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def guarded(recording):
    """The view bound to 127.0.0.2, beyond the loopback address the default binds: it made its
    own access token."""
    source = FileSource(recording)
    with serving(source, recording, host="127.0.0.2") as web:
        yield web
    source.close()


ADDRESSES = [
    "/",
    "/events",
    "/robots.json",
    "/healthz",
    "/sessions",
    "/sessions/1",
    "/sessions/1/chart.png",
    "/static/view.css",
    "/static/overview.js",
    "/nowhere",
]


@pytest.mark.parametrize("path", ADDRESSES)
@pytest.mark.parametrize(
    "credentials",
    [
        {},
        {"Authorization": "Bearer wrong"},
        {"Cookie": f"{COOKIE}=wrong"},
        {"Authorization": "Basic x"},
        "the token itself in the cookie",
        "the cookie of another token",
    ],
    ids=["none", "wrong bearer", "wrong cookie", "other scheme", "token as cookie", "other cookie"],
)
def test_every_request_without_the_token_gets_401(guarded, path, credentials):
    assert guarded.generated_token and guarded.token == guarded.generated_token
    if credentials == "the token itself in the cookie":
        credentials = {"Cookie": f"{COOKIE}={guarded.token}"}
    elif credentials == "the cookie of another token":
        credentials = {"Cookie": f"{COOKIE}={cookie_value(guarded.token + 'x')}"}
    answer = request(guarded.url, path, headers=credentials)
    assert answer.status == 401
    assert "Access token needed" in answer.text and guarded.token not in answer.text
    assert answer.headers["www-authenticate"].startswith("Bearer")


def test_a_first_visit_with_the_token_sets_a_cookie_and_drops_it_from_the_address(guarded):
    token = guarded.token
    assert request(guarded.url, "/sessions?token=wrong&page=2").status == 401
    visit = request(guarded.url, f"/sessions?page=2&token={token}")
    assert visit.status == 303 and visit.headers["location"] == "/sessions?page=2"
    (cookie,) = visit.cookies
    assert cookie.startswith(f"{COOKIE}={cookie_value(token)};")
    assert "HttpOnly" in cookie and "SameSite=lax" in cookie and token not in cookie
    for path in ADDRESSES[3:7]:
        assert request(guarded.url, path, headers={"Cookie": f"{COOKIE}={cookie_value(token)}"}).status == 200
        assert request(guarded.url, path, headers={"Authorization": f"Bearer {token}"}).status == 200
    elsewhere = request(guarded.url, f"//elsewhere.example/x?token={token}")
    assert elsewhere.status == 303 and elsewhere.headers["location"] == "/elsewhere.example/x"


def test_a_token_given_for_loopback_is_asked_for_too(recording):
    source = FileSource(recording)
    with serving(source, recording, token="kettle-7") as web:
        assert web.generated_token is None
        assert request(web.url, "/healthz").status == 401
        assert request(web.url, "/healthz", headers={"Authorization": "Bearer kettle-7"}).status == 200
    source.close()
    with pytest.raises(ValueError):
        start_server(source, db=recording, port=0, token="")


@pytest.mark.parametrize(
    "host, passes",
    [
        ("127.0.0.1:8765", True),
        ("localhost:8765", True),
        ("[::1]:8765", True),
        ("127.0.0.2", True),
        ("elsewhere.example", False),
        ("elsewhere.example:8765", False),
        ("127.0.0.1.elsewhere.example", False),
        ("", False),
    ],
)
def test_without_a_token_only_requests_naming_the_loopback_are_answered(served, host, passes):
    answer = request(served.url, "/healthz", headers={"Host": host})
    assert answer.status == (200 if passes else 400)
    assert loopback_name(host) is passes


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
@pytest.mark.parametrize(
    "path", ["/", "/events", "/robots.json", "/healthz", "/sessions", "/sessions/1", "/sessions/1/chart.png"]
)
def test_the_view_has_no_way_to_change_anything(served, recording, method, path):
    before = digest(recording)
    assert request(served.url, path, method=method).status == 405
    assert digest(recording) == before


def test_every_answer_keeps_the_page_to_its_own_scripts(served):
    for path in ("/", "/sessions/1", "/nowhere", "/static/overview.js"):
        headers = request(served.url, path).headers
        assert "script-src 'self'" in headers["content-security-policy"]
        assert "frame-ancestors 'none'" in headers["content-security-policy"]
        assert headers["x-content-type-options"] == "nosniff" and headers["referrer-policy"] == "no-referrer"


FETCH = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}
NAVIGATE = {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
EXPORT = "/sessions/1/export.csv"


# A browser's request, by what it says of where it comes from; "{own}" stands for the view's own
# origin. A visit to a page from another site's link is let through (it cannot read what it
# opens); everything else another site's page makes a browser ask for is refused, a download
# even when it is a visit.
@pytest.mark.parametrize(
    "path, headers, status",
    [
        (EXPORT, {**FETCH, "Sec-Fetch-Mode": "no-cors"}, 403),
        (EXPORT, {"Sec-Fetch-Site": "cross-site", **NAVIGATE}, 403),
        (EXPORT, {"Sec-Fetch-Site": "cross-site"}, 403),
        ("/sessions", FETCH, 403),
        ("/sessions", {"Sec-Fetch-Site": "CROSS-SITE", "Sec-Fetch-Mode": "no-cors"}, 403),
        ("/sessions", {"Sec-Fetch-Site": "cross-site", **NAVIGATE, "Sec-Fetch-Dest": "iframe"}, 403),
        ("HEAD /sessions", {"Sec-Fetch-Site": "cross-site", **NAVIGATE}, 403),
        ("/sessions/1/chart.png", {**FETCH, "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}, 403),
        ("/robots.json", FETCH, 403),
        ("/events", FETCH, 403),
        ("/healthz", FETCH, 403),
        ("/robots.json", {"Origin": "http://elsewhere.example"}, 403),
        ("/events", {"Origin": "null"}, 403),
        (EXPORT, {"Origin": "https://{host}"}, 403),
        ("/sessions", {"Origin": "http://{host}.elsewhere.example"}, 403),
        ("/robots.json", {"Origin": "http://localhost:{port}"}, 403),
        ("/robots.json", {"Origin": "{own}", "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors"}, 403),
        ("/sessions", {"Origin": "http://elsewhere.example", "Sec-Fetch-Site": "cross-site", **NAVIGATE}, 403),
        # let through
        ("/sessions", {"Sec-Fetch-Site": "cross-site", **NAVIGATE}, 200),
        ("/sessions/1", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"}, 200),
        ("/", {"Sec-Fetch-Site": "cross-site", **NAVIGATE}, 200),
        (EXPORT, {"Sec-Fetch-Site": "same-origin", **NAVIGATE}, 200),
        (EXPORT, {"Sec-Fetch-Site": "none", **NAVIGATE}, 200),
        ("HEAD /sessions", {"Sec-Fetch-Site": "same-origin", **NAVIGATE}, 200),
        (EXPORT, {"Sec-Fetch-Site": "same-site", "Sec-Fetch-Mode": "no-cors"}, 200),
        ("/robots.json", {"Origin": "{own}", "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, 200),
        ("/events", {"Origin": "{own}", "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, 200),
        ("/sessions/1/chart.png", {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "image"}, 200),
        (EXPORT, {}, 200),
        ("/events", {}, 200),
        ("/sessions", {}, 200),
    ],
)
def test_a_request_another_site_makes_a_browser_send_is_refused(served, path, headers, status):
    own = served.url.rstrip("/")
    host = own.removeprefix("http://")
    headers = {k: v.format(own=own, host=host, port=served.port) for k, v in headers.items()}
    method, _, path = path.rpartition(" ")
    answer = request(served.url, path, method=method or "GET", headers=headers, body=False)
    assert answer.status == status, (path, headers)
    if status == 403:
        assert "frame-ancestors 'none'" in answer.headers["content-security-policy"]


def test_a_request_from_another_site_is_refused_before_the_token_is_asked_for(guarded):
    bearer = {"Authorization": f"Bearer {guarded.token}"}
    assert request(guarded.url, EXPORT, headers={**bearer, **FETCH}).status == 403
    assert request(guarded.url, "/robots.json", headers=FETCH).status == 403
    assert request(guarded.url, "/sessions", headers={"Sec-Fetch-Site": "cross-site", **NAVIGATE}).status == 401
    assert (
        request(guarded.url, "/sessions", headers={**bearer, "Sec-Fetch-Site": "cross-site", **NAVIGATE}).status == 200
    )


# The Host header as the view without a token takes it: what names the loopback passes, anything
# else, and anything that is not a plain host and port, is refused.
@pytest.mark.parametrize(
    "host, status",
    [
        (b"127.0.0.1:8765", 200),
        (b"127.0.0.1", 200),
        (b"127.8.9.10:1", 200),
        (b"localhost:65535", 200),
        (b"LocalHost:8765", 200),
        (b"localhost.", 200),
        (b"view.localhost:8765", 200),
        (b"[::1]:8765", 200),
        (b"[::1]", 200),
        (b"[0:0:0:0:0:0:0:1]:80", 200),
        (b"127.0.0.1:8765:8766", 400),
        (b"[::1]:8765:8766", 400),
        (b"127.0.0.1 :8765", 400),
        (b"127.0.0.1: 8765", 400),
        (b"local host", 400),
        (b"user@127.0.0.1:8765", 400),
        (b"127.0.0.1@elsewhere.example", 400),
        (b"", 400),
        (b"::1:8765", 400),
        (b"::1", 400),
        (b"[::1]8765", 400),
        (b"[::1]:", 400),
        (b"[::1", 400),
        (b"127.0.0.1:", 400),
        (b"127.0.0.1:0", 400),
        (b"127.0.0.1:65536", 400),
        (b"127.0.0.1:+80", 400),
        (b"127.0.0.1:0x50", 400),
        (b"127.0.0.1:\xb2", 400),
        (b"[::1]:\xb2", 400),
        (b"[::1]:+80", 400),
        (b"[127.0.0.1]", 400),
        (b"[elsewhere.example]", 400),
        (b"127.1", 400),
        (b"2130706433", 400),
        (b"0x7f.0.0.1", 400),
        (b"elsewhere.example", 400),
        (b"elsewhere.example:8765", 400),
        (b"localhost.elsewhere.example", 400),
        (b"192.0.2.1", 400),
        (b"[2001:db8::1]:8765", 400),
        (b"loc\xe1lhost", 400),
        (b"-localhost", 400),
        (b"localhost/x", 400),
    ],
)
def test_the_host_header_is_read_strictly(served, host, status):
    answer = raw_request(served.url, b"GET /healthz HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    if status == 400:
        assert answer.endswith(b"this view answers only to its loopback address\n")


def test_a_request_without_a_host_is_refused(served):
    answer = raw_request(served.url, b"GET /healthz HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 ") and answer.endswith(b"only to its loopback address\n")


# -- `tamberlo serve` ---------------------------------------------------------------------------


def test_serve_serves_a_file_until_ctrl_c(recording, commands):
    before = digest(recording)
    serve = commands("serve", "--db", str(recording), "--port", "0")
    _, match = serve.expect(r"^serving .* read-only at (http://127\.0\.0\.1:\d+/); Ctrl-C stops")
    url = match[1]
    assert request(url, "/healthz").text.startswith("ok: ")
    assert "AAA" in request(url, "/").text
    assert serve.end() == 0, serve.dump()
    assert "token" not in "\n".join(serve.out) and serve.err == []
    assert digest(recording) == before


def test_serve_reads_a_file_that_tamberlo_record_is_writing(commands, tmp_path):
    db = tmp_path / "live.sqlite3"
    rec = commands("record", "--speed", "300", "--db", str(db), "--plain", "--status-every", "0.2")
    rec.expect(r"^recording the built-in simulated robot ")
    serve = commands("serve", "--db", str(db), "--port", "0")
    url = serve.expect(r"^serving .* at (http://\S+/);")[1][1]
    stream = EventStream(url)
    first = stream.until(lambda s: s["robots"] and s["robots"][0]["messages"] != "none yet")
    robot = first["robots"][0]["name"]
    grown = stream.until(lambda s: card_of(s, robot)["messages"] != card_of(first, robot)["messages"])
    assert card_of(grown, robot)["session"] == "1" and card_of(grown, robot)["battery"] != "unknown"
    stream.close()
    assert rec.end() == 0, rec.dump()
    assert serve.end() == 0, serve.dump()


def test_serve_on_another_address_prints_its_token_once_and_logs_no_request(recording, commands):
    serve = commands("serve", "--db", str(recording), "--host", "127.0.0.2", "--port", "0")
    _, match = serve.expect(r"^serving .* at (http://127\.0\.0\.2:\d+/)")
    url = match[1]
    _, token = serve.expect(r"^access token \(shown only now\): (\S+)$")
    token = token[1]
    assert request(url, "/healthz").status == 401
    assert request(url, f"/?token={token}").status == 303
    assert request(url, "/healthz", headers={"Authorization": f"Bearer {token}"}).status == 200
    assert serve.end(signal.SIGTERM) == 0, serve.dump()
    everything = "\n".join(serve.out + serve.err)
    assert everything.count(token) == 2  # the token line and the address to open, nothing else


def test_serve_takes_the_token_from_the_environment(recording, commands):
    serve = commands(
        "serve",
        "--db",
        str(recording),
        "--host",
        "127.0.0.2",
        "--port",
        "0",
        env=command_env(TAMBERLO_WEB_TOKEN="from-the-env"),
    )
    _, match = serve.expect(r"^serving .* at (http://127\.0\.0\.2:\d+/)")
    assert request(match[1], "/healthz", headers={"Authorization": "Bearer from-the-env"}).status == 200
    assert serve.end() == 0
    assert "from-the-env" not in "\n".join(serve.out + serve.err)


@pytest.mark.parametrize("argv", [["serve", "--port", "70000"], ["serve", "--port", "x"], ["serve", "--host"]])
def test_serve_usage_errors_exit_2(argv, capsys):
    assert main(argv) == 2
    assert "usage: tamberlo serve" in capsys.readouterr().err


def test_serve_has_help(capsys):
    assert main(["serve", "--help"]) == 0
    text = capsys.readouterr().out
    assert all(option in text for option in ("--db", "--host", "--port", "--token", "TAMBERLO_WEB_TOKEN"))


@pytest.mark.parametrize(
    "case", ["missing file", "not a database", "no recordings", "port in use", "empty token", "no such address"]
)
def test_serve_refuses_what_it_cannot_serve_with_one_sentence(case, tmp_path, recording):
    junk = tmp_path / "junk.sqlite3"
    junk.write_bytes(b"these are not the pages of a database " * 200)
    other = tmp_path / "other.sqlite3"
    with sqlite3.connect(other) as conn:
        conn.execute("CREATE TABLE t (x)")
    cases = {
        "missing file": (["--db", str(tmp_path / "missing.sqlite3")], "does not exist"),
        "not a database": (["--db", str(junk)], "is not a recording file"),
        "no recordings": (["--db", str(other)], "holds no tamberlo recordings"),
        "empty token": (["--db", str(recording), "--token", ""], "token is empty"),
        "no such address": (["--db", str(recording), "--host", "192.0.2.1"], "cannot listen on 192.0.2.1"),
    }
    files = {p: digest(p) for p in (junk, other, recording)}
    if case == "port in use":
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            done = run("serve", "--db", str(recording), "--port", str(taken.getsockname()[1]))
        expected = "is in use"
    else:
        args, expected = cases[case]
        done = run("serve", *args)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tamberlo: ") and expected in lines[0], done.stderr
    assert {p: digest(p) for p in files} == files
    assert not (tmp_path / "missing.sqlite3").exists()
