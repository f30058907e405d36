"""Every view of a recording job tells one robot's state alike: the plain status lines, the web
view's cards (its JSON and its event stream), /healthz, the metrics and the summary, all read from
one job of the real `tamberlo record` over three `tamberlo simulate` robots (one recording, one
refusing the sign-in, one never reachable); the plain status lines read as logfmt; the summary's
sessions; a replay recorded again; and what `purge` says takes the space."""

from __future__ import annotations

import contextlib
import json
import re
import shlex
import sqlite3
import threading
import urllib.error
import urllib.request
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import pytest
from prometheus_client.parser import text_string_to_metric_families

from support.common import (
    WAIT_S,
    Command,
    command_env,
    free_port,
    robot_of,
    robot_summaries,
    run,
    simulate,
    wait_for,
    write_config,
)
from tamberlo.cli.simulate import record_speed_for
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

JOB = ("--speed", "300", "--status-every", "0.2", "--link-timeout", "1", "--plain")
# The recording robot's name in the config file: logfmt must quote it and escape two of its characters.
ODD = 'kitchen "east" a=b \\ c'
STATES = {ODD: "recording", "attic": "held", "hall": "waiting"}
SEEDED = 2  # sessions of the recording robot's serial in the file before the job


# -- reading what the job says ---------------------------------------------------------------

_PAIR = re.compile(r'([a-z][a-z0-9_]*)=("(?:[^"\\]|\\["\\])*"|[^\s"=\\]+)')


def logfmt(text: str) -> dict[str, str]:
    """The pairs of a logfmt line, read strictly: `key=value` one space apart, each value bare
    (no space, quote, equals sign or backslash) or double-quoted with only \\" and \\\\ escaped;
    anything else fails."""
    pairs: dict[str, str] = {}
    at = 0
    while True:
        found = _PAIR.match(text, at)
        assert found, f"not logfmt from character {at}: {text!r}"
        key, value = found.groups()
        assert key not in pairs, f"{key} twice: {text!r}"
        pairs[key] = re.sub(r"\\(.)", r"\1", value[1:-1]) if value.startswith('"') else value
        at = found.end()
        if at == len(text):
            return pairs
        assert text[at] == " " and at + 1 < len(text) and text[at + 1] != " ", f"not logfmt at {at}: {text!r}"
        at += 1


@pytest.mark.parametrize(
    "line, pairs",
    [
        ('a=1 b="x y" c=""', {"a": "1", "b": "x y", "c": ""}),
        (r'name="say \"hi\" a=b \\ c" n=2', {"name": 'say "hi" a=b \\ c', "n": "2"}),
    ],
)
def test_the_logfmt_reader_reads_logfmt(line, pairs):
    assert logfmt(line) == pairs


@pytest.mark.parametrize("line", ["a=x y", 'a="x', 'a=x"y', "a=b=c", "a=x  b=y", "a=x ", "=x", 'a="\\n"', "a=\\"])
def test_the_logfmt_reader_refuses_what_is_not(line):
    with pytest.raises(AssertionError):
        logfmt(line)


def status_lines(lines: list[str], start: int = 0) -> list[tuple[int, dict[str, str]]]:
    return [
        (i, logfmt(lines[i].removeprefix("status ")))
        for i in range(start, len(lines))
        if lines[i].startswith("status ")
    ]


def status_round(rec: Command, after: int) -> tuple[int, dict[str, dict[str, str]]]:
    """The first status line of each robot from line `after` on, once all have come: (the index
    after the last of them, {name: fields})."""

    def found():
        got: dict[str, dict[str, str]] = {}
        last = after
        for i, fields in status_lines(rec.out, after):
            if fields["name"] not in got:
                got[fields["name"]], last = fields, i
        return (last + 1, got) if set(got) >= set(STATES) else None

    assert wait_for(lambda: found() is not None, WAIT_S), rec.dump()
    return found()


def states_of(fields: dict[str, dict[str, str]]) -> dict[str, str]:
    return {name: f["state"] for name, f in fields.items()}


def get(url: str) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode()


def scrape(url: str) -> dict[str, dict[tuple, float]]:
    """{sample name: {sorted labels: value}} of one scrape, read by the client library's parser."""
    samples: dict[str, dict[tuple, float]] = {}
    for family in text_string_to_metric_families(get(url)[1]):
        for sample in family.samples:
            samples.setdefault(sample.name, {})[tuple(sorted(sample.labels.items()))] = sample.value
    return samples


def metric_states(samples) -> dict[str, str]:
    """{robot: the one state whose gauge is 1}."""
    on: dict[str, list[str]] = {}
    for key, value in samples["tamberlo_robot_state"].items():
        labels = dict(key)
        on.setdefault(labels["robot"], [])
        if value == 1:
            on[labels["robot"]].append(labels["state"])
    assert all(len(states) == 1 for states in on.values()), on
    return {robot: states[0] for robot, states in on.items()}


def metric_counts(samples, robot: str) -> dict[str, int]:
    return {
        dict(key)["kind"]: int(value)
        for key, value in samples.get("tamberlo_robot_messages_total", {}).items()
        if dict(key)["robot"] == robot
    }


def card_counts(card: dict) -> dict[str, int]:
    """A card's messages ("device_msg 21 · heart_beat 40", "none yet") by kind."""
    return {kind: int(n) for kind, n in re.findall(r"(\w+) (\d+)", card["messages"])}


def health_states(text: str, serials: dict[str, str]) -> dict[str, str]:
    """{robot: state} of the robots /healthz says are not recorded; "recording" for the others."""
    said = {}
    for name, serial in serials.items():
        found = re.findall(rf"robot {re.escape(name)} \({re.escape(serial)}\) is (\w+)", text)
        assert len(found) <= 1, text
        said[name] = found[0] if found else "recording"
    return said


def file_counts(db: Path, serial: str) -> dict[str, int]:
    """What the file holds of the job's sessions of the robot, counted by kind with SQL alone."""
    with contextlib.closing(sqlite3.connect(f"{db.resolve().as_uri()}?mode=ro", uri=True)) as conn:
        return dict(
            conn.execute(
                "SELECT kind, count(*) FROM samples WHERE session_id IN"
                " (SELECT id FROM sessions WHERE serial = ? AND id > ?) GROUP BY kind",
                (serial, SEEDED),
            ).fetchall()
        )


class Events:
    """The web view's event stream, read on a thread of its own until the server ends it: each
    update with the number of stdout lines the job had written when it came."""

    def __init__(self, url: str, rec: Command) -> None:
        self.frames: list[tuple[int, dict]] = []
        self._answer = urllib.request.urlopen(url, timeout=30)
        self._rec = rec
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        with contextlib.suppress(OSError, ValueError):
            for raw in self._answer:
                line = raw.decode().rstrip("\n")
                if line.startswith("data: "):
                    self.frames.append((len(self._rec.out), json.loads(line[6:])))

    def close(self) -> None:
        self.thread.join(WAIT_S)
        self._answer.close()
        assert not self.thread.is_alive()


# -- one job, read by every view -------------------------------------------------------------


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """One job of three robots and what each view said of them: at one moment while they stood
    recording, held and waiting; while the recording robot was dropped and came back; and once it
    had gone and its counts stood still. The file held two sessions of the recording robot's
    serial before the job."""
    folder = tmp_path_factory.mktemp("views")
    started: list[Command] = []

    def commands(*args, **kw) -> Command:
        started.append(Command(*args, **kw))
        return started[-1]

    try:
        yield _run_job(folder, commands)
    finally:
        for command in started:
            command.kill()


def _run_job(folder: Path, commands) -> SimpleNamespace:
    kitchen, kitchen_info = simulate(commands, "300")
    attic, attic_info = simulate(commands, "300")
    attic.send("refuse")
    attic.expect(r"^ok refuse")
    hall_info = {"host": "127.0.0.1", "port": str(free_port()), "serial": "GONE0001", "key": "gone-key-5d8a2c71"}
    serials = {ODD: kitchen_info["serial"], "attic": attic_info["serial"], "hall": hall_info["serial"]}
    db = folder / "job.sqlite3"
    with Storage(db) as store:
        for n in range(SEEDED):
            old = store.begin_session(kitchen_info["serial"], "before the job", 1_800_000_000.0 + n)
            store.add(
                Message(topic(kitchen_info["serial"], "HeartBeat"), 1_800_000_000.5 + n, {"working_state": 0}), old
            )
            store.end_session(old, 1_800_000_001.0 + n)
    config = write_config(
        folder, [robot_of("kitchen", kitchen_info), robot_of("attic", attic_info), robot_of("hall", hall_info)]
    )
    # A JSON string is a TOML basic string: the name with its quotes and backslash escaped.
    config.write_text(config.read_text().replace('name = "kitchen"', f"name = {json.dumps(ODD)}"))
    rec = commands("record", "--config", str(config), *JOB, "--metrics-port", "0", "--web-port", "0")
    metrics = rec.expect(r"^metrics at (http://127\.0\.0\.1:\d+/metrics)$")[1][1]
    web = rec.expect(r"^web view at (http://127\.0\.0\.1:\d+/)$")[1][1]
    events = Events(web + "events", rec)
    seen = SimpleNamespace(db=db, serials=serials, events=events)

    # The moment: the views read between two rounds of status lines that say the same.
    at = 0
    assert wait_for(lambda: _steady(rec, at), 3 * WAIT_S), rec.dump()
    for _ in range(20):
        at, before = status_round(rec, at)
        if states_of(before) != STATES or before["hall"]["supervisor"] == "first check due":
            continue
        coming = len(events.frames)
        cards = {c["name"]: c for c in json.loads(get(web + "robots.json")[1])["robots"]}
        health = get(web + "healthz")
        scraped = scrape(metrics)
        held = file_counts(db, serials[ODD])  # read after the card and the metrics
        assert wait_for(lambda: len(events.frames) > coming, WAIT_S), "no update of the web view came"
        at, after = status_round(rec, at)
        if states_of(after) == STATES:
            break
    else:
        raise AssertionError("the robots never stood still for a moment:\n" + rec.dump())
    seen.moment = SimpleNamespace(
        before=before,
        after=after,
        cards=cards,
        health=health,
        metrics=scraped,
        file=held,
        event=events.frames[coming][1],
    )

    # A dropped link: the robot is recorded again, in a session of its own.
    kitchen.send("drop")
    at, _ = rec.expect(rf"^{re.escape(ODD)}: supervisor restart: started again .*: recording again", after=at)
    # Recorded on past the moment (however slowly a busy machine lets it), so that the counts below
    # have moved since.
    assert wait_for(lambda: sum(file_counts(db, serials[ODD]).values()) > sum(held.values()), 3 * WAIT_S)
    # Gone: nothing more comes, and the counts stand still at what the file holds.
    kitchen.send("quit")
    assert kitchen.wait() == 0, kitchen.dump()
    assert wait_for(
        lambda: any(f["name"] == ODD and f["state"] == "waiting" for _, f in status_lines(rec.out, at)), WAIT_S
    ), rec.dump()

    def at_rest():
        seen.rest = SimpleNamespace(
            card=next(c for c in json.loads(get(web + "robots.json")[1])["robots"] if c["name"] == ODD),
            metrics=scrape(metrics),
            file=file_counts(db, serials[ODD]),
        )
        return card_counts(seen.rest.card) == seen.rest.file == metric_counts(seen.rest.metrics, ODD)

    wait_for(at_rest, WAIT_S, step=0.2)  # the test says what it found if they never agree
    coming = len(events.frames)
    assert wait_for(lambda: len(events.frames) > coming, WAIT_S), "no update of the web view came"
    seen.told = len(rec.out)  # the job runs on by itself up to here
    seen.code = rec.end()
    events.close()
    seen.out, seen.err = rec.out, rec.err
    seen.summaries = robot_summaries(rec.out)
    seen.ended = file_counts(db, serials[ODD])
    with Storage(db, read_only=True) as store:
        seen.sessions = {s["id"]: s for s in store.sessions()}
    return seen


def _steady(rec: Command, after: int) -> bool:
    latest = {f["name"]: f["state"] for _, f in status_lines(rec.out, after)}
    return latest == STATES


def before_the_end(job) -> list[dict]:
    """The web view's updates that came while the job ran by itself (not while it was ending)."""
    return [frame for told, frame in job.events.frames if told <= job.told]


def test_every_view_says_the_same_word_for_each_robot_at_one_moment(job):
    m = job.moment
    assert states_of(m.before) == states_of(m.after) == STATES
    assert {name: card["state"] for name, card in m.cards.items()} == STATES
    assert {c["name"]: c["state"] for c in m.event["robots"]} == STATES
    assert {name: card["serial"] for name, card in m.cards.items()} == job.serials
    assert metric_states(m.metrics) == STATES
    status, text = m.health
    assert status == 503 and text.startswith("not ok: ")
    assert health_states(text, job.serials) == STATES
    # Every update of the web view says it, as its health does, and follows the robot that went.
    frames = before_the_end(job)
    for frame in frames:
        states = {c["name"]: c["state"] for c in frame["robots"]}
        assert (states["attic"], states["hall"]) == ("held", "waiting"), frame
        assert health_states(frame["health"]["reason"], job.serials) == states, frame
    assert [c["name"] for c in frames[-1]["robots"]] == list(STATES)
    assert frames[-1]["robots"][0]["state"] == "waiting"


def test_the_robot_never_reached_is_never_said_to_have_had_a_session(job):
    said = [job.moment.health[1], job.moment.cards["hall"]["problem"]]
    for _, frame in job.events.frames:
        [card] = [c for c in frame["robots"] if c["name"] == "hall"]
        assert card["session"] == "none", card
        said += [card["problem"], frame["health"]["reason"].split("; robot hall (GONE0001) is ", 1)[1]]
    said += [line for line in job.out + job.err if line.startswith("hall: ")]
    said += [
        f["supervisor"]
        for _, f in status_lines(job.out)
        if f["name"] == "hall" and f["supervisor"] != "first check due"
    ]
    said.append(job.summaries["hall"]["result"])
    assert len(said) > 10 and all(
        "cannot reach the robot" in text or "looked for the robot" in text for text in said
    ), said
    assert not [text for text in said if "session ended" in text or "session had ended" in text], said


def test_the_summary_agrees_with_the_views_at_the_end(job):
    assert job.code == 1, "\n".join(job.out + job.err)
    last = {f["name"]: f["state"] for _, f in status_lines(job.out[: job.told])}
    assert last == {ODD: "waiting", "attic": "held", "hall": "waiting"}
    assert {c["name"]: c["state"] for c in before_the_end(job)[-1]["robots"]} == last
    results = {name: block["result"] for name, block in job.summaries.items()}
    assert results[ODD].startswith("not recording when the job ended: "), results
    assert results["attic"].startswith("not recorded: ") and "refused the sign-in" in results["attic"], results
    assert results["hall"].startswith("not recorded: cannot reach the robot at "), results
    for name, serial in job.serials.items():
        assert job.summaries[name]["robot"].startswith(f"{serial} at ")


@pytest.mark.parametrize(
    "robot, sessions",
    [(ODD, f"2 (ids {SEEDED + 1}, {SEEDED + 2})"), ("attic", "none"), ("hall", "none")],
    ids=["recorded twice", "held", "never reached"],
)
def test_the_summary_names_how_many_sessions_and_their_ids(job, robot, sessions):
    assert job.summaries[robot]["sessions"] == sessions
    # the job's sessions of the robot in the file, the ones there before it left out
    assert [i for i, s in job.sessions.items() if s["serial"] == job.serials[robot] and i > SEEDED] == [
        int(i) for i in re.findall(r"\d+", sessions)[1:]
    ]


def test_the_cards_and_the_metrics_count_what_the_file_holds(job):
    m = job.moment
    # While it records: never more than the file held right after they were read.
    for counts in (card_counts(m.cards[ODD]), metric_counts(m.metrics, ODD)):
        assert counts and all(n <= m.file.get(kind, 0) for kind, n in counts.items()), (counts, m.file)
    assert card_counts(m.cards["attic"]) == card_counts(m.cards["hall"]) == {}
    assert metric_counts(m.metrics, "attic") == metric_counts(m.metrics, "hall") == {}
    # Once nothing more came: what the file holds once the job has stopped, and what the summary says.
    assert card_counts(job.rest.card) == metric_counts(job.rest.metrics, ODD) == job.ended
    assert sum(job.ended.values()) > sum(m.file.values())
    total, _, by_kind = job.summaries[ODD]["messages"].partition(" ")
    assert int(total) == sum(job.ended.values())
    assert dict((k, int(n)) for k, n in re.findall(r"(\w+) (\d+)", by_kind)) == job.ended


def test_every_plain_status_line_is_logfmt(job):
    lines = [line for line in job.out if line.startswith("status ")]
    read = status_lines(job.out)  # each line read whole, or the test fails here
    assert len(read) == len(lines)
    for _, fields in read:
        assert list(fields)[:2] == ["state", "name"] and fields["supervisor"] == list(fields.values())[-1]
        assert re.fullmatch(r"\S+ at 127\.0\.0\.1:\d+", fields["robot"]), fields
    # The odd name comes back whole, quotes, equals sign, backslash and spaces, in every round.
    assert Counter(fields["name"] for _, fields in read).keys() == set(STATES)
    assert min(Counter(fields["name"] for _, fields in read).values()) >= 3
    assert {fields["robot"].split()[0] for _, fields in read if fields["name"] == ODD} == {job.serials[ODD]}


# -- a replay recorded again -----------------------------------------------------------------

REPLAY_SPEED = "50"  # parked all along (the first job comes after 10 s), a heartbeat every 0.6 s


def beats(db: Path) -> tuple[dict, list[tuple[float, str]], float]:
    """The file's one session, its heartbeats as (offset, data), and its length."""
    with Storage(db, read_only=True) as store:
        [session] = store.sessions()
        rows = store.samples(session["id"], "heart_beat")
        phases = {json.loads(r["data"]).get("phase") for r in store.samples(session["id"], "device_msg")}
    assert phases == {"parked"}
    return (
        session,
        [(r["ts"] - session["started_at"], r["data"]) for r in rows],
        session["ended_at"] - session["started_at"],
    )


def last_status(lines: list[str]) -> dict[str, str]:
    return status_lines(lines)[-1][1]


def test_a_replay_recorded_again_keeps_the_heartbeats_the_idle_count_and_the_pace(commands, tmp_path):
    original, again = tmp_path / "original.sqlite3", tmp_path / "again.sqlite3"
    done = run(
        "record", "--speed", REPLAY_SPEED, "--duration", "5", "--plain", "--status-every", "0.5", "--db", str(original)
    )
    assert done.returncode == 0, done.stdout + done.stderr
    first = robot_summaries(done.stdout.splitlines())
    assert [block["sessions"] for block in first.values()] == ["1 (id 1)"]
    sim = commands("simulate", "--replay", str(original), stdin=True)
    key = sim.expect(r"^key: (\S+)")[1][1]
    hint = sim.expect(r"^record it with: tamberlo record (.*) \(with the key in \$TAMBERLO_KEY\)$")[1][1]
    rec = commands(
        "record",
        *shlex.split(hint),
        "--duration",
        "5",
        "--plain",
        "--status-every",
        "0.5",
        "--db",
        str(again),
        env=command_env(TAMBERLO_KEY=key),
    )
    assert rec.wait(60) == 0, rec.dump()
    sim.send("quit")
    assert sim.wait() == 0, sim.dump()

    session, heard, length = beats(original)
    session_again, heard_again, length_again = beats(again)
    assert len(heard) >= 7
    # The replay streams each beat at its recorded offset, a few hundredths of a second late at
    # most: counted up to halfway between two beats well inside both recordings, they match,
    # each one as recorded (none skipped as a repeat of the one before).
    end = min(length, length_again) - 0.5
    last = max(i for i, (offset, _) in enumerate(heard[:-1]) if heard[i + 1][0] < end)
    halfway = (heard[last][0] + heard[last + 1][0]) / 2
    assert [data for offset, data in heard_again if offset < halfway] == [
        data for offset, data in heard if offset < halfway
    ]
    # (How many beats each recorder left out as idle repeats is not compared: that depends on how
    # late a busy machine delivered them, in the first recording as in the second.)
    # The pace goes with the recording: a replay of the replay is recorded at it again.
    assert session["note"] == f"the built-in simulated robot, {REPLAY_SPEED}x real time"
    assert session_again["note"] == f"recorded at {REPLAY_SPEED}x real time"
    assert record_speed_for(session_again["note"], 1.0) == float(REPLAY_SPEED)
    assert [block["sessions"] for block in robot_summaries(rec.out).values()] == ["1 (id 1)"]


# -- what purge blames for the space -----------------------------------------------------------


@pytest.mark.parametrize("open_session", [False, True], ids=["every session ended", "one without an end"])
def test_purge_blames_sessions_without_an_end_only_when_there_are_some(tmp_path, open_session):
    db = tmp_path / "p.sqlite3"
    with Storage(db) as store:
        for n in range(3):
            start = 1_800_000_000.0 + 1000 * n
            sid = store.begin_session("SN1", None, start)
            for i in range(300):
                store.add(Message(topic("SN1", "HeartBeat"), start + i, {"working_state": 1, "pad": "x" * 200}), sid)
            if not (open_session and n == 2):
                store.end_session(sid, start + 400)
    said = []
    for args in (["--max-size-mb", "0.01"], ["--max-size-mb", "0.01"], ["--max-size-mb", "0.01", "--dry-run"]):
        done = run("purge", "--db", str(db), *args)
        assert done.returncode == 0, done.stderr
        said.append(done.stdout)
    first, again, dry = said
    assert first.startswith(f"removed {2 if open_session else 3} sessions")
    assert again.startswith("nothing to remove: ") and dry.startswith("nothing would be removed: ")
    for text in said:
        assert ("sessions without an end" in text) == open_session, text
    if not open_session:
        assert "no ended session is left to remove" in again.splitlines()[0]
