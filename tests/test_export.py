"""`tamberlo export` and the JSON listings: every format read back by the library that reads it
(csv, json, pyarrow, mcap, DuckDB) against the rows of the SQLite file, a dataset of several robots
and days added to over time, exports while a recorder writes, and what bad input gets."""

from __future__ import annotations

import base64
import contextlib
import csv
import hashlib
import json
import os
import pty
import signal
import sqlite3
import subprocess
import sys
import threading
from collections import Counter
from datetime import UTC, datetime, timedelta
from pathlib import Path

import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from mcap.reader import make_reader

from support.common import JOIN_S, command_env, wait_for
from tamberlo import export
from tamberlo.cli import export as export_command
from tamberlo.cli import main
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

FORMATS = ("csv", "jsonl", "parquet", "mcap")
STATUS = ("planning_status", "planning_paused", "working_state", "recharging_status", "hb_working_state")
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)


def tamberlo(*args, timeout=60.0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "tamberlo", *args],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> Path:
    """One fast recording of the built-in robot."""
    db = tmp_path_factory.mktemp("export") / "rec.sqlite3"
    done = tamberlo("record", "--speed", "600", "--duration", "4", "--db", str(db), "--plain")
    assert done.returncode == 0, done.stderr
    return db


# -- what the file holds, and what each format gives back ----------------------------------------


def stored(db: Path) -> list[dict]:
    """The samples of the file's sessions, read with sqlite3 alone, in the order of an export."""
    with contextlib.closing(sqlite3.connect(f"{db.resolve().as_uri()}?mode=ro", uri=True)) as conn:
        conn.row_factory = sqlite3.Row
        rows = conn.execute("SELECT * FROM samples WHERE session_id IS NOT NULL ORDER BY session_id, ts, id")
        return [dict(r) for r in rows]


def stored_count(db: Path) -> int:
    """The samples in the file; 0 while it is not yet a recording file."""
    try:
        return len(stored(db))
    except sqlite3.Error:
        return 0


def expected_time(ts: float) -> datetime | None:
    """A sample's time as the export gives it: its epoch seconds to the nearest microsecond."""
    us = round(ts * 1e6)
    if not -62_135_596_800_000_000 <= us < 253_402_300_800_000_000:
        return None
    return EPOCH + timedelta(microseconds=us)


def expected_integer(value):
    if isinstance(value, int):
        return value
    return int(value) if isinstance(value, float) and value.is_integer() else None


def expected_data(text):
    """A sample's data as JSON: what it is when the file holds JSON, else the text as a JSON string."""
    if text is None:
        return None
    try:
        return json.loads(text, parse_constant=lambda name: (_ for _ in ()).throw(ValueError(name)))
    except ValueError:
        return text


def expected_raw(raw):
    return raw.encode() if isinstance(raw, str) else raw


def iso(when: datetime | None) -> str | None:
    return None if when is None else when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def from_text(record: dict) -> dict:
    """A CSV or JSON Lines record with its text decoded as the format says: ISO time, base64 raw."""
    record = dict(record)
    record["time"] = None if record["time"] in (None, "") else datetime.fromisoformat(record["time"])
    record["raw"] = base64.b64decode(record["raw"]) if record["raw"] else None
    return record


def read_csv(path: Path) -> list[dict]:
    records = []
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            record = from_text(row)
            for name in ("session_id", "id", *STATUS):
                record[name] = int(row[name]) if row[name] else None
            record["ts"] = float(row["ts"]) if row["ts"] else None
            record["data"] = json.loads(row["data"])
            records.append(record)
    return records


def read_jsonl(path: Path) -> list[dict]:
    return [from_text(json.loads(line)) for line in path.read_text(encoding="utf-8").splitlines()]


def read_parquet(path: Path) -> list[dict]:
    records = pq.read_table(path).to_pylist()
    for record in records:
        record["data"] = json.loads(record["data"])
    return records


READERS = {"csv": read_csv, "jsonl": read_jsonl, "parquet": read_parquet}


def check_records(got: list[dict], rows: list[dict]) -> None:
    """The exported records are the stored samples, one for one, in order, every column typed."""
    assert [(r["session_id"], r["id"]) for r in got] == [(r["session_id"], r["id"]) for r in rows]
    for record, row in zip(got, rows):
        want = {
            "session_id": row["session_id"],
            "id": row["id"],
            "serial": row["serial"],
            "kind": row["kind"],
            "topic": row["topic"],
            "time": expected_time(row["ts"]),
            "ts": row["ts"],
            **{name: expected_integer(row[name]) for name in STATUS},
            "data": expected_data(row["data"]),
            "raw": expected_raw(row["raw"]),
        }
        assert record == want


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_every_sample_comes_out_with_its_columns_typed(fmt, recording, tmp_path):
    before = hashlib.sha256(recording.read_bytes()).hexdigest()
    out = tmp_path / f"all.{fmt}"
    done = tamberlo("export", "all", "--db", str(recording), "-o", str(out))
    assert done.returncode == 0, done.stderr
    rows = stored(recording)
    assert done.stdout == f"wrote {len(rows):,} samples of session 1 to {out}\n"
    check_records(READERS[fmt](out), rows)
    assert hashlib.sha256(recording.read_bytes()).hexdigest() == before
    if fmt == "parquet":
        schema = pq.read_schema(out)
        assert schema.field("time").type == pa.timestamp("us", tz="UTC")
        assert [schema.field(n).type for n in ("session_id", "id", "ts", *STATUS, "raw")] == [
            pa.int64(),
            pa.int64(),
            pa.float64(),
            *[pa.int64()] * 5,
            pa.binary(),
        ]
        assert schema.field("data").type == pa.json_(pa.string())
        facts = json.loads(schema.metadata[b"tamberlo.sessions"])
        assert [(s["id"], s["end"] is not None) for s in facts] == [(1, True)]


def test_the_mcap_file_has_a_channel_per_topic_a_schema_per_kind_and_the_session(recording, tmp_path):
    out = tmp_path / "rec.mcap"
    done = tamberlo("export", "last", "--db", str(recording), "-o", str(out))
    assert done.returncode == 0, done.stderr
    rows = sorted(stored(recording), key=lambda r: (r["ts"], r["id"]))
    with open(out, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        messages = [
            (channel.topic, message.log_time, message.publish_time, json.loads(message.data))
            for _, channel, message in reader.iter_messages(log_time_order=False)
        ]
        metadata = [(m.name, m.metadata) for m in reader.iter_metadata()]
    assert messages == [
        (r["topic"], round(r["ts"] * 1e6) * 1000, round(r["ts"] * 1e6) * 1000, json.loads(r["data"])) for r in rows
    ]
    channels = summary.channels.values()
    assert sorted(c.topic for c in channels) == sorted({r["topic"] for r in rows})
    kinds = {r["topic"]: r["kind"] for r in rows}
    for channel in channels:
        schema = summary.schemas[channel.schema_id]
        assert (channel.message_encoding, schema.encoding, schema.name) == ("json", "jsonschema", kinds[channel.topic])
        assert json.loads(schema.data)["type"] == "object"
    device = next(json.loads(s.data) for s in summary.schemas.values() if s.name == "device_msg")
    assert device["properties"]["planning_status"] == {"type": "integer"}
    assert device["properties"]["wifi_connection"]["properties"]["name"] == {"type": "string"}
    with Storage(recording, read_only=True) as store:
        session = store.sessions()[0]
    assert metadata == [
        (
            "session",
            {
                "id": "1",
                "serial": session["serial"],
                "note": session["note"],
                "error": "",
                "start": iso(expected_time(session["started_at"])),
                "end": iso(expected_time(session["ended_at"])),
                "started_at": str(session["started_at"]),
                "ended_at": str(session["ended_at"]),
            },
        )
    ]


# -- values a robot or another program may have left in the file ---------------------------------

ODD_SERIAL = '../odd/ser"ial\x1b'  # a serial that names folders and steers terminals
ODD_TOPIC = topic(ODD_SERIAL, 'Weird\nName,"q"')


@pytest.fixture
def odd_file(tmp_path) -> Path:
    """A file whose samples hold what a tamberlo store can hold but a simple export gets wrong."""
    db = tmp_path / "odd.sqlite3"
    with Storage(db) as store:
        sid = store.begin_session(ODD_SERIAL, "odd\nnote", 1_800_000_000.0)
        samples = [
            (
                topic(ODD_SERIAL, "DeviceMSG"),
                1_800_000_000.25,
                {"planning_status": 2.0, "planning_paused": 2.5, "working_state": "nan", "recharging_status": 10**30},
            ),
            (topic(ODD_SERIAL, "DeviceMSG"), 1_800_000_000.5, {"planning_status": float("nan")}),
            (topic(ODD_SERIAL, "HeartBeat"), -1.5, {"working_state": 1}),  # before 1970
            (ODD_TOPIC, 1_800_000_005.0, {"text": "é\u2028\x00\x1b"}),
            (ODD_TOPIC, 40_000_000_000.0, [1, "two", None]),  # in the year 3237
            (ODD_TOPIC, 1e12, {"far": True}),  # in no year ISO 8601 writes
        ]
        for name, ts, data in samples:
            store.add(Message(topic=name, ts=ts, data=data, raw=b"\x00\xff" if ts < 0 else None), sid)
        for ts, _ in [(1_800_000_001.0, 0), (1_800_000_002.0, 0), (1_800_000_003.0, 0), (1_800_000_004.0, 0)]:
            store.add(Message(topic=topic(ODD_SERIAL, "BatteryInfo"), ts=ts, data={}), sid)
        store.end_session(sid, 1_800_000_010.0)
    # What no tamberlo store writes, but another program may.
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        for ts, data in [
            (1_800_000_001.0, "not json {"),
            (1_800_000_002.0, None),
            (1_800_000_003.0, '{\n"a": 1}'),
            (1_800_000_004.0, '{"a": NaN}'),
        ]:
            conn.execute("UPDATE samples SET data = ? WHERE ts = ?", (data, ts))
    return db


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_odd_values_come_out_as_valid_typed_records(fmt, odd_file, tmp_path, monkeypatch):
    monkeypatch.setattr(export, "BATCH_ROWS", 2)  # each kind of fault in a batch of its own
    out = tmp_path / f"odd.{fmt}"
    assert main(["export", "last", "--db", str(odd_file), "-o", str(out)]) == 0
    rows = stored(odd_file)
    check_records(READERS[fmt](out), rows)
    got = {r["ts"]: r for r in READERS[fmt](out)}
    assert [got[1_800_000_000.25][n] for n in STATUS[:4]] == [2, None, None, None]
    assert got[1e12]["time"] is None and got[-1.5]["raw"] == b"\x00\xff"
    assert [got[t]["data"] for t in (1_800_000_001.0, 1_800_000_002.0, 1_800_000_003.0, 1_800_000_004.0)] == [
        "not json {",
        None,
        {"a": 1},
        '{"a": NaN}',
    ]


def test_mcap_leaves_out_only_the_times_it_cannot_hold_and_says_so(odd_file, tmp_path, capsys):
    out = tmp_path / "odd.mcap"
    assert main(["export", "last", "--db", str(odd_file), "-o", str(out)]) == 0
    captured = capsys.readouterr()
    assert captured.err == (
        "tamberlo: left out 3 samples whose time an MCAP file cannot hold (before 1970 or after 2554)\n"
    )
    assert "wrote 7 samples of session 1" in captured.out
    with open(out, "rb") as f:
        reader = make_reader(f)
        messages = [(c.topic, m.log_time, json.loads(m.data)) for _, c, m in reader.iter_messages()]
    rows = [r for r in stored(odd_file) if 0 <= r["ts"] < 2**64 / 1e9]
    assert messages == [(r["topic"], round(r["ts"] * 1e6) * 1000, expected_data(r["data"])) for r in rows]


# -- a dataset of many robots and days -----------------------------------------------------------

DAY = 86_400.0
MIDNIGHT = 1_798_070_400.0  # 2026-12-24T00:00:00Z


def record_sessions(db: Path, serials, *, start: float, hours: float, every_s: float = 600.0, end: bool = True) -> None:
    """Sessions of each robot from `start` for `hours`, a sample of each kind every `every_s`."""
    with Storage(db) as store:
        for serial in serials:
            sid = store.begin_session(serial, f"robot {serial}", start)
            ts = start
            while ts < start + hours * 3600:
                for name, data in (
                    ("DeviceMSG", {"planning_status": 1}),
                    ("HeartBeat", {"working_state": 1}),
                    ("plan_feedback", {"percent": 10.0}),
                ):
                    store.add(Message(topic=topic(serial, name), ts=ts, data=data), sid)
                ts += every_s
            if end:
                store.end_session(sid, ts)


def counts_by_serial_kind_day(db: Path) -> list[tuple]:
    with sqlite3.connect(db) as conn:
        return conn.execute(
            "SELECT serial, kind, date(ts, 'unixepoch'), count(*) FROM samples"
            " WHERE session_id IS NOT NULL GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"
        ).fetchall()


def dataset_counts(folder: Path) -> list[tuple]:
    duckdb = pytest.importorskip("duckdb")
    with duckdb.connect() as con:
        return con.sql(
            f"SELECT serial, kind, strftime(date, '%Y-%m-%d'), count(*) FROM read_parquet("
            f"'{folder}/**/*.parquet', hive_partitioning = true)"
            " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"
        ).fetchall()


def files_of(folder: Path) -> dict[str, tuple]:
    """The dataset's files, each with what tells a rewritten file from the one it replaced."""
    return {str(p.relative_to(folder)): (p.stat().st_ino, p.stat().st_mtime_ns) for p in folder.rglob("*.parquet")}


def test_duckdb_reads_the_dataset_of_several_robots_with_the_counts_of_the_files(tmp_path):
    hosts = [tmp_path / "host-a.sqlite3", tmp_path / "host-b.sqlite3"]
    record_sessions(hosts[0], ["SN-A1", "SN-A2"], start=MIDNIGHT - 3 * 3600, hours=6)  # across midnight
    record_sessions(hosts[1], [ODD_SERIAL, "0042"], start=MIDNIGHT + DAY, hours=2)
    shared = tmp_path / "fleet"
    for db in hosts:
        assert main(["export", "all", "--db", str(db), "-o", f"{shared}/"]) == 0
    assert dataset_counts(shared) == sorted(counts_by_serial_kind_day(hosts[0]) + counts_by_serial_kind_day(hosts[1]))
    folders = {p.parent.relative_to(shared).as_posix() for p in shared.rglob("*.parquet")}
    assert folders == {
        "serial=SN-A1/date=2026-12-23",
        "serial=SN-A1/date=2026-12-24",
        "serial=SN-A2/date=2026-12-23",
        "serial=SN-A2/date=2026-12-24",
        "serial=0042/date=2026-12-25",
        "serial=..%2Fodd%2Fser%22ial%1B/date=2026-12-25",
    }
    table = ds.dataset(shared, format="parquet", partitioning="hive").to_table()
    assert table.num_rows == sum(n for *_, n in dataset_counts(shared))
    assert set(table.column("serial").to_pylist()) == {"SN-A1", "SN-A2", "0042", ODD_SERIAL}
    # An export stopped while a session's files were taking their names left one day of it out:
    # the next export writes that session again.
    next(shared.glob("serial=SN-A1/date=2026-12-24/*.parquet")).unlink()
    assert main(["export", "all", "--db", str(hosts[0]), "-o", str(shared)]) == 0
    assert dataset_counts(shared) == sorted(counts_by_serial_kind_day(hosts[0]) + counts_by_serial_kind_day(hosts[1]))


def test_a_dataset_is_added_to_without_rewriting_what_is_there_or_duplicating_rows(tmp_path, capsys):
    db, shared = tmp_path / "rec.sqlite3", tmp_path / "fleet"
    record_sessions(db, ["SN1"], start=MIDNIGHT, hours=2)
    record_sessions(db, ["SN2"], start=MIDNIGHT + 3600, hours=1, end=False)  # still being recorded
    record_sessions(db, ["SN3"], start=MIDNIGHT, hours=0)  # no samples: passed over

    def export_all(*extra) -> str:
        assert main(["export", "all", "--db", str(db), "-o", str(shared), *extra]) == 0
        return capsys.readouterr().out

    shared.mkdir()
    assert export_all() == f"wrote 54 samples of 2 sessions to {shared} (2 files)\n"
    first = files_of(shared)
    # Again the next day, with a new session and the unfinished one grown and ended.
    record_sessions(db, ["SN1"], start=MIDNIGHT + DAY, hours=1)
    with Storage(db) as store:
        store.add(Message(topic=topic("SN2", "HeartBeat"), ts=MIDNIGHT + 7200, data={}), 2)
        store.end_session(2, MIDNIGHT + 7300)
    assert export_all() == (
        f"wrote 37 samples of 2 sessions to {shared} (2 files); 1 session already "
        "there left as it was (--force writes it again)\n"
    )
    second = files_of(shared)
    sn1_day1 = next(name for name in first if "serial=SN1/" in name)
    sn2 = next(name for name in first if "serial=SN2/" in name)
    assert second[sn1_day1] == first[sn1_day1]  # not rewritten
    assert second[sn2] != first[sn2]  # replaced by the whole session
    assert len(second) == 3
    assert dataset_counts(shared) == counts_by_serial_kind_day(db)
    assert export_all() == f"nothing new: 3 sessions already in {shared} (--force writes them again)\n"
    assert files_of(shared) == second
    assert export_all("--force") == f"wrote 73 samples of 3 sessions to {shared} (3 files)\n"
    assert dataset_counts(shared) == counts_by_serial_kind_day(db)
    assert not [p for p in shared.rglob("*") if p.is_file() and p.suffix != ".parquet"]


# -- reading while recording; writing a whole file or none ---------------------------------------


def test_exports_while_a_recorder_writes_see_a_growing_file_and_leave_it_whole(tmp_path):
    db = tmp_path / "live.sqlite3"
    recorder = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tamberlo",
            "record",
            "--speed",
            "600",
            "--duration",
            "30",
            "--db",
            str(db),
            "--plain",
            "--status-every",
            "5",
        ],
        env=command_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert wait_for(lambda: stored_count(db) > 20, timeout=20.0)
        counts = []
        for i in range(3):
            out = tmp_path / f"live-{i}.jsonl"
            done = tamberlo("export", "last", "--db", str(db), "-o", str(out))
            assert done.returncode == 0, done.stderr
            records = read_jsonl(out)
            # in time order, each sample once (a busy recorder need not store them in id order)
            order = [(r["ts"], r["id"]) for r in records]
            assert order == sorted(order) and len({r["id"] for r in records}) == len(records)
            counts.append(len(records))
            assert wait_for(lambda: stored_count(db) > counts[-1], timeout=10.0)
        assert counts == sorted(counts) and counts[0] > 0
        recorder.send_signal(signal.SIGINT)
        out, err = recorder.communicate(timeout=30)
        assert recorder.returncode == 0, err
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.communicate(timeout=10)
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    rows = stored(db)
    assert counts[-1] < len(rows)
    final = tmp_path / "final.parquet"
    assert tamberlo("export", "last", "--db", str(db), "-o", str(final)).returncode == 0
    check_records(read_parquet(final), rows)


@pytest.mark.parametrize("failure", [OSError(28, "No space left on device"), KeyboardInterrupt()])
@pytest.mark.parametrize("fmt", ["csv", "parquet", "dataset"])
def test_an_export_that_fails_leaves_no_part_of_a_file_and_the_old_one_whole(
    fmt, failure, odd_file, tmp_path, monkeypatch, capsys
):
    out = tmp_path / "out"
    if fmt == "dataset":
        out.mkdir()
        target, args = out, ["-o", str(out), "--force"]
    else:
        target = out / f"old.{fmt}"
        out.mkdir()
        target.write_bytes(b"the export before")
        args = ["-o", str(target), "--force"]

    def fail(self, batch):
        raise failure

    monkeypatch.setattr(export._ParquetSink if fmt != "csv" else export._CsvSink, "write", fail)
    code = main(["export", "all", "--db", str(odd_file), *args])
    err = capsys.readouterr().err
    if isinstance(failure, KeyboardInterrupt):
        assert code == 130
    else:
        assert code == 1 and err == f"tamberlo: cannot write {target}: No space left on device\n"
    left = sorted(p.name for p in out.rglob("*") if p.is_file())
    assert left == ([] if fmt == "dataset" else [f"old.{fmt}"])
    if fmt != "dataset":
        assert target.read_bytes() == b"the export before"


def test_standard_output_takes_csv_and_jsonl_and_a_reader_that_goes_is_no_error(recording, tmp_path):
    rows = stored(recording)
    done = tamberlo("export", "last", "--db", str(recording), "--format", "jsonl", "-o", "-")
    assert done.returncode == 0 and done.stderr == ""
    check_records([from_text(json.loads(line)) for line in done.stdout.splitlines()], rows)
    big = tmp_path / "big.sqlite3"  # far more than a pipe holds
    record_sessions(big, ["SN1"], start=MIDNIGHT, hours=24, every_s=30.0)
    proc = subprocess.Popen(
        [sys.executable, "-m", "tamberlo", "export", "last", "--db", str(big), "--format", "csv", "-o", "-"],
        env=command_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    header = proc.stdout.readline()
    proc.stdout.close()  # as `| head -1` does
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(30) == 0 and err == b""
    assert header.startswith(b'"session_id","id","serial","kind","topic","time","ts",')


@pytest.mark.parametrize("to", ["a file", "the terminal"])
def test_a_long_export_shows_a_progress_bar_on_a_terminal_but_not_over_its_data(to, recording, tmp_path, monkeypatch):
    monkeypatch.setattr(export_command, "PROGRESS_AFTER_S", 0.0)
    master, slave = pty.openpty()
    terminal = open(slave, "w", encoding="utf-8")
    monkeypatch.setattr(sys, "stderr", terminal)
    if to == "the terminal":
        monkeypatch.setattr(sys, "stdout", terminal)
    out = str(tmp_path / "p.jsonl") if to == "a file" else "-"
    drawn = bytearray()

    def read_terminal():  # as a terminal does, so that a full one never holds the writer up
        with contextlib.suppress(OSError):  # the terminal closed
            while chunk := os.read(master, 65536):
                drawn.extend(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        assert main(["export", "last", "--db", str(recording), "--format", "jsonl", "-o", out]) == 0
    finally:
        terminal.close()
        reader.join(JOIN_S)
        os.close(master)
    assert not reader.is_alive()
    n = len(stored(recording))
    if to == "a file":
        assert b"exporting" in drawn and f"{n}/{n}".encode() in drawn
    else:
        assert b"exporting" not in drawn and drawn.count(b'{"session_id":') == n


# -- bad input -----------------------------------------------------------------------------------


def bad_cases(tmp_path: Path, db: Path) -> dict:
    (tmp_path / "there.csv").write_text("kept")
    empty = tmp_path / "empty.sqlite3"
    Storage(empty).close()
    return {
        "an unknown session": (["99", "-o", str(tmp_path / "x.csv")], 1, "there is no session 99"),
        "not a session": (["first", "-o", str(tmp_path / "x.csv")], 1, "by its number, 'last' or 'all', not 'first'"),
        "a file without sessions": (["all", "--db", str(empty), "-o", str(tmp_path / "x.csv")], 1, "no sessions"),
        "a missing recording": (
            ["all", "--db", str(tmp_path / "none.sqlite3"), "-o", str(tmp_path / "x.csv")],
            1,
            "does not exist",
        ),
        "an output that exists": (["last", "-o", str(tmp_path / "there.csv")], 1, "exists; --force replaces it"),
        "an output in a missing folder": (["last", "-o", str(tmp_path / "no" / "x.csv")], 1, "does not exist"),
        "a dataset in a missing folder": (["all", "-o", str(tmp_path / "no" / "fleet") + "/"], 1, "does not exist"),
        "a dataset in a file": (["all", "-o", str(tmp_path / "there.csv") + "/"], 1, "is a file, not a folder"),
        "the recording itself": (["last", "--format", "csv", "-o", str(db), "--force"], 1, "is the recording file"),
        "a name of another format": (
            ["last", "--format", "parquet", "-o", str(tmp_path / "x.csv")],
            2,
            "named as csv, not parquet",
        ),
        "a name that tells no format": (["last", "-o", str(tmp_path / "x.out")], 2, "say which format"),
        "parquet to standard output": (["last", "--format", "parquet", "-o", "-"], 2, "standard output"),
        "csv into a folder": (["all", "--format", "csv", "-o", str(tmp_path)], 2, "a folder takes a Parquet dataset"),
        "an unknown format": (["last", "--format", "xlsx", "-o", str(tmp_path / "x.xlsx")], 2, "invalid choice"),
    }


@pytest.mark.parametrize(
    "case",
    [
        "an unknown session",
        "not a session",
        "a file without sessions",
        "a missing recording",
        "an output that exists",
        "an output in a missing folder",
        "a dataset in a missing folder",
        "a dataset in a file",
        "the recording itself",
        "a name of another format",
        "a name that tells no format",
        "parquet to standard output",
        "csv into a folder",
        "an unknown format",
    ],
)
def test_bad_input_gets_one_line_and_exit_1_or_2(case, odd_file, tmp_path, capsys):
    before = hashlib.sha256(odd_file.read_bytes()).hexdigest()
    args, code, expected = bad_cases(tmp_path, odd_file)[case]
    if "--db" not in args:
        args = [*args, "--db", str(odd_file)]
    assert main(["export", *args]) == code
    captured = capsys.readouterr()
    lines = captured.err.strip().splitlines()
    assert expected in lines[-1] and captured.out == ""
    assert len(lines) == 1 if code == 1 else lines[0].startswith("usage: tamberlo export")
    assert (tmp_path / "there.csv").read_text() == "kept"
    assert not (tmp_path / "x.csv").exists() and not (tmp_path / "no").exists()
    assert hashlib.sha256(odd_file.read_bytes()).hexdigest() == before


# -- JSON listings -------------------------------------------------------------------------------


def test_sessions_json_lists_what_the_table_shows(odd_file, tmp_path, capsys):
    record_sessions(odd_file, ["SN1"], start=MIDNIGHT, hours=1, end=False)
    assert main(["sessions", "--db", str(odd_file), "--json"]) == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out
    listing = json.loads(out)
    with Storage(odd_file, read_only=True) as store:
        sessions = store.sessions()
    assert [(s["id"], s["serial"], s["note"], s["counts"], s["samples"]) for s in listing["sessions"]] == [
        (s["id"], s["serial"], s["note"], s["counts"], sum(s["counts"].values())) for s in sessions
    ]
    first, unfinished = listing["sessions"]
    assert (first["started"], first["ended"], first["duration_s"]) == (
        "2027-01-15T08:00:00.000000Z",
        "2027-01-15T08:00:10.000000Z",
        10.0,
    )
    assert (unfinished["ended"], unfinished["ended_at"], unfinished["duration_s"]) == (None, None, None)
    assert main(["sessions", "--db", str(odd_file)]) == 0
    table = capsys.readouterr().out.splitlines()[1:]
    assert [line.split()[0] for line in table] == [str(s["id"]) for s in listing["sessions"]]


@pytest.mark.parametrize("every", [False, True])
def test_show_json_gives_the_samples_the_timeline_shows(every, recording, capsys):
    flags = ["--all"] if every else []
    assert main(["show", "last", "--db", str(recording), "--json", *flags]) == 0
    shown = json.loads(capsys.readouterr().out)
    assert main(["show", "last", "--db", str(recording), *flags]) == 0
    text = capsys.readouterr().out
    lines = [line for line in text.splitlines() if line.startswith("  ") and " s  " in line]
    rows = {r["id"]: r for r in stored(recording)}
    assert [s["text"] for s in shown["samples"]] == [line.split(" s  ", 1)[1] for line in lines]
    assert len(shown["samples"]) + shown["hidden"] == len(rows) and (shown["hidden"] == 0) == every
    for sample in shown["samples"]:
        row = rows[sample["id"]]
        assert (sample["ts"], sample["kind"], sample["data"], sample["time"]) == (
            row["ts"],
            row["kind"],
            json.loads(row["data"]),
            iso(expected_time(row["ts"])),
        )
    assert shown["session"]["counts"] == dict(sorted(Counter(r["kind"] for r in rows.values()).items()))


# -- choosing sessions by robot and time ---------------------------------------------------------


def local(days_ago: int, hour: int = 0, minute: int = 0) -> float:
    """Epoch seconds of a local time `days_ago` days before today."""
    day = datetime.combine(datetime.now().date() - timedelta(days=days_ago), datetime.min.time())
    return (day + timedelta(hours=hour, minutes=minute)).timestamp()


def day(days_ago: int) -> str:
    return (datetime.now().date() - timedelta(days=days_ago)).isoformat()


@pytest.fixture
def two_robots(tmp_path):
    """A file of sessions of the robots SNA1 (called kitchen in the config file) and SNB2 (attic),
    a sample every five minutes, at times the selections of the table tell apart whatever the
    time of day; and the config file."""
    now = datetime.now().timestamp()
    spans = [
        ("SNA1", local(5, 10), local(5, 11)),
        ("SNB2", local(5, 12), local(5, 13)),
        ("SNA1", local(3, 23), local(2, 0, 30)),  # across midnight
        ("SNB2", local(2, 10), local(2, 11)),
        ("SNA1", now - 3600, now - 1800),
        ("SNB2", now - 600, None),
    ]  # without an end, still being recorded
    db = tmp_path / "two.sqlite3"
    with Storage(db) as store:
        for serial, start, end in spans:
            sid = store.begin_session(serial, None, start)
            ts = start
            while ts <= (end if end is not None else now - 60):
                store.add(Message(topic(serial, "HeartBeat"), ts, {"working_state": 1}), sid)
                ts += 300
            if end is not None:
                store.end_session(sid, end)
    config = tmp_path / "robots.toml"
    config.write_text(
        "".join(
            f'[[robot]]\nname = "{name}"\nhost = "127.0.0.1"\nport = {port}\nserial = "{serial}"\n'
            f'key = "key-of-{name}-5e1b7c9d"\n'
            for name, port, serial in (("kitchen", 1, "SNA1"), ("attic", 2, "SNB2"))
        )
    )
    config.chmod(0o600)
    return db, config, now


# (the options, the sessions they choose, the time they keep: epoch seconds of since and until)
SELECTIONS = {
    "everything": ([], [1, 2, 3, 4, 5, 6], (None, None)),
    "a serial": (["--robot", "SNA1"], [1, 3, 5], (None, None)),
    "a name in the config file": (["--robot", "attic", "--config", "{config}"], [2, 4, 6], (None, None)),
    "a name and a serial": (
        ["--robot", "kitchen", "--robot", "SNB2", "--config", "{config}"],
        [1, 2, 3, 4, 5, 6],
        (None, None),
    ),
    "an unknown robot": (["--robot", "NOSUCH"], [], (None, None)),
    "since a date": (["--since", day(2)], [3, 4, 5, 6], (local(2), None)),
    "until a date": (["--until", day(3)], [1, 2], (None, local(3))),
    "until a date and time": (["--until", f"{day(3)} 23:30"], [1, 2, 3], (None, local(3, 23, 30))),
    "between two dates and times": (
        ["--since", f"{day(5)} 12:30", "--until", f"{day(2)}T00:10:00"],
        [2, 3],
        (local(5, 12, 30), local(2, 0, 10)),
    ),
    "since 3 days ago": (["--since", "3d"], [3, 4, 5, 6], ("3d", None)),
    "since 2 hours ago": (["--since", "2h"], [5, 6], ("2h", None)),
    "until 2 hours ago": (["--until", "2h"], [1, 2, 3, 4], (None, "2h")),
    "since a time of today": (["--since", "23:59"], [6], (local(0, 23, 59), None)),
    "a robot and a time": (["--robot", "kitchen", "--since", "2h", "--config", "{config}"], [5], ("2h", None)),
    "a robot between a date and a span ago": (
        ["--robot", "attic", "--since", day(2), "--until", "2h", "--config", "{config}"],
        [4],
        (local(2), "2h"),
    ),
}


def _bound(value, now: float):
    """A bound of the table as epoch seconds: a span ago ("2h") from `now`. No sample lies within
    minutes of one, so that the seconds between `now` and the command's own reading do not count."""
    return now - {"2h": 7200, "3d": 3 * 86400}[value] if isinstance(value, str) else value


@pytest.mark.parametrize("case", SELECTIONS)
def test_sessions_and_export_choose_by_robot_and_time(case, two_robots, tmp_path, capsys):
    db, config, now = two_robots
    options, ids, window = SELECTIONS[case]
    options = [o.format(config=config) for o in options]
    assert main(["sessions", "--db", str(db), "--json", *options]) == 0
    assert [s["id"] for s in json.loads(capsys.readouterr().out)["sessions"]] == ids
    assert main(["sessions", "--db", str(db), *options]) == 0
    table = capsys.readouterr().out.splitlines()
    if ids:
        assert [line.split()[0] for line in table[1:]] == [str(i) for i in ids]
    else:
        assert table == [f"no session recorded in {db} is of the robots and the time chosen"]
    # An export of them keeps their samples of that time alone.
    out = tmp_path / "chosen.jsonl"
    code = main(["export", "all", "--db", str(db), "-o", str(out), *options])
    captured = capsys.readouterr()
    if not ids:
        assert (
            code == 1
            and captured.err == f"tamberlo: no session recorded in {db} is of the robots and the time chosen\n"
        )
        return
    assert code == 0, captured.err
    since, until = (_bound(b, now) for b in window)
    with contextlib.closing(sqlite3.connect(db)) as conn:
        wanted = [
            r[0]
            for r in conn.execute(
                f"SELECT id FROM samples WHERE session_id IN ({', '.join('?' * len(ids))}) AND ts >= ? AND ts <= ?"
                " ORDER BY session_id, ts, id",
                (*ids, float("-inf") if since is None else since, float("inf") if until is None else until),
            )
        ]
    assert [r["id"] for r in read_jsonl(out)] == wanted
    which = f"session {ids[0]}" if len(ids) == 1 else f"{len(ids)} sessions"
    assert captured.out == f"wrote {len(wanted):,} samples of {which} to {out}\n"


@pytest.mark.parametrize("command", ["sessions", "export"])
@pytest.mark.parametrize("flag", ["--since", "--until"])
@pytest.mark.parametrize("when", ["tomorrow", "25:00", "2026-13-01", "", "-2h", "2h ago", "99999999999d", "10:30pm"])
def test_a_moment_that_is_none_ends_in_one_line_and_exit_2(command, flag, when, two_robots, tmp_path, capsys):
    db, _, _ = two_robots
    extra = ["all", "-o", str(tmp_path / "x.csv")] if command == "export" else []
    assert main([command, *extra, "--db", str(db), f"{flag}={when}"]) == 2
    captured = capsys.readouterr()
    *usage, said = captured.err.splitlines()
    assert (
        usage and usage[0].startswith(f"usage: tamberlo {command} ") and all(line.startswith(" ") for line in usage[1:])
    ), captured.err
    assert said == (
        f"tamberlo {command}: error: argument {flag}: not a moment: {when!r} "
        '(try 2026-12-24, "2026-12-24 10:30", 10:30, 2h or 3d)'
    )
    assert captured.out == "" and not (tmp_path / "x.csv").exists()


# -- long sessions read in pieces ----------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
def test_sessions_read_in_pieces_on_several_connections_come_out_whole_and_in_order(fmt, tmp_path, monkeypatch):
    # Tiny pieces, batches and MCAP windows: two robots' sessions at the same times, three samples
    # at each time, are read in many pieces of time at once (seven to a session, cut at times that
    # samples have) and put back in order.
    for name, value in (("PIECE_ROWS", 15), ("MCAP_WINDOW_ROWS", 16), ("BATCH_ROWS", 5), ("READERS", 2)):
        monkeypatch.setattr(export, name, value)
    db = tmp_path / "rec.sqlite3"
    record_sessions(db, ["SN1", "SN2"], start=MIDNIGHT, hours=3, every_s=300.0)
    out = tmp_path / f"all.{fmt}"
    assert main(["export", "all", "--db", str(db), "-o", str(out)]) == 0
    rows = stored(db)
    if fmt != "mcap":
        check_records(READERS[fmt](out), rows)
        return
    with open(out, "rb") as f:
        got = [
            (c.topic, m.log_time, json.loads(m.data)) for _, c, m in make_reader(f).iter_messages(log_time_order=False)
        ]
    rows.sort(key=lambda r: (r["ts"], r["id"]))
    assert got == [(r["topic"], round(r["ts"] * 1e6) * 1000, json.loads(r["data"])) for r in rows]
