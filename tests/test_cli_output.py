"""What the command writes of what the robot sent: the job phase read from the stored device
status, and robot texts that cannot steer the terminal."""

import io
import re
import subprocess
import sys

import pytest
from rich.console import Console

from support.common import command_env, run
from tamberlo.cli import main
from tamberlo.cli.live import JobView, Output, _last_progress
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage
from tamberlo.texts import phase_text

SIM_PHASES = {"parked", "working", "paused", "recharging"}


@pytest.mark.slow
def test_a_recording_of_the_built_in_robot_shows_its_phases(tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "tamberlo",
            "record",
            "--speed",
            "600",
            "--duration",
            "3",
            "--plain",
            "--status-every",
            "0.3",
            "--db",
            str(tmp_path / "r.sqlite3"),
        ],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stderr
    phases = re.findall(r"^status .* job_phase=(.*?) last_progress=", done.stdout, re.MULTILINE)
    assert len(phases) >= 5
    assert phases[-1] in SIM_PHASES and set(phases) <= SIM_PHASES | {"unknown"}, phases


@pytest.mark.parametrize(
    "data, shown",
    [
        ({"planning_status": 2, "planning_paused": 1, "phase": "paused"}, "paused"),
        (
            {"planning_status": 1, "planning_paused": 0, "working_state": 1, "recharging_status": 0},
            "planning 1, paused 0, working 1, recharging 0",
        ),
        ({"planning_status": 0, "phase": ""}, "planning 0, paused None, working None, recharging None"),
        ({"battery": 80}, "unknown"),  # a status that says nothing of the job
        (None, "unknown"),  # nothing stored
    ],
)
def test_the_phase_is_the_robot_s_word_else_its_numbers(data, shown):
    with Storage() as store:
        if data is not None:
            store.add(Message(topic=topic("SN1", "DeviceMSG"), ts=1.0, data=data), 1)
        assert phase_text(store.newest_device_status("SN1")) == shown


HOSTILE = "gone\x1b[2J\x1b]0;owned\x07\nfake line"
ESCAPED = "gone\\x1b[2J\\x1b]0;owned\\x07\\nfake line"


def test_show_writes_robot_texts_escaped(tmp_path, capsys):
    db = tmp_path / "hostile.sqlite3"
    with Storage(db) as store:
        sid = store.begin_session("SN1", HOSTILE, 1.0)
        store.add(Message(topic=topic("SN1", "DeviceMSG"), ts=2.0, data={"planning_status": 1, "phase": HOSTILE}), sid)
        store.add(Message(topic=topic("SN1", "plan_feedback"), ts=3.0, data={"job": HOSTILE}), sid)
        store.end_session(sid, 4.0, error=HOSTILE)
    assert main(["show", "--db", str(db), "last"]) == 0
    assert main(["sessions", "--db", str(db)]) == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    assert out.count(ESCAPED) == 6  # note, end, status, progress; note and end in the listing


def test_the_status_view_writes_robot_texts_escaped(capsys):
    fields = [("state", "recording"), ("job phase", HOSTILE), ("supervisor", "healthy")]
    plain = Output(plain=True)
    plain.show(lambda: JobView([], [("robot", fields)]))
    plain.attention(HOSTILE)
    assert capsys.readouterr().out.splitlines() == [
        f'status state=recording job_phase="{ESCAPED}" supervisor=healthy',
        f"attention: {ESCAPED}",
    ]
    panel = Output(plain=False)
    panel._console = Console(file=io.StringIO(), force_terminal=True, width=100)
    panel._console.print(panel._panel(JobView([], [("robot", fields)])))
    drawn = panel._console.file.getvalue()
    assert "\x1b[2J" not in drawn and "\x1b]0;" not in drawn and "gone\\x1b[2J" in drawn


@pytest.mark.parametrize(
    "data, shown",
    [
        ({"job": 0, "percent": 100.0, "area_m2": 84.0, "done": True}, "no job yet"),  # before the first job
        ({"job": 1, "percent": 15.0, "area_m2": 12.6, "done": False}, "job 1, 15.0%, 12.6 m², "),
        ({"job": 2, "percent": 100.0, "done": True}, "job 2, 100.0%, done, "),
    ],
)
def test_the_last_progress_before_the_first_job_says_so(data, shown):
    with Storage() as store:
        sid = store.begin_session("SN1", None, 1.0)
        store.add(Message(topic=topic("SN1", "plan_feedback"), ts=2.0, data=data), sid)
        assert _last_progress(store, sid).startswith(shown)


@pytest.mark.parametrize(
    "flags, logged",
    [
        ([], None),
        (["-q"], None),
        (["--log-level", "info"], "tamberlo: info: signed in to robot "),
        (["-v"], "tamberlo: tamberlo.transport: info: signed in to robot "),  # with each line's source
        (["-q", "--log-level", "INFO"], "tamberlo: info: signed in to robot "),  # the level given wins
    ],
)
def test_the_logging_flags_choose_what_standard_error_shows(tmp_path, flags, logged):
    done = run("record", "--duration", "1", "--speed", "100", "--plain", "--db", str(tmp_path / "r.sqlite3"), *flags)
    assert done.returncode == 0, done.stderr
    if logged is None:
        assert done.stderr == ""
    else:
        assert any(line.startswith(logged) for line in done.stderr.splitlines()), done.stderr
