"""`tamberlo show --plot` over a recording file made for it: what the drawing shows of a session
with two jobs, of one with a single sample and of an empty one, and the files it writes."""

from __future__ import annotations

import pytest

from tamberlo.chart import PHASE_COLOURS, Plot
from tamberlo.cli import main
from tamberlo.facts import topic
from tamberlo.messages import Message
from tamberlo.storage import Storage

pytest.importorskip("matplotlib")
colors = pytest.importorskip("matplotlib.colors")
np = pytest.importorskip("numpy")

T0 = 1_800_000_000.0
ODD_SERIAL = "A$\\frac{x}{$B"  # mathematics to a plotting library, if it is let read it

PARKED = {"planning_status": 0, "planning_paused": 2, "working_state": 0, "recharging_status": 0}
WORKING = {"planning_status": 2, "planning_paused": 0, "working_state": 1, "recharging_status": 0}
RECHARGING = {"planning_status": 0, "planning_paused": 2, "working_state": 0, "recharging_status": 1}

# Two jobs in ninety seconds: (offset, message name, data).
TWO_JOBS = [
    (0.0, "HeartBeat", {"working_state": 0}),
    (1.0, "DeviceMSG", {**PARKED, "battery": 100}),
    (2.0, "plan_feedback", {"job": 0, "done": False, "no_job_yet": True}),
    (10.0, "DeviceMSG", {**WORKING, "battery": 95}),
    (10.0, "HeartBeat", {"working_state": 1}),
    (12.0, "plan_feedback", {"job": 1, "percent": 10.0, "done": False}),
    (25.0, "plan_feedback", {"job": 1, "percent": 55.0, "done": False}),
    (40.0, "DeviceMSG", {**RECHARGING, "battery": 45}),
    (45.0, "plan_feedback", {"job": 1, "percent": 100.0, "done": True}),
    (50.0, "DeviceMSG", {**PARKED, "battery": 80}),
    (55.0, "HeartBeat", {"working_state": 0}),
    (60.0, "plan_feedback", {"job": 1, "percent": 100.0, "done": True}),
    (70.0, "DeviceMSG", {**WORKING, "battery": 78}),
    (70.0, "HeartBeat", {"working_state": 1}),
    (72.0, "plan_feedback", {"job": 2, "percent": 5.0, "done": False}),
]
ONE_SAMPLE = [(2.0, "DeviceMSG", {**WORKING, "battery": 73, "wifi_connection": {"rssi": -61}})]

# session id: (serial, samples, seconds the session lasted)
SESSIONS = {
    1: ("JOBS1", TWO_JOBS, 90.0),
    2: ("ONE1", ONE_SAMPLE, 10.0),
    3: ("EMPTY1", [], 0.5),
    4: (ODD_SERIAL, [(1.0, "HeartBeat", {"working_state": 1})], 1.0),
}


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording file holding SESSIONS: its path."""
    path = tmp_path_factory.mktemp("plot") / "plots.sqlite3"
    with Storage(path) as store:
        for sid, (serial, samples, length) in SESSIONS.items():
            start = T0 + 1000 * sid
            assert store.begin_session(serial, None, start) == sid
            for offset, name, data in samples:
                store.add(Message(topic(serial, name), start + offset, data), sid)
            store.end_session(sid, start + length)
    return path


def drawing(path, sid, fields=None) -> Plot:
    with Storage(path, read_only=True) as store:
        session = next(s for s in store.sessions() if s["id"] == sid)
        return Plot(session, store.samples(sid), str(path.parent / "unused.png"), fields)


@pytest.fixture
def figure(recording):
    """Draws a session of the recording (its id and fields); every figure is closed at the end."""
    # pyplot only once the chart has chosen its backend, and not at the suite's start-up (it
    # takes a quarter of a second to import)
    import matplotlib.pyplot as plt

    made = []

    def draw(sid, fields=None):
        made.append(drawing(recording, sid, fields).figure())
        return made[-1]

    yield draw
    for fig in made:
        plt.close(fig)


def panel(fig, ylabel):
    return next(ax for ax in fig.axes if ax.get_ylabel() == ylabel)


def line(ax, label):
    return next(x for x in ax.get_lines() if x.get_label() == label)


def test_job_progress_is_drawn_as_steps_each_held_until_the_next_reading(figure):
    drawn = line(panel(figure(1, ["progress"]), "%"), "job progress %").get_path().vertices.tolist()
    progress = [v for i, v in enumerate(drawn) if i == 0 or v != drawn[i - 1]]
    # No diagonals: each stretch is level or upright.
    assert all(a[0] == b[0] or a[1] == b[1] for a, b in zip(progress, progress[1:]))
    # The finished first job holds at 100% until the second one's first reading, the last reading
    # until the session ends; the reading before any job has no percentage to draw.
    assert progress[0] == [12.0, 10.0]
    assert {y for x, y in progress if 45.0 < x < 72.0} == {100.0}
    assert progress[-3:] == [[72.0, 100.0], [72.0, 5.0], [90.0, 5.0]]


@pytest.mark.parametrize("sid, length", [(1, 90.0), (2, 10.0), (4, 1.0)])
def test_the_time_axis_spans_the_whole_session(figure, sid, length):
    fig = figure(sid)
    assert [ax.get_xlim() for ax in fig.axes] == [(0.0, length)] * len(fig.axes)
    assert fig.axes[-1].get_xlabel() == "seconds since the session started"


def test_a_single_sample_is_visible(figure):
    fig = figure(2)
    fig.canvas.draw()
    pixels = np.asarray(fig.canvas.buffer_rgba())
    height = pixels.shape[0]
    for ylabel, label, value in (("%", "battery %", 73.0), ("dBm", "Wi-Fi signal (dBm)", -61.0)):
        ax = panel(fig, ylabel)
        x, y = ax.transData.transform((2.0, value))
        row, col = int(round(height - y)), int(round(x))
        around = pixels[row - 2 : row + 3, col - 2 : col + 3, :3].reshape(-1, 3)
        colour = 255 * np.array(colors.to_rgb(line(ax, label).get_color()))
        assert (np.abs(around.astype(int) - colour).sum(axis=1) < 60).any(), label


@pytest.mark.parametrize(
    "fields, panels, legend",
    [
        (None, ["%", "phase", "heartbeat"], {"battery %", "job progress %"}),  # all the session has
        (["battery"], ["%"], {"battery %"}),
        (["awake", "progress"], ["%", "heartbeat"], {"job progress %"}),
        (["phase"], ["phase"], None),
    ],
)
def test_fields_choose_the_panels(figure, fields, panels, legend):
    fig = figure(1, fields)
    assert [ax.get_ylabel() for ax in fig.axes] == panels
    if legend is not None:
        assert {t.get_text() for t in panel(fig, "%").get_legend().get_texts()} == legend


def test_the_phase_band_follows_the_device_messages(figure):
    ax = panel(figure(1, ["phase"]), "phase")
    bands = sorted(
        (round(box.x0), round(box.x1), colors.to_hex(c.get_facecolor()[0]))
        for c in ax.collections
        for box in (path.get_extents() for path in c.get_paths())
    )
    parked, working, recharging = (colors.to_hex(PHASE_COLOURS[p]) for p in ("parked", "working", "recharging"))
    assert bands == [(1, 10, parked), (10, 40, working), (40, 50, recharging), (50, 70, parked), (70, 90, working)]


@pytest.mark.parametrize(
    "case, argv, code, said, written",
    [
        ("format it cannot write", ["1", "--plot", "{d}/out.txt"], 1, "png, pdf, svg", []),
        ("no extension", ["1", "--plot", "{d}/noext"], 0, "", [("noext", b"\x89PNG\r\n\x1a\n")]),
        ("another format", ["1", "--plot", "{d}/p.svg"], 0, "", [("p.svg", b"<?xml")]),
        ("empty session", ["3", "--plot", "{d}/empty.png"], 1, "nothing to draw", []),
        ("no readings of the field", ["2", "--plot", "{d}/f.png", "--fields", "progress"], 1, "nothing to draw", []),
        ("a serial of mathematics", ["4", "--plot", "{d}/odd.png"], 0, "", [("odd.png", b"\x89PNG\r\n\x1a\n")]),
        ("fields without a plot", ["1", "--fields", "awake"], 2, "give --plot too", []),
        (
            "a field that is not one",
            ["1", "--plot", "{d}/x.png", "--fields", "awake,speed"],
            2,
            "the fields are battery, progress, phase, awake, wifi",
            [],
        ),
    ],
)
def test_show_plot_writes_exactly_the_file_it_names_or_says_why_not(
    recording, tmp_path, capsys, case, argv, code, said, written
):
    out = tmp_path / "out"
    out.mkdir()
    assert main(["show", "--db", str(recording), *[a.format(d=out) for a in argv]]) == code
    printed = capsys.readouterr()
    assert said in printed.err
    if code == 1:
        assert printed.out == "" and printed.err.count("\n") == 1  # refused before anything is shown
    assert sorted(p.name for p in out.iterdir()) == sorted(name for name, _ in written)
    for name, start in written:
        assert (out / name).read_bytes().startswith(start)
